/*
 * Handles the requests that start export, tfr and batch work on the shared Engine, and those that
 * ask how it is going. A start route calls the Engine and sends a fixed acknowledgement; the
 * outcome is read through the matching status route, which turns the Engine's fields into JSON
 * text. Every reply here carries code 200, so a refused batch shows only in "ok" and "reason".
 */
#include "server/job_routes.h"

#include <mutex>

#include "engine/engine.h"

// The status replies are built from one locked view of the Engine and sent
// after the lock is released: the image reply is large, and a client that
// stops reading must not hold up the session and the jobs that publish.

void route_export(Request& r) {
    engine().start_export();
    send_json(r.sock, "{\"ok\":true,\"status\":\"exporting\"}", 200);
}

void route_export_status(Request& r) {
    std::string body;
    {
        Engine& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        body = "{\"status\":" + json_quote(e.export_status);
        // Inserted without json_quote, so export_result must already hold JSON text; the error and
        // waiting texts are plain and get quoted.
        if (!e.export_result.empty()) body += ",\"result\":" + e.export_result;
        if (!e.export_error.empty()) body += ",\"error\":" + json_quote(e.export_error);
        if (!e.export_waiting.empty()) body += ",\"waiting\":" + json_quote(e.export_waiting);
    }
    // The closing brace comes last because any of the optional fields may be absent.
    send_json(r.sock, body + "}", 200);
}

void route_tfr(Request& r) {
    engine().start_tfr();
    send_json(r.sock, "{\"ok\":true,\"status\":\"computing\"}", 200);
}

void route_tfr_status(Request& r) {
    std::string body;
    {
        Engine& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        body = "{\"status\":" + json_quote(e.tfr_status);
        if (!e.tfr_error.empty()) body += ",\"error\":" + json_quote(e.tfr_error);
        if (!e.tfr_waiting.empty()) body += ",\"waiting\":" + json_quote(e.tfr_waiting);
    }
    send_json(r.sock, body + "}", 200);
}

void route_tfr_images(Request& r) {
    std::string body;
    {
        Engine& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        body = "{\"status\":" + json_quote(e.tfr_status);
        // The "images" key is present either way, null until tfr_ready is set; status and images
        // come from the same locked moment.
        if (e.tfr_ready)
            body += ",\"images\":{\"tfr3\":" + json_quote(e.tfr3) + ",\"tfr10\":" + json_quote(e.tfr10) + "}";
        else
            body += ",\"images\":null";
    }
    send_json(r.sock, body + "}", 200);
}

void route_batch_start(Request& r) {
    Engine& e = engine();
    if (e.batch_running) {
        send_json(r.sock, "{\"ok\":false,\"reason\":\"A batch is already running.\"}", 200);
        return;
    }
    auto root = r.params.find("root");
    // A missing root and an empty one get the same refusal; the end() test must come first, since
    // root->second exists only for a found entry.
    if (root == r.params.end() || root->second.empty()) {
        send_json(r.sock, "{\"ok\":false,\"reason\":\"No folder selected.\"}", 200);
        return;
    }
    e.start_batch(root->second, false, "");
    send_json(r.sock, "{\"ok\":true}", 200);
}

void route_batch_status(Request& r) {
    std::string body;
    {
        Engine& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        body = "{\"status\":" + json_quote(e.batch_status) + ",\"total\":" + std::to_string(e.batch_total) +
               ",\"done\":" + std::to_string(e.batch_done) + ",\"msg\":" + json_quote(e.batch_msg);
        // As with export_result, this must already be JSON text.
        if (!e.batch_result.empty()) body += ",\"result\":" + e.batch_result;
    }
    send_json(r.sock, body + "}", 200);
}
