// Linux: the kernel's own estimate, MemAvailable in /proc/meminfo (kB),
// which counts free memory and the caches it can drop; and the address-space
// limit (ulimit -v, RLIMIT_AS) against the process's mapped size, the first
// field of /proc/self/statm (pages).
#include <sys/resource.h>
#include <unistd.h>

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

std::optional<AddressSpaceLimit> system_address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    AddressSpaceLimit out;
    out.limit = static_cast<uint64_t>(limit.rlim_cur);
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    out.in_use = static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return out;
}
