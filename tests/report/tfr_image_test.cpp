// TFR pictures: colours, grey-out, orientation, column sampling, the
// resonance and cycle lines, the vertical stretch and the PNG form.
#include "report/tfr_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Rgb = std::array<int, 3>;
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
// The line colours must match those tfr_to_rgb paints, as the tests find the lines by exact
// comparison.
constexpr Rgb cycle_line = {30, 30, 30};
constexpr Rgb resonance_line = {20, 150, 20};

// Pixels are stored top row first, three bytes each, with no padding between rows. Nothing is
// checked against the picture size, so a test whose size could be wrong asserts it first.
Rgb pixel(const RgbImage& img, int x, int y) {
    size_t at = (static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(x)) * 3;
    return {img.rgb[at], img.rgb[at + 1], img.rgb[at + 2]};
}

// Settings that keep the lines out of the way: no resonance row inside the
// picture, and one cycle longer than any matrix here, so only column 0 is a
// cycle line.
constexpr int32_t no_resonance = -100;
constexpr double long_cycle = 1e6;

// The colour of value v in a picture of one row and two columns, read at
// column 1, away from the cycle line at column 0.
Rgb colour_of(float v, double centre, double half, char sex = 'M', int32_t age = 40) {
    // The last three arguments are the cycle length in seconds, the matrix columns per second and
    // the vertical stretch.
    RgbImage img = tfr_to_rgb({0.0f, v}, 1, 2, centre, half, no_resonance, sex, age, long_cycle, 130.0, 1.0);
    return pixel(img, 1, 0);
}

// Age 0 isolates the constant term of each curve. The male norm is higher at 40 but lower at 0, so
// mixing up the two sexes fails at either age.
TEST(NormLogpower, FormulaForEachSex) {
    EXPECT_NEAR(norm_logpower('F', 40), 8.3322, 1e-12);
    EXPECT_NEAR(norm_logpower('M', 40), 9.1148, 5e-5);
    EXPECT_EQ(norm_logpower('X', 40), norm_logpower('M', 40)) << "any sex but F uses the male curve";
    EXPECT_NEAR(norm_logpower('M', 0), 3.458, 1e-12);
    EXPECT_NEAR(norm_logpower('F', 0), 9.465, 1e-12);
}

// Power whose natural logarithm is below the norm is drawn in grey, from white at the bottom of
// the scale to black at the top; power above it gets the colour scale. Colours are truncated but
// greys are rounded, so 57.5 becomes 57 while 127.5 becomes 128.
TEST(TfrColour, ScaleColoursAndGreyOut) {
    // Norm for M 40 is 9.1148 (e^9.1148 ~ 9080); for F 40 8.3322 (~ 4158).
    // The scale 1e5 .. 3e5 keeps every value there above the male norm.
    struct Case {
        const char* why;
        float v;
        // The scale runs from centre - half to centre + half, and values outside take the end
        // colours. With 2e5 and 1e5, the value 1.125e5 lies at 0.0625, midway between the anchors
        // at 0 and 0.125: red is (59 + 98) / 2 = 78.5, cut to 78.
        double centre, half;
        char sex;
        Rgb expected;
    } cases[] = {
        {"bottom of the scale", 1e5f, 2e5, 1e5, 'M', {59, 76, 192}},
        {"an anchor exactly", 1.25e5f, 2e5, 1e5, 'M', {98, 130, 234}},
        {"between anchors, truncated", 1.125e5f, 2e5, 1e5, 'M', {78, 103, 213}},
        {"the centre", 2e5f, 2e5, 1e5, 'M', {221, 221, 221}},
        {"last segment, 57.5 truncated to 57", 2.875e5f, 2e5, 1e5, 'M', {201, 50, 57}},
        {"top of the scale", 3e5f, 2e5, 1e5, 'M', {180, 4, 38}},
        {"above the scale", 1e9f, 2e5, 1e5, 'M', {180, 4, 38}},
        {"below the scale", 5e4f, 2e5, 1e5, 'M', {59, 76, 192}},
        {"half 0: above lo takes the top colour", 100001.0f, 1e5, 0.0, 'M', {180, 4, 38}},
        {"half 0: at lo the bottom colour", 1e5f, 1e5, 0.0, 'M', {59, 76, 192}},
        {"negative half: an empty range at lo", 1e5f, 1e5, -5.0, 'M', {59, 76, 192}},
        {"below the norm, bottom of the scale: white", 100.0f, 200.0, 100.0, 'M', {255, 255, 255}},
        {"below the norm at the centre: 127.5 rounds up", 100.0f, 100.0, 100.0, 'M', {128, 128, 128}},
        {"below the norm at the top: black", 200.0f, 100.0, 100.0, 'M', {0, 0, 0}},
        {"NaN: grey at the top position", nan_value, 100.0, 100.0, 'M', {0, 0, 0}},
        {"zero power is floored, then grey", 0.0f, 100.0, 100.0, 'M', {255, 255, 255}},
        {"6000 is above the female norm", 6000.0f, 6000.0, 1000.0, 'F', {221, 221, 221}},
        {"6000 is below the male norm", 6000.0f, 6000.0, 1000.0, 'M', {128, 128, 128}},
        {"another sex letter counts as male", 6000.0f, 6000.0, 1000.0, 'x', {128, 128, 128}},
    };
    // The age stays at its default of 40. There 6000 lies between the female norm of about 4158
    // and the male one of about 9080, so the same value is coloured for F and grey for M.
    for (const Case& c : cases) EXPECT_EQ(colour_of(c.v, c.centre, c.half, c.sex), c.expected) << c.why;
}

