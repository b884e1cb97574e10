// Cycle windows, the heart-rate series at every sample and the mirrored
// cycle padding. The series is checked against numpy in tfr_oracle_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "analysis/tfr_input.h"

TEST(CycleStarts, WholeCyclesAndTheirEnd) {
    struct Case {
        int32_t N;
        double P, fs;
        std::vector<int32_t> want;
        const char* why;
    };
    const Case cases[] = {
        {2080, 16.0, 130.0, {0, 2080}, "exactly one cycle"},
        {1000, 16.0, 130.0, {0, 2080}, "shorter than a cycle: still one window"},
        {5200, 16.0, 130.0, {0, 2080, 4160}, "two and a half cycles: two whole ones"},
        {4159, 16.0, 130.0, {0, 2080}, "one sample short of two cycles"},
        {4000, 10.25, 130.0, {0, 1332, 2665, 3997}, "fractional cycle length: each start truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(cycle_starts(c.N, c.P, c.fs), c.want);
    }
}

TEST(HrSeriesForTfr, OneIntervalIsHeldFlat) {
    // Samples 0..130 from the interval itself, the rest because the last
    // rate is held: 60 bpm everywhere, and smoothing keeps it.
    const std::vector<double> y = hr_series_for_tfr(1000, {1.0}, 130.0);
    ASSERT_EQ(y.size(), 1000u);
    for (double v : y) EXPECT_NEAR(v, 60.0, 1e-12);
}

TEST(HrSeriesForTfr, ConstantRhythmStaysConstant) {
    const std::vector<double> y = hr_series_for_tfr(13000, std::vector<double>(150, 0.8), 130.0);
    ASSERT_EQ(y.size(), 13000u);
    for (double v : y) EXPECT_NEAR(v, 75.0, 1e-12);
}

TEST(HrSeriesForTfr, LoneSpikeInSteadyRhythmIsBridged) {
    // A short beat and a long one leave a bump of some 50 bpm in the
    // smoothed series; its z-score prominence is above 4, so it is cut out
    // from base to base and bridged by a straight line between 60 and 60.
    std::vector<double> rr(30, 1.0);
    rr.push_back(0.4);
    rr.push_back(1.6);
    rr.insert(rr.end(), 30, 1.0);
    const std::vector<double> y = hr_series_for_tfr(62 * 130, rr, 130.0);
    ASSERT_EQ(y.size(), size_t(62 * 130));
    for (double v : y) EXPECT_NEAR(v, 60.0, 1e-9);
}

TEST(HrSeriesForTfr, UnsteadySeriesKeepsItsSpikes) {
    // A stretch at 60 and one at 90 bpm give a standard deviation of about
    // 15 bpm. Two quick beats and a long one inside the 60 bpm stretch make
    // a bump to 141 bpm whose z-score prominence (4.7) would have it cut out
    // of a steady series; here it stays.
    std::vector<double> rr(40, 1.0);
    for (double v : {0.25, 0.25, 1.5}) rr.push_back(v);
    rr.insert(rr.end(), 20, 1.0);
    rr.insert(rr.end(), 40, 0.6667);
    double total = 0.0;
    for (double v : rr) total += v;
    const int32_t N = int32_t(total * 130) - 10;
    const std::vector<double> y = hr_series_for_tfr(N, rr, 130.0);
    ASSERT_EQ(y.size(), size_t(N));
    EXPECT_GT(*std::max_element(y.begin(), y.end()), 140.0);
}

TEST(HrSeriesForTfr, TooShortOrNoBeatsGivesNothing) {
    struct Case {
        int32_t N;
        std::vector<double> rr;
        size_t size;
        const char* why;
    };
    const Case cases[] = {
        {260, {1.0, 1.0, 1.0}, 0, "N = 2 fs: the reflection needs one sample more"},
        {261, {1.0, 1.0, 1.0}, 261, "N = 2 fs + 1: just enough"},
        {10000, {}, 0, "no RR interval"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(hr_series_for_tfr(c.N, c.rr, 130.0).size(), c.size);
    }
}

// The smoothing split over threads gives the one-thread series bit for bit,
// whatever the split (slice ends fall on different outputs for each count),
// and every output is computed: a length whose share per thread is already a
// multiple of eight but does not divide evenly once left the last outputs
// at the 0.0 they were created with.
TEST(HrSeriesForTfr, SameBitsForAnyThreadCount) {
    std::vector<double> rr;
    for (int i = 0; i < 2400; ++i) rr.push_back(0.8 + 0.1 * std::sin(i * 0.37) + (i % 7 == 0 ? 0.05 : 0.0));
    struct Case {
        int32_t N;
        const char* why;
    };
    const Case cases[] = {
        {130 * 500 + 13, "splits evenly for every count"},
        {8081, "2 slices of 4,040: one output left over"},
        {33434, "3 and 7 slices: two outputs left over"},
        {78001, "2, 3, 5 and 15 slices: one output left over"},
        {234007, "15 slices: seven outputs left over"},
        {261, "the shortest series: one slice"},
        {4104 * 2 + 1, "2 slices of 4,104: one output left over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<double> one = hr_series_for_tfr(c.N, rr, 130.0, 1);
        ASSERT_EQ(one.size(), static_cast<size_t>(c.N));
        for (const unsigned threads : {2u, 3u, 5u, 7u, 8u, 15u, 16u, 64u}) {
            const std::vector<double> many = hr_series_for_tfr(c.N, rr, 130.0, threads);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0)
                << c.N << " samples, " << threads << " threads, last value " << many.back() << " against "
                << one.back();
        }
    }
}

TEST(PadMirrorCycles, PeriodicFrontMirrorBack) {
    std::vector<double> x(10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = double(i);
    // Three whole cycles of 3 samples; the tail is the last whole cycle and
    // the incomplete one: 6, 7, 8, 9.
    const PaddedSeries p = pad_mirror_cycles(x, {0, 3, 6, 9}, 3.0, 1.0);
    ASSERT_EQ(p.front, 150);
    ASSERT_EQ(p.values.size(), 150u + 10u + 200u);
    const auto at = [&](int32_t i) { return p.values[size_t(i)]; };
    // Far left: a reversed head; next to x: a forward head (periodic joint).
    EXPECT_EQ(std::vector<double>(p.values.begin(), p.values.begin() + 6), (std::vector<double>{2, 1, 0, 0, 1, 2}));
    EXPECT_EQ(std::vector<double>(p.values.begin() + 144, p.values.begin() + 150),
              (std::vector<double>{2, 1, 0, 0, 1, 2}));
    EXPECT_EQ(at(p.front - 1), x[2]);
    EXPECT_EQ(at(p.front), x[0]);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), p.values.begin() + p.front));
    // Next to x: the tail reversed (mirror joint); far right: the tail forward.
    EXPECT_EQ(at(p.front + 9), 9.0);
    EXPECT_EQ(at(p.front + 10), 9.0);
    EXPECT_EQ(std::vector<double>(p.values.begin() + 160, p.values.begin() + 168),
              (std::vector<double>{9, 8, 7, 6, 6, 7, 8, 9}));
    EXPECT_EQ(std::vector<double>(p.values.end() - 8, p.values.end()), (std::vector<double>{9, 8, 7, 6, 6, 7, 8, 9}));
}

TEST(PadMirrorCycles, SingleCycleTailIsTheWholeSeries) {
    const std::vector<double> x{1, 2, 3, 4, 5};
    const PaddedSeries p = pad_mirror_cycles(x, {0, 3}, 3.0, 1.0);
    EXPECT_EQ(p.front, 150);
    ASSERT_EQ(p.values.size(), 150u + 5u + 250u);
    EXPECT_EQ(std::vector<double>(p.values.begin() + 155, p.values.begin() + 165),
              (std::vector<double>{5, 4, 3, 2, 1, 1, 2, 3, 4, 5}));
}
