#include "platform/file_path.h"

#include "platform/utf16_win.h"

// std::filesystem::path built from narrow text would read it in the ANSI
// code page; going through UTF-16 keeps every letter.

std::filesystem::path file_path(const std::string& utf8) { return std::filesystem::path(utf16_from_utf8(utf8)); }

std::string path_text(const std::filesystem::path& path) { return utf8_from_utf16(path.wstring()); }

std::FILE* open_file(const std::string& utf8, const char* mode) {
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(utf16_from_utf8(utf8).c_str(), wide_mode.c_str());
}
