#include "analysis/live_score.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/grid.h"
#include "analysis/live_score_detail.h"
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
    // The grid rises, so with rising beat times the bracketing pair only
    // moves forward and a sweep finds the pair bisection finds (the last beat
    // at or before t, at most the second to last, and the next); otherwise
    // (negative or NaN intervals) each point is bisected.
    bool rising = true;
    for (size_t i = 1; i < n && rising; ++i) rising = beat[i] >= beat[i - 1];
    std::vector<double> x(grid.size());
    size_t sweep = 0;
    for (size_t k = 0; k < grid.size(); ++k) {
        const double t = grid[k];
        if (beat[0] > t || t > beat[n - 1]) {
            x[k] = std::nan("");
            continue;
        }
        size_t lo = 0, hi = n - 1;
        if (rising) {
            while (sweep + 2 < n && beat[sweep + 1] <= t) ++sweep;
            lo = sweep;
            hi = n > 1 ? sweep + 1 : 0;
        } else {
            while (hi - lo > 1) {
                const size_t mid = (lo + hi) / 2;
                if (t < beat[mid]) hi = mid;
                else lo = mid;
            }
        }
        // With a single interval this is 0 * (0 / 0): NaN, no tachogram.
        x[k] = ms[lo] + (ms[hi] - ms[lo]) * ((t - beat[lo]) / (beat[hi] - beat[lo]));
    }
    return x;
}

// Correlation magnitude R mapped onto the score scale around R = 0.6.
double score_of(double s_ax, double s_cx, double s_xx, double s_aa, double s_cc) {
    const double r_a = s_ax / std::sqrt(s_aa * s_xx);
    const double r_c = s_cx / std::sqrt(s_cc * s_xx);
    const double r = std::sqrt(r_c * r_c + r_a * r_a);
    if (std::isnan(r)) return r;  // flat tachogram (0/0) or empty window
    if (r <= 0.6) return r / 0.6 - 1.0;
    return (r - 0.6) / 0.4;
}

// The series the windows are summed over. `xz` is the tachogram with 0.0 in
// place of NaN and `keep` an all-ones bit mask where it is a number: adding
// 0.0 to a sum that starts at +0.0 changes nothing, and masking x - mx gives
// exactly the zero deviation of a missing sample, so the window sums need no
// branch. `valid` counts the numbers before each index.
struct Series {
    std::vector<double> xz, a, c;
    std::vector<uint64_t> keep;
    std::vector<int64_t> valid;
};

// One window [s, e), its sums in index order.
double window_score(const Series& in, int64_t s, int64_t e) {
    double sum_x = 0.0, sum_a = 0.0, sum_c = 0.0;
    for (int64_t i = s; i < e; ++i) {
        sum_x += in.xz[i];
        sum_a += in.a[i];
        sum_c += in.c[i];
    }
    const double count = static_cast<double>(e - s);
    const double mx = sum_x / static_cast<double>(in.valid[e] - in.valid[s]);  // 0/0 = NaN: no numbers
    const double ma = sum_a / count;
    const double mc = sum_c / count;

    double s_ax = 0.0, s_cx = 0.0, s_xx = 0.0, s_aa = 0.0, s_cc = 0.0;
    for (int64_t i = s; i < e; ++i) {
        uint64_t bits;
        const double deviation = in.xz[i] - mx;
        std::memcpy(&bits, &deviation, sizeof bits);
        bits &= in.keep[i];
        double dx;
        std::memcpy(&dx, &bits, sizeof dx);
        const double da = in.a[i] - ma;
        const double dc = in.c[i] - mc;
        s_ax += da * dx;
        s_cx += dc * dx;
        s_xx += dx * dx;
        s_aa += da * da;
        s_cc += dc * dc;
    }
    return score_of(s_ax, s_cx, s_xx, s_aa, s_cc);
}

// Lane types: V holds the lanes, B their bits; VAt and BAt read them from
// unaligned positions of the series.
#define ZQW_LANE_TYPES(name, lanes)                                                                      \
    struct name {                                                                                        \
        static constexpr int count = lanes;                                                              \
        typedef double V __attribute__((vector_size(lanes * sizeof(double))));                           \
        typedef uint64_t B __attribute__((vector_size(lanes * sizeof(double))));                         \
        typedef double VAt __attribute__((vector_size(lanes * sizeof(double)), aligned(8), may_alias));  \
        typedef uint64_t BAt __attribute__((vector_size(lanes * sizeof(double)), aligned(8), may_alias)); \
    };
ZQW_LANE_TYPES(TwoLanes, 2)
ZQW_LANE_TYPES(FourLanes, 4)
#undef ZQW_LANE_TYPES

