/*
 * Pairs request paths with the functions that answer them, and defines the three handlers that
 * send the page, its images and its sound from web_root. The other entries point at handlers
 * declared in the included headers, so a new path needs both a handler and an entry here.
 */
#include "server/routes.h"

#include "server/job_routes.h"
#include "server/session_routes.h"
#include "server/upload_routes.h"

namespace {

void route_page(Request& r) { send_file(r.sock, web_root + "/index.html"); }
// The request path becomes the file name below web_root, so this handler suits only table entries
// with a fixed path, such as "/logo.png".
void route_image(Request& r) { send_file(r.sock, web_root + r.path); }
void route_piano(Request& r) { send_file(r.sock, web_root + "/piano.wav"); }

}  // namespace

// "/stream" is answered by the server core itself (it keeps its connection).
const std::vector<Route>& route_table() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<Route> routes = {
        {"/", route_page},
        {"/index.html", route_page},
        {"/logo.png", route_image},
        {"/ball.png", route_image},
        {"/piano.wav", route_piano},
        {"/mark", route_mark},
        {"/bt_available", route_bt_available},
        {"/recordings", route_recordings},
        {"/scan", route_scan},
        {"/status", route_status},
        {"/seek", route_seek},
        {"/start_replay", route_start_replay},
        {"/start_live", route_start_live},
        {"/stop", route_stop},
        {"/save", route_save},
        {"/export", route_export},
        {"/export_status", route_export_status},
        {"/tfr", route_tfr},
        {"/tfr_status", route_tfr_status},
        {"/tfr_images", route_tfr_images},
        {"/batch_start", route_batch_start},
        {"/batch_status", route_batch_status},
        {"/batch_new", route_batch_new},
        {"/batch_upload", route_batch_upload},
        {"/batch_run", route_batch_run},
        {"/import", route_import},
    };
    return routes;
}
