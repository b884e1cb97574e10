#pragma once
// Saving recordings (Engine::save, declared in engine/engine.h) and listing
// the recording files of a folder for the page.
#include <cstddef>
#include <string>
#include <vector>

// JSON array of the names of the regular files directly in `folder` that
// end with one of `suffixes` (case-sensitive), newest-first: sorted in
// descending byte order. Markers files (names ending "_markers.csv") are
// left out. A missing or unreadable folder gives "[]".
std::string list_files_json(const std::string& folder, const std::vector<std::string>& suffixes);

// Writes `text` as a text-mode file of the program's file formats: every LF
// goes to disk as CR LF, on every platform. The bytes go to a temporary file
// beside `path` that replaces `path` only once everything was written, so a
// full disk or any other write error leaves no truncated file and keeps an
// earlier file of that name. Returns false on any failure.
bool write_text_file(const std::string& path, const std::string& text);

// The same for bytes written as they are, with no line-end translation.
// After a failure errno holds the cause.
bool write_file_via_temporary(const std::string& path, const std::string& bytes);

// Removes the temporary files that an interrupted write left directly in
// `folder` (names ending ".part" and digits) once they are 10 s old; a
// younger one may belong to a write still under way. Returns how many went.
size_t remove_stale_temporaries(const std::string& folder);

// The text of a saved recording: each sample rounded half away from zero to
// a 32-bit integer (clamped to its range, NaN as 0), one per LF line.
std::string saved_recording_text(const std::vector<double>& samples);
