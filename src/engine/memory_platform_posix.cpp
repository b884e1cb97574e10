// Linux: the kernel's own estimate, MemAvailable in /proc/meminfo (kB),
// which counts free memory and the caches it can drop.
#include <cstdio>
#include <cstring>

#include "engine/memory_platform.h"

std::optional<uint64_t> system_available_memory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<uint64_t> bytes;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kb) == 1) {
            bytes = static_cast<uint64_t>(kb) * 1024;
            break;
        }
    }
    std::fclose(f);
    return bytes;
}
