#pragma once
// The 0.1 s grid shared by the heart-rate series and the coupling score.
#include <vector>

// Grid times of an ECG of `samples` samples at fs Hz: a running time starts at
// 0 and grows by repeated addition of 0.1 while it stays below
// samples / fs - 1e-12; each grid time is the running time rounded to one
// decimal. Exactly 100 s gives 1,001 points, because the accumulated sum is
// still just below the limit after 1,000 additions. Empty when the limit is
// not above 0, not finite (fs 0 or NaN) or beyond int32 grid points.
std::vector<double> grid_times_10hz(double samples, double fs);
