// Live coupling score: grid, window, too-little-data rules and the score's
// response to tachograms that do and do not swing with the breathing.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/hr_series.h"
#include "analysis/live_score.h"
#include "analysis/live_score_detail.h"
#include "analysis/rr.h"
#include "recordings.h"

namespace {

// Beats whose intervals swing around 1 s with `amplitude` at `freq` Hz, over
// `seconds` of recording.
std::vector<double> swinging_rr(double seconds, double freq, double amplitude, double phase = 0.0) {
    std::vector<double> rr;
    double t = 0;
    while (t < seconds) {
        rr.push_back(1.0 + amplitude * std::sin(2 * M_PI * freq * t + phase));
        t += rr.back();
    }
    return rr;
}

int32_t samples(double seconds) { return static_cast<int32_t>(seconds * 130.0); }

size_t first_finite(const std::vector<double>& v) {
    size_t k = 0;
    while (k < v.size() && std::isnan(v[k])) ++k;
    return k;
}

TEST(LiveScoreSeries, TooLittleDataGivesNothing) {
    const std::vector<double> rr = swinging_rr(100, 1.0 / 16, 0.1);
    EXPECT_TRUE(live_score_series(rr, 0, 16.0, 130.0, 2, 0.1).empty());
    EXPECT_TRUE(live_score_series(rr, 1, 16.0, 130.0, 2, 0.1).empty());
    EXPECT_TRUE(live_score_series(rr, samples(32), 16.0, 130.0, 2, 0.1).empty());  // last grid time 31.9 < 32
    EXPECT_TRUE(live_score_series({1.0}, samples(100), 16.0, 130.0, 2, 0.1).empty());  // no tachogram
    EXPECT_TRUE(live_score_series({}, samples(100), 16.0, 130.0, 2, 0.1).empty());

    // One sample more reaches 32.0: 321 points, only the last one scored.
    const std::vector<double> z = live_score_series(rr, samples(32) + 1, 16.0, 130.0, 2, 0.1);
    ASSERT_EQ(z.size(), 321u);
    EXPECT_EQ(first_finite(z), 320u);
}

TEST(LiveScoreSeries, SharesTheHeartRateGrid) {
    const std::vector<double> rr = swinging_rr(120, 0.25, 0.1);
    for (int32_t n : {390, 7800, 13000, 15600, 33434}) {
        const auto z = live_score_series(rr, n, 1.0, 130.0, 1, 0.1);
        EXPECT_EQ(z.size(), hr_series_10hz(std::vector<double>(static_cast<size_t>(n)), rr, 130.0).size()) << n;
    }
}

struct WindowCase {
    double p;
    int32_t c;
    size_t window;  // grid points before the first score
};

// trunc(P / 0.1) per cycle: a quotient just below a whole number loses a point.
TEST(LiveScoreSeries, WindowIsTruncatedPerCycle) {
    const std::vector<WindowCase> cases = {{16.0, 2, 320}, {10.1, 2, 200}, {5.3, 2, 104}, {8.0, 3, 240}};
    for (const auto& c : cases) {
        const auto z = live_score_series(swinging_rr(200, 1.0 / c.p, 0.1), samples(150), c.p, 130.0, c.c, 0.1);
        ASSERT_EQ(z.size(), 1501u);  // 150.0 s is still on the grid
        EXPECT_EQ(first_finite(z), c.window) << "P " << c.p << " C " << c.c;
    }
}

TEST(LiveScoreSeries, FlatTachogramCannotBeScored) {
    const auto z = live_score_series(std::vector<double>(100, 1.0), samples(90), 16.0, 130.0, 2, 0.1);
    ASSERT_EQ(z.size(), 900u);
    for (double v : z) EXPECT_TRUE(std::isnan(v));
}

struct SwingCase {
    const char* why;
    double freq;   // of the tachogram's swing
    double phase;
    double low, high;  // range of the scores over whole-cycle windows
};

TEST(LiveScoreSeries, ScoresTheSwingAtTheBreathingFrequency) {
    const std::vector<SwingCase> cases = {
        {"swing with the breathing", 1.0 / 16, 0.0, 0.95, 1.0},
        {"same swing, other phase", 1.0 / 16, 2.0, 0.95, 1.0},
        {"swing three times as fast", 3.0 / 16, 0.0, -1.0, -0.8},
        {"swing much slower than the window", 1.0 / 160, 0.5, -1.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto z = live_score_series(swinging_rr(320, c.freq, 0.1, c.phase), samples(300), 16.0, 130.0, 2, 0.1);
        ASSERT_EQ(z.size(), 3000u) << c.why;
        // From 64 s on every window is two whole cycles of beats.
        for (size_t k = 640; k < z.size(); ++k) {
            ASSERT_GE(z[k], c.low) << c.why << " at " << k;
            ASSERT_LE(z[k], c.high) << c.why << " at " << k;
        }
    }
}

// After the last beat the tachogram is NaN; windows reaching back into the
// beats still score, and windows wholly after them cannot.
TEST(LiveScoreSeries, WindowsAfterTheLastBeat) {
    const std::vector<double> rr = swinging_rr(60, 1.0 / 16, 0.1);
    double last_beat = 0;
    for (double r : rr) last_beat += r;
    const auto z = live_score_series(rr, samples(150), 16.0, 130.0, 2, 0.1);
    ASSERT_EQ(z.size(), 1501u);  // 150.0 s is still on the grid
    const size_t after = static_cast<size_t>(std::ceil(last_beat * 10)) + 1;
    EXPECT_FALSE(std::isnan(z[after + 100]));
    EXPECT_TRUE(std::isnan(z[after + 330]));
    EXPECT_TRUE(std::isnan(z.back()));
}

// The score written out plainly, one window at a time, with the sums in the
// order given by the rules; the library's lane-wise windows must agree to the
// last bit.
std::vector<double> plain_score(const std::vector<double>& rr, int32_t n, double p, int32_t c) {
    std::vector<double> grid;
    const double lim = n / 130.0 - 1e-12;
    if (lim > 0)
        for (double t = 0.0;;) {
            grid.push_back(std::round(10 * t) / 10);
            t += 0.1;
            if (!(lim > t)) break;
        }
    if (grid.empty() || c * p > grid.back()) return {};
    std::vector<double> ms, b;
    double sum = 0;
    for (double r : rr) {
        ms.push_back(1000 * r);
        sum += ms.back();
        b.push_back(sum / 1000);
    }
    const int g = static_cast<int>(grid.size());
    std::vector<double> x(g), a(g), cs(g);
    const double w = (1.0 / p) * 6.283185307179586;
    for (int k = 0; k < g; ++k) {
        const double t = grid[k];
        if (b[0] > t || t > b.back()) {
            x[k] = NAN;
        } else {
            int lo = 0, hi = static_cast<int>(rr.size()) - 1;
            while (hi - lo > 1) {
                const int mid = (lo + hi) / 2;
                (t < b[mid] ? hi : lo) = mid;
            }
            x[k] = ms[lo] + (ms[hi] - ms[lo]) * ((t - b[lo]) / (b[hi] - b[lo]));
        }
        a[k] = std::sin(w * grid[k]);
        cs[k] = std::cos(w * grid[k]);
    }
    const int win = static_cast<int>(p / 0.1) * c;
    int f = 0;
    while (f < g && std::isnan(x[f])) ++f;
    if (f == g) return {};
    std::vector<double> out;
    for (int k = 0; k < g; ++k) {
        if (k < win) {
            out.push_back(NAN);
            continue;
        }
        const int s = std::max(f, k - win);
        double sx = 0, sa = 0, sc = 0;
        int nx = 0;
        for (int i = s; i < k; ++i) {
            if (!std::isnan(x[i])) sx += x[i], ++nx;
            sa += a[i];
            sc += cs[i];
        }
        const double mx = nx ? sx / nx : NAN, ma = sa / (k - s), mc = sc / (k - s);
        double sax = 0, scx = 0, sxx = 0, saa = 0, scc = 0;
        for (int i = s; i < k; ++i) {
            const double dx = std::isnan(x[i]) ? 0 : x[i] - mx, da = a[i] - ma, dc = cs[i] - mc;
            sax += da * dx;
            scx += dc * dx;
            sxx += dx * dx;
            saa += da * da;
            scc += dc * dc;
        }
        const double ra = sax / std::sqrt(saa * sxx), rc = scx / std::sqrt(scc * sxx);
        const double r = std::sqrt(rc * rc + ra * ra);
        out.push_back(std::isnan(r) ? r : r <= 0.6 ? r / 0.6 - 1.0 : (r - 0.6) / 0.4);
    }
    return out;
}

struct ExactCase {
    int recording;         // 0: the RR list below over an ECG of extra_seconds
    double extra_seconds;  // ECG beyond the recording: NaN tachogram at the end
    double p;
    int32_t c;
    std::vector<double> rr = {};
};

// Beat times that land on grid times (1.8, 2.6, 4.4, ...), between
// intervals so unequal that interpolating at a beat time from the pair on
// its left would round differently from taking the pair that starts there.
std::vector<double> beats_on_grid_rr() {
    std::vector<double> rr;
    for (int k = 0; k < 70; ++k) rr.insert(rr.end(), {0.2769, 1.8 - 0.2769, 0.8});
    return rr;
}

// The same with repeated beat times (zero intervals) and one beat time that
// falls back: no sweep over the beats can follow them.
std::vector<double> uneven(std::vector<double> rr) {
    for (size_t i = 7; i < rr.size(); i += 23) rr[i] = 0.0;
    rr[50] = -0.4;
    return rr;
}

TEST(LiveScoreSeries, AgreesToTheBitWithThePlainComputation) {
    const std::vector<ExactCase> cases = {
        {1, 0, 16.0, 2}, {2, 0, 16.0, 2}, {1, 40, 10.1, 2}, {2, 5, 5.3, 3}, {1, 0, 16.0, 1}, {2, 100, 30.0, 2},
        {0, 210, 16.0, 2, beats_on_grid_rr()}, {0, 190, 10.1, 3, beats_on_grid_rr()},
        {0, 210, 16.0, 2, uneven(beats_on_grid_rr())}, {0, 150, 10.1, 3, uneven(swinging_rr(200, 1.0 / 16, 0.15))},
    };
    for (const auto& c : cases) {
        const std::vector<double> ecg =
            c.recording ? recordings::read_sample_recording(c.recording) : std::vector<double>{};
        const std::vector<double> rr = c.recording ? ecg_to_rr(ecg, 130.0, 300) : c.rr;
        const int32_t n = static_cast<int32_t>(ecg.size() + c.extra_seconds * 130);
        const std::vector<double> want = plain_score(rr, n, c.p, c.c);
        // Both window kernels: the one this processor gets, and the two-lane one.
        for (bool allow_avx : {true, false}) {
            const std::vector<double> got =
                analysis_detail::live_score_series_lanes(rr, n, c.p, 130.0, c.c, 0.1, allow_avx);
            ASSERT_EQ(got.size(), want.size());
            size_t scored = 0;
            for (size_t k = 0; k < got.size(); ++k) {
                if (std::isnan(want[k])) {
                    ASSERT_TRUE(std::isnan(got[k])) << "recording " << c.recording << " P " << c.p << " at " << k;
                } else {
                    ASSERT_EQ(got[k], want[k]) << "recording " << c.recording << " P " << c.p << " at " << k;
                    ++scored;
                }
            }
            EXPECT_GT(scored, got.size() / 2);
        }
        EXPECT_EQ(live_score_series(rr, n, c.p, 130.0, c.c, 0.1).size(), want.size());
    }
}

}  // namespace
