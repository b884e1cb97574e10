// Windows: the physical memory available now, from GlobalMemoryStatusEx.
// The build takes this file on Windows only; the guard keeps it inert
// where the build does not yet sort files by system.
#ifdef _WIN32
#include <windows.h>

#include "engine/memory_platform.h"

std::optional<uint64_t> system_available_memory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<uint64_t>(status.ullAvailPhys);
}
#endif
