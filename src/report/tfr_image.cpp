#include "report/tfr_image.h"

#include <algorithm>
#include <cmath>

#include "report/png.h"

namespace {

// A cool-to-warm diverging scale: blue through light grey to red, nine
// anchors at t = 0, 0.125, ..., 1.
constexpr double tfr_colour_table[9][3] = {
    {59, 76, 192},   {98, 130, 234}, {141, 176, 254}, {184, 208, 249}, {221, 221, 221},
    {245, 196, 173}, {244, 154, 123}, {222, 96, 77},  {180, 4, 38},
};
constexpr uint8_t resonance_colour[3] = {20, 150, 20};
constexpr uint8_t cycle_colour[3] = {30, 30, 30};

constexpr int32_t max_columns = 1200;
constexpr double empty_range = 1e-9;
constexpr double power_floor = 1e-30;
constexpr double stretch_threshold = 1.001;

void paint(std::vector<uint8_t>& rgb, size_t pixel, const uint8_t colour[3]) {
    rgb[pixel * 3] = colour[0];
    rgb[pixel * 3 + 1] = colour[1];
    rgb[pixel * 3 + 2] = colour[2];
}

// Scale position of v in lo..hi, limited to 0..1; NaN counts as the top.
double scale_position(double v, double lo, double hi) {
    double t = (v - lo) / (hi - lo);
    if (std::isnan(t)) return 1.0;
    return std::clamp(t, 0.0, 1.0);
}

void cell_colour(double v, double t, double norm, uint8_t out[3]) {
    // Power at or below the normative level (and NaN) is drawn in grey:
    // low power near white, high power near black.
    const double d = std::log(std::max(v, power_floor)) - norm;
    if (!(d > 0)) {
        const uint8_t grey = static_cast<uint8_t>(std::round((1.0 - t) * 255.0));
        out[0] = out[1] = out[2] = grey;
        return;
    }
    const int32_t s = std::min(static_cast<int32_t>(8.0 * t), 7);
    const double f = 8.0 * t - s;
    for (int ch = 0; ch < 3; ++ch) {
        const double a = tfr_colour_table[s][ch], b = tfr_colour_table[s + 1][ch];
        out[ch] = static_cast<uint8_t>(std::clamp(a + (b - a) * f, 0.0, 255.0));
    }
}

}  // namespace

double norm_logpower(char sex, int32_t age) {
    const double a = age;
    if (sex == 'F') return 9.465 - 0.02832 * a;
    return ((a * 0.3903 + 3.458) - a * 0.008024 * a) + a * 0.00004505 * a * a;
}

RgbImage tfr_to_rgb(const float* power, size_t count, int32_t rows, int32_t cols, double centre, double half,
                    int32_t resonance_row, char sex, int32_t age, double cycle_seconds, double cols_per_second,
                    double vstretch) {
    RgbImage img;
    if (rows < 0 || cols < 0 || count < static_cast<size_t>(rows) * static_cast<size_t>(cols)) return img;
    const double lo = centre - half;
    double hi = centre + half;
    if (!(lo < hi)) hi = lo + empty_range;
    const double norm = norm_logpower(sex, age);
    const int32_t W = std::min(cols, max_columns);

    // Source column of each picture column: the nearest lower one when the
    // picture is narrower than the matrix.
    std::vector<size_t> source_col(static_cast<size_t>(W));
    for (int32_t x = 0; x < W; ++x)
        source_col[static_cast<size_t>(x)] = static_cast<size_t>(static_cast<double>(x) / W * cols);

    std::vector<uint8_t> rgb(static_cast<size_t>(W) * static_cast<size_t>(rows) * 3);
    for (int32_t y = 0; y < rows; ++y) {
        const float* row = power + static_cast<size_t>(rows - 1 - y) * static_cast<size_t>(cols);
        uint8_t* out = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(W) * 3;
        for (int32_t x = 0; x < W; ++x) {
            const double v = row[source_col[static_cast<size_t>(x)]];
            cell_colour(v, scale_position(v, lo, hi), norm, out + static_cast<size_t>(x) * 3);
        }
    }

    // The resonance line covers matrix rows r and r + 1, where they exist.
    for (int64_t y : {int64_t{rows} - resonance_row - 1, int64_t{rows} - resonance_row - 2}) {
        if (y < 0 || y >= rows) continue;
        for (int32_t x = 0; x < W; ++x)
            paint(rgb, static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x), resonance_colour);
    }

    // Cycle lines, drawn over the resonance line. A step that does not move
    // the position on (not positive, or NaN) would never leave the loop: then
    // only the first line is drawn.
    if (cols > 0) {
        const double step = cycle_seconds * cols_per_second;
        for (double a = 0; a < cols;) {
            const double xd = a / cols * W;
            if (xd >= 0 && xd < W) {
                const size_t x = static_cast<size_t>(xd);
                for (int32_t y = 0; y < rows; ++y)
                    paint(rgb, static_cast<size_t>(y) * static_cast<size_t>(W) + x, cycle_colour);
            }
            const double next = a + step;
            if (!(next > a)) break;
            a = next;
        }
    }

    img.width = W;
    img.height = rows;
    if (vstretch > stretch_threshold) {
        const int32_t H = static_cast<int32_t>(std::lround(rows * vstretch));
        const size_t row_bytes = static_cast<size_t>(W) * 3;
        std::vector<uint8_t> stretched(static_cast<size_t>(std::max(H, 0)) * row_bytes);
        for (int32_t k = 0; k < H; ++k) {
            const int32_t src = std::min(static_cast<int32_t>(static_cast<double>(k) / H * rows), rows - 1);
            std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(src) * row_bytes), row_bytes,
                        stretched.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(k) * row_bytes));
        }
        rgb = std::move(stretched);
        img.height = std::max(H, 0);
    }
    img.rgb = std::move(rgb);
    return img;
}

std::vector<uint8_t> tfr_to_png(const float* power, size_t count, int32_t rows, int32_t cols, double centre,
                                double half, int32_t resonance_row, char sex, int32_t age, double cycle_seconds,
                                double cols_per_second, double vstretch) {
    RgbImage img = tfr_to_rgb(power, count, rows, cols, centre, half, resonance_row, sex, age, cycle_seconds, cols_per_second,
                              vstretch);
    return png_encode_rgb(static_cast<uint32_t>(img.width), img.height, img.rgb);
}
