// The batch report, read back by qpdf (structure) and poppler's pdfinfo and
// pdftotext (pages and text), and checked in its content streams: object
// numbering, the summary grid's geometry and the warning box.
#include "report/batch_report_pdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "report/pdf.h"
#include "report/report_logo.h"
#include "test_support.h"

namespace {

using zqw_test::run_command;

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

struct BatchReportPdf : ::testing::Test {
    zqw_test::TempDir dir;
    std::string path = dir.file("batch.pdf");
    std::vector<ReportRow> rows = {{"Date", "2026-01-02 03:04"}, {"Files", "2"}};

    std::string write(const std::vector<BatchRecording>& recs, bool warn) {
        EXPECT_TRUE(write_batch_report_pdf(path, "Kim (A)", rows, recs, 'F', 35, 16, warn));
        return zqw_test::read_text(path);
    }
    void expect_valid(size_t pages) {
        auto check = run_command("qpdf --check '" + path + "' 2>&1");
        EXPECT_EQ(check.exit_code, 0) << check.out;
        EXPECT_TRUE(has(check.out, "No syntax or stream encoding errors")) << check.out;
        auto info = run_command("pdfinfo '" + path + "' 2>&1 | tr -s ' '");
        EXPECT_TRUE(has(info.out, "Pages: " + std::to_string(pages))) << info.out;
        EXPECT_TRUE(has(info.out, "595 x 842 pts (A4)")) << info.out;
    }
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
    for (const char* part : {"a_very_long_recording_name.txt", "Mean HR", "TFR - high time resolution",
                             "TFR - high frequency resolution", "Page 3 of 3"})
        EXPECT_TRUE(has(p3, part)) << part << "\n" << p3;
}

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
    r.image_a = RgbImage{};
    const std::string bytes = write({r}, true);
    expect_valid(2);
    // yh = 752 - 32 - 58 - 14 = 648: the heading and the first cell 58 pt lower.
    EXPECT_TRUE(has(bytes, "56 648 Td (ZQW \\(logpower\\)) Tj"));
    EXPECT_TRUE(has(bytes, "178 606 188 30 re f"));
    EXPECT_TRUE(has(bytes, " rg 56 674 483 44 re f"));
    // Only the second panel, drawn at the first panel's place.
    EXPECT_FALSE(has(text(2), "TFR - high time resolution"));
    EXPECT_TRUE(has(text(2), "TFR - high frequency resolution"));
}

TEST_F(BatchReportPdf, NoRecordingsWritesNothing) {
    EXPECT_FALSE(write_batch_report_pdf(path, "Kim", rows, {}, 'M', 40, 16, false));
    EXPECT_FALSE(std::ifstream(path).good());
    EXPECT_FALSE(write_batch_report_pdf(dir.file("no/such/folder/x.pdf"), "Kim", rows, {recording("a.txt", 2)}, 'M',
                                        40, 16, false));
}

}  // namespace
