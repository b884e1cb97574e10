#include "analysis/peaks.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "analysis/numeric.h"

using analysis_detail::less_nan_last;
using analysis_detail::to_int32;

std::vector<int32_t> find_local_maxima(const std::vector<double>& x) {
    std::vector<int32_t> peaks;
    const int64_t n = static_cast<int64_t>(x.size());
    if (n < 3) return peaks;
    const int64_t last = n - 1;
    int64_t i = 1;
    while (i < last) {
        int64_t ahead = i + 1;
        if (x[i] > x[i - 1]) {
            while (ahead < last && x[ahead] == x[i]) ++ahead;
            if (x[i] > x[ahead]) peaks.push_back(static_cast<int32_t>((i + ahead - 1) / 2));
        }
        i = ahead;
    }
    return peaks;
}

namespace {

// Height of a peak for ranking; an index outside x ranks like a NaN sample.
double height_at(const std::vector<double>& x, int32_t p) {
    if (p < 0 || static_cast<size_t>(p) >= x.size()) return std::nan("");
    return x[static_cast<size_t>(p)];
}

}  // namespace

std::vector<int32_t> select_by_peak_distance(const std::vector<int32_t>& peaks, const std::vector<double>& x,
                                             double distance) {
    const int64_t m = static_cast<int64_t>(peaks.size());
    const int64_t d = to_int32(std::ceil(distance));
    std::vector<char> keep(peaks.size(), 1);

    // Tie order: of two equally high peaks the later one ranks higher, so it
    // is visited first and removes the earlier one when they are closer than
    // d. The stable sort makes this the same on every run and platform.
    std::vector<int64_t> order(peaks.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return less_nan_last(height_at(x, peaks[a]), height_at(x, peaks[b]));
    });

    for (int64_t r = m - 1; r >= 0; --r) {
        const int64_t j = order[r];
        if (!keep[j]) continue;
        const int64_t pj = peaks[j];
        for (int64_t k = j - 1; k >= 0 && pj - peaks[k] < d; --k) keep[k] = 0;
        for (int64_t k = j + 1; k < m && peaks[k] - pj < d; ++k) keep[k] = 0;
    }

    std::vector<int32_t> kept;
    for (int64_t k = 0; k < m; ++k)
        if (keep[k]) kept.push_back(peaks[k]);
    return kept;
}

std::vector<PeakProminence> peak_prominences(const std::vector<double>& x, const std::vector<int32_t>& peaks,
                                             double wlen) {
    std::vector<PeakProminence> result;
    result.reserve(peaks.size());
    const int64_t n = static_cast<int64_t>(x.size());
    const int64_t window = wlen >= 2.0 ? to_int32(std::ceil(wlen)) : 0;
    const int64_t half = window / 2;
    for (int32_t peak : peaks) {
        const int64_t p = peak;
        PeakProminence r;
        r.left_base = peak;
        r.right_base = peak;
        if (p < 0 || p >= n) {
            // Not a sample of x: nothing to measure.
            r.prominence = std::nan("");
            result.push_back(r);
            continue;
        }
        int64_t lo = 0, hi = n - 1;
        if (window >= 2) {
            lo = std::max<int64_t>(p - half, 0);
            hi = std::min<int64_t>(p + half, n - 1);
        }
        const double top = x[p];

        double left_min = top;
        for (int64_t i = p; i >= lo && x[i] <= top; --i) {
            if (x[i] < left_min) {
                left_min = x[i];
                r.left_base = static_cast<int32_t>(i);
            }
        }
        double right_min = top;
        for (int64_t i = p; i <= hi && x[i] <= top; ++i) {
            if (x[i] < right_min) {
                right_min = x[i];
                r.right_base = static_cast<int32_t>(i);
            }
        }
        r.prominence = top - std::max(left_min, right_min);
        result.push_back(r);
    }
    return result;
}

std::vector<int32_t> find_r_peaks(const std::vector<double>& x, int32_t n, double fs, double min_dist) {
    const std::vector<int32_t> candidates = find_local_maxima(x);
    const std::vector<int32_t> peaks = select_by_peak_distance(candidates, x, min_dist);
    const std::vector<PeakProminence> prom = peak_prominences(x, peaks, 0.25 * fs);

    const double threshold = 4.0 * stddev(x) + mean(x);
    int64_t count = 0;
    for (const PeakProminence& p : prom)
        if (p.prominence > threshold) ++count;
    // At least one beat per 3 s is expected of a real ECG.
    const int64_t expected = to_int32(std::ceil(static_cast<double>(n) / (fs * 3.0)));

    std::vector<int32_t> kept;
    if (count >= expected) {
        for (size_t k = 0; k < peaks.size(); ++k)
            if (prom[k].prominence > threshold) kept.push_back(peaks[k]);
    } else {
        // Too few clear beats: keep the peaks whose prominence stands out
        // from the rest by a robust z-score.
        std::vector<double> values(prom.size());
        for (size_t k = 0; k < prom.size(); ++k) values[k] = prom[k].prominence;
        const double med = median(values);
        std::vector<double> deviations(values.size());
        for (size_t k = 0; k < values.size(); ++k) deviations[k] = std::fabs(values[k] - med);
        const double mad = median(deviations);
        for (size_t k = 0; k < values.size(); ++k) {
            const double z = std::fabs((values[k] - med) * 0.6745 / mad);
            if (3.0 < z && z < 7.0) kept.push_back(peaks[k]);
        }
    }

    std::vector<double> heights(kept.size());
    for (size_t j = 0; j < kept.size(); ++j) heights[j] = x[kept[j]];
    const double mh = mean(heights);
    const double sh = stddev(heights);
    std::vector<int32_t> result;
    for (size_t j = 0; j < kept.size(); ++j) {
        const double q = (heights[j] - mh) / sh;
        if (-7.0 <= q && q < 7.0) result.push_back(kept[j]);
    }
    return result;
}
