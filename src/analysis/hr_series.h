#pragma once
// Instantaneous heart rate (bpm) on the 0.1 s grid of an ECG, smoothed and
// cleaned of isolated spikes.
#include <vector>

// One value per grid point of the ECG's duration (only ecg.size() is used);
// empty for an empty RR list.
std::vector<double> hr_series_10hz(const std::vector<double>& ecg, const std::vector<double>& rr, double fs);

// Replaces NaN runs in place: held edge values at both ends, linear
// interpolation inside. An empty or all-NaN vector is left unchanged.
void fill_nan_gaps(std::vector<double>& v);
