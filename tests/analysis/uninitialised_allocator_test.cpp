// The analysis's allocator hands out small and large blocks from two
// sources; a vector growing from one to the other keeps its contents, and a
// block the system cannot give is std::bad_alloc, not a null pointer.
#include "analysis/uninitialised_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

namespace {

using Floats = std::vector<float, UninitialisedAllocator<float>>;

TEST(UninitialisedAllocator, VectorsKeepTheirValuesAcrossTheLargeBlockThreshold) {
    Floats v;
    const size_t count = 3 * UninitialisedAllocator<float>::kLargeBytes / sizeof(float);
    for (size_t i = 0; i < count; ++i) v.push_back(static_cast<float>(i % 1000003));  // grows through both sources
    Floats copy = v;
    Floats small(1000);
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<float>(i);
    v.resize(10);  // capacity stays large
    v.shrink_to_fit();  // back to a small block
    for (size_t i = 0; i < count; i += 4099) ASSERT_EQ(copy[i], static_cast<float>(i % 1000003)) << i;
    EXPECT_EQ(copy.back(), static_cast<float>((count - 1) % 1000003));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(v[i], static_cast<float>(i));
    EXPECT_EQ(small[999], 999.0f);
}

TEST(UninitialisedAllocator, ImpossibleBlocksThrow) {
    UninitialisedAllocator<double> a;
    EXPECT_THROW(a.allocate(size_t(1) << 58), std::bad_alloc);  // 2^61 bytes: no system has them
    EXPECT_THROW(a.allocate(SIZE_MAX / 4), std::bad_alloc);     // bytes would overflow
}

}  // namespace
