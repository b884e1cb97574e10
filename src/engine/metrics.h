#pragma once
// The display form of the live metrics (the pass itself is Engine::update_metrics).
#include <vector>

#include "engine/engine.h"

struct DisplaySeries {
    std::vector<SeriesPoint> hr;     // heart rate, bpm
    std::vector<SeriesPoint> score;  // coupling score; y_null where there is none
};

// Every step-th point of the heart-rate series on the 0.1 s grid, with the
// coupling score at the same grid index, step = max(1, length / 600): at most
// 1199 points each, so a status snapshot stays small in a long session.
DisplaySeries thin_for_display(const std::vector<double>& hr_values, const std::vector<double>& score);
