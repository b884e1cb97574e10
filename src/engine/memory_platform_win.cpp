// Windows: the physical memory available now, from GlobalMemoryStatusEx;
// and, as the limit on what the process may use, the smaller of its free
// user address space and the memory it may still commit (which a job
// object's memory limit lowers).
#include <windows.h>

#include "engine/memory_platform.h"

namespace {

bool memory_status(MEMORYSTATUSEX& status) {
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0;
}

}  // namespace

std::optional<uint64_t> system_available_memory() {
    MEMORYSTATUSEX status;
    if (!memory_status(status)) return std::nullopt;
    return static_cast<uint64_t>(status.ullAvailPhys);
}

std::optional<AddressSpaceLimit> system_address_space_limit() {
    MEMORYSTATUSEX status;
    if (!memory_status(status)) return std::nullopt;
    AddressSpaceLimit out;
    if (status.ullAvailPageFile < status.ullAvailVirtual) {
        out.limit = static_cast<uint64_t>(status.ullTotalPageFile);
        out.in_use = static_cast<uint64_t>(status.ullTotalPageFile - status.ullAvailPageFile);
    } else {
        out.limit = static_cast<uint64_t>(status.ullTotalVirtual);
        out.in_use = static_cast<uint64_t>(status.ullTotalVirtual - status.ullAvailVirtual);
    }
    return out;
}
