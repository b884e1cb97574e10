// Degenerate and hostile inputs: nothing may crash, hang or read out of
// bounds (run under AddressSanitizer and UndefinedBehaviorSanitizer), and the
// outputs keep their shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "analysis/filter.h"
#include "analysis/hr_series.h"
#include "analysis/live_score.h"
#include "analysis/peaks.h"
#include "analysis/rr.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Even one doubling of this value overflows to infinity, so sums and squares over it leave the
// finite range.
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Signal {
    const char* name;
    std::vector<double> x;
};

// Built once per call and returned by value. The names feed SCOPED_TRACE, so a failing check tells
// which signal caused it.
std::vector<Signal> signals() {
    std::vector<double> alternating(3000), spikes(3000, 0.0), partly_nan(3000);
    // Neighbours differ by 2e308, above the largest double of about 1.8e308, so a plain difference
    // of two finite samples is already infinite.
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2 ? 1 : -1) * 1e308;
    // Spikes sit at 50, 170, 290 and so on; the gap of 120 exceeds the distance of 26 used below,
    // so that selection has no close neighbours to remove.
    for (size_t i = 50; i < spikes.size(); i += 120) spikes[i] = kMax;
    // Index 0 and every multiple of 7 are NaN, which leaves finite runs of at most six samples.
    for (size_t i = 0; i < partly_nan.size(); ++i) partly_nan[i] = i % 7 ? std::sin(0.3 * i) : NAN;
    return {
        {"empty", {}},
        {"one sample", {42}},
        {"two samples", {1, -1}},
        {"all NaN", std::vector<double>(2000, NAN)},
        {"constant", std::vector<double>(5000, 3.0)},
        {"huge alternating", alternating},
        {"largest finite spikes", spikes},
        {"infinities", {0, kInf, 0, -kInf, 0, kInf, kInf, 0}},
        {"NaN every seventh sample", partly_nan},
        {"subnormal", std::vector<double>(400, 4.9e-324)},
    };
}

// The order is strict, so a duplicate such as {3, 3} fails. An empty list passes, and for n = 0 it
// is the only one that does.
bool ascending_inside(const std::vector<int32_t>& peaks, size_t n) {
    for (size_t k = 0; k < peaks.size(); ++k) {
        if (peaks[k] < 0 || static_cast<size_t>(peaks[k]) >= n) return false;
        if (k && peaks[k] <= peaks[k - 1]) return false;
    }
    return true;
}

TEST(Robustness, FilterAndDetectorOnDegenerateSignals) {
    for (const auto& s : signals()) {
        SCOPED_TRACE(s.name);
        // Only the empty signal may throw; one sample is already enough for filtering to return an
        // output of the input's length.
        if (s.x.empty()) {
            EXPECT_THROW(sosfiltfilt(ecg_bandpass_sos, s.x), std::length_error);
            EXPECT_THROW(ecg_to_rr(s.x, 130.0, 300), std::length_error);
        } else {
            EXPECT_EQ(sosfiltfilt(ecg_bandpass_sos, s.x).size(), s.x.size());
            const std::vector<double> rr = ecg_to_rr(s.x, 130.0, 300);
            EXPECT_TRUE(ascending_inside(ecg_r_peaks(s.x, 130.0, 300), s.x.size()));
            EXPECT_EQ(correct_rr_outliers(rr).size(), rr.size());
        }
        // From here on the empty signal takes part too: these functions have to accept it without
        // throwing.
        const auto maxima = find_local_maxima(s.x);
        EXPECT_TRUE(ascending_inside(maxima, s.x.size()));
        // NaN, infinity and 1e300 fit no integer type, so converting such a distance unchecked
        // would be undefined behaviour.
        for (double d : {26.0, 0.0, -5.0, kNaN, kInf, 1e300})
            EXPECT_TRUE(ascending_inside(select_by_peak_distance(maxima, s.x, d), s.x.size()));
        // Whatever the window, each peak gets exactly one result, so callers can pair the two
        // lists by index.
        for (double w : {32.5, 0.0, -1.0, kNaN, kInf, 1e300})
            EXPECT_EQ(peak_prominences(s.x, maxima, w).size(), maxima.size());
        const auto n = static_cast<int32_t>(s.x.size());
        for (double fs : {130.0, 0.0, -130.0, kNaN, kInf})
            EXPECT_TRUE(ascending_inside(find_r_peaks(s.x, n, fs, 26.0), s.x.size()));
        // The count is passed separately from the signal and may disagree with its size; returned
        // indices must still lie inside the samples that exist.
        for (int32_t count : {0, -1, std::numeric_limits<int32_t>::max()})
            EXPECT_TRUE(ascending_inside(find_r_peaks(s.x, count, 130.0, NAN), s.x.size()));
        // The results are dropped on purpose: the calls only have to return, also for the empty
        // signal.
        mean(s.x), median(s.x), stddev(s.x);
    }
}

