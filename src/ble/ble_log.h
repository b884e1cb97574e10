#pragma once
// The Bluetooth log file: one line per event of the link, for support.
#include <functional>
#include <string>

// home + "/Documents/ZQW-Live/zqw_log.txt", home being USERPROFILE, else
// HOME, else ".". `getenv` stands for the process environment.
std::string bleLogPath(const std::function<const char*(const char*)>& getenv);

// Appends "HH:MM:SS  [BLE] " + text + CR LF (local time). The folder is not
// created: when the file cannot be opened the line is lost, silently.
void bleLog(const std::string& text);
