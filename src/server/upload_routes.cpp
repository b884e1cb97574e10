#include "server/upload_routes.h"

#include <filesystem>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/engine.h"
#include "engine/markers.h"
#include "engine/recording_readers.h"
#include "platform/file_path.h"

namespace stdfs = std::filesystem;

namespace {

const char* const ok_reply = "{\"ok\":true}";
const char* const batch_running_reply = "{\"ok\":false,\"reason\":\"A batch is already running.\"}";
const char* const no_file_note = "{\"ok\":false,\"note\":\"No file received.\"}";
const char* const kubios_note =
    "{\"ok\":false,\"note\":\"This looks like a Kubios file but no RR-interval column was found.\"}";
const char* const raw_note =
    "{\"ok\":false,\"note\":\"That file did not look like a raw ECG (.txt/.csv with one sample per line) or a Kubios "
    "export.\"}";
const char* const too_long_note =
    "{\"ok\":false,\"note\":\"At that sample rate the recording would be longer than 48 hours.\"}";
const char* const not_saved_note = "{\"ok\":false,\"note\":\"The imported recording could not be saved.\"}";

constexpr double default_import_fs = 130.0;
constexpr size_t min_import_samples = 390;  // 3 s at 130 Hz
// A tiny "fs" makes resampling multiply the sample count; 48 h at 130 Hz
// bounds what an import may grow into.
constexpr double max_import_samples = 48.0 * 3600.0 * 130.0;

std::string upload_dir() { return engine().data_dir + "/_upload_tmp"; }

void empty_upload_dir() {
    std::error_code ec;
    stdfs::remove_all(file_path(upload_dir()), ec);
    stdfs::create_directories(file_path(upload_dir()), ec);
}

// Whether the file write succeeded is left to the caller.
bool write_binary(const std::string& path, const std::string& bytes) {
    std::ofstream out(file_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

std::string param_or(const QueryParams& params, const std::string& key, const std::string& fallback) {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

void apply_request_settings(QueryParams& params) {
    Engine& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.apply_settings(params);
}

std::string samples_text(const std::vector<double>& samples) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (double v : samples) out << v << '\n';
    return out.str();
}

void import_kubios(Request& r, const std::string& base) {
    const std::vector<double> rr = parse_kubios_rr(r.body);
    if (rr.size() < 3) {
        send_json(r.sock, kubios_note, 200);
        return;
    }
    empty_upload_dir();
    write_binary(upload_dir() + "/" + base + ".csv", r.body);
    apply_request_settings(r.params);
    engine().start_batch(upload_dir(), true, base);
    send_json(r.sock, "{\"ok\":true,\"kubios\":true,\"beats\":" + std::to_string(rr.size()) + "}", 200);
}

void import_raw(Request& r, const std::string& fname, const std::string& base) {
    std::vector<double> samples = parse_ecg_text(r.body);
    const double fs = parse_double_or(param_or(r.params, "fs", ""), default_import_fs);
    if (fs > 0 && static_cast<double>(samples.size()) / fs * 130.0 > max_import_samples) {
        send_json(r.sock, too_long_note, 200);
        return;
    }
    samples = resample_to_130(samples, fs);
    if (samples.size() < min_import_samples) {
        send_json(r.sock, raw_note, 200);
        return;
    }
    Engine& e = engine();
    const std::string file = "imported_" + base + "_" + stamp_compact() + ".csv";
    const std::string path = e.recordings_dir() + "/" + file;
    std::error_code ec;
    stdfs::create_directories(file_path(e.recordings_dir()), ec);
    // A replay of a file that is not there would pass a failed save off as an import.
    if (!write_binary(path, samples_text(samples))) {
        send_json(r.sock, not_saved_note, 200);
        return;
    }
    r.params["label"] = "Imported — " + fname;
    e.start_replay(path, r.params);
    send_json(r.sock, "{\"ok\":true,\"file\":" + json_quote(file) + "}", 200);
}

}  // namespace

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
        if (static_cast<unsigned char>(c) < 32 || c == ':') continue;
        part += c;
    }
    flush();
    return out;
}

void route_batch_new(Request& r) {
    empty_upload_dir();
    send_json(r.sock, ok_reply, 200);
}

void route_batch_upload(Request& r) {
    const std::string rel = sanitize_rel_path(param_or(r.params, "rel", ""));
    if (rel.empty()) {
        send_json(r.sock, "{\"ok\":false}", 200);
        return;
    }
    const stdfs::path target = file_path(upload_dir()) / file_path(rel);
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    // A failed write is not reported: the batch then misses that file.
    write_binary(path_text(target), r.body);
    send_json(r.sock, ok_reply, 200);
}

void route_batch_run(Request& r) {
    Engine& e = engine();
    if (e.batch_running) {
        send_json(r.sock, batch_running_reply, 200);
        return;
    }
    apply_request_settings(r.params);
    const bool single = param_or(r.params, "mode", "") == "single";
    std::string name = "import";
    if (r.params.count("batchname"))
        name = sanitize_name(r.params["batchname"]);
    else if (r.params.count("patient"))
        name = sanitize_name(r.params["patient"]);
    e.start_batch(upload_dir(), single, name);
    send_json(r.sock, ok_reply, 200);
}

void route_import(Request& r) {
    if (r.body.empty()) {
        send_json(r.sock, no_file_note, 200);
        return;
    }
    std::string fname = "import.txt";
    if (r.params.count("fname"))
        fname = r.params["fname"];
    else if (r.params.count("name"))
        fname = r.params["name"];
    const size_t dot = fname.rfind('.');
    const std::string base = sanitize_name(dot == std::string::npos ? fname : fname.substr(0, dot));
    if (looks_like_kubios(r.body))
        import_kubios(r, base);
    else
        import_raw(r, fname, base);
}
