// Heart-rate series: the 0.1 s grid, interpolation, smoothing, spike
// blanking and gap filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "analysis/hr_series.h"
#include "analysis/peaks.h"
#include "analysis/rr.h"
#include "recordings.h"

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

// The series written out plainly, step by step as the rules give it: beat
// times by accumulation, bisection for every grid time, the reflected
// extension as a vector of its own, the smoothing sum over its clipped index
// range, then the blanking. The library sweeps the beats instead of bisecting
// and reads the reflection through indices; it must agree to the bit.
std::vector<double> plain_hr_series(size_t samples, const std::vector<double>& rr) {
    std::vector<double> grid;
    const double limit = static_cast<double>(samples) / 130.0 - 1e-12;
    for (double t = 0.0; limit > 0;) {
        grid.push_back(std::round(t * 10) / 10);
        t = t + 0.1;
        if (!(t < limit)) break;
    }
    const size_t n = rr.size(), m = grid.size();
    std::vector<double> bt(n + 1, 0.0), hr(n + 1);
    for (size_t k = 1; k <= n; ++k) bt[k] = bt[k - 1] + rr[k - 1];
    for (size_t k = 0; k < n; ++k) hr[k] = 60.0 / rr[k];
    hr[n] = n >= 2 ? (hr[n - 1] - hr[n - 2]) + hr[n - 1] : hr[n - 1];
    std::vector<double> x(m);
    for (size_t g = 0; g < m; ++g) {
        const double t = grid[g];
        if (t <= bt[0]) {
            x[g] = hr[0];
        } else if (t >= bt[n]) {
            x[g] = hr[n];
        } else {
            size_t lo = 0, hi = n;
            while (hi - lo > 1) {
                const size_t mid = (lo + hi) / 2;
                (t < bt[mid] ? hi : lo) = mid;
            }
            x[g] = (hr[hi] - hr[lo]) * ((t - bt[lo]) / (bt[hi] - bt[lo])) + hr[lo];
        }
    }
    std::vector<double> p;
    for (size_t i = 10; i >= 1; --i) p.push_back(x[i]);
    p.insert(p.end(), x.begin(), x.end());
    for (size_t i = 2; i <= 11; ++i) p.push_back(x[m - i]);
    double w[10], wsum = 0.0;
    for (int i = 0; i < 10; ++i) {
        w[i] = 0.5 - std::cos(i * 6.283185307179586 / 9.0) * 0.5;
        wsum += w[i];
    }
    const int64_t len = static_cast<int64_t>(p.size());
    std::vector<double> s(m);
    for (int64_t i = 0; i < len; ++i) {
        double acc = 0.0;
        for (int64_t j = std::max<int64_t>(i - 5, 0); j <= std::min<int64_t>(i + 4, len - 1); ++j)
            acc += w[i + 4 - j] * p[j];
        if (i >= 10 && i < 10 + static_cast<int64_t>(m)) s[i - 10] = acc / wsum;
    }
    double sum = 0.0, squares = 0.0;
    for (double v : s) sum += v;
    const double mean_s = sum / static_cast<double>(m);
    for (double v : s) squares += (v - mean_s) * (v - mean_s);
    const double sd = std::sqrt(squares / static_cast<double>(m));
    if (!(sd > 0)) return s;
    std::vector<double> z(m);
    for (size_t k = 0; k < m; ++k) z[k] = std::fabs(s[k] - mean_s) / sd;
    const std::vector<int32_t> peaks = find_local_maxima(z);
    std::vector<double> y = s;
    for (const PeakProminence& q : peak_prominences(z, peaks, 50.0)) {
        if (!(q.prominence >= 4.0 || std::isnan(q.prominence))) continue;
        for (int32_t k = q.left_base == 0 ? 1 : q.left_base; k < q.right_base; ++k) y[k] = NAN;
    }
    fill_nan_gaps(y);
    return y;
}

struct ExactHrCase {
    const char* why;
    std::vector<double> rr;
    size_t samples;
};

TEST(HrSeries10Hz, AgreesToTheBitWithThePlainComputation) {
    std::vector<double> swing, spike(30, 1.0);
    for (double t = 0; t < 300;) {
        swing.push_back(60.0 / (70.0 + 15.0 * std::sin(2 * M_PI * t / 10.0)));
        t += swing.back();
    }
    spike.insert(spike.end(), {0.4, 1.6});
    // Beat times on grid times (1.7, 3.0, 4.7, ...) between very unequal
    // rates: taking the pair on the left of a beat time would round
    // differently from taking the pair that starts there.
    std::vector<double> on_grid;
    for (int k = 0; k < 40; ++k) on_grid.insert(on_grid.end(), {0.4933, 1.7 - 0.4933, 1.3});
    std::vector<double> on_grid_uneven = on_grid;
    on_grid_uneven[40] = -0.3;
    spike.insert(spike.end(), 30, 1.0);
    const std::vector<double> ecg1 = recordings::read_sample_recording(1);
    const std::vector<double> ecg2 = recordings::read_sample_recording(2);
    const std::vector<ExactHrCase> cases = {
        {"sample 1", ecg_to_rr(ecg1, 130.0, 300), ecg1.size()},
        {"sample 2, longer ECG than beats", ecg_to_rr(ecg2, 130.0, 300), ecg2.size() + 40 * 130},
        {"breathing swing", swing, 280 * 130},
        {"blanked spike", spike, 62 * 130},
        {"beats beyond the ECG", swing, 20 * 130},
        {"repeated beat times (zero intervals)", {0.8, 0.9, 0.0, 0.0, 1.1, 0.7, 0.0, 0.95, 1.0}, 12 * 130},
        {"falling beat times (a negative interval)", {0.8, 0.9, -0.3, 1.1, 0.7, 1.2, 0.85, 1.0}, 9 * 130},
        {"11 grid points", {0.3, 0.35}, 131},
        {"beat times on grid times", on_grid, 100 * 130},
        {"beat times on grid times, one falling back", on_grid_uneven, 100 * 130},
    };
    for (const auto& c : cases) {
        const std::vector<double> got = hr_series_10hz(std::vector<double>(c.samples), c.rr, 130.0);
        const std::vector<double> want = plain_hr_series(c.samples, c.rr);
        ASSERT_EQ(got.size(), want.size()) << c.why;
        for (size_t k = 0; k < got.size(); ++k) {
            if (std::isnan(want[k])) ASSERT_TRUE(std::isnan(got[k])) << c.why << " at " << k;
            else ASSERT_EQ(got[k], want[k]) << c.why << " at " << k;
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
