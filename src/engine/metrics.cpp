// The metrics pass: heart rate and coupling score over the whole session so
// far, computed on a copy of the ECG without the lock and published at once.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/hr_series.h"
#include "analysis/live_score.h"
#include "analysis/rr.h"
#include "engine/engine.h"
#include "engine/metrics.h"

namespace {

constexpr double sample_rate = 130.0;
constexpr size_t min_samples = 390;  // 3 s: too little for a heart rate below that
constexpr int32_t max_bpm = 300;
constexpr int32_t score_window_cycles = 2;
constexpr double grid_step_s = 0.1;
constexpr size_t display_points = 600;
// The page's chart spans max(180 s, 6 cycles); cycles are at most 60 s long.
constexpr double chart_window_min_s = 180.0;
constexpr double chart_window_cycles = 6.0;
constexpr double chart_window_max_s = 6.0 * 2 * max_period_seconds;

std::vector<double> rr_or_empty(const std::vector<double>& ecg) {
    try {
        return ecg_to_rr(ecg, sample_rate, max_bpm);
    } catch (...) {
        return {};
    }
}

double last_number(const std::vector<double>& v) {
    for (size_t i = v.size(); i-- > 0;)
        if (!std::isnan(v[i])) return v[i];
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

DisplaySeries thin_for_display(const std::vector<double>& hr_values, const std::vector<double>& score,
                               size_t detail_points) {
    const size_t length = hr_values.size();
    const size_t step = std::max<size_t>(1, length / display_points);
    const size_t detail_from = length - std::min(length, detail_points);
    DisplaySeries shown;
    const size_t count = (detail_from + step - 1) / step + (length - detail_from);
    shown.hr.reserve(count);
    shown.score.reserve(count);
    auto add = [&](size_t i) {
        // The grid time rounded to one decimal, as the grid itself is.
        double x = std::round(static_cast<double>(i) * 0.1 * 10) / 10;
        shown.hr.push_back({x, hr_values[i], false});
        double y = i < score.size() ? score[i] : std::numeric_limits<double>::quiet_NaN();
        shown.score.push_back({x, y, std::isnan(y)});
    };
    for (size_t i = 0; i < detail_from; i += step) add(i);
    for (size_t i = detail_from; i < length; ++i) add(i);
    return shown;
}

size_t chart_window_points(double cycle_seconds) {
    double seconds = std::max(chart_window_min_s, chart_window_cycles * cycle_seconds);
    if (!(seconds <= chart_window_max_s)) seconds = chart_window_max_s;  // also NaN
    return static_cast<size_t>(std::ceil(seconds * 10)) + 1;
}

void Engine::update_metrics() {
    std::vector<double> ecg;
    double cycle;
    uint64_t session;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        ecg = ecg_snapshot();
        cycle = cycle_seconds;
        session = session_id;
    }
    if (ecg.size() < min_samples) return;
    std::vector<double> rr = rr_or_empty(ecg);
    if (rr.empty()) return;
    int32_t n = static_cast<int32_t>(ecg.size());
    std::vector<double> hr_values = hr_series_10hz(ecg, rr, sample_rate);
    std::vector<double> score = live_score_series(rr, n, cycle, sample_rate, score_window_cycles, grid_step_s);

    double last_hr = hr_values.empty() ? std::numeric_limits<double>::quiet_NaN() : hr_values.back();
    double last_score = last_number(score);

    DisplaySeries shown = thin_for_display(hr_values, score, chart_window_points(cycle));

    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A pass that outlived its session (a stop waits 2 s at most) has
    // nothing to say about the next one.
    if (session != session_id) return;
    hr = last_hr;
    zqw = last_score;
    rr_count = static_cast<int32_t>(rr.size());
    hr_series = std::move(shown.hr);
    zqw_series = std::move(shown.score);
}
