// Windows: the physical memory available now, from GlobalMemoryStatusEx.
#include <windows.h>

#include "engine/memory_platform.h"

std::optional<uint64_t> system_available_memory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<uint64_t>(status.ullAvailPhys);
}
