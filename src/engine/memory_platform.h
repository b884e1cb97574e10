#pragma once
// The questions the engine asks the system about memory; each system
// answers them in its own file (memory_platform_posix.cpp, _win.cpp).
#include <cstdint>
#include <optional>

// Bytes that can be had now without swapping; nullopt when the system
// does not tell.
std::optional<uint64_t> system_available_memory();

// A limit on how much the process may map or commit, and how much of it is
// in use now (all threads and jobs included).
struct AddressSpaceLimit {
    uint64_t limit = 0;
    uint64_t in_use = 0;
};
// nullopt when the process has no such limit.
std::optional<AddressSpaceLimit> system_address_space_limit();
