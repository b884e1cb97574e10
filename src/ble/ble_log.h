#pragma once
// The Bluetooth log file: one line per event of the link, for support.
#include <functional>
#include <string>

// home + "/Documents/ZQW-Live/zqw_log.txt", home being USERPROFILE, else
// HOME, else ".". `getenv` stands for the process environment.
std::string bleLogPath(const std::function<const char*(const char*)>& getenv);

// Appends "HH:MM:SS  [BLE] " + text + CR LF (local time). The folder is not
// created: when the file cannot be opened the line is lost, silently.
// Control characters in the text (which may come from outside: an address
// from the page, an error from the system) are written escaped, so that
// one call is always one line.
void bleLog(const std::string& text);

// `text` with every byte below 0x20 and 0x7F written as "\xHH".
std::string escapeControlCharacters(const std::string& text);
