// The single-recording report, read back by qpdf (structure), poppler's
// pdfinfo and pdftotext (pages and text) and checked in its content streams,
// which are stored uncompressed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "report/pdf.h"
#include "report/report_logo.h"
#include "report/report_pdf.h"
#include "test_support.h"

namespace {

using zqw_test::run_command;

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Red grows from left to right and green from top to bottom, while blue stays at 128, so a
// rendered page can be recognised as showing this picture by its blue channel alone. Integer
// division keeps the ramps below 255: at width 1200 the last column gets 1199 * 255 / 1200 = 254.
// A zero size skips the loops, so nothing is divided by zero.
RgbImage gradient_image(int32_t width, int32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            image.rgb.push_back(static_cast<uint8_t>(x * 255 / width));
            image.rgb.push_back(static_cast<uint8_t>(y * 255 / height));
            image.rgb.push_back(128);
        }
    return image;
}

// Default arguments for one report; each test changes only the fields it is about. The parentheses
// in the name and the backslash in the note are there because a PDF string must escape them. The
// bar values and the heart-rate series start out empty.
struct ReportInput {
    std::string name = "Sample (1)";
    std::vector<ReportRow> rows = {{"Date", "2026-01-02 03:04"}, {"Sex / Age", "M / 40"}, {"Note", "x\\y (z)"}};
    std::vector<double> logpower;
    double mean = 5.1234;
    RgbImage image_a = gradient_image(1200, 320);
    RgbImage image_b = gradient_image(1200, 320);
    std::vector<double> hr;
    char sex = 'M';
    int32_t age = 40;
    double cycle_s = 16;
    // Each marker is a time in seconds and its label. On a short recording the second one can lie
    // past the end of the time axis.
    std::vector<Annotation> annotations = {{12.5, "3"}, {100, "7"}};
};

// One value per 0.1 s, swinging between 58 and 82 with a period of 16 s, the same as the default
// cycle length. 2574 values therefore last 257.4 s, and 600 values last 60 s.
std::vector<double> hr_wave(size_t n) {
    std::vector<double> hr;
    for (size_t i = 0; i < n; ++i) hr.push_back(70 + 12 * std::sin(static_cast<double>(i) * 0.1 * 2 * M_PI / 16));
    return hr;
}

struct ReportPdfTest : ::testing::Test {
    zqw_test::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    std::string path = dir.file("report.pdf");
    // The logo is set apart from the arguments of write_report_pdf and would carry over into the
    // next test. Clearing it in the destructor also covers a test that stops early at a failed
    // ASSERT.
    ~ReportPdfTest() override { set_report_logo({}, 0, 0); }

