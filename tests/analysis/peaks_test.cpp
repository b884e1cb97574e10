// Peak finding: local maxima, selection by distance and prominences against
// scipy.signal, the statistics, and the R-peak detector's decision rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "analysis/peaks.h"
#include "analysis/peaks_detail.h"
#include "oracle.h"

namespace {

using Peaks = std::vector<int32_t>;

// A random signal with plateaus (values quantised to a few levels) and NaNs.
std::vector<double> plateau_signal(size_t n, unsigned seed, bool with_nan) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> level(0, 5);
    std::vector<double> x(n);
    for (double& v : x) v = level(rng);
    if (with_nan)
        for (size_t i = 17; i < n; i += 97) x[i] = NAN;
    return x;
}

// A random signal without equal values.
std::vector<double> smooth_random(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(n);
    double a = 0;
    for (double& v : x) v = a = 0.7 * a + noise(rng);
    return x;
}

struct MaximaCase {
    const char* why;
    std::vector<double> x;
    Peaks expected;
};

TEST(FindLocalMaxima, Cases) {
    const std::vector<MaximaCase> cases = {
        {"single peak", {0, 1, 0}, {1}},
        {"even plateau: left middle", {0, 1, 1, 0}, {1}},
        {"odd plateau: middle", {0, 1, 1, 1, 0}, {2}},
        {"plateau reaching the end", {0, 1, 1}, {}},
        {"edges are never maxima", {1, 0, 1}, {}},
        {"plateau followed by a rise", {0, 2, 2, 3, 0}, {3}},
        {"too short", {0, 1}, {}},
        {"empty", {}, {}},
        {"NaN neighbour blocks the peak", {0, 1, NAN, 1, 0}, {}},
        {"NaN is never a maximum", {0, NAN, 0}, {}},
        {"two peaks", {0, 2, 1, 3, 3, 0, 5, 4}, {1, 3, 6}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_local_maxima(c.x), c.expected) << c.why;
}

// scipy's find_peaks without conditions returns the plateau midpoints.
TEST(FindLocalMaxima, MatchesScipyOnPlateausAndNaNs) {
    const std::vector<std::vector<double>> signals = {plateau_signal(3000, 1, false), plateau_signal(3000, 2, true),
                                                      smooth_random(5000, 3)};
    std::string input;
    for (const auto& x : signals) input += oracle::line(x);
    const auto expected = oracle::run("for x in rows:\n    emit(sg.find_peaks(x)[0])\n", input);
    ASSERT_EQ(expected.size(), signals.size());
    for (size_t k = 0; k < signals.size(); ++k) {
        EXPECT_GT(expected[k].size(), 100u);
        EXPECT_EQ(find_local_maxima(signals[k]), oracle::as_indices(expected[k])) << "signal " << k;
    }
}

// ecg_to_rr takes the candidates of both polarities from one scan.
TEST(FindLocalMaxima, JointScanGivesMaximaOfBothPolaritiesAndTheSum) {
    const std::vector<std::vector<double>> signals = {plateau_signal(3000, 4, true), smooth_random(5000, 6),
                                                      {1, 2}, {}, {0, -0.0, 0, 1, 1, 0, -1, -1, 0}};
    for (const auto& x : signals) {
        std::vector<double> negated(x.size());
        for (size_t i = 0; i < x.size(); ++i) negated[i] = -x[i];
        const auto scan = analysis_detail::scan_extrema(x);
        EXPECT_EQ(scan.maxima, find_local_maxima(x)) << x.size();
        EXPECT_EQ(scan.minima, find_local_maxima(negated)) << x.size();
        double sum = 0.0;
        for (double v : x) sum += v;
        EXPECT_TRUE(scan.sum == sum || (std::isnan(scan.sum) && std::isnan(sum))) << x.size();
    }
}

struct DistanceCase {
    const char* why;
    std::vector<double> x;  // peak heights at the given positions, 0 elsewhere
    Peaks peaks;
    double distance;
    Peaks expected;
};

std::vector<double> heights_at(const Peaks& peaks, const std::vector<double>& heights) {
    std::vector<double> x(300, 0.0);
    for (size_t k = 0; k < peaks.size(); ++k) x[peaks[k]] = heights[k];
    return x;
}

TEST(SelectByPeakDistance, Cases) {
    const std::vector<DistanceCase> cases = {
        {"closer than 26: the higher stays", {5, 3}, {100, 125}, 26, {100}},
        {"exactly 26 apart: both stay", {5, 3}, {100, 126}, 26, {100, 126}},
        {"25.2 rounds up to 26", {5, 3}, {100, 125}, 25.2, {100}},
        {"lower peak between two higher ones", {5, 1, 4}, {100, 115, 130}, 26, {100, 130}},
        {"a removed peak removes nothing", {5, 4, 3}, {100, 120, 140}, 26, {100, 140}},
        {"distance below one keeps all", {1, 2, 3}, {10, 11, 12}, 0.5, {10, 11, 12}},
        {"no peaks", {}, {}, 26, {}},
        // Ties: the later of two equal peaks is visited first and stays.
        {"equal heights within the distance", {4, 4}, {100, 110}, 26, {110}},
        {"three equal heights", {4, 4, 4}, {100, 110, 120}, 26, {120}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_by_peak_distance(c.peaks, heights_at(c.peaks, c.x), c.distance), c.expected) << c.why;
}

// scipy's find_peaks(x, distance=d) applies the same selection to the local
// maxima; random continuous heights have no ties.
TEST(SelectByPeakDistance, MatchesScipyWithoutTies) {
    const std::vector<double> x = smooth_random(20000, 5);
    const std::vector<double> distances = {1.0, 2.5, 26.0, 100.3, 129.0, 700.5};
    std::string input = oracle::line(x) + oracle::line(distances);
    const auto expected =
        oracle::run("for d in rows[1]:\n    emit(sg.find_peaks(rows[0], distance=d)[0])\n", input);
    ASSERT_EQ(expected.size(), distances.size());
    const Peaks maxima = find_local_maxima(x);
    for (size_t k = 0; k < distances.size(); ++k)
        EXPECT_EQ(select_by_peak_distance(maxima, x, distances[k]), oracle::as_indices(expected[k]))
            << "distance " << distances[k];
}

// The rules' walk written out plainly: rank by height with a stable sort
// (the later of equal peaks ranks higher), visit from the top, let every
// kept peak remove its close neighbours.
Peaks plain_selection(const Peaks& peaks, const std::vector<double>& x, double distance) {
    const int64_t d = static_cast<int64_t>(std::ceil(distance));
    std::vector<size_t> order(peaks.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[peaks[a]] < x[peaks[b]]; });
    std::vector<bool> keep(peaks.size(), true);
    for (size_t r = order.size(); r-- > 0;) {
        const size_t j = order[r];
        if (!keep[j]) continue;
        for (size_t k = j; k-- > 0 && peaks[j] - peaks[k] < d;) keep[k] = false;
        for (size_t k = j + 1; k < peaks.size() && peaks[k] - peaks[j] < d; ++k) keep[k] = false;
    }
    Peaks kept;
    for (size_t k = 0; k < peaks.size(); ++k)
        if (keep[k]) kept.push_back(peaks[k]);
    return kept;
}

// The plateau signal's levels moved up by a few units in the last place, so
// that heights differ in their lowest bits only, some still equal; and the
// sign of zero, which must not count.
std::vector<double> near_tie_signal(size_t n, unsigned seed) {
    std::vector<double> x = plateau_signal(n, seed, false);
    std::mt19937_64 rng(seed + 100);
    for (double& v : x) v = v == 0 ? (rng() % 2 ? -0.0 : 0.0) : v + std::ldexp(static_cast<double>(rng() % 64), -48);
    return x;
}

// Many equal heights, so that the tie order matters, over short and long
// distances (the selection resolves short ones neighbour by neighbour).
TEST(SelectByPeakDistance, SameAsThePlainWalkWithManyTies) {
    for (unsigned seed : {1u, 2u, 3u}) {
        for (const std::vector<double>& x : {plateau_signal(20000, seed, false), near_tie_signal(20000, seed)}) {
            std::mt19937_64 rng(seed);
            Peaks peaks;
            for (int32_t p = 0; p < 20000; p += 1 + static_cast<int32_t>(rng() % 9)) peaks.push_back(p);
            for (double d : {1.0, 2.0, 5.5, 26.0, 100.0, 128.0, 129.0, 400.0, 5000.0})
                EXPECT_EQ(select_by_peak_distance(peaks, x, d), plain_selection(peaks, x, d))
                    << "seed " << seed << " d " << d;
        }
    }
}

TEST(PeakProminences, Cases) {
    const std::vector<double> x = {0, 3, 1, 4, 0};
    auto p = peak_prominences(x, {1, 3}, 0.0);
    ASSERT_EQ(p.size(), 2u);
    // The walk right from 1 stops at the 4: its base is the 1 at index 2.
    EXPECT_EQ(p[0].prominence, 2.0);
    EXPECT_EQ(p[0].left_base, 0);
    EXPECT_EQ(p[0].right_base, 2);
    EXPECT_EQ(p[1].prominence, 4.0);
    EXPECT_EQ(p[1].left_base, 0);
    EXPECT_EQ(p[1].right_base, 4);

    // wlen 1.5 means no window; 2.0 means one sample each side.
    EXPECT_EQ(peak_prominences(x, {3}, 1.5)[0].prominence, 4.0);
    p = peak_prominences(x, {3}, 2.0);
    EXPECT_EQ(p[0].prominence, 3.0);  // 4 - max(1, 0)
    EXPECT_EQ(p[0].left_base, 2);
    EXPECT_EQ(p[0].right_base, 4);

    // Among equal minima the one nearest the peak is the base.
    p = peak_prominences({0, 2, 0, 5, 0, 0}, {3}, 0.0);
    EXPECT_EQ(p[0].left_base, 2);
    EXPECT_EQ(p[0].right_base, 4);

    p = peak_prominences({0, NAN, 0}, {1}, 0.0);
    EXPECT_TRUE(std::isnan(p[0].prominence));
    EXPECT_EQ(p[0].left_base, 1);
    EXPECT_EQ(p[0].right_base, 1);

    EXPECT_TRUE(peak_prominences(x, {}, 10.0).empty());
}

TEST(PeakProminences, MatchesScipyForEveryWindow) {
    const std::vector<double> x = [] {
        auto v = smooth_random(6000, 9);
        for (size_t i = 40; i < v.size(); i += 333) v[i] = NAN;  // stops the walks
        return v;
    }();
    const Peaks peaks = find_local_maxima(x);
    const std::vector<double> windows = {0.0, 2.0, 7.3, 33.0, 50.0};  // 0: whole signal
    std::vector<double> peak_values(peaks.begin(), peaks.end());
    const auto expected = oracle::run(
        "x, peaks = rows[0], rows[1].astype(np.intp)\n"
        "for w in rows[2]:\n"
        "    p, l, r = sg.peak_prominences(x, peaks, wlen=None if w == 0 else w)\n"
        "    emit(p); emit(l); emit(r)\n",
        oracle::line(x) + oracle::line(peak_values) + oracle::line(windows));
    ASSERT_EQ(expected.size(), 3 * windows.size());
    for (size_t w = 0; w < windows.size(); ++w) {
        const auto p = peak_prominences(x, peaks, windows[w]);
        ASSERT_EQ(p.size(), peaks.size());
        for (size_t k = 0; k < p.size(); ++k) {
            ASSERT_EQ(p[k].prominence, expected[3 * w][k]) << "window " << windows[w] << " peak " << peaks[k];
            ASSERT_EQ(p[k].left_base, expected[3 * w + 1][k]) << "window " << windows[w] << " peak " << peaks[k];
            ASSERT_EQ(p[k].right_base, expected[3 * w + 2][k]) << "window " << windows[w] << " peak " << peaks[k];
        }
    }
}

struct StatCase {
    const char* why;
    std::vector<double> v;
    double mean, median, stddev;  // NaN expected where NaN
};

TEST(Statistics, Cases) {
    const std::vector<StatCase> cases = {
        {"odd count", {3, 1, 2}, 2.0, 2.0, std::sqrt(2.0 / 3.0)},
        {"even count: mean of the middle two", {4, 1, 3, 2}, 2.5, 2.5, std::sqrt(1.25)},
        {"population deviation", {1, 3}, 2.0, 2.0, 1.0},
        {"one element", {7}, 7.0, 7.0, 0.0},
        {"empty", {}, NAN, NAN, NAN},
        {"huge values overflow to infinity, not a crash", {1e308, 1e308}, INFINITY, INFINITY, INFINITY},
    };
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-12 || a == b;
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same(mean(c.v), c.mean)) << c.why << ": mean " << mean(c.v);
        EXPECT_TRUE(same(median(c.v), c.median)) << c.why << ": median " << median(c.v);
        EXPECT_TRUE(same(stddev(c.v), c.stddev)) << c.why << ": stddev " << stddev(c.v);
    }
    std::vector<double> caller = {3, 1, 2};
    median(caller);
    EXPECT_EQ(caller, (std::vector<double>{3, 1, 2}));
    // A NaN must not upset the sort (an invalid order can run off the end).
    std::vector<double> with_nan(100, 1.0);
    for (size_t i = 0; i < with_nan.size(); i += 3) with_nan[i] = NAN;
    EXPECT_EQ(median(with_nan), 1.0);

    // The median selects its middle elements without sorting everything; the
    // values must be those of a full sort, for odd and even counts.
    std::mt19937_64 rng(8);
    std::uniform_int_distribution<int> level(-20, 20);
    for (size_t n = 1; n <= 64; ++n) {
        std::vector<double> v(n);
        for (double& x : v) x = level(rng) * 0.37;
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const double want = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
        EXPECT_EQ(median(v), want) << n << " values";
    }
}

