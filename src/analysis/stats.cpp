#include "analysis/stats.h"

#include <algorithm>
#include <cmath>

#include "analysis/numeric.h"

double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());  // 0/0 = NaN when empty
}

// The middle element(s) of the sorted order, found by selection rather than
// a full sort: the values are those a sort would put there.
double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    const size_t n = v.size();
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), middle, v.end(), analysis_detail::less_nan_last);
    if (n % 2 == 1) return *middle;
    const double below = *std::max_element(v.begin(), middle, analysis_detail::less_nan_last);
    return (below + *middle) * 0.5;
}

double stddev_about(const std::vector<double>& v, double m) {
    double sum = 0.0;
    for (double x : v) {
        const double d = x - m;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}

MeanAndStddev mean_and_stddev(const std::vector<double>& v) {
    const double m = mean(v);
    return {m, stddev_about(v, m)};
}

double stddev(const std::vector<double>& v) { return mean_and_stddev(v).stddev; }
