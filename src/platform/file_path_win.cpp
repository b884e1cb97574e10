#include "platform/file_path.h"

#include "platform/long_path.h"
#include "platform/utf16_win.h"

// std::filesystem::path built from narrow text would read it in the ANSI
// code page; going through UTF-16 keeps every letter. A path too long for
// the plain form (an export's files below a deep profile folder) goes to the
// system in the long-path form, which has no MAX_PATH limit; the program
// sees it back in the plain form.

std::filesystem::path file_path(const std::string& utf8) {
    return std::filesystem::path(windows_path(utf16_from_utf8(utf8)));
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_from_utf16(without_long_path_prefix(path.wstring()));
}

std::FILE* open_file(const std::string& utf8, const char* mode) {
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(windows_path(utf16_from_utf8(utf8)).c_str(), wide_mode.c_str());
}
