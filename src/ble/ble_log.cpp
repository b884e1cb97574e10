/*
 * Appends time-stamped lines to a log file under the user's home folder. bleLog works out the path
 * anew for each line, builds the whole line in memory with the text escaped, and swallows
 * exceptions, so that a failing log does not disturb its caller.
 */
#include "ble/ble_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/environment.h"
#include "platform/file_path.h"
#include "platform/local_time.h"

std::string bleLogPath(const std::function<const char*(const char*)>& getenv) {
    const char* home = getenv("USERPROFILE");
    if (!home) home = getenv("HOME");
    if (!home) home = ".";
    return std::string(home) + "/Documents/ZQW-Live/zqw_log.txt";
}

std::string escapeControlCharacters(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, because where char is signed the bytes of UTF-8 text above 0x7F would be
        // negative and pass for control characters.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // Byte 0x1B, for example, becomes \x1B: the high four bits pick the 1, the low four
            // the B.
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

void bleLog(const std::string& text) {
    try {
        std::string path = bleLogPath([](const char* name) { return env_text(name); });
        // Opened and closed for every line: several threads may log at once,
        // each appending its own whole line.
        std::FILE* file = open_file(path, "ab");
        if (!file) return;
        std::time_t now = std::time(nullptr);
        std::tm local = local_time(now);
        char stamp[16] = "00:00:00";
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::string line = std::string(stamp) + "  [BLE] " + escapeControlCharacters(text) + "\r\n";
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    } catch (...) {
    }
}
