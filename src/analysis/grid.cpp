#include "analysis/grid.h"

#include <cmath>

std::vector<double> grid_times_10hz(double samples, double fs) {
    std::vector<double> grid;
    const double limit = samples / fs - 1e-12;
    // A limit that is not finite (fs of 0 or NaN) would never be reached, and
    // one beyond int32 points (over six years) cannot be indexed by callers.
    if (!(limit > 0) || !std::isfinite(limit) || limit > 2.0e8) return grid;
    grid.reserve(static_cast<size_t>(limit * 10.0) + 2);
    double t = 0.0;
    do {
        grid.push_back(std::round(t * 10) / 10);
        t = t + 0.1;
    } while (t < limit);
    return grid;
}
