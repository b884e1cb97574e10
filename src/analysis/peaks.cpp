#include "analysis/peaks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "analysis/numeric.h"
#include "analysis/peaks_detail.h"

using analysis_detail::to_int32;

namespace {

// One step of the local-maximum scan at sample i of v (0 < i < last), for
// maxima (kMirror false) or for the maxima of the negated signal (kMirror
// true: every comparison mirrored, which is exact). Samples are visited one
// by one and appended without a branch; a plateau (equal neighbours, rare in
// a filtered signal) takes the slow path. Visiting the samples inside a
// plateau finds nothing there, as none of them rises above its predecessor,
// so this is the same scan as jumping over the plateau.
template <bool kMirror>
inline void maximum_step(const double* v, int64_t i, int64_t last, int32_t* out, size_t& count) {
    auto above = [](double a, double b) { return kMirror ? a < b : a > b; };
    const bool rise = above(v[i], v[i - 1]);
    if (v[i + 1] == v[i] && rise) {
        int64_t ahead = i + 1;
        while (ahead < last && v[ahead] == v[i]) ++ahead;
        if (above(v[i], v[ahead])) out[count++] = static_cast<int32_t>((i + ahead - 1) / 2);
        return;
    }
    out[count] = static_cast<int32_t>(i);
    count += rise & above(v[i], v[i + 1]);
}

// Uninitialised room for the maxima of n samples (at least two apart): only
// the entries written are ever read.
std::unique_ptr<int32_t[]> maxima_room(int64_t n) { return std::unique_ptr<int32_t[]>(new int32_t[n / 2 + 1]); }

}  // namespace

std::vector<int32_t> find_local_maxima(const std::vector<double>& x) {
    const int64_t n = static_cast<int64_t>(x.size());
    if (n < 3) return {};
    const std::unique_ptr<int32_t[]> out = maxima_room(n);
    size_t count = 0;
    for (int64_t i = 1; i < n - 1; ++i) maximum_step<false>(x.data(), i, n - 1, out.get(), count);
    return std::vector<int32_t>(out.get(), out.get() + count);
}

analysis_detail::ExtremaScan analysis_detail::scan_extrema(const std::vector<double>& x) {
    ExtremaScan scan;
    const int64_t n = static_cast<int64_t>(x.size());
    if (n < 3) {
        for (double v : x) scan.sum += v;
        return scan;
    }
    const std::unique_ptr<int32_t[]> maxima = maxima_room(n), minima = maxima_room(n);
    size_t max_count = 0, min_count = 0;
    // The sum runs along in index order; its additions wait on each other
    // and overlap with the comparisons of the two scans.
    double sum = 0.0 + x[0];
    for (int64_t i = 1; i < n - 1; ++i) {
        sum += x[i];
        maximum_step<false>(x.data(), i, n - 1, maxima.get(), max_count);
        maximum_step<true>(x.data(), i, n - 1, minima.get(), min_count);
    }
    scan.sum = sum + x[n - 1];
    scan.maxima.assign(maxima.get(), maxima.get() + max_count);
    scan.minima.assign(minima.get(), minima.get() + min_count);
    return scan;
}

