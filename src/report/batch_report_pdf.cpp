#include "report/batch_report_pdf.h"

#include <algorithm>

#include "report/pdf.h"

namespace {

const double grid_left = 178;
const double grid_width = 377;

void text_centred(std::string& out, double centre, double y, double size, const std::string& text, double grey) {
    pdf_text(out, centre - pdf_text_width(text, size) / 2, y, size, text, false, grey, grey, grey);
}

std::string page_label(size_t page, size_t pages) {
    return "Page " + std::to_string(page) + " of " + std::to_string(pages);
}

void draw_summary(std::string& out, const std::string& name, const std::vector<ReportRow>& rows,
                  const std::vector<BatchRecording>& recordings, char sex, int32_t age, bool warn) {
    const size_t n = recordings.size();
    pdf_text(out, 56, 802, 17, "Zequavi Live - report", true, 0, 0, 0);
    pdf_text(out, 56, 776, 13, "Name: " + name, true, 0, 0, 0);
    draw_report_rows(out, rows);
    double y = 752 - 16 * static_cast<double>(rows.size());
    if (warn) {
        y -= 6;
        pdf_fill_rect(out, 56, y - 40, 483, 44, 0.99, 0.93, 0.80);
        pdf_text(out, 62, y - 10, 9,
                 "Batch processing: age & sex were not set per person, so the age/sex-normalised level", false, 0.55,
                 0.30, 0);
        pdf_text(out, 62, y - 22, 9,
                 "may be inaccurate - the red/grey colour thresholds below should be ignored. For an", false, 0.55,
                 0.30, 0);
        pdf_text(out, 62, y - 34, 9,
                 "interpretable report, use 'Import folder' and set the correct age and sex for this person.", false,
                 0.55, 0.30, 0);
        y -= 52;
    }
    const double yh = y - 14;
    pdf_text(out, 56, yh, 13, "ZQW (logpower)", true, 0, 0, 0);

    size_t m = 1;
    for (const BatchRecording& r : recordings) m = std::max(m, r.series.size());
    const double cw = grid_width / static_cast<double>(m);
    const double even = 320.0 / static_cast<double>(n);
    const double rh = std::min(even > 16 ? even : 16.0, 30.0);
    const double top = yh - 12;
    const double level = norm_logpower(sex, age);
    const double size = cw < 18 ? 6.5 : 8;
    for (size_t r = 0; r < n; ++r) {
        const BatchRecording& rec = recordings[r];
        const double t = top - (rh + 5) * static_cast<double>(r);
        const std::string label = rec.label.size() > 22 ? rec.label.substr(0, 21) + ".." : rec.label;
        pdf_text(out, 56, t - rh / 2 - 3, 8.5, label, false, 0.1, 0.1, 0.1);
        for (size_t j = 0; j < rec.series.size(); ++j) {
            const double x = grid_left + static_cast<double>(j) * cw;
            pdf_value_cell(out, rec.series[j], level, x, t - rh, cw - 0.5, rh, x + cw / 2,
                           (t - rh) + rh / 2 - size / 2 + 1, size);
        }
    }
    const double bottom = top - (rh + 5) * static_cast<double>(n - 1) - rh;
    for (size_t j = 0; j < m; ++j) {
        if (m > 18 && j % 2 != 0) continue;
        text_centred(out, grid_left + static_cast<double>(j) * cw + cw / 2, bottom - 12, 8, std::to_string(j), 0.3);
    }
    text_centred(out, 366.5, bottom - 26, 9, "Cycles", 0.3);
    pdf_text(out, 262, 22, 8, page_label(1, n + 1), false, 0.5, 0.5, 0.5);
    pdf_draw_logo(out);
}

std::string ref(size_t object) { return std::to_string(object) + " 0 R"; }

}  // namespace

void batch_recording_page(std::string& out, const BatchRecording& recording, double cycle_s) {
    pdf_text(out, 56, 802, 13, recording.label, true, 0, 0, 0);
    pdf_text(out, 98, 784, 12, "Mean HR", true, 0, 0, 0);
    draw_hr_chart(out, recording.hr, cycle_s, recording.markers, false);
    const double T = hr_page_duration(recording.hr);
    const double next = draw_tfr_panel(out, "ImA", recording.image_a, 614, "TFR - high time resolution",
                                       recording.markers, T);
    draw_tfr_panel(out, "ImB", recording.image_b, next, "TFR - high frequency resolution", recording.markers, T);
}

bool write_batch_report_pdf(const std::string& path, const std::string& name, const std::vector<ReportRow>& rows,
                            const std::vector<BatchRecording>& recordings, char sex, int32_t age, double cycle_s,
                            bool warn) {
    if (recordings.empty()) return false;
    const size_t n = recordings.size();
    const bool logo = report_logo().present();
    const std::string fonts = " /Resources << /Font << /F1 " + ref(2 * n + 5) + " /F2 " + ref(2 * n + 6) + " >>";
    const std::string logo_resource = pdf_logo_resource(static_cast<int>(4 * n + 7));

    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids = "<< /Type /Pages /Kids [" + ref(3);
    for (size_t i = 0; i < n; ++i) kids += " " + ref(4 + i);
    bodies.push_back(kids + "] /Count " + std::to_string(n + 1) + " >>");
    bodies.push_back("<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts +
                     (logo ? " /XObject <<" + logo_resource + " >>" : "") + " >> /Contents " + ref(n + 4) + " >>");
    for (size_t i = 0; i < n; ++i)
        bodies.push_back("<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts + " /XObject << /ImA " +
                         ref(2 * n + 7 + 2 * i) + " /ImB " + ref(2 * n + 8 + 2 * i) + logo_resource +
                         " >> >> /Contents " + ref(n + 5 + i) + " >>");
    std::string summary;
    draw_summary(summary, name, rows, recordings, sex, age, warn);
    bodies.push_back(pdf_stream_object(summary));
    for (size_t i = 0; i < n; ++i) {
        std::string page;
        batch_recording_page(page, recordings[i], cycle_s);
        pdf_text(page, 262, 22, 8, page_label(i + 2, n + 1), false, 0.5, 0.5, 0.5);
        pdf_draw_logo(page);
        bodies.push_back(pdf_stream_object(page));
    }
    bodies.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    bodies.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
    for (const BatchRecording& r : recordings) {
        bodies.push_back(pdf_image_xobject(r.image_a.width > 0 ? r.image_a : r.image_b));
        bodies.push_back(pdf_image_xobject(r.image_b.width > 0 ? r.image_b : r.image_a));
    }
    if (logo) bodies.push_back(pdf_logo_xobject());
    return write_binary_file(path, pdf_assemble(bodies));
}
