#pragma once
// The display form of the live metrics (the pass itself is Engine::update_metrics).
#include <cstddef>
#include <vector>

#include "engine/engine.h"

struct DisplaySeries {
    std::vector<SeriesPoint> hr;     // heart rate, bpm
    std::vector<SeriesPoint> score;  // coupling score; y_null where there is none
};

// The heart-rate series on the 0.1 s grid, with the coupling score at the
// same grid index: its last `detail_points` points whole (what the chart
// shows), and before them every step-th point, step = max(1, length / 600),
// so that a status snapshot stays small in a long session while the chart
// keeps its detail.
DisplaySeries thin_for_display(const std::vector<double>& hr_values, const std::vector<double>& score,
                               size_t detail_points);

// How many grid points the page's chart shows for a breathing cycle of
// `cycle_seconds`: max(180 s, 6 cycles), its left edge included.
size_t chart_window_points(double cycle_seconds);
