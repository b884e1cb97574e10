#pragma once
// The two-page report of one recording, and the pieces the batch report
// reuses: the Mean HR chart, the TFR panel and the file assembly.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/markers.h"
#include "report/tfr_image.h"

// One summary row of a report's first page: "label:" and, further right, value.
struct ReportRow {
    std::string label;
    std::string value;
};

// Writes the report in one write. False only when `path` cannot be opened.
bool write_report_pdf(const std::string& path, const std::string& name, const std::vector<ReportRow>& rows,
                      const std::vector<double>& logpower, double mean, const RgbImage& image_a,
                      const RgbImage& image_b, const std::vector<double>& hr, char sex, int32_t age,
                      double cycle_s, const std::vector<Annotation>& annotations);

// The summary rows of a first page from y 752 down, 16 pt apart: grey
// "label:" at x 60 and the value at x 210, both 11 pt.
void draw_report_rows(std::string& out, const std::vector<ReportRow>& rows);
// Time span of a chart over `hr` (one value per 0.1 s): n x 0.1 s, or 1 s
// for fewer than two values.
double hr_page_duration(const std::vector<double>& hr);
// The Mean HR chart in the area x 98..528, y 660..770.
void draw_hr_chart(std::string& out, const std::vector<double>& hr, double cycle_s,
                   const std::vector<Annotation>& annotations, bool show_unavailable);
// One TFR image 430 pt wide with its top at `top`, its title and labels;
// returns the top of the next panel (unchanged when the image is empty).
double draw_tfr_panel(std::string& out, const std::string& image_name, const RgbImage& image, double top,
                      const std::string& title, const std::vector<Annotation>& annotations, double T);

// The page-size MediaBox entry of a page dictionary.
std::string pdf_media_box();
// A content stream object body around `content` (uncompressed).
std::string pdf_stream_object(const std::string& content);
// A whole PDF 1.4 file from object bodies numbered 1..n in order (object 1
// is the catalog), with its cross-reference table and trailer.
std::string pdf_assemble(const std::vector<std::string>& bodies);
// Writes `bytes` in binary mode with one write; false when it cannot be opened.
bool write_binary_file(const std::string& path, const std::string& bytes);
