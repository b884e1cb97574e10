#pragma once
// Small statistics over whole vectors, summed in index order.
#include <vector>

double mean(const std::vector<double>& v);    // NaN when empty
double median(std::vector<double> v);         // NaN when empty; sorts its own copy
double stddev(const std::vector<double>& v);  // population (divides by count); NaN when empty
