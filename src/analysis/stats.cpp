#include "analysis/stats.h"

#include <algorithm>
#include <cmath>

#include "analysis/numeric.h"

double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());  // 0/0 = NaN when empty
}

double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end(), analysis_detail::less_nan_last);
    const size_t n = v.size();
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double stddev(const std::vector<double>& v) {
    const double m = mean(v);
    double sum = 0.0;
    for (double x : v) {
        const double d = x - m;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}
