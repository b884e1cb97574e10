#include "platform/large_memory.h"

#include <windows.h>

// Committed pages are mapped on first use there too. Large pages would need
// the "lock pages in memory" privilege, which a user's program lacks.
void* reserve_large(size_t bytes) {
    return bytes == 0 ? nullptr : VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_large(void* block, size_t /*bytes*/) {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}
