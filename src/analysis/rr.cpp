#include "analysis/rr.h"

#include <cmath>

#include "analysis/filter.h"
#include "analysis/peaks.h"
#include "analysis/peaks_detail.h"

std::vector<int32_t> ecg_r_peaks(const std::vector<double>& ecg, double fs, int32_t max_bpm) {
    std::vector<double> filtered = sosfiltfilt(ecg_bandpass_sos, ecg);
    const double min_dist = std::floor(fs * 60.0 / static_cast<double>(max_bpm));
    const int32_t n = static_cast<int32_t>(ecg.size());
    // One scan finds the candidates of both polarities and the sum for the
    // mean; the negation's statistics follow from the signal's.
    const analysis_detail::ExtremaScan scan = analysis_detail::scan_extrema(filtered);
    const double m = scan.sum / static_cast<double>(filtered.size());
    const MeanAndStddev spread = {m, stddev_about(filtered, m)};
    const std::vector<int32_t> pos =
        analysis_detail::find_r_peaks_from(filtered, scan.maxima, n, fs, min_dist, spread);
    // The negation is taken in place: the positive pass is done with it.
    for (double& v : filtered) v = -v;
    const std::vector<int32_t> neg =
        analysis_detail::find_r_peaks_from(filtered, scan.minima, n, fs, min_dist, {-spread.mean, spread.stddev});

    // Spacings of 0.33 s to 1.5 s (about 182 down to 40 bpm) look like a
    // heart rhythm; the polarity with more of them is the one the R waves
    // point to.
    auto count_plausible_rr = [fs](const std::vector<int32_t>& peaks) {
        int32_t count = 0;
        for (size_t i = 1; i < peaks.size(); ++i) {
            const double d = static_cast<double>(peaks[i] - peaks[i - 1]) / fs;
            if (0.33 <= d && d <= 1.5) ++count;
        }
        return count;
    };
    if (count_plausible_rr(neg) <= count_plausible_rr(pos)) return pos;
    return neg;
}

std::vector<double> ecg_to_rr(const std::vector<double>& ecg, double fs, int32_t max_bpm) {
    const std::vector<int32_t> peaks = ecg_r_peaks(ecg, fs, max_bpm);
    std::vector<double> rr;
    for (size_t i = 1; i < peaks.size(); ++i) rr.push_back(static_cast<double>(peaks[i] - peaks[i - 1]) / fs);
    if (rr.empty()) return rr;
    return correct_rr_outliers(rr);
}

std::vector<double> correct_rr_outliers(const std::vector<double>& rr) {
    if (rr.empty()) return {};
    std::vector<double> plausible;
    for (double r : rr)
        if (0.2 < r && r < 2.0) plausible.push_back(r);
    if (plausible.empty()) return rr;

    const double med = median(plausible);
    std::vector<double> deviations(plausible.size());
    for (size_t i = 0; i < plausible.size(); ++i) deviations[i] = std::fabs(plausible[i] - med);
    const double mad = median(deviations);
    if (mad == 0) return rr;

    const double m = mean(plausible);
    double squares = 0.0;
    for (double s : plausible) squares += (s - m) * (s - m);
    const double var = squares / static_cast<double>(plausible.size());
    // A steady rhythm gets a wider band, so that its small natural swings
    // are not taken for outliers.
    const double threshold = var > 0.01 ? 3.0 : 5.0;

    std::vector<char> outlier(rr.size(), 0);
    std::vector<int64_t> good;
    for (size_t i = 0; i < rr.size(); ++i) {
        outlier[i] = std::fabs((rr[i] - med) * 0.6745 / mad) > threshold;
        if (!outlier[i]) good.push_back(static_cast<int64_t>(i));
    }
    if (good.empty() || good.size() == rr.size()) return rr;

    std::vector<double> result(rr);
    const size_t last = good.size() - 1;
    const double first_index = static_cast<double>(good.front());
    const double last_index = static_cast<double>(good.back());
    for (size_t i = 0; i < rr.size(); ++i) {
        if (!outlier[i]) continue;
        const double t = static_cast<double>(i);
        if (t <= first_index) {
            result[i] = rr[good.front()];
        } else if (t >= last_index) {
            result[i] = rr[good.back()];
        } else {
            size_t lo = 0, hi = last;
            while (hi - lo > 1) {
                const size_t mid = (lo + hi) / 2;
                if (t < static_cast<double>(good[mid])) hi = mid;
                else lo = mid;
            }
            const double glo = static_cast<double>(good[lo]);
            const double ghi = static_cast<double>(good[hi]);
            result[i] = (rr[good[hi]] - rr[good[lo]]) * ((t - glo) / (ghi - glo)) + rr[good[lo]];
        }
    }
    return result;
}