    // Returns the raw bytes of the file, in which drawing operators can be searched as plain text.
    // It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    std::string write(const ReportInput& in) {
        EXPECT_TRUE(write_report_pdf(path, in.name, in.rows, in.logpower, in.mean, in.image_a, in.image_b, in.hr,
                                     in.sex, in.age, in.cycle_s, in.annotations));
        return zqw_test::read_text(path);
    }
    // Checks whatever write() last left at path, so it must come after that call. qpdf also exits
    // with a non-zero code when it only has warnings.
    void expect_valid(int pages = 2) {
        auto check = run_command("qpdf --check '" + path + "' 2>&1");
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;
        // pdfinfo pads its columns with spaces; squeezing them lets "Pages: 2" match with a single
        // space.
        auto info = run_command("pdfinfo '" + path + "' 2>&1 | tr -s ' '");
        EXPECT_NE(info.out.find("Pages: " + std::to_string(pages)), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("595 x 842 pts (A4)"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("PDF version: 1.4"), std::string::npos) << info.out;
    }
    // Extracts a single page by giving the same number as first and last page, so a text found on
    // the wrong page does not pass.
    std::string text(int page) {
        auto r = run_command("pdftotext -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                             path + "' - 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    }
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(ReportPdfTest, FullReportReadsBackWithBothPagesAndTheirTexts) {
    ReportInput in;
    // Cycle 3 has no value. The others rise by 0.4, so cycle 1 gives the label 3.4 that is looked
    // for on page 1.
    for (int i = 0; i < 20; ++i) in.logpower.push_back(i == 3 ? nan_value : 3.0 + 0.4 * i);
    in.hr = hr_wave(2574);
    const std::string pdf = write(in);
    expect_valid();

    const std::string p1 = text(1);
    for (const char* part : {"Zequavi Live - report", "Recording: Sample (1)", "Date:", "2026-01-02 03:04",
                             "Note:", "x\\y (z)", "ZQW (logpower)", "Cycles", "pow (mean): 5.123", "Page 1 of 2",
                             "3.4", "10"})
        EXPECT_TRUE(has(p1, part)) << part << "\n" << p1;
    const std::string p2 = text(2);
    for (const char* part : {"Recording: Sample (1)", "Mean HR", "Time (s)", "257", "0.18", "0.10", "0.02",
                             "TFR - high time resolution", "TFR - high frequency resolution", "Page 2 of 2"})
        EXPECT_TRUE(has(p2, part)) << part << "\n" << p2;
    EXPECT_FALSE(has(p2, "unavailable"));

    // The third row stands 32 pt below the first; the heading 18 pt below the last.
    EXPECT_TRUE(has(pdf, "0.33 0.33 0.33 rg BT /F1 11 Tf 60 720 Td (Note:) Tj ET\n"
                         "0 0 0 rg BT /F1 11 Tf 210 720 Td (x\\\\y \\(z\\)) Tj ET\n"));
    // Rows step down 16 pt from 752. After three rows the next free line is at 704, and the
    // heading sits 18 pt below that, at 686. With no rows it would be 752 - 18 = 734, which the
    // bar width test expects.
    EXPECT_TRUE(has(pdf, "0 0 0 rg BT /F2 13 Tf 56 686 Td (ZQW"));
    // Fixed object layout without a logo: 10 objects.
    EXPECT_TRUE(has(pdf, "trailer\n<< /Size 11 /Root 1 0 R >>\nstartxref\n"));
    EXPECT_FALSE(has(pdf, "/Logo"));
    // Objects 5 and 6 are the contents of pages 1 and 2, 7 and 8 the fonts, 9 and 10 the images.
    // The trailer's Size is the highest object number plus one, hence 11.
    EXPECT_TRUE(has(pdf, "/XObject << /Im1 9 0 R /Im2 10 0 R >> >> /Contents 6 0 R >>"));
    EXPECT_TRUE(has(pdf, "/Font << /F1 7 0 R /F2 8 0 R >> >> /Contents 5 0 R >>"));
    // The two usual panels: 1200 x 320 images are 114.667 pt high.
    EXPECT_TRUE(has(pdf, "q 430 0 0 114.667 98 499.333 cm /Im1 Do Q\n"));
    // The second panel's top is 364.667 + 114.667 = 479.333, which leaves 20 pt below the first
    // panel for its title.
    EXPECT_TRUE(has(pdf, "q 430 0 0 114.667 98 364.667 cm /Im2 Do Q\n"));
    // 2574 values are thinned to every 5th: the second point is value 5.
    EXPECT_TRUE(has(pdf, "0.90 0.35 0.10 RG 1.2 w\n98 "));
    EXPECT_TRUE(has(pdf, "\n98.8353 "));  // 5 x 0.1 / 257.4 x 430 + 98
    EXPECT_FALSE(has(pdf, "\n98.167 "));   // value 1 is skipped
    // The cycle with no value is a grey bar.
    EXPECT_TRUE(has(pdf, "0.9 0.9 0.9 rg "));
    EXPECT_TRUE(has(pdf, "%%EOF\n"));
}

// Input is UTF-8, but the content stream holds one byte per character. The text only reads back
// correctly if the font objects declare the matching encoding.
TEST_F(ReportPdfTest, AccentedNamesComeBackFromTheText) {
    ReportInput in;
    in.name = "J\xc3\xbcrgen M\xc3\xbcller";
    in.rows = {{"Place", "\xc3\x85ngstr\xc3\xb6m"}, {"Zo\xc3\xab", "\xe2\x82\xac 12 \xe2\x80\x94 \xf0\x9f\x98\x80"}};
    in.annotations = {{12.5, "Zo\xc3\xab"}};
    // 600 values make a 60 s axis, the divisor in the marker check below. The marker stands at
    // 12.5 / 60 * 430 + 98 = 187.583; half the width of a three-character label, 5.46, puts the
    // text start at 182.123. Counting four bytes would give 180.303.
    in.hr = hr_wave(600);
    const std::string pdf = write(in);
    expect_valid();
    EXPECT_TRUE(has(pdf, "7 0 obj\n" + pdf_font_object(false)));
    EXPECT_TRUE(has(pdf, "8 0 obj\n" + pdf_font_object(true)));
    const std::string p1 = text(1);
    // The euro sign and the dash are in the encoding, the emoji is not.
    for (const char* part : {"Recording: J\xc3\xbcrgen M\xc3\xbcller", "\xc3\x85ngstr\xc3\xb6m", "Zo\xc3\xab:",
                             "\xe2\x82\xac 12 \xe2\x80\x94 ?"})
        EXPECT_TRUE(has(p1, part)) << part << "\n" << p1;
    const std::string p2 = text(2);
    EXPECT_TRUE(has(p2, "Recording: J\xc3\xbcrgen M\xc3\xbcller")) << p2;
    EXPECT_TRUE(has(p2, "Zo\xc3\xab")) << p2;
    // The marker label is centred by its three characters, not four bytes.
    EXPECT_TRUE(has(pdf, "Tf " + pdf_number(12.5 / 60 * 430 + 98 - 3 * 0.52 * 7 / 2) + " 772 Td (Zo\xeb) Tj"));
}

TEST_F(ReportPdfTest, PagesRenderWithBarsAndImages) {
    ReportInput in;
    for (int i = 0; i < 16; ++i) in.logpower.push_back(2.0 + 0.5 * i);
    // With 16 cycles the last bar spans about x 508.8 to 538.4, so the pixel read at x 530 falls
    // inside it.
    in.logpower.back() = 100;
    in.hr = hr_wave(2574);
    write(in);
    const std::string out = dir.file("page");
    // At 72 dpi one pixel is one point, so PDF coordinates only need their y flipped against the
    // page height of 842. The pages come out as "-1.png" and "-2.png" after the given prefix.
    auto r = run_command("pdftoppm -r 72 -png '" + path + "' '" + out + "' 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Page 1 holds the last, dark-red bar (0.6, 0.1, 0.07) near its bottom;
    // page 2 the first image's left edge (blue 128) at x 98, y 842 - 560.
    auto px = zqw_test::run_python("import sys\nfrom PIL import Image\n"
                                   "a = Image.open(sys.stdin.readline().strip() + '-1.png').convert('RGB')\n"
                                   "b = Image.open(sys.stdin.readline().strip() + '-2.png').convert('RGB')\n"
                                   "print(a.size, b.size, a.getpixel((530, 842 - 630)), abs(b.getpixel((100, 842 - 560))[2] - 128) <= 2)\n",
                                   out + "\n" + out + "\n");
    // 0.6, 0.1 and 0.07 times 255 are 153, 25.5 and 17.85, which the renderer turns into 153, 25
    // and 18. The blue of the image is allowed to differ by 2.
    EXPECT_EQ(px.out, "(595, 842) (595, 842) (153, 25, 18) True\n");
}

TEST_F(ReportPdfTest, BarWidthsLabelSizesAndCycleLabels) {
    struct Case {
        int cycles;
        // The bars share 483 pt and each gives up 0.6 pt as a gap: 483 / 18 - 0.6 = 26.2333 and
        // 483 / 25 - 0.6 = 18.72.
        std::string first_bar;  // rows empty: bars' bottom at 674
        std::string label_font;
        // Cycles are numbered from 0, so 18 cycles end at label 17. From 19 cycles on the labels
        // are thinned, and 17 drops out while 18 stays.
        bool label_17, label_18;
    } cases[] = {
        {18, "56 674 26.2333 46 re f", "/F1 8.5 Tf", true, false},
        {19, "56 674 24.8211 46 re f", "/F1 8.5 Tf", false, true},
        {24, "56 674 19.525 46 re f", "/F1 8.5 Tf", false, true},
        {25, "56 674 18.72 46 re f", "/F1 7 Tf", false, true},
    };
    for (const Case& c : cases) {
        ReportInput in;
        in.rows.clear();
        in.logpower.assign(c.cycles, 100.0);  // far above the level: dark red with white labels
        const std::string pdf = write(in);
        EXPECT_TRUE(has(pdf, "0 0 0 rg BT /F2 13 Tf 56 734 Td (ZQW \\(logpower\\)) Tj ET\n")) << c.cycles;
        EXPECT_TRUE(has(pdf, "0.6 0.1 0.07 rg " + c.first_bar + "\n")) << c.cycles;
        EXPECT_TRUE(has(pdf, "1 1 1 rg BT " + c.label_font)) << c.cycles;
        EXPECT_EQ(has(pdf, "(17) Tj"), c.label_17) << c.cycles;
        EXPECT_EQ(has(pdf, "(18) Tj"), c.label_18) << c.cycles;
        EXPECT_TRUE(has(pdf, "(0) Tj")) << c.cycles;
    }
}

TEST_F(ReportPdfTest, EmptyInputsStillGiveAValidReport) {
    ReportInput in;
    in.rows.clear();
    in.mean = nan_value;
    in.image_a = RgbImage{};
    in.image_b = RgbImage{};
    in.annotations.clear();
    // A single value gives no curve, so page 2 shows a notice instead, yet the axis with its
    // default ticks from 40 to 120 is still drawn.
    in.hr = {72};
    const std::string pdf = write(in);
    expect_valid();
    EXPECT_FALSE(has(pdf, " re f\n"));  // no bars
    EXPECT_TRUE(has(pdf, "Td (Cycles) Tj ET\n"));
    // Only the text before the number is checked, which leaves open how a mean of NaN is printed.
    EXPECT_TRUE(has(pdf, " 628 Td (pow \\(mean\\): "));  // yb - 46 with yb = 674
    const std::string p2 = text(2);
    EXPECT_TRUE(has(p2, "(heart-rate series unavailable)")) << p2;
    EXPECT_TRUE(has(p2, "HR (BPM)")) << p2;
    EXPECT_FALSE(has(p2, "TFR -")) << p2;
    EXPECT_FALSE(has(pdf, "Do Q"));
    for (const char* tick : {"(40) Tj", "(60) Tj", "(80) Tj", "(100) Tj", "(120) Tj"}) EXPECT_TRUE(has(pdf, tick));
    // Cycle lines against T = 1 s: only the one at 0.
    EXPECT_TRUE(has(pdf, "0.7 0.7 0.7 RG 0.5 w 98 660 m 98 770 l S\n"));
}

// The remaining panel takes the place of the first, with its title 3 pt above the image top at
// 614, but it keeps the resource name Im2.
TEST_F(ReportPdfTest, MissingFirstImageMovesTheSecondPanelUp) {
    ReportInput in;
    in.image_a = RgbImage{};
    in.hr = hr_wave(600);
    const std::string pdf = write(in);
    expect_valid();
    EXPECT_FALSE(has(pdf, "(TFR - high time resolution)"));
    EXPECT_TRUE(has(pdf, "0 0 0 rg BT /F2 11 Tf 98 617 Td (TFR - high frequency resolution) Tj ET\n"));
    EXPECT_TRUE(has(pdf, "q 430 0 0 114.667 98 499.333 cm /Im2 Do Q\n"));
    EXPECT_FALSE(has(pdf, "/Im1 Do"));
}

// The low end follows the data: a minimum of 30 brings a tick at 25, then 45 and 105, and none at
// 40. A NaN in the series must not disturb the minimum and maximum.
TEST_F(ReportPdfTest, ScaleWidensAroundTheSeriesAndNanOnlyKeepsTheDefault) {
    struct Case {
        std::vector<double> hr;
        std::vector<std::string> ticks;
        std::string missing;
    } cases[] = {
        {{30, 31, nan_value}, {"(25) Tj", "(45) Tj", "(105) Tj"}, "(40) Tj"},
        {{10, 140}, {"(20) Tj", "(140) Tj"}, "(160) Tj"},
        {{nan_value, nan_value}, {"(40) Tj", "(120) Tj"}, "(20) Tj"},
    };
    for (const Case& c : cases) {
        ReportInput in;
        in.hr = c.hr;
        const std::string pdf = write(in);
        for (const std::string& tick : c.ticks) EXPECT_TRUE(has(pdf, tick)) << tick;
        EXPECT_FALSE(has(pdf, c.missing)) << c.missing;
    }
    // Every pass overwrites the same path, so this validates the last case, the series of NaN
    // only.
    expect_valid();
}

TEST_F(ReportPdfTest, LogoIsObjectElevenOnBothPages) {
    zqw_test::TempDir jpg_dir;
    const std::string jpg = jpg_dir.file("logo.jpg");
    // The script takes all of its input as the path, so the path is passed without a line break.
    auto made = zqw_test::run_python("import sys\nfrom PIL import Image\n"
                                     "Image.new('RGB', (312, 100), (20, 90, 200)).save(sys.stdin.read(), 'JPEG')\n",
                                     jpg);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::string bytes = zqw_test::read_text(jpg);
    set_report_logo(std::vector<uint8_t>(bytes.begin(), bytes.end()), 312, 100);
    ReportInput in;
    in.logpower = {4, 5, 6};
    in.hr = hr_wave(500);
    const std::string pdf = write(in);
    expect_valid();
    EXPECT_TRUE(has(pdf, "trailer\n<< /Size 12 /Root 1 0 R >>"));
    EXPECT_TRUE(has(pdf, "/Font << /F1 7 0 R /F2 8 0 R >> /XObject << /Logo 11 0 R >> >> /Contents 5 0 R >>"));
    EXPECT_TRUE(has(pdf, "/XObject << /Im1 9 0 R /Im2 10 0 R /Logo 11 0 R >> >> /Contents 6 0 R >>"));
    EXPECT_TRUE(has(pdf, "11 0 obj\n<< /Type /XObject /Subtype /Image /Width 312 /Height 100"));
    // The width is fixed at 118 pt and the height follows the pixel ratio: 118 * 100 / 312 =
    // 37.8205. Right edge and top stay at 555 and 818.
    const std::string draw = "q 118 0 0 37.8205 437 780.179 cm /Logo Do Q\n";
    size_t draws = 0;
    for (size_t at = pdf.find(draw); at != std::string::npos; at = pdf.find(draw, at + 1)) ++draws;
    // Both pages draw the one shared image object, so the JPEG data is stored once.
    EXPECT_EQ(draws, 2u);
    auto images = run_command("pdfimages -list '" + path + "' 2>&1");
    EXPECT_TRUE(has(images.out, "jpeg")) << images.out;
}

TEST_F(ReportPdfTest, UnwritablePathIsReportedAndCreatesNothing) {
    ReportInput in;
    const std::string bad = dir.file("no/such/folder/report.pdf");
    // Called directly because write() expects success. The missing parent folders must not be
    // created either.
    EXPECT_FALSE(write_report_pdf(bad, in.name, in.rows, in.logpower, in.mean, in.image_a, in.image_b, in.hr,
                                  in.sex, in.age, in.cycle_s, in.annotations));
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST(PdfAssemble, OffsetsAndTrailerPointAtTheObjects) {
    const std::string file = pdf_assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /A 1 >>"});
    const size_t o1 = file.find("1 0 obj\n"), o2 = file.find("2 0 obj\n"), x = file.find("xref\n");
    char entry[128];
    // A cross-reference entry is exactly 20 bytes, with a ten-digit offset, which is why the space
    // before each line break matters. Object 0 is the head of the free list, so two objects give a
    // table of three entries.
    std::snprintf(entry, sizeof entry, "xref\n0 3\n0000000000 65535 f \n%010zu 00000 n \n%010zu 00000 n \n", o1, o2);
    EXPECT_EQ(file.substr(0, 9), "%PDF-1.4\n");
    // The header line "%PDF-1.4" with its line break takes 9 bytes, so the first object starts at
    // offset 9.
    EXPECT_EQ(o1, 9u);
    // The first "xref" in the file is the table itself, since "startxref" comes after it; its
    // offset is also the number expected behind startxref.
    EXPECT_EQ(file.substr(x, std::strlen(entry)), entry);
    EXPECT_TRUE(has(file, "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n"));
}

}  // namespace
