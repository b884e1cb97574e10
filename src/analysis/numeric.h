#pragma once
// Internal helpers of the analysis modules: conversions and orderings that
// stay defined for every double, so that NaN, infinite or huge inputs can
// never cause undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>

namespace analysis_detail {

// Converts toward zero to int32, saturating at the int32 limits; NaN gives 0.
inline int32_t to_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// A strict weak order over all doubles, NaN above everything: sorting with a
// plain < is undefined once a NaN is present.
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace analysis_detail
