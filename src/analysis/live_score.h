#pragma once
// The live coupling score: how strongly the RR tachogram swings at the
// breathing frequency 1/P, over a sliding window of C breathing cycles.
#include <cstdint>
#include <vector>

// One value per point of the 0.1 s grid of an N-sample ECG at fs Hz (NaN where
// it cannot be scored), or empty when there is too little data. step turns P
// into grid samples for the window length.
std::vector<double> live_score_series(const std::vector<double>& rr, int32_t n, double p, double fs, int32_t c,
                                      double step);
