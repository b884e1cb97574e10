/*
 * Turns session requests into calls on the shared engine or its Bluetooth manager and answers in
 * JSON. A failed scan or a marker that was not stored still goes out with status 200 and is told
 * in the body. A replay that cannot start gets 404, and a live start without an address gets 400.
 */
#include "server/session_routes.h"

#include <cmath>

#include "ble/ble_manager.h"
#include "engine/engine.h"
#include "engine/markers.h"
#include "engine/recording_readers.h"
#include "engine/saving.h"

namespace {

const char ok_reply[] = "{\"ok\":true}";
const char file_not_found[] = "{\"error\":\"file not found\"}";

// A replay file must be a name inside the chosen folder: nothing that could
// step out of it or into a sub-folder, and no NUL byte, which would cut the
// name short when the file is opened.
bool plain_file_name(const std::string& file) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it. "Sample 1.txt" passes, "a/b.txt" does not.
    return !file.empty() && file != "." && file != ".." && file.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

void route_mark(Request& r) {
    // The fallback 0.0 lies below the accepted range, so a key that falls back to it stores
    // nothing.
    double v = parse_double_or(r.params["key"], 0.0);
    bool stored = false;
    {
        Engine& e = engine();
        // Held from the running check to the push, so the sample count and the marker list are
        // read and changed as one step.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        // The cast drops the fraction: 9.7 is accepted and stored as 9, while 10 is refused.
        if (e.running.load() && v >= 1 && v < 10) {
            Marker m{e.sample_count(), static_cast<int32_t>(v)};
            // A second marker at the same sample index as the last one is dropped, and the reply
            // says "ok":false.
            if (e.markers.empty() || e.markers.back().sample_index != m.sample_index) {
                e.markers.push_back(m);
                stored = true;
            }
        }
    }
    send_json(r.sock, std::string("{\"ok\":") + (stored ? "true" : "false") + "}", 200);
}

void route_bt_available(Request& r) {
    // The manager pointer may be null, which is reported as not available.
    BleManager* ble = engine().ble;
    bool available = ble && ble->available();
    send_json(r.sock, std::string("{\"available\":") + (available ? "true" : "false") + "}", 200);
}

void route_recordings(Request& r) {
    Engine& e = engine();
    send_json(r.sock,
              "{\"saved\":" + list_files_json(e.recordings_dir(), {".csv", ".txt"}) +
                  ",\"samples\":" + list_files_json(e.sample_data_dir(), {".txt"}) + "}",
              200);
}

void route_scan(Request& r) {
    std::string error;
    std::vector<BleDevice> devices;
    // Without a manager both the error and the list stay empty, so the reply is a success with no
    // devices.
    if (BleManager* ble = engine().ble) devices = ble->scan(error);
    if (!error.empty()) {
        send_json(r.sock, "{\"success\":false,\"reason\":" + json_quote(error) + "}", 200);
        return;
    }
    std::string body = "{\"success\":true,\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i) body += ',';
        body += "{\"name\":" + json_quote(devices[i].name) + ",\"address\":" + json_quote(devices[i].address) + "}";
    }
    send_json(r.sock, body + "]}", 200);
}

void route_status(Request& r) { send_json(r.sock, engine().status_json(), 200); }

void route_seek(Request& r) {
    engine().seek(parse_double_or(r.params["frac"], 0.0));
    send_json(r.sock, ok_reply, 200);
}

void route_start_replay(Request& r) {
    Engine& e = engine();
    auto dir = r.params.find("dir");
    // A missing "dir", or one other than "saved", selects the sample folder.
    std::string folder = dir != r.params.end() && dir->second == "saved" ? e.recordings_dir() : e.sample_data_dir();
    // The name is checked before the path is built, so a refused name never reaches the engine;
    // both failures give the same 404.
    const std::string& file = r.params["file"];
    // The start reads the file once and says whether it could.
    if (!plain_file_name(file) || !e.start_replay(folder + "/" + file, r.params)) {
        send_json(r.sock, file_not_found, 404);
        return;
    }
    send_json(r.sock, ok_reply, 200);
}

void route_start_live(Request& r) {
    std::string address = r.params["address"];
    if (address.empty()) {
        send_json(r.sock, "{\"error\":\"no address\"}", 400);
        return;
    }
    // Unlike the replay route, the reply here does not depend on how the start turns out.
    engine().start_live(address, r.params);
    send_json(r.sock, ok_reply, 200);
}

void route_stop(Request& r) {
    engine().stop();
    send_json(r.sock, ok_reply, 200);
}

void route_save(Request& r) { send_json(r.sock, engine().save(), 200); }
