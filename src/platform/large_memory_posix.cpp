#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Under AddressSanitizer the blocks come from the heap, where its checks see
// them (zeroed there, as fresh pages are).
#if defined(__SANITIZE_ADDRESS__)
#define ZQW_HEAP_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQW_HEAP_BLOCKS 1
#endif
#endif

#ifdef ZQW_HEAP_BLOCKS

void* reserve_large(size_t bytes) {
    // The sanitizer's heap ends the program on a request beyond a terabyte.
    if (bytes == 0 || bytes > (size_t(1) << 40)) return nullptr;
    void* block = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    if (block) std::memset(block, 0, bytes);
    return block;
}

void release_large(void* block, size_t /*bytes*/) { std::free(block); }

#else

namespace {

constexpr size_t kLargePage = size_t(2) << 20;

size_t whole_pages(size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

}  // namespace

// Mapped with a large page's slack and trimmed to a large-page boundary: the
// system can only back whole aligned large pages with one.
void* reserve_large(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kLargePage) return nullptr;
    const size_t size = whole_pages(bytes);
    void* raw = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + size + kLargePage;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    char* block = reinterpret_cast<char*>(aligned);
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    // Advice only: without it the block is plain pages. The part of the last
    // large page beyond the whole ones stays in small pages, so that a touched
    // tail counts only what is used.
    const size_t whole = bytes / kLargePage * kLargePage;
    if (whole > 0) madvise(block, whole, MADV_HUGEPAGE);
    if (size > whole) madvise(block + whole, size - whole, MADV_NOHUGEPAGE);
#endif
    return block;
}

void release_large(void* block, size_t bytes) {
    if (block) munmap(block, whole_pages(bytes));
}

#endif
