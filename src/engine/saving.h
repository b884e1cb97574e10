#pragma once
// Saving recordings (Engine::save, declared in engine/engine.h) and listing
// the recording files of a folder for the page.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/markers.h"

// JSON array of the names of the regular files directly in `folder` that
// end with one of `suffixes` (case-sensitive), newest-first: sorted in
// descending byte order. Markers files (names ending "_markers.csv") are
// left out. A missing or unreadable folder gives "[]".
std::string list_files_json(const std::string& folder, const std::vector<std::string>& suffixes);

// The one way the program puts a file under its real name: `write` is given
// the path of a fresh temporary file beside `path` and returns true only when
// every byte reached it; the temporary then replaces `path` in one rename.
// On any failure the temporary is removed, so a full disk or a crash leaves
// no truncated file under a real name and keeps an earlier file of that
// name. A `path` that is there but not a file (a device, a folder) is left
// alone and gives false. Returns false on any failure; errno then holds
// the cause.
bool write_through_temporary(const std::string& path, const std::function<bool(const std::string&)>& write);

// `bytes` written unchanged (binary), through a temporary file as above.
bool write_binary_through_temporary(const std::string& path, const std::string& bytes);

// Writes `text` as a text-mode file of the program's file formats: every LF
// goes to disk as CR LF, on every platform. The bytes go to a temporary file
// beside `path` that replaces `path` only once everything was written, so a
// full disk or any other write error leaves no truncated file and keeps an
// earlier file of that name. Returns false on any failure.
bool write_text_file(const std::string& path, const std::string& text);

// Removes the temporary files that an interrupted write left directly in
// `folder` (names ending ".part" and digits) once they are 10 s old; a
// younger one may belong to a write still under way. With `real_suffixes`,
// only temporaries of a file whose name ends with one of them go. Returns
// how many went.
size_t remove_stale_temporaries(const std::string& folder, const std::vector<std::string>& real_suffixes = {});

// The same for every export folder directly in `exports`, and only for the
// files an export or a batch writes there (export_file_suffixes).
size_t remove_stale_export_temporaries(const std::string& exports);

// How the files in an export folder end: "_ECG.txt", "_HR.txt",
// "_markers.csv", ".edf", "_ZQW_logpower.csv" and "_report.pdf".
extern const std::vector<std::string> export_file_suffixes;

// The text of a saved recording: each sample rounded half away from zero to
// a 32-bit integer (clamped to its range, NaN as 0), one per LF line.
std::string saved_recording_text(const std::vector<double>& samples);

// What names a saved recording: the session's name and settings.
struct RecordingNaming {
    std::string name;  // file-safe (sanitize_name)
    double indur = 0;
    double outdur = 0;
    std::string sex;
    int32_t age = 0;
};

// Fewer samples than this (one second) are not saved.
constexpr size_t min_samples_to_save = 130;

// Writes `ecg` into `folder` as a saved recording named by `naming` and,
// when there are markers, its markers file. Returns the reply of "/save";
// `file` receives the file name on success and is left alone otherwise.
// A markers file that cannot be written keeps the recording: the save
// succeeds, its reply carries a "warning", and `markers_warning` (when
// given) receives that text.
std::string save_recording(const std::string& folder, const std::vector<double>& ecg, const RecordingNaming& naming,
                           const std::vector<Marker>& markers, std::string& file,
                           std::string* markers_warning = nullptr);

// The error text of a save of fewer than 130 samples.
extern const char* const nothing_to_save_message;
// The start of the warning of a save whose markers file could not be
// written; the system's reason follows in parentheses.
extern const char* const markers_not_written_message;
