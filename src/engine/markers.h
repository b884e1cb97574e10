#pragma once
// Markers, annotations, markers files and the naming helpers for recordings
// and export folders.
#include <cstdint>
#include <string>
#include <vector>

struct Marker {
    int32_t sample_index = 0;  // time = sample_index / 130 s
    int32_t key = 0;           // 1..9
};

struct Annotation {
    double onset_s = 0;
    std::string text;
};

// A number typed by the user ("4,5" reads as 4.5), or `fallback` when the
// text is empty or does not begin with a number.
double parse_double_or(const std::string& text, double fallback);
