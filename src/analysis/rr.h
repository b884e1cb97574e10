#pragma once
// RR intervals (seconds between consecutive R-peaks) from a raw ECG, and the
// robust outlier correction applied to every RR list.
#include <cstdint>
#include <vector>

// Filters the ECG, detects R-peaks on both polarities and keeps the polarity
// whose spacings look more like a heart rhythm. Throws std::length_error for
// an empty ECG (from the band-pass filter).
std::vector<double> ecg_to_rr(const std::vector<double>& ecg, double fs, int32_t max_bpm);

// The R-peaks (sample indices) of the polarity `ecg_to_rr` chooses; the RR
// list is their consecutive differences before outlier correction.
std::vector<int32_t> ecg_r_peaks(const std::vector<double>& ecg, double fs, int32_t max_bpm);

// Outliers (robust z-score on the plausible intervals) replaced by linear
// interpolation over the good beats by beat index; same length as rr.
std::vector<double> correct_rr_outliers(const std::vector<double>& rr);
