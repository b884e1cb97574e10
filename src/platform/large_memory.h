#pragma once
// Large blocks of memory taken straight from the system, for the matrices and
// work buffers of the analysis. The memory is reserved, not touched: a page
// is mapped (and zeroed by the system) when first written. Where the system
// supports it the block is asked for in large pages, so that a gigabyte is
// faulted in a few hundred times rather than a quarter of a million.
#include <cstddef>

// A block of at least `bytes` bytes, aligned to 64; null for 0 bytes and
// when the system has none to give.
void* reserve_large(size_t bytes);

// Gives back a block from reserve_large with the same size.
void release_large(void* block, size_t bytes);