// Full windows of length w, many consecutive k at once: lane j of a group
// sums the window of k + j, which starts one sample after that of lane j - 1,
// so one unaligned load fills all lanes. Each lane adds in index order with
// the same IEEE operations as window_score, so the values are identical to
// the bit on every processor; wider lanes only do more windows per
// instruction (no fused operations are ever used). The means are summed for
// two groups together, which keeps more independent additions in flight.
// Returns the first k it did not score.
template <typename T, int kGroups>
__attribute__((always_inline)) inline int64_t score_full_windows(const Series& in, int64_t w, int64_t k_begin,
                                                                 int64_t k_end, double* score) {
    constexpr int L = T::count;
    typedef typename T::V Lanes;
    typedef typename T::B LaneBits;
    const double* xz = in.xz.data();
    const double* a = in.a.data();
    const double* c = in.c.data();
    const uint64_t* keep = in.keep.data();
#define ZQW_AT(p) (*reinterpret_cast<const typename T::VAt*>(p))
#define ZQW_BITS_AT(p) (*reinterpret_cast<const typename T::BAt*>(p))

    const Lanes zero = {};
    const double count = static_cast<double>(w);
    int64_t k = k_begin;
    for (; k + kGroups * L <= k_end; k += kGroups * L) {
        const int64_t s = k - w;
        Lanes sum_x[kGroups], sum_a[kGroups], sum_c[kGroups];
        for (int group = 0; group < kGroups; ++group) sum_x[group] = sum_a[group] = sum_c[group] = zero;
        for (int64_t i = s; i < k; ++i) {
            for (int group = 0; group < kGroups; ++group) {
                sum_x[group] += ZQW_AT(xz + i + group * L);
                sum_a[group] += ZQW_AT(a + i + group * L);
                sum_c[group] += ZQW_AT(c + i + group * L);
            }
        }
        for (int group = 0; group < kGroups; ++group) {
            const int64_t kg = k + group * L, sg = s + group * L;
            Lanes numbers;
            for (int j = 0; j < L; ++j) numbers[j] = static_cast<double>(in.valid[kg + j] - in.valid[sg + j]);
            const Lanes mx = sum_x[group] / numbers;  // 0/0 = NaN: no numbers
            const Lanes ma = sum_a[group] / count;
            const Lanes mc = sum_c[group] / count;

            Lanes s_ax = zero, s_cx = zero, s_xx = zero, s_aa = zero, s_cc = zero;
            for (int64_t i = sg; i < kg; ++i) {
                const LaneBits deviation = reinterpret_cast<LaneBits>(ZQW_AT(xz + i) - mx);
                const Lanes dx = reinterpret_cast<Lanes>(deviation & ZQW_BITS_AT(keep + i));
                const Lanes da = ZQW_AT(a + i) - ma;
                const Lanes dc = ZQW_AT(c + i) - mc;
                s_ax += da * dx;
                s_cx += dc * dx;
                s_xx += dx * dx;
                s_aa += da * da;
                s_cc += dc * dc;
            }
            for (int j = 0; j < L; ++j) score[kg + j] = score_of(s_ax[j], s_cx[j], s_xx[j], s_aa[j], s_cc[j]);
        }
    }
#undef ZQW_AT
#undef ZQW_BITS_AT
    return k;
}

#if defined(__x86_64__)
__attribute__((target("avx"))) int64_t score_full_windows_avx(const Series& in, int64_t w, int64_t k_begin,
                                                                int64_t k_end, double* score) {
    return score_full_windows<FourLanes, 2>(in, w, k_begin, k_end, score);
}
#endif

int64_t score_full_windows_here(const Series& in, int64_t w, int64_t k_begin, int64_t k_end, double* score,
                                bool allow_avx) {
#if defined(__x86_64__)
    if (allow_avx && __builtin_cpu_supports("avx")) return score_full_windows_avx(in, w, k_begin, k_end, score);
#else
    (void)allow_avx;
#endif
    return score_full_windows<TwoLanes, 2>(in, w, k_begin, k_end, score);
}

}  // namespace

std::vector<double> live_score_series(const std::vector<double>& rr, int32_t n, double p, double fs, int32_t c,
                                      double step) {
    return analysis_detail::live_score_series_lanes(rr, n, p, fs, c, step, true);
}

std::vector<double> analysis_detail::live_score_series_lanes(const std::vector<double>& rr, int32_t n, double p,
                                                             double fs, int32_t c, double step, bool allow_avx) {
    // Decision: an empty RR list has no tachogram at all, so it scores
    // nothing: an empty result, as when there is too little ECG.
    if (rr.empty()) return {};
    // The grid step is always 0.1 s; `step` only turns P into grid points.
    const std::vector<double> grid = grid_times_10hz(static_cast<double>(n), fs);
    if (grid.empty() || static_cast<double>(c) * p > grid.back()) return {};
    const int64_t g = static_cast<int64_t>(grid.size());

    const std::vector<double> x = tachogram(rr, grid);
    int64_t first = 0;
    while (first < g && std::isnan(x[first])) ++first;
    if (first == g) return {};

    Series in;
    in.xz.resize(grid.size());
    in.keep.resize(grid.size());
    in.valid.resize(grid.size() + 1);
    in.a.resize(grid.size());
    in.c.resize(grid.size());
    in.valid[0] = 0;
    const double w = (1.0 / p) * 6.283185307179586;
    for (size_t k = 0; k < grid.size(); ++k) {
        const bool number = !std::isnan(x[k]);
        in.xz[k] = number ? x[k] : 0.0;
        in.keep[k] = number ? ~uint64_t{0} : 0;
        in.valid[k + 1] = in.valid[k] + number;
        in.a[k] = std::sin(w * grid[k]);
        in.c[k] = std::cos(w * grid[k]);
    }

    // Truncated per cycle, so a P that is not a multiple of the step loses a
    // sample per cycle (P = 10.1 gives 100 points, 200 for two cycles).
    const int64_t window = static_cast<int64_t>(analysis_detail::to_int32(p / step)) * c;

    // The first `window` points are not scored. A window of no points (P, C
    // or step zero, negative or not a number) scores nothing anywhere.
    std::vector<double> score(grid.size(), std::nan(""));
    if (window <= 0) return score;
    // Windows that would begin before the first tachogram sample begin at it
    // and are shorter; from full_from on every window is whole.
    const int64_t full_from = std::min(g, std::max(window, first + window));
    for (int64_t k = window; k < full_from; ++k) {
        const int64_t s = std::max(first, k - window);
        if (s < k) score[k] = window_score(in, s, k);
    }
    const int64_t done = score_full_windows_here(in, window, full_from, g, score.data(), allow_avx);
    for (int64_t k = done; k < g; ++k) score[k] = window_score(in, k - window, k);
    return score;
}