// Peak lists are the callers' to keep inside the signal; indices outside it
// are not read: they rank like NaN samples and get a NaN prominence.
TEST(Robustness, PeakIndicesOutsideTheSignal) {
    // Valid indices are 0 to 4, so 5 is the first one past the end.
    const std::vector<double> x = {0, 5, 0, 3, 0};
    const std::vector<int32_t> peaks = {-7, 1, 3, 5, 1000};
    // Unknown heights rank highest, so 5 (outside) removes 3; 1 and 3 are
    // 2 apart but 3 is gone by then.
    EXPECT_EQ(select_by_peak_distance(peaks, x, 3.0), (std::vector<int32_t>{-7, 1, 5, 1000}));
    const auto prom = peak_prominences(x, peaks, 0.0);
    ASSERT_EQ(prom.size(), peaks.size());
    EXPECT_TRUE(std::isnan(prom[0].prominence));
    // Both walks from index 1 reach a lowest value of 0, giving 5 - 0 = 5; the outside indices in
    // the list don't disturb it.
    EXPECT_EQ(prom[1].prominence, 5.0);
    EXPECT_TRUE(std::isnan(prom[4].prominence));
    // Without a sample to walk from, the base is the peak's own index.
    EXPECT_EQ(prom[4].left_base, 1000);
}

struct RrList {
    const char* name;
    std::vector<double> rr;
};

TEST(Robustness, SeriesFromOddRrLists) {
    const std::vector<RrList> lists = {
        {"empty", {}},
        {"one interval", {0.8}},
        {"zero intervals", {0, 0, 0}},
        {"negative intervals", {-1, 0.8, -0.5, 0.9}},
        {"NaN intervals", {NAN, 0.8, NAN, 0.9, 0.85}},
        {"huge intervals", {kMax, 0.8, kMax}},
        {"infinite interval", {0.8, kInf, 0.9}},
        {"many short intervals", std::vector<double>(5000, 0.01)},
    };
    // 15600 zero samples last 120 s at 130 Hz; at ten values per second, both ends included, that
    // makes the 1201 expected below.
    const std::vector<double> ecg(130 * 120);
    const auto n = static_cast<int32_t>(ecg.size());
    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(correct_rr_outliers(l.rr).size(), l.rr.size());
        const auto hr = hr_series_10hz(ecg, l.rr, 130.0);
        // The length follows from the recording, not from the intervals, so even zero, negative or
        // NaN intervals give a full series.
        EXPECT_EQ(hr.size(), l.rr.empty() ? 0u : 1201u);
        // A rate of 1e-300 is positive and finite, but would mean a duration of about 1.6e304 s,
        // so it has to be refused as well.
        for (double fs : {0.0, -130.0, kNaN, kInf, 1e-300}) EXPECT_TRUE(hr_series_10hz(ecg, l.rr, fs).empty()) << fs;
        const auto z = live_score_series(l.rr, n, 16.0, 130.0, 2, 0.1);
        EXPECT_TRUE(z.empty() || z.size() == 1201u);
        // All 96 combinations run for each list. Either no series or a full one is accepted, never
        // a partial one.
        for (double p : {0.0, -16.0, kNaN, kInf, 1e300, 1e-300})
            for (int32_t c : {2, 0, -3, std::numeric_limits<int32_t>::max()})
                for (double step : {0.1, 0.0, -0.1, kNaN}) {
                    const auto zz = live_score_series(l.rr, n, p, 130.0, c, step);
                    EXPECT_TRUE(zz.empty() || zz.size() == 1201u) << p << " " << c << " " << step;
                }
        // A single sample lasts 1/130 s, less than one 0.1 s step, and yields nothing, just like a
        // zero or negative count.
        for (int32_t count : {0, -1, 1})
            EXPECT_TRUE(live_score_series(l.rr, count, 16.0, 130.0, 2, 0.1).empty()) << count;
    }
}

}  // namespace