namespace {

// Height of a peak for ranking; an index outside x ranks like a NaN sample.
double height_at(const std::vector<double>& x, int32_t p) {
    if (p < 0 || static_cast<size_t>(p) >= x.size()) return std::nan("");
    return x[static_cast<size_t>(p)];
}

// An unsigned key whose order is that of the heights: -0 and +0 equal, every
// NaN above +infinity (the order of less_nan_last).
uint64_t rank_key(double h) {
    const double positive_zero = h + 0.0;  // -0 + 0 is +0; nothing else changes
    uint64_t bits;
    std::memcpy(&bits, &positive_zero, sizeof bits);
    const uint64_t flip = (bits >> 63) ? ~uint64_t{0} : uint64_t{1} << 63;
    return std::isnan(h) ? ~uint64_t{0} : bits ^ flip;
}

// The rules visit the peaks from the highest down (ties: the later peak
// first, see below) and let every peak still kept remove its neighbours
// closer than d. Two ways to get that result:
//
// greedy_by_rank sorts the peaks by rank and walks as the rules say.
//
// resolve_locally uses what the walk implies: a peak is kept exactly when no
// higher-ranked peak closer than d is kept (a kept peak removes all its close
// lower neighbours; a removed one removes nothing; a lower peak never removes
// a higher one, which removed it first if it was kept). Resolving that
// recursion neighbour by neighbour needs no sort. It costs up to d - 1
// neighbours per side and peak, so it is used for short distances over
// strictly ascending peaks (for which "closer than d" is symmetric).

// Does peak i outrank peak j? Higher key first; of equal keys the later one.
inline bool outranks(const std::vector<uint64_t>& key, int64_t i, int64_t j) {
    return key[i] > key[j] || (key[i] == key[j] && i > j);
}

// Positions 0 .. m-1 ordered by rank ascending: a stable least-significant-
// digit radix sort of the keys, 11 bits a pass, linear in the number of peaks.
std::vector<uint32_t> order_by_rank(const std::vector<uint64_t>& keys) {
    constexpr int kBits = 11, kPasses = 6, kBuckets = 1 << kBits;
    struct Entry {
        uint64_t key;
        uint32_t position;
    };
    const size_t m = keys.size();
    std::vector<Entry> entries(m), sorted(m);
    std::vector<size_t> count(static_cast<size_t>(kPasses * kBuckets), 0);
    for (size_t k = 0; k < m; ++k) {
        entries[k] = {keys[k], static_cast<uint32_t>(k)};
        for (int p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((keys[k] >> (p * kBits)) & (kBuckets - 1))];
    }
    for (int p = 0; p < kPasses; ++p) {
        size_t* c = count.data() + p * kBuckets;
        const int shift = p * kBits;
        if (m == 0 || c[(keys[0] >> shift) & (kBuckets - 1)] == m) continue;  // one digit: order kept
        size_t start = 0;
        for (int d = 0; d < kBuckets; ++d) {
            const size_t here = c[d];
            c[d] = start;
            start += here;
        }
        for (const Entry& e : entries) sorted[c[(e.key >> shift) & (kBuckets - 1)]++] = e;
        entries.swap(sorted);
    }
    std::vector<uint32_t> order(m);
    for (size_t k = 0; k < m; ++k) order[k] = entries[k].position;
    return order;
}

std::vector<char> greedy_by_rank(const std::vector<int32_t>& peaks, const std::vector<uint64_t>& keys, int64_t d) {
    const int64_t m = static_cast<int64_t>(peaks.size());
    std::vector<char> keep(peaks.size(), 1);
    const std::vector<uint32_t> order = order_by_rank(keys);
    for (int64_t r = m - 1; r >= 0; --r) {
        const int64_t j = order[r];
        if (!keep[j]) continue;
        const int64_t pj = peaks[j];
        for (int64_t k = j - 1; k >= 0 && pj - peaks[k] < d; --k) keep[k] = 0;
        for (int64_t k = j + 1; k < m && peaks[k] - pj < d; ++k) keep[k] = 0;
    }
    return keep;
}

std::vector<char> resolve_locally(const std::vector<int32_t>& peaks, const std::vector<uint64_t>& keys, int64_t d) {
    enum : char { kUnknown = 0, kKept = 1, kRemoved = 2 };
    const int64_t m = static_cast<int64_t>(peaks.size());
    std::vector<char> state(peaks.size(), kUnknown);
    // Neighbours closer than d: peaks first_near[j] .. j - 1 and j + 1 ..
    // last_near[j], found by two sweeps.
    std::vector<int64_t> first_near(peaks.size()), last_near(peaks.size());
    for (int64_t j = 0, lo = 0; j < m; ++j) {
        while (lo < j && int64_t{peaks[j]} - peaks[lo] >= d) ++lo;
        first_near[j] = lo;
    }
    for (int64_t j = m - 1, hi = m - 1; j >= 0; --j) {
        while (hi > j && int64_t{peaks[hi]} - peaks[j] >= d) --hi;
        last_near[j] = hi;
    }
    // A peak being resolved and the neighbour it looks at next (left side
    // from j - 1 down, then right side from j + 1 up). Depth is bounded by
    // the number of peaks, as ranks strictly rise along the stack.
    struct Frame {
        int64_t j, k;
    };
    std::vector<Frame> stack;
    for (int64_t r = 0; r < m; ++r) {
        if (state[r] != kUnknown) continue;
        stack.push_back({r, r - 1});
        while (!stack.empty()) {
            const int64_t j = stack.back().j;
            int64_t k = stack.back().k;
            bool waiting = false;
            for (;;) {
                if (k < first_near[j]) k = j + 1;  // left side done
                if (k > last_near[j]) {
                    state[j] = kKept;  // no kept peak above it nearby
                    break;
                }
                if (outranks(keys, k, j)) {
                    if (state[k] == kKept) {
                        state[j] = kRemoved;
                        break;
                    }
                    if (state[k] == kUnknown) {
                        stack.back().k = k;  // look at k again once it is resolved
                        stack.push_back({k, k - 1});
                        waiting = true;
                        break;
                    }
                }
                k = k < j ? k - 1 : k + 1;
            }
            if (!waiting) stack.pop_back();
        }
    }
    std::vector<char> keep(peaks.size());
    for (int64_t k = 0; k < m; ++k) keep[k] = state[k] == kKept;
    return keep;
}

}  // namespace

std::vector<int32_t> select_by_peak_distance(const std::vector<int32_t>& peaks, const std::vector<double>& x,
                                             double distance) {
    const int64_t d = to_int32(std::ceil(distance));
    // Tie order: of two equally high peaks the later one ranks higher, so it
    // is visited first and removes the earlier one when they are closer than
    // d. The same on every run and platform.
    std::vector<uint64_t> keys(peaks.size());
    for (size_t k = 0; k < peaks.size(); ++k) keys[k] = rank_key(height_at(x, peaks[k]));
    bool ascending = true;
    for (size_t k = 1; k < peaks.size() && ascending; ++k) ascending = peaks[k - 1] < peaks[k];
    const std::vector<char> keep =
        ascending && d <= 128 ? resolve_locally(peaks, keys, d) : greedy_by_rank(peaks, keys, d);

    std::vector<int32_t> kept;
    for (size_t k = 0; k < peaks.size(); ++k)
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
    return analysis_detail::find_r_peaks_from(x, find_local_maxima(x), n, fs, min_dist, mean_and_stddev(x));
}

std::vector<int32_t> analysis_detail::find_r_peaks_from(const std::vector<double>& x,
                                                        const std::vector<int32_t>& candidates, int32_t n, double fs,
                                                        double min_dist, MeanAndStddev spread) {
    const std::vector<int32_t> peaks = select_by_peak_distance(candidates, x, min_dist);
    const std::vector<PeakProminence> prom = peak_prominences(x, peaks, 0.25 * fs);

    const double threshold = 4.0 * spread.stddev + spread.mean;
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
    const MeanAndStddev height = mean_and_stddev(heights);
    std::vector<int32_t> result;
    for (size_t j = 0; j < kept.size(); ++j) {
        const double q = (heights[j] - height.mean) / height.stddev;
        if (-7.0 <= q && q < 7.0) result.push_back(kept[j]);
    }
    return result;
}
