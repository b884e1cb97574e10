/*
 * Turns markers into text and back, and derives the file and folder names that recordings and
 * exports use. A marker holds a sample index, and wherever a time is shown or compared that index
 * is divided by the one rate set here, so the CSV, the cycle keys, the summary and the annotations
 * agree. The two export-folder functions walk the same candidate names in the same order; one only
 * tests for existence, the other claims a folder by creating it. Nothing is kept between calls.
 */
#include "engine/markers.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/file_path.h"
#include "platform/local_time.h"

namespace {

constexpr double kEcgRate = 130.0;
constexpr int kLastExportNumber = 999;

std::string fixed_text(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Plain ASCII ranges, so the result does not depend on the locale. The bytes of a multi-byte UTF-8
// character are all 0x80 or above and fail.
bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// "%d,%ld" read from the start of a line; the sample index must fit 32 bits.
bool read_marker_line(const std::string& line, Marker& out) {
    // The CSV header fails at the first %d, which is how parse_markers drops it. Text after the
    // index is ignored, so the seconds column and a CR before the LF do no harm.
    int key = 0;
    long index = 0;
    if (std::sscanf(line.c_str(), "%d,%ld", &key, &index) != 2) return false;
    // The range is tested while the index is still a long, before the narrowing cast; a rejected
    // line leaves out untouched.
    if (key < 1 || key > 9 || index < 0 || index > INT32_MAX) return false;
    out.key = key;
    out.sample_index = static_cast<int32_t>(index);
    return true;
}

// Candidate 1 is the plain name; numbering starts at 2.
std::string export_candidate(const std::string& base, const std::string& name, int number) {
    if (number < 2) return base + "/" + name + "_export";
    return base + "/" + name + "-" + std::to_string(number) + "_export";
}

std::string stamp_now(const char* pattern) {
    std::tm tm = local_time(std::time(nullptr));
    char buf[32];
    // strftime returns 0 when the text does not fit, which would give an empty string; the longer
    // pattern used here takes 16 characters.
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string markers_csv(const std::vector<Marker>& markers) {
    std::string out = "marker,sample_index,seconds\n";
    for (const Marker& m : markers) {
        // Key 3 at index 195 becomes "3,195,1.500".
        out += std::to_string(m.key) + "," + std::to_string(m.sample_index) + "," +
               fixed_text(m.sample_index / kEcgRate, 3) + "\n";
    }
    return out;
}

std::vector<Marker> parse_markers(const std::string& text) {
    std::vector<Marker> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // A last line without an LF still counts: it ends at the end of the text.
        size_t end = eol == std::string::npos ? text.size() : eol;
        Marker m;
        if (read_marker_line(text.substr(pos, end - pos), m)) out.push_back(m);
        pos = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
}

std::string markers_path_for(const std::string& recording_path) {
    std::string stem = recording_path;
    size_t dot = stem.rfind('.');
    size_t slash = stem.rfind('/');
    // A dot before the last slash belongs to a folder name and stays: "a.b/run" keeps its stem,
    // while "a.b/run_ECG.csv" becomes "a.b/run_markers.csv".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.erase(dot);
    if (stem.size() >= 5 && stem.compare(stem.size() - 4, 4, "_ECG") == 0) stem.erase(stem.size() - 4);
    return stem + "_markers.csv";
}

std::string markers_in_cycle(const std::vector<Marker>& markers, int32_t cycle, double cycle_seconds) {
    std::string out;
    double lo = cycle * cycle_seconds;
    // The upper bound is exclusive, so a marker on a boundary belongs to one cycle only: with 10 s
    // cycles, index 1300 (10.0 s) falls in cycle 1, not 0. Adding 1.0 keeps the sum in double,
    // where the largest int32_t cannot overflow.
    double hi = (cycle + 1.0) * cycle_seconds;
    for (const Marker& m : markers) {
        double t = m.sample_index / kEcgRate;
        if (t >= lo && t < hi) {
            if (!out.empty()) out += ' ';
            out += std::to_string(m.key);
        }
    }
    return out;
}

std::string markers_summary(const std::vector<Marker>& markers) {
    if (markers.empty()) return "none";
    constexpr size_t kMaxEntries = 12;
    std::string out;
    for (size_t i = 0; i < markers.size() && i < kMaxEntries; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(markers[i].key) + " @ " + fixed_text(markers[i].sample_index / kEcgRate, 1) + " s";
    }
    if (markers.size() > kMaxEntries) out += ", ...";
    return out;
}

std::vector<Marker> markers_within(const std::vector<Marker>& markers, size_t sample_count) {
    std::vector<Marker> out;
    for (const Marker& m : markers)
        if (m.sample_index >= 0 && static_cast<size_t>(m.sample_index) < sample_count) out.push_back(m);
    // The sort must be stable, or markers sharing an index could swap their placing order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Marker& a, const Marker& b) { return a.sample_index < b.sample_index; });
    return out;
}

std::vector<Annotation> markers_to_annotations(const std::vector<Marker>& markers) {
    std::vector<Annotation> out;
    out.reserve(markers.size());
    for (const Marker& m : markers) out.push_back({m.sample_index / kEcgRate, std::to_string(m.key)});
    return out;
}

std::string sanitize_name(const std::string& name) {
    std::string out = name;
    // Replacement works byte by byte, so a two-byte character leaves two underscores. "_my run_"
    // becomes "_my_run_" and, once trimmed, "my_run".
    for (char& c : out)
        if (!is_name_byte(static_cast<unsigned char>(c))) c = '_';
    size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return "recording";
    size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string file_name_part(const std::string& name) {
    if (name.size() <= max_name_bytes_in_file_names) return name;
    // Reading name[i] at the limit is valid because names that short have already returned. If
    // bytes 99 and 100 continue a character that starts at byte 98, the cut moves back to 98 and
    // the whole character is dropped.
    const auto continues = [&](size_t i) { return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
    // Never inside a character: back off over its continuation bytes
    // (10xxxxxx), of which UTF-8 has three at most; text that is not UTF-8
    // is cut at the limit.
    size_t cut = max_name_bytes_in_file_names;
    while (cut > max_name_bytes_in_file_names - 3 && continues(cut)) --cut;
    if (continues(cut)) cut = max_name_bytes_in_file_names;
    return name.substr(0, cut);
}

std::string unique_export_dir(const std::string& base, const std::string& name) {
    // The answer holds only for the moment of the test, since nothing is reserved;
    // create_unique_export_dir is the one that claims the folder.
    for (int number = 1; number <= kLastExportNumber; ++number) {
        std::string candidate = export_candidate(base, name, number);
        std::error_code ec;
        // An entry whose status cannot be read counts as free.
        if (!std::filesystem::exists(file_path(candidate), ec)) return candidate;
    }
    return std::string();
}

std::string create_unique_export_dir(const std::string& base, const std::string& name, std::string* error) {
    std::error_code ec;
    // The error is not examined here: if the base could not be made, creating the first candidate
    // below fails and reports it. When the base already exists this does nothing.
    std::filesystem::create_directories(file_path(base), ec);
    for (int number = 1; number <= kLastExportNumber; ++number) {
        std::string candidate = export_candidate(base, name, number);
        // mkdir either creates the folder for this caller or reports that it
        // exists; there is no window in which two callers both win.
        if (std::filesystem::create_directory(file_path(candidate), ec)) return candidate;
        // An existing folder gives false with no error set, so the next number is tried. Any other
        // error, such as a missing permission, would most likely meet every number, so the search
        // ends with that message.
        if (!ec || ec == std::errc::file_exists) continue;
        if (error) *error = "cannot create " + candidate + ": " + ec.message();
        return std::string();
    }
    if (error) *error = "no free folder";
    return std::string();
}

std::string stamp_readable() { return stamp_now("%Y-%m-%d %H:%M"); }

std::string stamp_compact() { return stamp_now("%Y%m%d-%H%M%S"); }

double parse_double_or(const std::string& text, double fallback) {
    if (text.empty()) return fallback;
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = '.';
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // end still at the start means no number was read. Text after a number is accepted: "4,5 s"
    // gives 4.5.
    if (end == t.c_str() || errno == ERANGE) return fallback;
    return v;
}
