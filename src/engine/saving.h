#pragma once
// Saving recordings (Engine::save, declared in engine/engine.h) and listing
// the recording files of a folder for the page.
#include <string>
#include <vector>

// JSON array of the names of the regular files directly in `folder` that
// end with one of `suffixes` (case-sensitive), newest-first: sorted in
// descending byte order. A missing or unreadable folder gives "[]".
std::string list_files_json(const std::string& folder, const std::vector<std::string>& suffixes);

// Writes `text` as a text-mode file of the program's file formats: every LF
// goes to disk as CR LF, on every platform. The bytes go to a temporary file
// beside `path` that replaces `path` only once everything was written, so a
// full disk or any other write error leaves no truncated file and keeps an
// earlier file of that name. Returns false on any failure.
bool write_text_file(const std::string& path, const std::string& text);

// The text of a saved recording: each sample rounded half away from zero to
// a 32-bit integer (clamped to its range, NaN as 0), one per LF line.
std::string saved_recording_text(const std::vector<double>& samples);
