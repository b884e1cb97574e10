#include "server/system.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/utf16_win.h"

std::string exe_dir() {
    // The wide call, so that a folder name beyond the ANSI code page comes
    // back whole (as UTF-8, like every file name in the program).
    wchar_t buf[4096];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]));
    if (n == 0) return ".";
    std::string path = utf8_from_utf16(std::wstring(buf, n));
    size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash);
}

void open_browser(int port) {
    // The command interpreter's start command opens the default browser. The
    // command line holds nothing but the port number, so nothing from outside
    // reaches the interpreter.
    std::string command = "start \"\" \"http://127.0.0.1:" + std::to_string(port) + "/\"";
    int ignored = std::system(command.c_str());
    (void)ignored;
}
