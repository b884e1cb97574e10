#pragma once
// Markers, annotations, markers files and the naming helpers for recordings
// and export folders. Pure text functions apart from the clock reads of the
// two stamps and the file-system tests of the export-folder helpers.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// local_time, for the stamps here and in the EDF+ header
#include "platform/local_time.h"

struct Marker {
    int32_t sample_index = 0;  // time = sample_index / 130 s
    int32_t key = 0;           // 1..9
};

struct Annotation {
    double onset_s = 0;
    std::string text;
};

// The markers CSV text: "marker,sample_index,seconds", then one
// "key,index,seconds" line per marker (seconds with 3 decimals). Lines end
// with LF; writers put it on disk with CR LF (write_text_file, engine/saving.h).
std::string markers_csv(const std::vector<Marker>& markers);
// The markers of a markers CSV text in file order; lines that do not start
// with "key,index" (key 1..9, index >= 0) are skipped.
std::vector<Marker> parse_markers(const std::string& text);
// The markers file beside a recording: extension and a trailing "_ECG"
// dropped, "_markers.csv" appended. Only "/" separates folders.
std::string markers_path_for(const std::string& recording_path);

// Keys (space-separated) of the markers inside breathing cycle `cycle`:
// cycle * cycle_seconds <= t < (cycle + 1) * cycle_seconds.
std::string markers_in_cycle(const std::vector<Marker>& markers, int32_t cycle, double cycle_seconds);
// "none", or up to 12 entries "key @ 12.5 s" joined by ", ", then ", ...".
std::string markers_summary(const std::vector<Marker>& markers);
// The markers that lie inside a recording of `sample_count` samples (index
// below it), in time order (equal indexes keep their placing order): the
// one set that every file written for that recording holds. A replay seeked
// back past markers already placed leaves them beyond the recording's end.
std::vector<Marker> markers_within(const std::vector<Marker>& markers, size_t sample_count);
// One annotation per marker: onset index / 130 s, text the key in decimal.
std::vector<Annotation> markers_to_annotations(const std::vector<Marker>& markers);

// Only ASCII letters, digits, "-", "." and "_" kept (others become "_"),
// leading and trailing "_" removed; "recording" when nothing is left.
std::string sanitize_name(const std::string& name);

// The most bytes of a name that go into a file or folder name. What the
// program adds around it (settings, time stamp, "-999_export",
// "_ZQW_logpower.csv", "_markers.csv", the temporary ".part" number) stays
// under 105 bytes, so every name it makes fits the 255 bytes that file
// systems allow, and a saved recording's path below a Windows profile's
// Documents folder stays within the plain form's 248 characters.
constexpr size_t max_name_bytes_in_file_names = 100;
// `name` cut to max_name_bytes_in_file_names bytes at a UTF-8 character
// boundary, for use inside file and folder names; shorter names unchanged.
// Reports and EDF+ headers show the whole name.
std::string file_name_part(const std::string& name);

// The first free export folder below `base`: base/name_export, else
// base/name-N_export for N = 2..999. Nothing is created.
// Returns the EMPTY string when all 999 names are taken, so that no caller
// writes into a folder that already holds an earlier export; callers must
// treat "" as "no free folder".
std::string unique_export_dir(const std::string& base, const std::string& name);
// Chooses and creates the export folder in one step: the candidates are tried
// in the order of unique_export_dir and each is claimed by creating it, which
// the file system grants to one caller only, so two jobs (threads or
// processes) asking for the same name never receive the same folder. `base`
// and its parents are created when missing. Returns "" when all 999 names
// are taken or the folder cannot be created; `error` then says which.
std::string create_unique_export_dir(const std::string& base, const std::string& name, std::string* error = nullptr);

// Local time now as "%Y-%m-%d %H:%M" (report dates).
std::string stamp_readable();
// Local time now as "%Y%m%d-%H%M%S" (names of saved and imported recordings).
std::string stamp_compact();

// A number typed by the user ("4,5" reads as 4.5), or `fallback` when the
// text is empty, does not begin with a number or is out of range.
double parse_double_or(const std::string& text, double fallback);