TEST(TfrImage, HighestFrequencyOnTopAndNoImageWithoutColumns) {
    // Matrix row 0 (lowest frequency) white, row 2 black, in grey mode.
    std::vector<float> power = {0, 0, 100, 100, 200, 200};
    // 200 is far below the male norm of about 9080, so the whole picture is grey, on a scale from
    // 0 to 200.
    RgbImage img = tfr_to_rgb(power, 3, 2, 100.0, 100.0, no_resonance, 'M', 40, long_cycle, 130.0, 1.0);
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 3);
    EXPECT_EQ(img.rgb.size(), 2u * 3u * 3u);
    EXPECT_EQ(pixel(img, 1, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(pixel(img, 1, 1), (Rgb{128, 128, 128}));
    EXPECT_EQ(pixel(img, 1, 2), (Rgb{255, 255, 255}));

    // Without columns the result is an empty image, whatever the row count and stretch say.
    RgbImage none = tfr_to_rgb({}, 320, 0, 1.0, 1.0, 5, 'M', 40, 16.0, 130.0, 1.5);
    EXPECT_EQ(none.width, 0);
    EXPECT_TRUE(none.rgb.empty());
    // Two rows of two columns need four values and only three are given, so the matrix is refused
    // as a whole.
    RgbImage short_matrix = tfr_to_rgb({1, 2, 3}, 2, 2, 1.0, 1.0, 0, 'M', 40, 16.0, 130.0, 1.0);
    EXPECT_EQ(short_matrix.width, 0) << "a matrix smaller than rows x cols is not read past its end";
}

TEST(TfrImage, WideMatricesAreSampledAtTheNearestLowerColumn) {
    // 1500 columns make 1200; the source column is trunc(x / 1200 * 1500) in
    // doubles, which for x = 92 is 114 (exact arithmetic would give 115).
    const std::set<int> marked = {1, 5, 114, 1498};
    std::vector<float> power(1500, 0.0f);
    // The marked columns are far above both norm and scale and take the top colour, while the
    // zeros around them are white.
    for (int c : marked) power[static_cast<size_t>(c)] = 1e9f;
    RgbImage img = tfr_to_rgb(power, 1, 1500, 100.0, 100.0, no_resonance, 'M', 40, long_cycle, 130.0, 1.0);
    ASSERT_EQ(img.width, 1200);
    const Rgb top = {180, 4, 38};
    struct Case {
        int x;
        bool shows_marked;
    } cases[] = {{1, true}, {2, false}, {3, false}, {4, true}, {91, false}, {92, true}, {93, false}, {1199, true}};
    // Picture column 1 reads matrix column 1 (1.25), 4 reads 5, and 1199 reads 1498 (1498.75).
    // Column 3 reads 3 (3.75), which is unmarked; rounding to the nearest would read 4.
    for (const Case& c : cases) EXPECT_EQ(pixel(img, c.x, 0) == top, c.shows_marked) << "x = " << c.x;
}

TEST(TfrImage, ResonanceLineCoversTwoRowsWhereTheyExist) {
    struct Case {
        int32_t resonance_row;
        // The line covers matrix row r and the one above it, r + 1, counted from the bottom. In
        // six rows, r = 0 gives picture rows 5 and 4. At r = 5 only the top row is left, and at -1
        // only the bottom one. The smallest int32_t checks that extreme row numbers are handled
        // without drawing a line.
        std::set<int> green_rows;  // picture rows, 0 = top
    } cases[] = {
        {0, {4, 5}}, {2, {2, 3}}, {5, {0}}, {-1, {5}}, {6, {}}, {-2, {}}, {std::numeric_limits<int32_t>::min(), {}},
    };
    std::vector<float> power(6 * 3, 0.0f);
    for (const Case& c : cases) {
        RgbImage img = tfr_to_rgb(power, 6, 3, 100.0, 100.0, c.resonance_row, 'M', 40, long_cycle, 130.0, 1.0);
        for (int y = 0; y < 6; ++y) {
            const bool green = c.green_rows.count(y) > 0;
            for (int x = 1; x < 3; ++x)
                EXPECT_EQ(pixel(img, x, y) == resonance_line, green) << "row " << c.resonance_row << " y " << y;
            // The cycle lines are painted over the resonance line, so the order of the two steps
            // matters.
            EXPECT_EQ(pixel(img, 0, y), cycle_line) << "the cycle line at column 0 covers the resonance line";
        }
    }
}

TEST(TfrImage, CycleLinesAtEachWholeCycle) {
    struct Case {
        const char* why;
        int32_t cols;
        // A cycle is cycle_seconds * 130 matrix columns. 16 s make 2080 of 10,400, which is 240 of
        // the 1200 picture columns; the fifth cycle would start at 10,400, just past the end. 0.1
        // s make 13 columns in a matrix too narrow to be sampled down.
        double cycle_seconds;
        std::set<int> dark_columns;
    } cases[] = {
        {"16 s at 130/s over 10,400 columns, none at 10,400", 10400, 16.0, {0, 240, 480, 720, 960}},
        {"narrow matrix: one picture column per matrix column", 100, 0.1, {0, 13, 26, 39, 52, 65, 78, 91}},
        {"a step of zero draws only the first line", 50, 0.0, {0}},
        {"a negative step draws only the first line", 50, -1.0, {0}},
    };
    for (const Case& c : cases) {
        std::vector<float> power(static_cast<size_t>(c.cols) * 2, 0.0f);
        // Resonance row 0 turns both picture rows green, so a dark column also shows that the
        // cycle line won over the green in each row.
        RgbImage img = tfr_to_rgb(power, 2, c.cols, 100.0, 100.0, 0, 'M', 40, c.cycle_seconds, 130.0, 1.0);
        std::set<int> dark;
        for (int x = 0; x < img.width; ++x)
            if (pixel(img, x, 0) == cycle_line && pixel(img, x, 1) == cycle_line) dark.insert(x);
        EXPECT_EQ(dark, c.dark_columns) << c.why;
    }
}

TEST(TfrImage, VerticalStretchRepeatsRowsInOrder) {
    // Rows of distinct content in grey mode over a scale as tall as the
    // matrix: row r holds r and (37 r mod rows) in columns 1 and 2 (column 0
    // is the cycle line).
    auto matrix = [](int32_t rows) {
        // Grey has only 256 levels, so neighbouring rows among 320 can look alike in column 1. The
        // scrambled values in column 2 tell them apart. With no rows the loop does not run, so
        // there is no modulo by zero.
        std::vector<float> p;
        for (int32_t r = 0; r < rows; ++r)
            p.insert(p.end(), {0.0f, static_cast<float>(r), static_cast<float>(r * 37 % rows)});
        return p;
    };
    auto same_row = [](const RgbImage& a, int ya, const RgbImage& b, int yb) {
        return pixel(a, 1, ya) == pixel(b, 1, yb) && pixel(a, 2, ya) == pixel(b, 2, yb);
    };
    struct Case {
        int32_t rows;
        double vstretch;
        // The height is rows * vstretch, rounded: 320 * 1.001 = 320.32 stays at 320, while 320 *
        // 1.002 = 320.64 becomes 321.
        int32_t height;
    } cases[] = {{320, 1.5, 480}, {3, 1.5, 5}, {320, 1.001, 320}, {320, 1.0, 320}, {320, 1.002, 321}, {0, 1.5, 0}};
    for (const Case& c : cases) {
        const std::vector<float> power = matrix(c.rows);
        const double half = c.rows / 2.0;
        RgbImage flat = tfr_to_rgb(power, c.rows, 3, half, half, no_resonance, 'M', 40, long_cycle, 130.0, 1.0);
        RgbImage img = tfr_to_rgb(power, c.rows, 3, half, half, no_resonance, 'M', 40, long_cycle, 130.0, c.vstretch);
        ASSERT_EQ(img.height, c.height) << c.rows << " x " << c.vstretch;
        // Without rows the picture still reports its width of 3, and only the height and the pixel
        // data are empty.
        ASSERT_EQ(img.width, 3);
        ASSERT_EQ(img.rgb.size(), static_cast<size_t>(c.height) * 3 * 3);
        for (int32_t k = 0; k < c.height; ++k) {
            // Picture rows count from the top in both images, so the flip of the matrix plays no
            // part here. For 3 rows stretched to 5, k = 3 gives 3 / 5 * 3 = 1.8, cut to row 1. The
            // minimum keeps rounding errors from going past the last row.
            int32_t src = std::min(static_cast<int32_t>(static_cast<double>(k) / c.height * c.rows), c.rows - 1);
            EXPECT_TRUE(same_row(img, k, flat, src)) << c.rows << " x " << c.vstretch << " row " << k;
        }
    }
    // 3 rows stretched to 5 (4.5 rounded away from zero) repeat as 0 0 1 1 2.
    RgbImage five = tfr_to_rgb(matrix(3), 3, 3, 1.5, 1.5, no_resonance, 'M', 40, long_cycle, 130.0, 1.5);
    RgbImage three = tfr_to_rgb(matrix(3), 3, 3, 1.5, 1.5, no_resonance, 'M', 40, long_cycle, 130.0, 1.0);
    const int order[5] = {0, 0, 1, 1, 2};
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(same_row(five, k, three, order[k])) << k;
}

// PNG is lossless, so the decoded pixels must equal the output of tfr_to_rgb for the same
// arguments byte for byte. 1300 columns and a stretch of 1.5 bring both column sampling and row
// repetition into the comparison.
TEST(TfrPng, DecodesWithPilToThePictureOfTfrToRgb) {
    const int32_t rows = 320, cols = 1300;
    std::vector<float> power(static_cast<size_t>(rows) * cols);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c)
            power[static_cast<size_t>(r) * cols + c] = static_cast<float>(5000.0 + 3000.0 * std::sin(r * 0.05 + c * 0.01));
    RgbImage img = tfr_to_rgb(power, rows, cols, 6000.0, 2500.0, 100, 'F', 30, 16.0, 130.0, 1.5);
    std::vector<uint8_t> png = tfr_to_png(power, rows, cols, 6000.0, 2500.0, 100, 'F', 30, 16.0, 130.0, 1.5);
    ASSERT_EQ(img.width, 1200);
    ASSERT_EQ(img.height, 480);
    // Built from a range, so zero bytes inside the PNG do not cut the input short.
    std::string input(png.begin(), png.end());
    auto r = zqw_test::run_python(
        "import hashlib, io, sys\nfrom PIL import Image\n"
        "img = Image.open(io.BytesIO(sys.stdin.buffer.read()))\n"
        "print(img.mode, img.size[0], img.size[1], hashlib.sha256(img.tobytes()).hexdigest())\n",
        input);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The hash of the expected pixels is made by the same Python library, so both sides have the
    // same text form. Its output ends in a line break, which also closes the expected line below.
    auto sha = zqw_test::run_python(
        "import hashlib, sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\n",
        std::string(img.rgb.begin(), img.rgb.end()));
    EXPECT_EQ(r.out, "RGB 1200 480 " + sha.out);
}

}  // namespace
