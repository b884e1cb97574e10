#pragma once
// Small statistics over whole vectors, summed in index order.
#include <vector>

double mean(const std::vector<double>& v);    // NaN when empty
double median(std::vector<double> v);         // NaN when empty; works on its own copy
double stddev(const std::vector<double>& v);  // population (divides by count); NaN when empty

// Both at once, each exactly as `mean` and `stddev` give it, with one pass
// fewer over v.
struct MeanAndStddev {
    double mean, stddev;
};
MeanAndStddev mean_and_stddev(const std::vector<double>& v);
// The population standard deviation of v about m, where m is mean(v).
double stddev_about(const std::vector<double>& v, double m);
