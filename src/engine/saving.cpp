#include "engine/saving.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <system_error>

#include "engine/engine.h"
#include "engine/markers.h"
#include "platform/file_path.h"

namespace {

const char kNothingToSave[] = "{\"ok\":false,\"error\":\"Nothing recorded to save yet.\"}";
const char kWriteFailed[] = "{\"ok\":false,\"error\":\"write failed\"}";

// The default format of a text stream: 6 significant digits, no trailing zeros.
std::string stream_number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

int32_t rounded_int32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

std::string saved_recording_name(const std::string& name, double indur, double outdur, const std::string& sex,
                                 int32_t age, const std::string& stamp) {
    return name + "_on" + stream_number(indur) + "_off" + stream_number(outdur) + "_" + sex + std::to_string(age) +
           "_" + stamp + ".csv";
}

// Unique within the process, so that two saves of the same name in the same
// second (a "/save" beside an export) never share a temporary file.
std::string temporary_path_for(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".part" + std::to_string(counter.fetch_add(1));
}

std::string with_crlf(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = open_file(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
    return (std::fclose(f) == 0) && ok;
}

const std::string kMarkersSuffix = "_markers.csv";
const std::string kTemporaryMark = ".part";
// A temporary file untouched for this long belongs to no write in progress:
// a writer updates it with every buffer it flushes. Younger ones may belong
// to another instance of the program sharing the folder.
constexpr auto kStaleAfter = std::chrono::seconds(10);

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name temporary_path_for gives: a file name, ".part" and digits; with
// `real_suffixes`, a file name that ends with one of them.
bool is_temporary_name(const std::string& name, const std::vector<std::string>& real_suffixes) {
    const size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos || mark == 0) return false;
    const size_t digits = mark + kTemporaryMark.size();
    if (digits == name.size()) return false;
    for (size_t i = digits; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    if (real_suffixes.empty()) return true;
    const std::string real = name.substr(0, mark);
    for (const std::string& suffix : real_suffixes)
        if (real.size() > suffix.size() && ends_with(real, suffix)) return true;
    return false;
}

}  // namespace

const char* const nothing_to_save_message = "Nothing recorded to save yet.";
const char* const markers_not_written_message = "The recording was saved, but its markers file could not be written";

bool write_through_temporary(const std::string& path, const std::function<bool(const std::string&)>& write) {
    // Only files are replaced: a rename would put a plain file in place of a
    // device, a pipe or a socket of that name.
    std::error_code status_ec;
    const std::filesystem::file_status target = std::filesystem::status(file_path(path), status_ec);
    if (std::filesystem::exists(target) && !std::filesystem::is_regular_file(target)) {
        errno = std::filesystem::is_directory(target) ? EISDIR : EEXIST;
        return false;
    }
    std::error_code ec;
    const std::string temporary = temporary_path_for(path);
    bool ok = false;
    try {
        ok = write(temporary);
    } catch (...) {
        ok = false;
    }
    if (ok) std::filesystem::rename(file_path(temporary), file_path(path), ec);
    if (!ok || ec) {
        const int cause = ec ? ec.value() : errno;
        std::filesystem::remove(file_path(temporary), ec);
        errno = cause != 0 ? cause : EIO;
        return false;
    }
    return true;
}

bool write_binary_through_temporary(const std::string& path, const std::string& bytes) {
    return write_through_temporary(path, [&](const std::string& temporary) { return write_bytes(temporary, bytes); });
}

bool write_text_file(const std::string& path, const std::string& text) {
    return write_binary_through_temporary(path, with_crlf(text));
}

const std::vector<std::string> export_file_suffixes = {"_ECG.txt",          "_HR.txt",    "_markers.csv", ".edf",
                                                       "_ZQW_logpower.csv", "_report.pdf"};

size_t remove_stale_temporaries(const std::string& folder, const std::vector<std::string>& real_suffixes) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator it(file_path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || !is_temporary_name(path_text(it->path().filename()), real_suffixes))
            continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        const auto age = now > written ? now - written : written - now;
        if (age < kStaleAfter) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

size_t remove_stale_export_temporaries(const std::string& exports) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(file_path(exports), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A link to a folder elsewhere is not ours to clean.
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
        removed += remove_stale_temporaries(path_text(it->path()), export_file_suffixes);
    }
    return removed;
}

std::string saved_recording_text(const std::vector<double>& samples) {
    std::string out;
    out.reserve(samples.size() * 6);
    for (double v : samples) {
        out += std::to_string(rounded_int32(v));
        out += '\n';
    }
    return out;
}

std::string save_recording(const std::string& folder, const std::vector<double>& ecg, const RecordingNaming& naming,
                           const std::vector<Marker>& markers, std::string& file, std::string* markers_warning) {
    if (ecg.size() < min_samples_to_save) return kNothingToSave;
    // The markers file holds what lies inside the saved samples, in time order.
    const std::vector<Marker> kept = markers_within(markers, ecg.size());
    const std::string name = saved_recording_name(file_name_part(naming.name), naming.indur, naming.outdur,
                                                  naming.sex, naming.age, stamp_compact());
    // The recordings folder is made at start-up; a missing one is a failure.
    const std::string path = folder + "/" + name;
    if (!write_text_file(path, saved_recording_text(ecg))) return kWriteFailed;
    // The recording is in place and stays there: taking it back would lose
    // the samples (and an earlier save of the same name) for want of the
    // markers. The reply says that the markers are missing.
    std::string warning;
    if (!kept.empty() && !write_text_file(markers_path_for(path), markers_csv(kept)))
        warning = markers_not_written_message + std::string(" (") +
                  std::error_code(errno, std::generic_category()).message() + ").";
    file = name;
    if (markers_warning) *markers_warning = warning;
    return "{\"ok\":true,\"file\":" + json_quote(name) + ",\"count\":" + std::to_string(ecg.size()) +
           (warning.empty() ? "" : ",\"warning\":" + json_quote(warning)) + "}";
}

std::string Engine::save() {
    std::vector<double> ecg;
    RecordingNaming naming;
    std::vector<Marker> marks;
    uint64_t session = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        ecg = ecg_snapshot();
        naming = {sanitize_name(!name_id.empty() ? name_id : source_label), indur, outdur, sex, age};
        marks = markers;
        session = session_id;
    }
    std::string file;
    std::string reply = save_recording(recordings_dir(), ecg, naming, marks, file);
    if (!file.empty()) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // A save that a new session overtook belongs to the session it copied.
        if (session == session_id) saved_as = file;
    }
    return reply;
}

std::string list_files_json(const std::string& folder, const std::vector<std::string>& suffixes) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(file_path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string file_name = path_text(it->path().filename());
        // A markers file stands beside its recording; it is not one itself.
        if (ends_with(file_name, kMarkersSuffix)) continue;
        for (const std::string& suffix : suffixes) {
            if (file_name.size() >= suffix.size() &&
                file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(file_name);
                break;
            }
        }
    }
    std::sort(names.begin(), names.end(), std::greater<std::string>());
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ",";
        out += json_quote(names[i]);
    }
    return out + "]";
}
