// The batch report, read back by qpdf (structure) and poppler's pdfinfo and
// pdftotext (pages and text), and checked in its content streams: object
// numbering, the summary grid's geometry and the warning box.
#include "report/batch_report_pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "report/pdf.h"
#include "report/report_logo.h"
#include "test_support.h"

namespace {

using zqw_test::run_command;

// Every channel of every pixel is 90, an even dark grey. The cast comes first so that the product
// is computed in size_t rather than in 32 bits.
RgbImage flat_image(int32_t width, int32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.assign(static_cast<size_t>(width) * height * 3, 90);
    return image;
}

BatchRecording recording(const std::string& label, size_t cycles) {
    BatchRecording r;
    r.label = label;
    for (size_t i = 0; i < cycles; ++i) r.series.push_back(3.0 + 0.5 * static_cast<double>(i % 4));
    r.mean = 3.5;
    for (int i = 0; i < 600; ++i) r.hr.push_back(70 + 10 * std::sin(i * 0.05));
    r.image_a = flat_image(120, 32);
    r.image_b = flat_image(120, 32);
    r.markers = {{12.5, "3"}};
    r.ok = true;
    return r;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// dir has to stay declared before path, which is initialised from it. write() replaces the one
// file at path, and expect_valid() and text() read whatever was written last.
struct BatchReportPdf : ::testing::Test {
    zqw_test::TempDir dir;
    std::string path = dir.file("batch.pdf");
    std::vector<ReportRow> rows = {{"Date", "2026-01-02 03:04"}, {"Files", "2"}};

    // Returns the raw bytes of the file. The tests search them for drawing operators, which works
    // as long as the content streams are written uncompressed.
    std::string write(const std::vector<BatchRecording>& recs, bool warn) {
        EXPECT_TRUE(write_batch_report_pdf(path, "Kim (A)", rows, recs, 'F', 35, 16, warn));
        return zqw_test::read_text(path);
    }
    // pdfinfo pads its columns with blanks; tr squeezes each run to one, so that "Pages: 3" can be
    // searched for as plain text.
    void expect_valid(size_t pages) {
        auto check = run_command("qpdf --check '" + path + "' 2>&1");
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EXPECT_TRUE(has(check.out, "No syntax or stream encoding errors")) << check.out;
        auto info = run_command("pdfinfo '" + path + "' 2>&1 | tr -s ' '");
        EXPECT_TRUE(has(info.out, "Pages: " + std::to_string(pages))) << info.out;
        EXPECT_TRUE(has(info.out, "595 x 842 pts (A4)")) << info.out;
    }
    // Pages count from 1. Giving the same number as first and last page limits the text to that
    // page.
    std::string text(int page) {
        auto r = run_command("pdftotext -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" +
                             path + "' - 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out;
    }
};

TEST_F(BatchReportPdf, TwoRecordingsGiveASummaryAndOnePageEach) {
    const std::string bytes =
        write({recording("first.txt", 5), recording("a_very_long_recording_name.txt", 3)}, true);
    expect_valid(3);
    // Three pages, one summary and two recordings, take objects 3 to 5, right before their
    // contents. The second recording's page then uses contents 8 and the second pair of images, 13
    // and 14.
    EXPECT_TRUE(has(bytes, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"));
    // Fonts 9 and 10, images 11..14, contents 6..8.
    EXPECT_TRUE(has(bytes, "/Font << /F1 9 0 R /F2 10 0 R >> /XObject << /ImA 13 0 R /ImB 14 0 R >> >> /Contents 8 0 R"));
    EXPECT_TRUE(has(bytes, "14 0 obj\n"));
    EXPECT_FALSE(has(bytes, "15 0 obj\n"));

    const std::string p1 = text(1);
    for (const char* part : {"Zequavi Live - report", "Name: Kim (A)", "Files:", "ZQW (logpower)", "Cycles",
                             "Page 1 of 3", "first.txt", "age & sex were not set per person"})
        EXPECT_TRUE(has(p1, part)) << part << "\n" << p1;
    // The shortened label and the warning's last line, as drawn.
    EXPECT_TRUE(has(bytes, "(a_very_long_recording..) Tj"));
    EXPECT_TRUE(has(bytes, "(interpretable report, use 'Import folder' and set the correct age and sex for this "
                           "person.) Tj"));
    const std::string p3 = text(3);
    // The recording's own page has room for the full label, which the summary shortens.
    for (const char* part : {"a_very_long_recording_name.txt", "Mean HR", "TFR - high time resolution",
                             "TFR - high frequency resolution", "Page 3 of 3"})
        EXPECT_TRUE(has(p3, part)) << part << "\n" << p3;
}

// The expected numbers fit two rules. Cells hang from 694 and are 320 / recordings high, at most
// 30: 11 give 29.0909 (664.909 + 29.0909 = 694), 20 give 16, and 10 would give 32 and are held at
// 30. Their width is 377 / cycles - 0.5: 20 give 18.35, 21 give 17.4524 and 4 give 93.75.
TEST_F(BatchReportPdf, RowHeightAndCellWidthFollowTheCounts) {
    struct Case {
        size_t recordings;
        size_t cycles;
        std::string first_cell;  // x y w h of the first recording's first cell
        std::string label_size;
    };
    // Without warning and two rows: yh = 752 - 32 - 14 = 706, top = 694.
    const Case cases[] = {
        {1, 20, "178 664 18.35 30 re f", "/F1 8 Tf"},
        {10, 20, "178 664 18.35 30 re f", "/F1 8 Tf"},
        {11, 21, "178 664.909 17.4524 29.0909 re f", "/F1 6.5 Tf"},
        {20, 4, "178 678 93.75 16 re f", "/F1 8 Tf"},
    };
    for (const Case& c : cases) {
        std::vector<BatchRecording> recs;
        for (size_t i = 0; i < c.recordings; ++i) recs.push_back(recording("r" + std::to_string(i) + ".txt", c.cycles));
        const std::string bytes = write(recs, false);
        EXPECT_TRUE(has(bytes, c.first_cell)) << c.recordings << " recordings, " << c.cycles << " cycles";
        EXPECT_TRUE(has(bytes, c.label_size + " ")) << c.recordings;
        EXPECT_FALSE(has(bytes, "Batch processing"));
    }
    // 21 columns: only the even ones are labelled.
    expect_valid(21);
    const std::string p1 = text(1);
    EXPECT_TRUE(has(p1, "20")) << p1;
}

TEST_F(BatchReportPdf, WarningMovesTheGridDownAndMissingImagesFallBack) {
    BatchRecording r = recording("x.txt", 2);
    // An image without size or pixels stands for a panel that could not be drawn; image_b stays.
    r.image_a = RgbImage{};
    const std::string bytes = write({r}, true);
    expect_valid(2);
    // yh = 752 - 32 - 58 - 14 = 648: the heading and the first cell 58 pt lower.
    EXPECT_TRUE(has(bytes, "56 648 Td (ZQW \\(logpower\\)) Tj"));
    // Top edge at 606 + 30 = 636, which is 12 pt below the heading as without the warning (706 and
    // 694). Two cycles give 377 / 2 - 0.5 = 188 for the width.
    EXPECT_TRUE(has(bytes, "178 606 188 30 re f"));
    // The box reaches from 674 to 718, above the heading at 648, within the 58 pt that the warning
    // takes.
    EXPECT_TRUE(has(bytes, " rg 56 674 483 44 re f"));
    // Only the second panel, drawn at the first panel's place.
    EXPECT_FALSE(has(text(2), "TFR - high time resolution"));
    EXPECT_TRUE(has(text(2), "TFR - high frequency resolution"));
}

// The batch job's own five rows and its warning: 25 recordings fill the
// first summary page, a continuation page holds 31.
const std::vector<ReportRow> batch_rows = {{"Date", "2026-01-02 03:04"},
                                           {"Sex / Age", "F / 35"},
                                           {"Periods", "in 4 s / out 6 s"},
                                           {"Cycle length", "10 s"},
                                           {"Files", "40"}};

// Numbers start at 100, so all labels have the same length and none is found inside another.
// Recording i is person_(100 + i).
std::vector<BatchRecording> numbered(size_t count, size_t cycles) {
    std::vector<BatchRecording> recs;
    for (size_t i = 0; i < count; ++i) recs.push_back(recording("person_" + std::to_string(100 + i) + ".txt", cycles));
    return recs;
}

// Whether the page, rendered at 72 dpi in grey, is white in the PDF area
// x0..x1, y0..y1 (points, origin lower left).
bool blank_area(const std::string& path, int page, int x0, int y0, int x1, int y1) {
    // pdftoppm adds the extension itself: given path as the output name, it writes path.pgm, which
    // cat then sends back for reading.
    const std::string ppm = path + ".pgm";
    auto r = run_command("pdftoppm -r 72 -gray -singlefile -f " + std::to_string(page) + " -l " +
                         std::to_string(page) + " '" + path + "' '" + path + "' && cat '" + ppm + "'");
    EXPECT_EQ(r.exit_code, 0);
    int width = 0, height = 0, maxval = 0, consumed = 0;
    // %n stores how many characters were read but is not counted in the result, so a complete
    // header gives 3. An unreadable one returns false, which fails the caller's expectation.
    if (std::sscanf(r.out.c_str(), "P5 %d %d %d%n", &width, &height, &maxval, &consumed) != 3) return false;
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow a pixel whose value happens to be a whitespace code.
    const std::string pixels = r.out.substr(static_cast<size_t>(consumed) + 1);
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width) * height);
    // At 72 dpi one pixel is one point. PDF counts y upwards and the image stores its top row
    // first, so y = 0 is row height - 1. x1 and y1 are not included, and values from 250 up pass
    // as white.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (static_cast<uint8_t>(pixels[static_cast<size_t>(height - 1 - y) * width + x]) < 250) return false;
    return true;
}

TEST_F(BatchReportPdf, FortyRecordingsContinueOnASecondSummaryPage) {
    rows = batch_rows;
    const std::vector<BatchRecording> recs = numbered(40, 12);
    const std::string bytes = write(recs, true);
    expect_valid(42);
    // 2 summary pages and 40 recordings make 42 pages, objects 3 to 44. Their contents follow as
    // 45 to 86, then the two fonts, then the images from 89 on. Page 3, the first recording,
    // therefore has contents 47 and images 89 and 90.
    EXPECT_TRUE(has(bytes, "/Kids [3 0 R 4 0 R 5 0 R ") && has(bytes, " 44 0 R] /Count 42 >>"));
    // Page 2 is the summary's continuation: contents 46, fonts 87 and 88.
    EXPECT_TRUE(has(bytes, "/Font << /F1 87 0 R /F2 88 0 R >> >> /Contents 46 0 R >>"));
    EXPECT_TRUE(has(bytes, "/ImA 89 0 R /ImB 90 0 R >> >> /Contents 47 0 R >>"));

    const std::string p1 = text(1), p2 = text(2);
    for (size_t i = 0; i < recs.size(); ++i) {
        const std::string& page = i < 25 ? p1 : p2;
        EXPECT_TRUE(has(page, recs[i].label)) << recs[i].label << " on summary page " << (i < 25 ? 1 : 2);
        // Two summary pages come first, so recording i, counted from 0, is on page i + 3.
        EXPECT_TRUE(has(text(static_cast<int>(i) + 3), recs[i].label)) << recs[i].label;
    }
    // The 26th recording, the first one that belongs on the second page.
    EXPECT_FALSE(has(p1, "person_125.txt"));
    // The continuation repeats the title, the name and the grid's headings, so it can be read
    // without page 1. The warning is not repeated.
    for (const char* part : {"Zequavi Live - report", "Name: Kim (A)", "ZQW (logpower)", "Cycles", "10"})
        EXPECT_TRUE(has(p2, part)) << part << "\n" << p2;
    EXPECT_FALSE(has(p2, "Batch processing")) << p2;
    for (int page = 1; page <= 42; ++page)
        EXPECT_TRUE(has(text(page), "Page " + std::to_string(page) + " of 42")) << page;
    // Below the grid's labels and right of the page label, both summary
    // pages are blank: no row runs over the foot of the page.
    for (int page : {1, 2}) EXPECT_TRUE(blank_area(path, page, 390, 0, 595, 46)) << page;
}

TEST_F(BatchReportPdf, SummaryGoesOnToANewPageWhenTheNextRowWouldReachTheFooter) {
    struct Case {
        bool batch_rows_and_warning;
        size_t recordings;
        size_t summary_pages;
    };
    // With the batch rows the grid's top is 752 - 5 * 16 - 58 - 14 - 12 = 588. 25 rows reach down
    // to 68, so each takes 20.8 pt and a 26th would end at 47.2. With two rows and no warning the
    // top is 694: 30 rows end at 70, and a 31st would end at 49.2.
    const Case cases[] = {
        {true, 25, 1},   // the last row's bottom at 68 pt: fits as it always did
        {true, 26, 2},   // at 47 pt its labels would reach the page label
        {true, 56, 2},   // 25 + 31
        {true, 57, 3},
        {false, 30, 1},  // two rows, no warning: the heading 58 + 48 pt higher
        {false, 31, 2},
    };
    for (const Case& c : cases) {
        rows = c.batch_rows_and_warning ? batch_rows : std::vector<ReportRow>{{"Date", "x"}, {"Files", "y"}};
        // Every recording adds a page of its own to the summary pages, so 57 recordings on three
        // summary pages make 60.
        const size_t pages = c.summary_pages + c.recordings;
        const std::string bytes = write(numbered(c.recordings, 3), c.batch_rows_and_warning);
        EXPECT_TRUE(has(bytes, "] /Count " + std::to_string(pages) + " >>")) << c.recordings;
        // The total is printed on page 1 already, so it has to be known before the first page is
        // drawn.
        EXPECT_TRUE(has(bytes, "(Page 1 of " + std::to_string(pages) + ") Tj")) << c.recordings;
        EXPECT_TRUE(has(bytes, "(Page " + std::to_string(pages) + " of " + std::to_string(pages) + ") Tj"));
    }
    expect_valid(33);  // the last case
}

// Names go in as UTF-8 and must come out of pdftotext as the same UTF-8, although the fonts use
// the one-byte WinAnsi encoding.
TEST_F(BatchReportPdf, AccentedNamesComeBackFromTheText) {
    rows = {{"Place", "\xc3\x85ngstr\xc3\xb6m"}};
    std::vector<BatchRecording> recs = {recording("Zo\xc3\xab.txt", 3),
                                        recording("Zo\xc3\xab_2026-01-02_034.txt", 3),   // 22 characters, 24 bytes
                                        recording("\xc3\x85ngstr\xc3\xb6m_recording_01.txt", 3)};
    EXPECT_TRUE(write_batch_report_pdf(path, "J\xc3\xbcrgen M\xc3\xbcller", rows, recs, 'M', 40, 16, false));
    const std::string bytes = zqw_test::read_text(path);
    expect_valid(4);
    EXPECT_TRUE(has(bytes, "/BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    EXPECT_TRUE(has(bytes, "/BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"));
    const std::string p1 = text(1);
    // Labels are measured in characters, not bytes: the one with 22 characters stays whole, and
    // the one with 25 is cut to 21 and two dots. A cut counted in bytes would end earlier, since
    // \xc3\x85 and \xc3\xb6 take two bytes each.
    for (const char* part : {"Name: J\xc3\xbcrgen M\xc3\xbcller", "\xc3\x85ngstr\xc3\xb6m", "Zo\xc3\xab.txt",
                             "Zo\xc3\xab_2026-01-02_034.txt", "\xc3\x85ngstr\xc3\xb6m_recording_01.."})
        EXPECT_TRUE(has(p1, part)) << part << "\n" << p1;
    EXPECT_TRUE(has(text(4), "\xc3\x85ngstr\xc3\xb6m_recording_01.txt"));
}

// An empty list is refused before a file appears at path. A folder that does not exist gives the
// same false, so the caller has one failure to handle.
TEST_F(BatchReportPdf, NoRecordingsWritesNothing) {
    EXPECT_FALSE(write_batch_report_pdf(path, "Kim", rows, {}, 'M', 40, 16, false));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_FALSE(write_batch_report_pdf(dir.file("no/such/folder/x.pdf"), "Kim", rows, {recording("a.txt", 2)}, 'M',
                                        40, 16, false));
}

}  // namespace