// 130 s at 130 Hz of low noise with `count` spikes, heights from `height(k)`.
std::vector<double> spike_train(int count, double (*height)(int), Peaks* where) {
    std::mt19937_64 rng(21);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<double> x(130 * 130);
    for (double& v : x) v = noise(rng);
    const int32_t spacing = (130 * 130 - 300) / count;
    for (int k = 0; k < count; ++k) {
        const int32_t p = 150 + k * spacing;
        x[p] = height(k);
        x[p - 1] = x[p + 1] = height(k) * 0.4;
        if (where) where->push_back(p);
    }
    return x;
}

double varied_height(int k) { return 40.0 + (k % 5); }
double equal_height(int) { return 40.0; }
double one_giant(int k) { return k == 20 ? 400.0 : 40.0 + (k % 5); }

TEST(FindRPeaks, KeepsClearBeatsWhenEnoughStandOut) {
    Peaks truth;
    const auto x = spike_train(44, varied_height, &truth);  // 44 = ceil(130 / 3)
    EXPECT_EQ(find_r_peaks(x, static_cast<int32_t>(x.size()), 130.0, 26.0), truth);
}

// One beat short of one per 3 s, the robust fallback decides; it keeps peaks
// whose prominence z-score lies between 3 and 7, which drops spikes far above
// the noise.
TEST(FindRPeaks, TooFewClearBeatsSwitchToTheRobustBand) {
    Peaks truth;
    const auto x = spike_train(43, varied_height, &truth);
    const Peaks found = find_r_peaks(x, static_cast<int32_t>(x.size()), 130.0, 26.0);
    for (int32_t p : truth) EXPECT_TRUE(std::find(found.begin(), found.end(), p) == found.end()) << p;
    // With a shorter n the same 43 beats are enough.
    EXPECT_EQ(find_r_peaks(x, 129 * 130, 130.0, 26.0), truth);
}

// Among 60 beats one 10 times as high lies 7.7 standard deviations above
// their mean height (44 beats could not reach 7: at most sqrt(43)).
TEST(FindRPeaks, HeightBandDropsAnOutlierAndNeedsSpread) {
    Peaks truth;
    auto x = spike_train(60, one_giant, &truth);
    Peaks without_giant = truth;
    without_giant.erase(without_giant.begin() + 20);
    EXPECT_EQ(find_r_peaks(x, static_cast<int32_t>(x.size()), 130.0, 26.0), without_giant);

    // Beats of exactly equal height have no spread: nothing passes.
    x = spike_train(44, equal_height, nullptr);
    EXPECT_TRUE(find_r_peaks(x, static_cast<int32_t>(x.size()), 130.0, 26.0).empty());
}

}  // namespace
