#include "analysis/live_score.h"

#include <algorithm>
#include <cmath>

#include "analysis/grid.h"
#include "analysis/numeric.h"

namespace {

// RR tachogram (ms) on the grid: interval i is placed at the time of the beat
// that ends it, the first detected beat at time 0. NaN outside the beats.
std::vector<double> tachogram(const std::vector<double>& rr, const std::vector<double>& grid) {
    const size_t n = rr.size();
    std::vector<double> ms(n), beat(n);
    double sum_ms = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ms[i] = 1000.0 * rr[i];
        sum_ms += ms[i];
        beat[i] = sum_ms / 1000.0;
    }
    std::vector<double> x(grid.size());
    for (size_t k = 0; k < grid.size(); ++k) {
        const double t = grid[k];
        if (beat[0] > t || t > beat[n - 1]) {
            x[k] = std::nan("");
            continue;
        }
        size_t lo = 0, hi = n - 1;
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (t < beat[mid]) hi = mid;
            else lo = mid;
        }
        // With a single interval this is 0 * (0 / 0): NaN, no tachogram.
        x[k] = ms[lo] + (ms[hi] - ms[lo]) * ((t - beat[lo]) / (beat[hi] - beat[lo]));
    }
    return x;
}

// Correlation magnitude of the tachogram with sine and cosine over the
// window [s, e), mapped onto the score scale around R = 0.6.
double window_score(const double* x, const double* a, const double* c, int64_t s, int64_t e) {
    double sum_x = 0.0, sum_a = 0.0, sum_c = 0.0;
    int64_t valid = 0;
    for (int64_t i = s; i < e; ++i) {
        if (!std::isnan(x[i])) {
            sum_x += x[i];
            ++valid;
        }
        sum_a += a[i];
        sum_c += c[i];
    }
    const double count = static_cast<double>(e - s);
    const double mx = valid > 0 ? sum_x / static_cast<double>(valid) : std::nan("");
    const double ma = sum_a / count;
    const double mc = sum_c / count;

    double s_ax = 0.0, s_cx = 0.0, s_xx = 0.0, s_aa = 0.0, s_cc = 0.0;
    for (int64_t i = s; i < e; ++i) {
        // Samples outside the beats count as no deviation.
        const double dx = std::isnan(x[i]) ? 0.0 : x[i] - mx;
        const double da = a[i] - ma;
        const double dc = c[i] - mc;
        s_ax += da * dx;
        s_cx += dc * dx;
        s_xx += dx * dx;
        s_aa += da * da;
        s_cc += dc * dc;
    }
    const double r_a = s_ax / std::sqrt(s_aa * s_xx);
    const double r_c = s_cx / std::sqrt(s_cc * s_xx);
    const double r = std::sqrt(r_c * r_c + r_a * r_a);
    if (std::isnan(r)) return r;  // flat tachogram (0/0) or empty window
    if (r <= 0.6) return r / 0.6 - 1.0;
    return (r - 0.6) / 0.4;
}

}  // namespace

std::vector<double> live_score_series(const std::vector<double>& rr, int32_t n, double p, double fs, int32_t c,
                                      double step) {
    // Decision: an empty RR list has no tachogram at all, so it scores
    // nothing: an empty result, as when there is too little ECG.
    if (rr.empty()) return {};
    // The grid step is always 0.1 s; `step` only turns P into grid points.
    const std::vector<double> grid = grid_times_10hz(static_cast<double>(n), fs);
    if (grid.empty() || static_cast<double>(c) * p > grid.back()) return {};
    const int64_t g = static_cast<int64_t>(grid.size());

    const std::vector<double> x = tachogram(rr, grid);
    const double w = (1.0 / p) * 6.283185307179586;
    std::vector<double> a(grid.size()), cs(grid.size());
    for (size_t k = 0; k < grid.size(); ++k) {
        a[k] = std::sin(w * grid[k]);
        cs[k] = std::cos(w * grid[k]);
    }

    // Truncated per cycle, so a P that is not a multiple of the step loses a
    // sample per cycle (P = 10.1 gives 100 points, 200 for two cycles).
    const int64_t window = static_cast<int64_t>(analysis_detail::to_int32(p / step)) * c;

    int64_t first = 0;
    while (first < g && std::isnan(x[first])) ++first;
    if (first == g) return {};

    std::vector<double> score(grid.size());
    for (int64_t k = 0; k < g; ++k) {
        if (k < window) {
            score[k] = std::nan("");
            continue;
        }
        const int64_t s = std::max(first, k - window);
        score[k] = s < k ? window_score(x.data(), a.data(), cs.data(), s, k) : std::nan("");
    }
    return score;
}
