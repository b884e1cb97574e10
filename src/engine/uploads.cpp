#include "engine/uploads.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/batch_job.h"
#include "engine/engine.h"
#include "engine/markers.h"
#include "engine/recording_readers.h"
#include "engine/saving.h"
#include "platform/file_path.h"

namespace stdfs = std::filesystem;

namespace {

const char* const ok_reply = "{\"ok\":true}";
const char* const batch_running_reply = "{\"ok\":false,\"reason\":\"A batch is already running.\"}";
const char* const no_file_note = "{\"ok\":false,\"note\":\"No file received.\"}";
const char* const kubios_note =
    "{\"ok\":false,\"note\":\"This looks like a Kubios file but no RR-interval column was found.\"}";
const char* const kubios_too_long_note =
    "{\"ok\":false,\"note\":\"The RR intervals of this Kubios file add up to more than 48 hours.\"}";
const char* const kubios_not_stored_note =
    "{\"ok\":false,\"note\":\"The Kubios file could not be stored for its report.\"}";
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
constexpr double max_import_samples = max_recording_seconds * 130.0;
// A bad line is quoted in the note up to this many bytes.
constexpr size_t max_quoted_field = 40;

// Held while a request tests for a running batch and then changes the
// upload folder or starts a batch over it, so that no batch can start in
// between. Taken before the Engine mutex.
std::mutex uploads_mutex;

bool batch_is_running(Engine& e) { return e.batch_running.load(); }

std::string param_or(const QueryParams& params, const std::string& key, const std::string& fallback) {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

void recreate_upload_folder(Engine& e) {
    std::error_code ec;
    stdfs::remove_all(file_path(upload_folder(e)), ec);
    stdfs::create_directories(file_path(upload_folder(e)), ec);
}

// Applies the settings and starts the batch as one step under the Engine
// mutex, so that a batch started elsewhere in between cannot pass for this
// one. False when a batch runs.
bool start_upload_batch(Engine& e, QueryParams& params, bool single, std::string name) {
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    if (batch_is_running(e)) return false;
    e.apply_settings(params);
    e.start_batch(upload_folder(e), single, std::move(name));
    return true;
}

std::string note_reply(const std::string& note) { return "{\"ok\":false,\"note\":" + json_quote(note) + "}"; }

// Up to `max_quoted_field` bytes of `text`, cut before a UTF-8 character
// rather than inside one, with an ellipsis when something was cut.
std::string quoted_excerpt(const std::string& text) {
    if (text.size() <= max_quoted_field) return text;
    size_t end = max_quoted_field;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "\xE2\x80\xA6";
}

// Why the "fs" of an import cannot be used, or empty when it can (absent or
// empty reads as 130 Hz). A rate that is not a number from 20 to 20000 Hz
// would otherwise be replaced without a word: by 130 Hz in a raw import, by
// whatever rate came before in a batch.
std::string import_rate_problem(const QueryParams& params) {
    auto it = params.find("fs");
    if (it == params.end() || it->second.empty()) return {};
    const double fs = parse_double_or(it->second, std::numeric_limits<double>::quiet_NaN());
    if (fs >= min_import_rate && fs <= max_import_rate) return {};
    return "The import sample rate \xE2\x80\x9C" + quoted_excerpt(it->second) +
           "\xE2\x80\x9D Hz cannot be used: give the rate of the recordings, from 20 to 20000 Hz. Nothing was imported.";
}

std::string default_number(double v) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}

std::string samples_text(const std::vector<double>& samples) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (double v : samples) out << v << '\n';
    return out.str();
}

// The name the Kubios file is stored under for its batch: its own, unless
// the batch would take it for a markers file or an earlier logpower CSV
// and pass it over.
std::string kubios_upload_name(const std::string& base) {
    const std::string name = base + ".csv";
    return is_batch_recording_name(name) ? name : base + "_kubios.csv";
}

// `base` names the stored file; `person`, the file's name as given without
// its extension, titles the report.
std::string import_kubios(Engine& e, const std::string& body, QueryParams& params, const std::string& base,
                          const std::string& person) {
    const KubiosRr list = read_kubios_rr(body);
    if (list.rr.size() < 3) return kubios_note;
    const RrListCheck check = check_rr_list(list.rr);
    if (check.not_positive)
        return note_reply("This Kubios file has an RR interval that is not positive on line " +
                          std::to_string(list.lines[check.index]) + " (" + default_number(list.rr[check.index]) +
                          ").");
    if (check.too_long) return kubios_too_long_note;

    std::lock_guard<std::mutex> uploads(uploads_mutex);
    if (batch_is_running(e)) return batch_running_reply;
    recreate_upload_folder(e);
    if (!write_binary_through_temporary(upload_folder(e) + "/" + kubios_upload_name(base), body))
        return kubios_not_stored_note;
    if (!start_upload_batch(e, params, true, person)) return batch_running_reply;
    return "{\"ok\":true,\"kubios\":true,\"beats\":" + std::to_string(list.rr.size()) + "}";
}

