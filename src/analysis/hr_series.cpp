#include "analysis/hr_series.h"

#include <cmath>

#include "analysis/grid.h"
#include "analysis/peaks.h"

namespace {

// Instantaneous heart rate at each grid time, linear between beats. Beat k
// sits at the sum of the first k intervals and carries 60 / rr[k]; one
// extrapolated value closes the last interval.
std::vector<double> interpolate_heart_rate(const std::vector<double>& rr, const std::vector<double>& grid) {
    const size_t n = rr.size();
    std::vector<double> bt(n + 1), hr(n + 1);
    bt[0] = 0.0;
    for (size_t k = 1; k <= n; ++k) bt[k] = bt[k - 1] + rr[k - 1];
    for (size_t k = 0; k < n; ++k) hr[k] = 60.0 / rr[k];
    hr[n] = n >= 2 ? (hr[n - 1] - hr[n - 2]) + hr[n - 1] : hr[n - 1];

    // The grid rises, so with rising beat times the enclosing pair only moves
    // forward and a sweep finds the same pair as bisection (the last beat at
    // or before t, and the next); otherwise (negative or NaN intervals) each
    // point is bisected.
    bool rising = true;
    for (size_t k = 1; k <= n && rising; ++k) rising = bt[k] >= bt[k - 1];
    std::vector<double> x(grid.size());
    size_t sweep = 0;
    for (size_t g = 0; g < grid.size(); ++g) {
        const double t = grid[g];
        if (t <= bt[0]) {
            x[g] = hr[0];
        } else if (t >= bt[n]) {
            x[g] = hr[n];
        } else {
            size_t lo = 0, hi = n;
            if (rising) {
                while (bt[sweep + 1] <= t) ++sweep;
                lo = sweep;
                hi = sweep + 1;
            } else {
                while (hi - lo > 1) {
                    const size_t mid = (lo + hi) / 2;
                    if (t < bt[mid]) hi = mid;
                    else lo = mid;
                }
            }
            x[g] = (hr[hi] - hr[lo]) * ((t - bt[lo]) / (bt[hi] - bt[lo])) + hr[lo];
        }
    }
    return x;
}

// Centred 10-point Hann smoothing over a reflection of x at both ends (the
// edge sample not repeated), 10 points each side.
// Decision for series of fewer than 11 points (an ECG of 1 s or less), whose
// reflection would need samples that do not exist: the reflected index is
// clamped into x, so such a series is smoothed over repeated edge samples and
// keeps one value per grid point. For 11 or more points the clamp never acts.
std::vector<double> hann_smooth(const std::vector<double>& x) {
    const int64_t m = static_cast<int64_t>(x.size());
    const int64_t pad = 10;
    std::vector<double> ext(static_cast<size_t>(m + 2 * pad));
    for (int64_t j = 0; j < m + 2 * pad; ++j) {
        int64_t q = j - pad;
        if (q < 0) q = -q;
        if (q > m - 1) q = 2 * (m - 1) - q;
        if (q < 0) q = 0;
        if (q > m - 1) q = m - 1;
        ext[j] = x[q];
    }

    double w[10];
    double wsum = 0.0;
    for (int i = 0; i < 10; ++i) {
        w[i] = 0.5 - std::cos(static_cast<double>(i) * 6.283185307179586 / 9.0) * 0.5;
        wsum += w[i];
    }
    // Output k is the convolution at extended index k + 10, window position 4
    // aligned with it: extended samples k + 5 .. k + 14, all inside ext.
    std::vector<double> s(static_cast<size_t>(m));
    for (int64_t k = 0; k < m; ++k) {
        const int64_t i = k + pad;
        double acc = 0.0;
        for (int64_t j = i - 5; j <= i + 4; ++j) acc += w[i + 4 - j] * ext[j];
        s[k] = acc / wsum;
    }
    return s;
}

// Blanks isolated spikes of the smoothed series: a peak of its z-score that
// stands 4 or more above its bases (within 2.5 s each side) is cut out from
// its left base up to its right base and bridged by interpolation.
std::vector<double> blank_spikes(const std::vector<double>& s) {
    const MeanAndStddev spread = mean_and_stddev(s);
    const double m = spread.mean;
    const double sd = spread.stddev;
    if (!(sd > 0)) return s;
    std::vector<double> z(s.size());
    for (size_t k = 0; k < s.size(); ++k) z[k] = std::fabs(s[k] - m) / sd;
    const std::vector<int32_t> peaks = find_local_maxima(z);
    const std::vector<PeakProminence> prom = peak_prominences(z, peaks, 50.0);
    std::vector<double> y(s);
    for (const PeakProminence& p : prom) {
        if (!(p.prominence >= 4.0 || std::isnan(p.prominence))) continue;
        const int32_t lb = p.left_base == 0 ? 1 : p.left_base;
        const int32_t rb = p.right_base;
        for (int32_t k = lb; k < rb; ++k) y[k] = std::nan("");
    }
    fill_nan_gaps(y);
    return y;
}

}  // namespace

std::vector<double> hr_series_10hz(const std::vector<double>& ecg, const std::vector<double>& rr, double fs) {
    if (rr.empty()) return {};
    const std::vector<double> grid = grid_times_10hz(static_cast<double>(ecg.size()), fs);
    if (grid.empty()) return {};
    return blank_spikes(hann_smooth(interpolate_heart_rate(rr, grid)));
}

void fill_nan_gaps(std::vector<double>& v) {
    const size_t n = v.size();
    size_t first = 0;
    while (first < n && std::isnan(v[first])) ++first;
    if (first == n) return;  // empty, or nothing to fill from
    size_t last = n - 1;
    while (std::isnan(v[last])) --last;
    for (size_t i = 0; i < first; ++i) v[i] = v[first];
    for (size_t i = last + 1; i < n; ++i) v[i] = v[last];

    size_t i = first;
    while (i <= last) {
        if (!std::isnan(v[i])) {
            ++i;
            continue;
        }
        const size_t a = i - 1;
        size_t b = i + 1;
        while (std::isnan(v[b])) ++b;  // stops at `last` at the latest
        for (size_t j = i; j < b; ++j)
            v[j] = static_cast<double>(j - a) / static_cast<double>(b - a) * (v[b] - v[a]) + v[a];
        i = b + 1;
    }
}
