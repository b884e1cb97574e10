/*
 * Reduces a browser's relative path to one that stays below the upload folder, and passes uploads,
 * batch runs and imports to the engine's functions, whose reply text goes out with status 200.
 */
#include "server/upload_routes.h"

#include "engine/engine.h"
#include "engine/uploads.h"

std::string sanitize_rel_path(const std::string& rel) {
    std::string out;
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        part.clear();
    };
    for (char c : rel) {
        if (c == '/' || c == '\\') {
            flush();
            continue;
        }
        // Characters are removed before flush tests the part, so ".:." shrinks to ".." and is
        // dropped; "a\..\b:c" gives "a/bc".
        if (static_cast<unsigned char>(c) < 32 || c == ':') continue;
        part += c;
    }
    flush();
    return out;
}

void route_batch_new(Request& r) { send_json(r.sock, clear_uploads(engine()), 200); }

void route_batch_upload(Request& r) {
    auto rel = r.params.find("rel");
    // A missing path and one with nothing left both become "", which is refused without storing.
    const std::string safe = rel == r.params.end() ? "" : sanitize_rel_path(rel->second);
    send_json(r.sock, safe.empty() ? "{\"ok\":false}" : store_upload(engine(), safe, r.body), 200);
}

void route_batch_run(Request& r) { send_json(r.sock, run_upload_batch(engine(), r.params), 200); }

void route_import(Request& r) {
    send_json(r.sock, import_file(engine(), r.body, r.params, r.session_at_arrival), 200);
}
