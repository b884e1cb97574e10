// The whole metrics pass against its numpy/scipy counterpart (bench/
// analysis_peer.py, built on scipy's own filtering and peak finding) on the
// sample recordings and the real record: the same R-peaks, and the same RR
// list, heart-rate series and coupling score up to rounding.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/hr_series.h"
#include "analysis/live_score.h"
#include "analysis/rr.h"
#include "recordings.h"

namespace {

std::string peer_script() {
    return "sys.path.insert(0, '" + zqw_test::source_dir() + "/bench')\n" +
           "import analysis_peer as peer\n"
           "ecg = rows[0]\n"
           "emit(peer.ecg_r_peaks(ecg))\n"
           "rr, hr, z = peer.metrics_pass(ecg)\n"
           "emit(rr); emit(hr); emit(z)\n";
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tolerance,
                  const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k) {
        if (std::isnan(want[k])) {
            ASSERT_TRUE(std::isnan(got[k])) << what << " at " << k;
        } else {
            ASSERT_NEAR(got[k], want[k], tolerance * std::max(1.0, std::fabs(want[k]))) << what << " at " << k;
        }
    }
}

void expect_like_peer(const std::vector<double>& ecg, const std::string& name) {
    ASSERT_FALSE(ecg.empty()) << name;
    const auto want = oracle::run(peer_script(), oracle::line(ecg));
    ASSERT_EQ(want.size(), 4u) << name;
    EXPECT_EQ(ecg_r_peaks(ecg, 130.0, 300), oracle::as_indices(want[0])) << name;
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    expect_close(rr, want[1], 1e-12, name + " RR");
    expect_close(hr_series_10hz(ecg, rr, 130.0), want[2], 1e-9, name + " heart rate");
    expect_close(live_score_series(rr, static_cast<int32_t>(ecg.size()), 16.0, 130.0, 2, 0.1), want[3], 1e-9,
                 name + " coupling score");
}

TEST(MetricsPass, AgreesWithTheNumpyScipyPeer) {
    expect_like_peer(recordings::read_sample_recording(1), "sample 1");
    expect_like_peer(recordings::read_sample_recording(2), "sample 2");
    expect_like_peer(recordings::scipy_ecg_130hz(), "real record");
}

}  // namespace