std::string import_raw(Engine& e, const std::string& body, QueryParams& params, const std::string& fname,
                       const std::string& base, uint64_t seen_session) {
    EcgText read = read_ecg_text(body);
    if (read.bad_line > 0) {
        // The console keeps the line it has always shown for such a file.
        std::fprintf(stderr, "[handle] exception: %s\n", read.error.c_str());
        const std::string field = quoted_excerpt(read.bad_field);
        return note_reply("That file could not be read as a raw ECG: line " + std::to_string(read.bad_line) +
                          " (\xE2\x80\x9C" + field + "\xE2\x80\x9D) " +
                          (read.out_of_range ? "holds a number too large to read." : "is not a number."));
    }
    const std::string rate_problem = import_rate_problem(params);
    if (!rate_problem.empty()) return note_reply(rate_problem);
    std::vector<double> samples = std::move(read.samples);
    const double fs = parse_double_or(param_or(params, "fs", ""), default_import_fs);
    if (fs > 0 && static_cast<double>(samples.size()) / fs * 130.0 > max_import_samples) return too_long_note;
    samples = resample_to_130(samples, fs);
    if (samples.size() < min_import_samples) return raw_note;

    const std::string file = "imported_" + base + "_" + stamp_compact() + ".csv";
    const std::string path = e.recordings_dir() + "/" + file;
    std::error_code ec;
    stdfs::create_directories(file_path(e.recordings_dir()), ec);
    // Written through a temporary file: a failed or interrupted write leaves
    // nothing under the recording's name. A replay of a file that is not
    // there would pass a failed save off as an import.
    if (!write_binary_through_temporary(path, samples_text(samples))) return not_saved_note;
    params["label"] = "Imported \xE2\x80\x94 " + fname;
    if (e.start_replay_over(path, params, seen_session) == Engine::ReplayStart::superseded)
        return note_reply("A session was started while this file was being uploaded, and it goes on: the import did "
                          "not replace it. The file is saved as \xE2\x80\x9C" + file +
                          "\xE2\x80\x9D among the saved recordings.");
    return "{\"ok\":true,\"file\":" + json_quote(file) + "}";
}

}  // namespace

std::string upload_folder(Engine& e) { return e.data_dir + "/_upload_tmp"; }

std::string clear_uploads(Engine& e) {
    std::lock_guard<std::mutex> uploads(uploads_mutex);
    if (batch_is_running(e)) return batch_running_reply;
    recreate_upload_folder(e);
    return ok_reply;
}

std::string store_upload(Engine& e, const std::string& rel, const std::string& bytes) {
    std::lock_guard<std::mutex> uploads(uploads_mutex);
    if (batch_is_running(e)) return batch_running_reply;
    const stdfs::path target = file_path(upload_folder(e)) / file_path(rel);
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    if (!ec && !write_binary_through_temporary(path_text(target), bytes)) ec = std::error_code(errno, std::generic_category());
    if (!ec) return ok_reply;
    return "{\"ok\":false,\"reason\":" + json_quote("The file could not be stored: " + ec.message() + ".") + "}";
}

std::string run_upload_batch(Engine& e, QueryParams& params) {
    const std::string rate_problem = import_rate_problem(params);
    if (!rate_problem.empty()) return "{\"ok\":false,\"reason\":" + json_quote(rate_problem) + "}";
    const bool single = param_or(params, "mode", "") == "single";
    // The report shows the name as the user gave it; the batch makes the
    // folder and file names file-safe itself.
    std::string name = "import";
    if (params.count("batchname"))
        name = params["batchname"];
    else if (params.count("patient"))
        name = params["patient"];
    std::lock_guard<std::mutex> uploads(uploads_mutex);
    return start_upload_batch(e, params, single, std::move(name)) ? ok_reply : batch_running_reply;
}

std::string import_file(Engine& e, const std::string& body, QueryParams& params, uint64_t seen_session) {
    const bool named = params.count("fname") || params.count("name");
    std::string fname = "import.txt";
    if (params.count("fname"))
        fname = params["fname"];
    else if (params.count("name"))
        fname = params["name"];
    if (body.empty()) {
        // The page always names the file it sends: a named empty body is an
        // empty file, not a missing one.
        return named ? note_reply("The file \xE2\x80\x9C" + fname + "\xE2\x80\x9D is empty.") : no_file_note;
    }
    const size_t dot = fname.rfind('.');
    const std::string stem = dot == std::string::npos ? fname : fname.substr(0, dot);
    const std::string base = file_name_part(sanitize_name(stem));
    if (looks_like_kubios(body)) return import_kubios(e, body, params, base, stem);
    return import_raw(e, body, params, fname, base, seen_session);
}
