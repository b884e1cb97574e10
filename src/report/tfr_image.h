#pragma once
// Pictures of a time-frequency power matrix: frequency upwards, time to the
// right, a blue-to-red colour scale, cells at or below the age- and
// sex-dependent normative level in grey, the resonance frequency as a green
// line and the breathing cycles as dark vertical lines.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct RgbImage {
    int32_t width = 0;         // 0: there is no image
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // width*height*3 bytes, R G B, top row first
};

// The normative natural-log power level: sex 'F' or any other (male).
double norm_logpower(char sex, int32_t age);

// power: count values, rows*cols of them read, row-major, row 0 the lowest
// frequency, one column per ECG sample. The picture is min(cols, 1200) wide; a
// vstretch above 1.001 repeats rows to lround(rows*vstretch). A matrix smaller
// than rows*cols, or a negative size, gives no image.
RgbImage tfr_to_rgb(const float* power, size_t count, int32_t rows, int32_t cols, double centre, double half,
                    int32_t resonance_row, char sex, int32_t age, double cycle_seconds, double cols_per_second,
                    double vstretch);

// The same picture as the bytes of a PNG file.
std::vector<uint8_t> tfr_to_png(const float* power, size_t count, int32_t rows, int32_t cols, double centre,
                                double half, int32_t resonance_row, char sex, int32_t age, double cycle_seconds,
                                double cols_per_second, double vstretch);

// Both for a matrix held in a vector of floats, whatever its allocator (the
// analysis keeps its matrices in one that does not zero-fill them).
template <class Alloc = std::allocator<float>>
RgbImage tfr_to_rgb(const std::vector<float, Alloc>& power, int32_t rows, int32_t cols, double centre, double half,
                    int32_t resonance_row, char sex, int32_t age, double cycle_seconds, double cols_per_second,
                    double vstretch) {
    return tfr_to_rgb(power.data(), power.size(), rows, cols, centre, half, resonance_row, sex, age, cycle_seconds,
                      cols_per_second, vstretch);
}
template <class Alloc = std::allocator<float>>
std::vector<uint8_t> tfr_to_png(const std::vector<float, Alloc>& power, int32_t rows, int32_t cols, double centre,
                                double half, int32_t resonance_row, char sex, int32_t age, double cycle_seconds,
                                double cols_per_second, double vstretch) {
    return tfr_to_png(power.data(), power.size(), rows, cols, centre, half, resonance_row, sex, age, cycle_seconds,
                      cols_per_second, vstretch);
}
