#pragma once
// File names travel through the program as UTF-8 text (from the file
// system, from uploads, in JSON). These turn them into the system's own
// file names and back, so that a name with letters beyond ASCII reaches
// the disk unchanged on every system. Every place that opens, creates,
// lists or removes a file goes through them.
#include <cstdio>
#include <filesystem>
#include <string>

// The file-system path for a UTF-8 name.
std::filesystem::path file_path(const std::string& utf8);
// The UTF-8 text of a file-system path (e.g. a listed file's name).
std::string path_text(const std::filesystem::path& path);
// std::fopen for a UTF-8 name; null on failure.
std::FILE* open_file(const std::string& utf8, const char* mode);
