/*
 * Keeps the fake's counts in memory and gets them to disk without making the counting threads wait
 * for a file. The count functions change a map under one mutex and then mark the report dirty; the
 * first mark starts a single detached writer, which turns everything into text and replaces
 * state.txt. The two line logs skip that path: trace and recordFrame append at once, under a mutex
 * of their own. With no report folder the counts still add up, but no file is written and no
 * writer starts.
 */
#include "report.h"

#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "object.h"
#include "strap.h"

namespace fakewinrt {

namespace {

struct ClassCounts {
    long created = 0, destroyed = 0, addRefs = 0, releases = 0;
};

struct Report {
    std::mutex mutex;
    std::condition_variable changed;
    bool dirty = false;
    bool writerStarted = false;
    std::map<std::string, ClassCounts> classes;
    std::map<std::string, long> counters;
    std::mutex fileMutex;  // calls.txt and frames.txt
};

Report& report() {
    static Report* r = new Report;  // never destroyed: threads may still count at exit
    return *r;
}

std::wstring folderFromEnvironment() {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(L"ZQW_FAKE_WINRT_DIR", value, 1024);
    // When the value does not fit, the call returns the size it needs, so 1024 or more means the
    // buffer holds no usable path. Past this line n is at least 1, which back() below relies on.
    if (n == 0 || n >= 1024) return L"";
    std::wstring folder(value, n);
    if (folder.back() != L'\\') folder += L'\\';
    return folder;
}

void appendLine(const wchar_t* file, const std::string& line) {
    if (reportFolder().empty()) return;
    std::lock_guard<std::mutex> lock(report().fileMutex);
    FILE* f = _wfopen((reportFolder() + file).c_str(), L"ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
}

std::string stateText() {
    std::string text;
    {
        // This lock ends before the two calls below, so the report's mutex is not held while
        // strapStateLines takes the strap's.
        std::lock_guard<std::mutex> lock(report().mutex);
        for (const auto& [name, c] : report().classes) {
            char line[256];
            std::snprintf(line, sizeof line, "class %s created=%ld destroyed=%ld addref=%ld release=%ld\n", name.c_str(),
                          c.created, c.destroyed, c.addRefs, c.releases);
            text += line;
        }
        for (const auto& [what, n] : report().counters) text += "count " + what + " " + std::to_string(n) + "\n";
    }
    text += liveObjectLines();
    text += strapStateLines();
    return text;
}

void writeState() {
    const std::wstring temp = reportFolder() + L"state.tmp", final = reportFolder() + L"state.txt";
    const std::string text = stateText();
    FILE* f = _wfopen(temp.c_str(), L"wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    MoveFileExW(temp.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void writerLoop() {
    Report& r = report();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.changed.wait(lock, [&] { return r.dirty; });
            // Cleared before the text is built: a change that comes in during the write sets it
            // again and gets another pass, where clearing it afterwards would lose that change.
            r.dirty = false;
        }
        writeState();
        // At most about fifty rewrites a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

template <typename Change>
void changeClass(const char* className, Change change) {
    {
        std::lock_guard<std::mutex> lock(report().mutex);
        change(report().classes[className]);
    }
    // Called with the mutex released, since reportChanged locks the same non-recursive mutex.
    reportChanged();
}

}  // namespace

const std::wstring& reportFolder() {
    static const std::wstring folder = folderFromEnvironment();
    return folder;
}

int64_t unixMicros() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t ticks = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;  // 100 ns since 1601
    // Takes off the ticks between 1601 and 1970, then makes ten ticks a microsecond: 25 ticks past
    // the start of 1970 give 2.
    return int64_t((ticks - 116444736000000000ULL) / 10);
}

// Creation counts as an addref too, for the reference the creator holds; once all references are
// let go, addref and release are equal.
void countCreated(const char* c) { changeClass(c, [](ClassCounts& k) { ++k.created, ++k.addRefs; }); }
void countDestroyed(const char* c) { changeClass(c, [](ClassCounts& k) { ++k.destroyed; }); }
void countAddRef(const char* c) { changeClass(c, [](ClassCounts& k) { ++k.addRefs; }); }
void countRelease(const char* c) { changeClass(c, [](ClassCounts& k) { ++k.releases; }); }

void count(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(report().mutex);
        ++report().counters[what];
    }
    reportChanged();
}

void reportChanged() {
    if (reportFolder().empty()) return;
    Report& r = report();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.dirty = true;
    if (!r.writerStarted) {
        r.writerStarted = true;
        std::thread(writerLoop).detach();
    }
    r.changed.notify_one();
}

void trace(const std::string& line) {
    int64_t t = unixMicros();
    char stamp[48];
    // The zero padding keeps the fraction right: 1700000000000042 becomes 1700000000.000042.
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld [%lu] ", (long long)(t / 1000000), (long long)(t % 1000000),
                  GetCurrentThreadId());
    appendLine(L"calls.txt", stamp + line);
}

void recordFrame(uint64_t frame, uint64_t firstSample, int samples, int64_t raisedMicros) {
    char line[128];
    std::snprintf(line, sizeof line, "%llu %llu %d %lld", (unsigned long long)frame, (unsigned long long)firstSample,
                  samples, (long long)raisedMicros);
    appendLine(L"frames.txt", line);
}

}  // namespace fakewinrt
