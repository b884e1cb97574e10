// RR intervals: outlier correction, polarity choice and degenerate ECGs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "analysis/filter.h"
#include "analysis/peaks.h"
#include "analysis/rr.h"
#include "recordings.h"

namespace {

struct OutlierCase {
    const char* why;
    std::vector<double> rr;
    std::vector<double> expected;
};

TEST(CorrectRrOutliers, Cases) {
    const std::vector<OutlierCase> cases = {
        {"threshold 3: the long beat becomes the mean of its neighbours",
         {0.8, 0.82, 0.81, 1.6, 0.79, 0.8, 0.81},
         {0.8, 0.82, 0.81, 0.8, 0.79, 0.8, 0.81}},
        {"implausible first entry takes the first good value",
         {2.5, 0.8, 0.81, 0.79, 0.8},
         {0.8, 0.8, 0.81, 0.79, 0.8}},
        {"outlier after the last good beat holds the last value",
         {0.8, 0.81, 0.79, 0.8, 2.5},
         {0.8, 0.81, 0.79, 0.8, 0.8}},
        {"threshold 5 for a steady rhythm", {0.8, 0.9, 0.85, 3.0, 0.82, 0.88}, {0.8, 0.9, 0.85, 0.835, 0.82, 0.88}},
        {"interpolation by beat index over a run of outliers",
         {0.8, 0.82, 0.79, 3.0, 0.1, 0.81, 0.83, 0.8},
         {0.8, 0.82, 0.79, 0.79 + 0.02 / 3, 0.79 + 0.04 / 3, 0.81, 0.83, 0.8}},
        {"zero MAD: unchanged", {0.8, 0.8, 0.8, 1.6}, {0.8, 0.8, 0.8, 1.6}},
        {"nothing plausible (all 0.2 or less): unchanged", {0.2, 0.1, 0.15}, {0.2, 0.1, 0.15}},
        {"nothing plausible (all 2.0 or more): unchanged", {2.0, 3.0, 2.5}, {2.0, 3.0, 2.5}},
        {"no outlier: unchanged", {0.8, 0.82, 0.79, 0.81}, {0.8, 0.82, 0.79, 0.81}},
        {"one interval", {0.9}, {0.9}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<double> out = correct_rr_outliers(c.rr);
        ASSERT_EQ(out.size(), c.expected.size()) << c.why;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-12) << c.why << " [" << i << "]";
    }
}

TEST(CorrectRrOutliers, NonFiniteEntriesDoNotCrash) {
    const std::vector<double> rr = {0.8, NAN, 0.81, INFINITY, 0.79, 0.8, -1e308};
    const std::vector<double> out = correct_rr_outliers(rr);
    ASSERT_EQ(out.size(), rr.size());
    EXPECT_NEAR(out[3], 0.8, 1e-12);  // infinity is an outlier between 0.81 and 0.79
    EXPECT_NEAR(out[6], 0.8, 1e-12);
}

// The detector run as the rules give it on the filtered ECG and, on its own,
// on the filtered ECG's negation.
struct Polarities {
    std::vector<int32_t> pos, neg;
};
Polarities detect_both_polarities(const std::vector<double>& ecg) {
    const std::vector<double> filtered = sosfiltfilt(ecg_bandpass_sos, ecg);
    std::vector<double> negated(filtered.size());
    for (size_t i = 0; i < filtered.size(); ++i) negated[i] = -filtered[i];
    const int32_t n = static_cast<int32_t>(ecg.size());
    return {find_r_peaks(filtered, n, 130.0, 26.0), find_r_peaks(negated, n, 130.0, 26.0)};
}

// Sample 2 was recorded with reversed electrodes: its R waves point down, and
// the negated filtered signal gives the more plausible spacings.
TEST(EcgToRr, ReversedRecordingIsAnalysedOnItsNegation) {
    const std::vector<double> ecg = recordings::read_sample_recording(2);
    const auto [pos, neg] = detect_both_polarities(ecg);
    ASSERT_NE(pos, neg);
    EXPECT_EQ(ecg_r_peaks(ecg, 130.0, 300), neg);

    // The choice follows the spacings, not the sign: flipping the recording
    // flips the choice and keeps the beats.
    std::vector<double> flipped(ecg.size());
    for (size_t i = 0; i < ecg.size(); ++i) flipped[i] = -ecg[i];
    EXPECT_EQ(ecg_r_peaks(flipped, 130.0, 300), neg);
    EXPECT_EQ(ecg_to_rr(flipped, 130.0, 300), ecg_to_rr(ecg, 130.0, 300));
}

// Both detector runs on their own, then the polarity with more plausible
// spacings.
std::vector<int32_t> plain_r_peaks(const std::vector<double>& ecg) {
    const auto [pos, neg] = detect_both_polarities(ecg);
    auto plausible = [](const std::vector<int32_t>& p) {
        int count = 0;
        for (size_t i = 1; i < p.size(); ++i) {
            const double d = (p[i] - p[i - 1]) / 130.0;
            count += 0.33 <= d && d <= 1.5;
        }
        return count;
    };
    return plausible(neg) <= plausible(pos) ? pos : neg;
}

// Short beat trains of either polarity on a drifting baseline: their
// filtered mean is far enough from zero to move the detector's threshold,
// so the shortcuts ecg_r_peaks takes for the negation (its candidates from
// the same scan, its mean as the negated mean) must be exact to agree.
TEST(EcgToRr, SamePeaksAsTwoPlainDetectorRuns) {
    std::vector<std::vector<double>> ecgs = {recordings::read_sample_recording(1),
                                             recordings::read_sample_recording(2)};
    for (unsigned seed = 0; seed < 400; ++seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        const int n = 60 + static_cast<int>(rng() % 400), period = 45 + static_cast<int>(rng() % 60);
        const double polarity = seed % 2 ? 1.0 : -1.0;
        std::vector<double> ecg(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            ecg[i] = (i % period < 3 ? polarity * 50.0 * (1 + 0.2 * noise(rng)) : 0.0) + 3 * noise(rng) + 0.5 * i;
        ecgs.push_back(ecg);
    }
    for (size_t k = 0; k < ecgs.size(); ++k)
        ASSERT_EQ(ecg_r_peaks(ecgs[k], 130.0, 300), plain_r_peaks(ecgs[k])) << "ECG " << k;
}

TEST(EcgToRr, IntervalsAreThePeakSpacingsInSeconds) {
    const std::vector<double> ecg = recordings::read_sample_recording(1);
    const auto peaks = ecg_r_peaks(ecg, 130.0, 300);
    std::vector<double> raw;
    for (size_t i = 1; i < peaks.size(); ++i) raw.push_back(static_cast<double>(peaks[i] - peaks[i - 1]) / 130.0);
    EXPECT_EQ(ecg_to_rr(ecg, 130.0, 300), correct_rr_outliers(raw));
}

TEST(EcgToRr, FewerThanTwoBeatsGiveNoIntervals) {
    const std::vector<std::vector<double>> ecgs = {
        {5.0},                          // one sample
        std::vector<double>(1000, 0.0),  // flat line
        std::vector<double>(2000, 7.5),  // constant offset
    };
    for (const auto& ecg : ecgs) EXPECT_TRUE(ecg_to_rr(ecg, 130.0, 300).empty()) << ecg.size() << " samples";
    EXPECT_THROW(ecg_to_rr({}, 130.0, 300), std::length_error);
}

}  // namespace
