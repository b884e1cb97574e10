#pragma once
// The one question the engine asks the system about memory; each system
// answers it in its own file (memory_platform_posix.cpp, _win.cpp).
#include <cstdint>
#include <optional>

// Bytes that can be had now without swapping; nullopt when the system
// does not tell.
std::optional<uint64_t> system_available_memory();
