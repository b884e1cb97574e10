#include "server/routes.h"

namespace {

void route_page(Request& r) { send_file(r.sock, web_root + "/index.html"); }
void route_image(Request& r) { send_file(r.sock, web_root + r.path); }
void route_piano(Request& r) { send_file(r.sock, web_root + "/piano.wav"); }

}  // namespace

// "/stream" is answered by the server core itself (it keeps its connection).
const std::vector<Route>& route_table() {
    static const std::vector<Route> routes = {
        {"/", route_page},
        {"/index.html", route_page},
        {"/logo.png", route_image},
        {"/ball.png", route_image},
        {"/piano.wav", route_piano},
    };
    return routes;
}
