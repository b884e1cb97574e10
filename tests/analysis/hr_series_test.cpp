// Heart-rate series: the 0.1 s grid, interpolation, smoothing, spike
// blanking and gap filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/hr_series.h"

namespace {

std::vector<double> ecg_of(size_t samples) { return std::vector<double>(samples, 0.0); }

double max_deviation(const std::vector<double>& v, double from) {
    double d = 0;
    for (double x : v) d = std::max(d, std::fabs(x - from));
    return d;
}

struct GridCase {
    const char* why;
    size_t samples;
    size_t points;
};

TEST(HrSeries10Hz, OneValuePerGridPoint) {
    const std::vector<GridCase> cases = {
        {"3.0 s: 0.0 .. 2.9", 390, 30},
        {"one sample more reaches 3.0", 391, 31},
        {"just over 1 s", 131, 11},
        {"60 s", 7800, 600},
        {"exactly 100 s: the accumulated sum stays below the limit", 13000, 1001},
        {"exactly 120 s", 15600, 1201},
        {"a sample recording, 257.18 s", 33434, 2572},
        {"exactly 1 s: too short for the reflection", 130, 10},
        {"half a second", 65, 5},
        {"over 0.1 s", 14, 2},
        {"one sample", 1, 1},
        {"no ECG", 0, 0},
    };
    for (const auto& c : cases) {
        const std::vector<double> hr = hr_series_10hz(ecg_of(c.samples), {1.0}, 130.0);
        EXPECT_EQ(hr.size(), c.points) << c.why;
        // One interval is held flat, and smoothing a constant keeps it.
        EXPECT_LT(max_deviation(hr, 60.0), 1e-9) << c.why;
    }
}

TEST(HrSeries10Hz, EmptyRrListGivesNothing) { EXPECT_TRUE(hr_series_10hz(ecg_of(13000), {}, 130.0).empty()); }

// Before smoothing the rate rises from 60 at 0 s to 120 at 1.0 s and on to
// the extrapolated 180 at 1.5 s, then stays there. The centred window of ten
// points (two of them zero) weights a straight line symmetrically about half a
// point earlier.
TEST(HrSeries10Hz, InterpolatesBetweenBeatsAndHoldsTheLastValue) {
    const std::vector<double> hr = hr_series_10hz(ecg_of(1300), {1.0, 0.5}, 130.0);
    ASSERT_EQ(hr.size(), 100u);
    EXPECT_NEAR(hr[5], 60.0 + 60.0 * 0.45, 1e-9);
    for (size_t k = 20; k < hr.size(); ++k) EXPECT_NEAR(hr[k], 180.0, 1e-9) << k;
}

// Thirty 1 s beats, a short-long pair and thirty more: the bump in the
// smoothed rate stands about 9.8 standard deviations above its bases, so it
// is cut out and bridged.
TEST(HrSeries10Hz, BlanksAnIsolatedSpike) {
    std::vector<double> rr(30, 1.0);
    rr.push_back(0.4);
    rr.push_back(1.6);
    rr.insert(rr.end(), 30, 1.0);
    const std::vector<double> hr = hr_series_10hz(ecg_of(62 * 130), rr, 130.0);
    ASSERT_EQ(hr.size(), 620u);
    EXPECT_LT(max_deviation(hr, 60.0), 1e-9);
}

// Paced breathing swings the rate like a sine: never a spike, whatever its
// amplitude.
TEST(HrSeries10Hz, KeepsABreathingSwing) {
    for (double amplitude : {5.0, 20.0, 35.0}) {
        std::vector<double> rr;
        double t = 0;
        while (t < 120) {
            const double bpm = 70.0 + amplitude * std::sin(2 * M_PI * t / 10.0);
            rr.push_back(60.0 / bpm);
            t += rr.back();
        }
        const std::vector<double> hr = hr_series_10hz(ecg_of(120 * 130), rr, 130.0);
        ASSERT_EQ(hr.size(), 1201u);  // exactly 120 s
        const auto [lo, hi] = std::minmax_element(hr.begin() + 100, hr.end() - 100);
        EXPECT_GT(*hi, 70.0 + 0.9 * amplitude) << amplitude;
        EXPECT_LT(*lo, 70.0 - 0.8 * amplitude) << amplitude;
    }
}

TEST(HrSeries10Hz, ShortSeriesStayFinite) {
    for (size_t samples : {1u, 14u, 65u, 130u}) {
        const std::vector<double> hr = hr_series_10hz(ecg_of(samples), {0.5, 0.25}, 130.0);
        for (double v : hr) {
            EXPECT_GE(v, 120.0 - 1e-9) << samples;
            EXPECT_LE(v, 360.0 + 1e-9) << samples;
        }
    }
}

struct GapCase {
    const char* why;
    std::vector<double> in, out;  // NaN compares equal to NaN
};

TEST(FillNanGaps, Cases) {
    const std::vector<GapCase> cases = {
        {"edges held, interior linear", {NAN, 2, NAN, NAN, 5, NAN}, {2, 2, 3, 4, 5, 5}},
        {"several gaps", {0, NAN, 2, NAN, NAN, 8, NAN, 10}, {0, 1, 2, 4, 6, 8, 9, 10}},
        {"no gaps", {1, 2, 3}, {1, 2, 3}},
        {"all NaN: left alone", {NAN, NAN}, {NAN, NAN}},
        {"one valid value fills everything", {NAN, 4, NAN}, {4, 4, 4}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> v = c.in;
        fill_nan_gaps(v);
        ASSERT_EQ(v.size(), c.out.size()) << c.why;
        for (size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(c.out[i])) EXPECT_TRUE(std::isnan(v[i])) << c.why << " [" << i << "]";
            else EXPECT_NEAR(v[i], c.out[i], 1e-12) << c.why << " [" << i << "]";
        }
    }
}

}  // namespace
