/*
 * Turns the text of control.txt into a Faults value and keeps the last one parsed. currentFaults
 * compares the file's write time and size with those of the last read and parses again only when
 * either differs. Callers receive a copy, so a value they hold does not change under them. The
 * cache is shared by all threads and guarded by one mutex.
 */
#include "faults.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "report.h"

namespace fakewinrt {

namespace {

// Leaves status as it was when the name is unknown, so a misspelt value keeps the default.
bool statusByName(const std::string& name, INT32& status) {
    static const std::map<std::string, INT32> names = {
        {"success", 0}, {"unreachable", 1}, {"protocol-error", 2}, {"access-denied", 3}};
    auto it = names.find(name);
    if (it == names.end()) return false;
    status = it->second;
    return true;
}

// "op" or "op:hresult".
void operationAndCode(const std::string& value, std::map<std::string, HRESULT>& into) {
    size_t colon = value.find(':');
    HRESULT hr = static_cast<HRESULT>(0x80004005);
    // The code is read as unsigned hex because failure HRESULTs have the top bit set:
    // "write:80070005" stores 0x80070005 under "write". Without a colon, substr takes the whole
    // value and the default code stays.
    if (colon != std::string::npos) hr = static_cast<HRESULT>(std::strtoul(value.c_str() + colon + 1, nullptr, 16));
    into[value.substr(0, colon)] = hr;
}

// Unknown switches are traced and skipped, and the rest still count. Spaces are trimmed at the
// ends of a line but not beside "=", so write "latency=50".
Faults parse(const std::string& text) {
    Faults f;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        // Without "=", eq is npos and the whole line becomes the name, as for "early".
        std::string name = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
        bool ok = true;
        if (name == "no-adapter")
            f.noAdapter = true;
        else if (name == "no-device")
            f.noDevice = true;
        else if (name == "early")
            f.early = true;
        else if (name == "silent")
            f.silent = true;
        else if (name == "services")
            ok = statusByName(value, f.servicesStatus);
        else if (name == "cccd")
            ok = statusByName(value, f.cccdStatus);
        else if (name == "fail")
            operationAndCode(value, f.fail);
        else if (name == "refuse")
            operationAndCode(value, f.refuse);
        else if (name == "hang")
            f.hang.insert(value);
        else if (name == "latency")
            f.latencyMs = std::atoi(value.c_str());
        else if (name == "drop")
            f.dropGeneration = std::atol(value.c_str());
        else
            ok = false;
        if (!ok) trace("unknown fault switch: " + line);
    }
    return f;
}

}  // namespace

Faults currentFaults() {
    static std::mutex mutex;
    static Faults faults;
    static FILETIME seenTime{};
    static DWORD seenSize = 0xFFFFFFFF;
    if (reportFolder().empty()) return Faults{};
    const std::wstring path = reportFolder() + L"control.txt";
    std::lock_guard<std::mutex> lock(mutex);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        faults = Faults{};
        // Forgets the size, so a file that comes back is read even if it has the old write time.
        seenSize = 0xFFFFFFFF;
        return faults;
    }
    if (CompareFileTime(&info.ftLastWriteTime, &seenTime) == 0 && info.nFileSizeLow == seenSize) return faults;
    FILE* f = _wfopen(path.c_str(), L"rb");
    // The seen time and size are not updated here, so the next call tries again; until then the
    // earlier faults hold.
    if (!f) return faults;
    std::string text;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    faults = parse(text);
    // This time was taken before the read, so a write made meanwhile shows up as a newer time at
    // the next call.
    seenTime = info.ftLastWriteTime;
    seenSize = info.nFileSizeLow;
    trace("faults read: " + std::to_string(text.size()) + " bytes");
    return faults;
}

}  // namespace fakewinrt
