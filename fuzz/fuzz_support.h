#pragma once
// Shared by the fuzz targets: a check that stops the run like a crash, and a
// scratch file of this process for the targets that read from disk.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zqw_fuzz {

// A broken promise of the code under test: libFuzzer records the input.
#define ZQW_FUZZ_CHECK(condition)                                                   \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                 \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

// A file under /tmp that belongs to this process, removed when it exits;
// `suffix` is the path's ending.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::string& suffix)
        : path("/tmp/zqw_fuzz_" + std::to_string(::getpid()) + suffix) {}
    ~ScratchFile() { std::remove(path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
};

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace zqw_fuzz
