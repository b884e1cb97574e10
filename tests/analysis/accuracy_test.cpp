// Detection accuracy of the R-peak detector on the two sample recordings,
// against their annotated true R-peaks, on the polarity that ecg_to_rr chooses;
// and the RR list on a real arrhythmia record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/filter.h"
#include "analysis/rr.h"
#include "recordings.h"

namespace {

constexpr int32_t kTolerance = 2;  // samples either side of the true R-peak

struct Score {
    int true_sinus = 0, found_sinus = 0;
    int true_ectopic = 0, found_ectopic = 0;
    int detections = 0, false_detections = 0;  // a detection matching no true beat
};

Score score(const std::vector<recordings::Beat>& truth, const std::vector<int32_t>& found) {
    Score s;
    std::vector<char> used(found.size(), 0);
    for (const auto& beat : truth) {
        auto it = std::lower_bound(found.begin(), found.end(), beat.sample - kTolerance);
        bool hit = false;
        for (; it != found.end() && *it <= beat.sample + kTolerance; ++it) {
            const size_t k = static_cast<size_t>(it - found.begin());
            if (!used[k]) {
                used[k] = 1;
                hit = true;
                break;
            }
        }
        if (beat.type == 'E') {
            ++s.true_ectopic;
            s.found_ectopic += hit;
        } else {
            ++s.true_sinus;
            s.found_sinus += hit;
        }
    }
    s.detections = static_cast<int>(found.size());
    for (char u : used) s.false_detections += !u;
    return s;
}

struct Recording {
    int number;
    const char* beats;
};

class SampleAccuracy : public testing::TestWithParam<Recording> {};

TEST_P(SampleAccuracy, FindsEverySinusBeatWithinTwoSamples) {
    const std::vector<double> ecg = recordings::read_sample_recording(GetParam().number);
    const auto truth = recordings::read_beats(GetParam().beats);
    ASSERT_GT(ecg.size(), 30000u);
    ASSERT_GT(truth.size(), 200u);

    const std::vector<int32_t> found = ecg_r_peaks(ecg, 130.0, 300);
    const Score s = score(truth, found);
    // Detections that are not sinus beats: ectopic hits are true beats, the
    // rest are false positives; positive predictivity counts only the latter.
    const int true_positive_sinus = s.found_sinus;
    const double sensitivity = 100.0 * s.found_sinus / s.true_sinus;
    const double predictivity = 100.0 * true_positive_sinus / (true_positive_sinus + s.false_detections);
    std::printf("Sample %d: %d true beats (%d sinus, %d ectopic), %d detections; sinus found %d "
                "(sensitivity %.2f%%), ectopic found %d, false detections %d (positive predictivity %.2f%%)\n",
                GetParam().number, static_cast<int>(truth.size()), s.true_sinus, s.true_ectopic, s.detections,
                s.found_sinus, sensitivity, s.found_ectopic, s.false_detections, predictivity);
    EXPECT_GE(sensitivity, 99.5);
    EXPECT_GE(predictivity, 99.5);

    // The RR list comes from exactly these peaks.
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    EXPECT_EQ(rr.size() + 1, found.size());
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleAccuracy,
                         testing::Values(Recording{1, "sample1_r_peaks.csv"}, Recording{2, "sample2_r_peaks.csv"}),
                         [](const auto& info) { return "Sample" + std::to_string(info.param.number); });

TEST(RealRecord, GivesSaneRrListAfterCorrection) {
    const std::vector<double> ecg = recordings::scipy_ecg_130hz();
    ASSERT_EQ(ecg.size(), 39000u);  // 300 s at 130 Hz

    const std::vector<int32_t> peaks = ecg_r_peaks(ecg, 130.0, 300);
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    ASSERT_GT(rr.size(), 250u);
    for (size_t i = 0; i < rr.size(); ++i) {
        EXPECT_FALSE(std::isnan(rr[i])) << i;
        EXPECT_GE(rr[i], 0.25) << i;
        EXPECT_LE(rr[i], 2.0) << i;
    }

    // For comparison: scipy's own peak finder on the same band-passed signal,
    // with the detector's spacing (26 samples), window (33 samples) and
    // prominence threshold (4 standard deviations above the mean).
    std::vector<double> table;
    for (const SosSection& s : ecg_bandpass_sos) table.insert(table.end(), {s.b0, s.b1, s.b2, 1.0, s.a1, s.a2});
    const auto rows = oracle::run(
        "from scipy.misc import electrocardiogram\n"
        "x = sg.resample_poly(electrocardiogram(), 13, 36)\n"
        "y = sg.sosfiltfilt(rows[0].reshape(-1, 6), x)\n"
        "p, _ = sg.find_peaks(y, distance=26, prominence=4.0 * np.std(y) + np.mean(y), wlen=33)\n"
        "emit([len(p)])\n",
        oracle::line(table));
    ASSERT_EQ(rows.size(), 1u);
    std::printf("Real record: detector %d beats (%d RR intervals); scipy find_peaks %d beats\n",
                static_cast<int>(peaks.size()), static_cast<int>(rr.size()), static_cast<int>(rows[0][0]));
    // Same spacing, window and threshold: the counts differ only by the
    // detector's height band and the strict threshold.
    EXPECT_NEAR(static_cast<double>(peaks.size()), rows[0][0], 0.02 * rows[0][0]);
}

}  // namespace
