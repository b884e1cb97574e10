#include "platform/file_path.h"

// File names here are bytes; the program's UTF-8 text is used as it is.

std::filesystem::path file_path(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::FILE* open_file(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }
