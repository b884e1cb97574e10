#pragma once
// Internal to the analysis modules: the coupling score with the choice of
// window kernels. The score is the same to the bit with either kernel; the
// tests compare both on every machine, whichever one it would pick.
#include <cstdint>
#include <vector>

namespace analysis_detail {

// allow_avx false keeps to the two-lane kernel even where AVX is present.
std::vector<double> live_score_series_lanes(const std::vector<double>& rr, int32_t n, double p, double fs,
                                            int32_t c, double step, bool allow_avx);

}  // namespace analysis_detail
