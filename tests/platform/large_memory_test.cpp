// Large blocks come from the system as writable, aligned memory that reads
// as zeros before it is written, and can be given back; sizes the system
// cannot give are refused instead of wrapping around.
#include "platform/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(LargeMemory, BlocksAreWritableAlignedAndFreshlyZero) {
    for (const size_t bytes : {size_t(1), size_t(4) << 20, (size_t(5) << 20) + 3, size_t(64) << 20}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(reserve_large(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
        // Every page reads as zero and keeps what is written to it, up to the last byte.
        for (size_t i = 0; i < bytes; i += 4096) EXPECT_EQ(block[i], 0) << i;
        EXPECT_EQ(block[bytes - 1], 0);
        std::memset(block, 0xA5, bytes);
        EXPECT_EQ(block[0], 0xA5);
        EXPECT_EQ(block[bytes - 1], 0xA5);
        release_large(block, bytes);
    }
}

TEST(LargeMemory, ImpossibleSizesAreRefused) {
    EXPECT_EQ(reserve_large(0), nullptr);
    EXPECT_EQ(reserve_large(SIZE_MAX), nullptr);
    EXPECT_EQ(reserve_large(SIZE_MAX - 4096), nullptr);
    release_large(nullptr, 123);  // nothing to give back
}

}  // namespace
