/*
 * Lays out a two-page report and writes it as a PDF file. write_report_pdf has each page drawn
 * into a content string, wraps the strings, fonts and images as object bodies, and passes them to
 * pdf_assemble, which numbers them by position and adds the cross-reference table. The finished
 * bytes then go to disk in one write. Coordinates are in points from the lower left of a 595 x 842
 * page, so layouts count downwards from the top by subtracting.
 */
#include "report/report_pdf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "platform/file_path.h"
#include "report/pdf.h"

namespace {

const double grey_label = 0.3;

void draw_page1(std::string& out, const std::string& name, const std::vector<ReportRow>& rows,
                const std::vector<double>& logpower, double mean, char sex, int32_t age) {
    pdf_text(out, 56, 802, 17, "Zequavi Live - report", true, 0, 0, 0);
    pdf_text(out, 56, 776, 12, "Recording: " + name, true, 0, 0, 0);
    draw_report_rows(out, rows);
    // Starts below the last row, using the same 752 and 16 as draw_report_rows; change them
    // together. Eight rows put the heading at 606 and the cells at 546.
    const double yh = 752 - 16 * static_cast<double>(rows.size()) - 18;
    pdf_text(out, 56, yh, 13, "ZQW (logpower)", true, 0, 0, 0);
    const double yb = yh - 60;
    const size_t n = logpower.size();
    if (n > 0) {
        const double level = norm_logpower(sex, age);
        // All cells share 483 points, which leaves 56 free on the right as on the left. With 30
        // cycles a cell is 16.1 wide and takes the smaller type; with 20 it is 24.15 and takes
        // 8.5.
        const double w = 483.0 / static_cast<double>(n);
        const double size = w < 20 ? 7 : 8.5;
        for (size_t i = 0; i < n; ++i) {
            const double x = 56 + static_cast<double>(i) * w;
            pdf_value_cell(out, logpower[i], level, x, yb, w - 0.6, 46, x + w / 2, (yb + 23) - size / 2 + 1, size);
            // Beyond 18 cycles only even numbers are printed, so that neighbouring labels keep
            // apart.
            if (n <= 18 || i % 2 == 0) {
                const std::string label = std::to_string(i);
                pdf_text(out, x + w / 2 - pdf_text_width(label, 8) / 2, yb - 12, 8, label, false, grey_label,
                         grey_label, grey_label);
            }
        }
    }
    pdf_text(out, 297.5 - pdf_text_width("Cycles", 9) / 2, yb - 26, 9, "Cycles", false, grey_label, grey_label,
             grey_label);
    char mean_text[48];
    std::snprintf(mean_text, sizeof mean_text, "pow (mean): %.3f", mean);
    pdf_text(out, 56, yb - 46, 10, mean_text, true, 0, 0, 0);
    pdf_draw_logo(out);
    pdf_text(out, 275, 22, 8, "Page 1 of 2", false, 0.5, 0.5, 0.5);
}

void draw_page2(std::string& out, const std::string& name, const RgbImage& image_a, const RgbImage& image_b,
                const std::vector<double>& hr, double cycle_s, const std::vector<Annotation>& annotations) {
    pdf_text(out, 56, 802, 12, "Recording: " + name, true, 0, 0, 0);
    pdf_text(out, 98, 784, 13, "Mean HR", true, 0, 0, 0);
    draw_hr_chart(out, hr, cycle_s, annotations, true);
    // The panels get the same duration as the HR chart, so a marker stands at the same x in all
    // three plots.
    const double T = hr_page_duration(hr);
    const double y1 = draw_tfr_panel(out, "Im1", image_a, 614, "TFR - high time resolution", annotations, T);
    draw_tfr_panel(out, "Im2", image_b, y1, "TFR - high frequency resolution", annotations, T);
    pdf_draw_logo(out);
    pdf_text(out, 275, 22, 8, "Page 2 of 2", false, 0.5, 0.5, 0.5);
}

void text_right(std::string& out, double right, double y, double size, const std::string& text) {
    pdf_text(out, right - pdf_text_width(text, size), y, size, text, false, grey_label, grey_label, grey_label);
}

}  // namespace

void draw_report_rows(std::string& out, const std::vector<ReportRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const double y = 752 - 16 * static_cast<double>(i);
        pdf_text(out, 60, y, 11, rows[i].label + ":", false, 0.33, 0.33, 0.33);
        pdf_text(out, 210, y, 11, rows[i].value, false, 0, 0, 0);
    }
}

double hr_page_duration(const std::vector<double>& hr) {
    // Samples are 0.1 s apart, so 3000 of them last 300 s. With fewer than two, 1.0 stands in and
    // keeps the divisions by the duration valid.
    return hr.size() >= 2 ? static_cast<double>(hr.size()) * 0.1 : 1.0;
}

void draw_hr_chart(std::string& out, const std::vector<double>& hr, double cycle_s,
                   const std::vector<Annotation>& annotations, bool show_unavailable) {
    const size_t n = hr.size();
    const double T = hr_page_duration(hr);
    double lo = 40, hi = 120;
    if (n > 0) {
        double mn = 1e9, mx = -1e9;
        for (double v : hr) {
            if (std::isnan(v)) continue;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        // Rounds outwards to multiples of 5 with at least 5 BPM to spare, but the axis covers at
        // least 40..120 and does not start below 20. A minimum of 38 gives lo = 30 and a maximum
        // of 131 gives hi = 140. If every sample is NaN, the start values 1e9 and -1e9 fall back
        // to 40 and 120.
        lo = std::max(std::min(std::floor((mn - 5) / 5) * 5, 40.0), 20.0);
        hi = std::max(std::ceil((mx + 5) / 5) * 5, 120.0);
    }
    if (cycle_s > 0) {
        // The small tolerance keeps a line at the very end of the chart despite the rounding error
        // that repeated addition builds up.
        for (double t = 0; t <= T + 1e-6; t += cycle_s) {
            const double x = t / T * 430 + 98;
            if (x <= 528.5) pdf_line(out, x, 660, x, 770, 0.5, 0.7, 0.7, 0.7);
        }
    }
    pdf_markers(out, annotations, T, 98, 430, 660, 110, true);
    pdf_line(out, 98, 660, 98, 770, 0.8, 0.55, 0.55, 0.55);
    pdf_line(out, 98, 660, 528, 660, 0.8, 0.55, 0.55, 0.55);
    // Ticks count up from lo in steps of 20, so hi gets one only when the range is a multiple of
    // 20: 30..120 ends at 110.
    for (int v = static_cast<int>(lo); v <= static_cast<int>(hi); v += 20) {
        const double yv = (v - lo) / (hi - lo) * 110 + 660;
        pdf_line(out, 95, yv, 98, yv, 0.6, 0.55, 0.55, 0.55);
        text_right(out, 92, yv - 3, 8, std::to_string(v));
    }
    pdf_text_rotated(out, 68, 691, 9, "HR (BPM)", grey_label, grey_label, grey_label);
    if (n > 1) {
        std::string curve = "0.90 0.35 0.10 RG 1.2 w\n";
        // Thins long series: 4550 samples give a step of 10 and 455 points, and no series draws
        // more than 909.
        const size_t step = std::max<size_t>(1, n / 455);
        for (size_t i = 0; i < n; i += step) {
            double v = hr[i];
            // Keeps the path inside the plot and free of NaN, which is no PDF number; a missing
            // sample is drawn at the top edge.
            if (std::isnan(v) || v > hi) v = hi;
            if (v < lo) v = lo;
            const double x = static_cast<double>(i) * 0.1 / T * 430 + 98;
            const double y = (v - lo) / (hi - lo) * 110 + 660;
            // The path must open with a move; index 0 is always visited, so exactly one is
            // written.
            curve += pdf_number(x) + " " + pdf_number(y) + (i == 0 ? " m\n" : " l\n");
        }
        curve += "S\n";
        out += curve;
        pdf_text(out, 313 - pdf_text_width("Time (s)", 9) / 2, 644, 9, "Time (s)", false, grey_label, grey_label,
                 grey_label);
        pdf_text(out, 95, 646, 8, "0", false, grey_label, grey_label, grey_label);
        text_right(out, 528, 646, 8, std::to_string(static_cast<long long>(std::round(T))));
    } else if (show_unavailable) {
        pdf_text(out, 98, 715, 10, "(heart-rate series unavailable)", false, 0.5, 0.5, 0.5);
    }
}

double draw_tfr_panel(std::string& out, const std::string& image_name, const RgbImage& image, double top,
                      const std::string& title, const std::vector<Annotation>& annotations, double T) {
    // Returning top unchanged lets the next panel take the place of the absent one, and avoids
    // dividing by zero below.
    if (image.width <= 0) return top;
    // An image 860 wide and 400 high becomes 200 points high; from top 614 its bottom is 414 and
    // the next panel starts at 394.
    const double h = static_cast<double>(image.height) * 430 / image.width;
    const double bottom = top - h;
    pdf_text(out, 98, top + 3, 11, title, true, 0, 0, 0);
    // An image fills the unit square, so the matrix scales it to its size and moves it into place;
    // q and Q confine that matrix to the image.
    out += "q " + pdf_number(430) + " 0 0 " + pdf_number(h) + " " + pdf_number(98) + " " + pdf_number(bottom) +
           " cm /" + image_name + " Do Q\n";
    pdf_text(out, 70, bottom + h - 6, 8, "0.18", false, grey_label, grey_label, grey_label);
    pdf_text(out, 70, bottom + h / 2 - 3, 8, "0.10", false, grey_label, grey_label, grey_label);
    pdf_text(out, 70, bottom - 1, 8, "0.02", false, grey_label, grey_label, grey_label);
    pdf_text_rotated(out, 58, bottom + h / 2 - 34, 9, "Frequency (Hz)", grey_label, grey_label, grey_label);
    pdf_markers(out, annotations, T, 98, 430, bottom, h, false);
    return bottom - 20;
}

std::string pdf_media_box() { return "/MediaBox [0 0 " + pdf_number(595) + " " + pdf_number(842) + "]"; }

std::string pdf_stream_object(const std::string& content) {
    // Length counts the content alone, without the line feed before endstream.
    return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

std::string pdf_assemble(const std::vector<std::string>& bodies) {
    std::string file = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < bodies.size(); ++k) {
        // Taken before the object is appended, because the table needs the byte where its number
        // begins; the first object starts at 9, right after the header line.
        offsets.push_back(file.size());
        file += std::to_string(k + 1) + " 0 obj\n" + bodies[k] + "\nendobj\n";
    }
    const size_t xref = file.size();
    // One more than the bodies, for the free entry of object 0.
    const std::string count = std::to_string(bodies.size() + 1);
    file += "xref\n0 " + count + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes, hence the zero padding and the space before the
        // line feed.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        file += entry;
    }
    file += "trailer\n<< /Size " + count + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return file;
}

bool write_binary_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(file_path(path), std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();  // a full disk shows only here, when the last bytes go out
    return !f.fail();
}

bool write_report_pdf(const std::string& path, const std::string& name, const std::vector<ReportRow>& rows,
                      const std::vector<double>& logpower, double mean, const RgbImage& image_a,
                      const RgbImage& image_b, const std::vector<double>& hr, char sex, int32_t age,
                      double cycle_s, const std::vector<Annotation>& annotations) {
    const bool logo = report_logo().present();
    std::string page1, page2;
    draw_page1(page1, name, rows, logpower, mean, sex, age);
    draw_page2(page2, name, image_a, image_b, hr, cycle_s, annotations);
    const std::string fonts = " /Resources << /Font << /F1 7 0 R /F2 8 0 R >>";
    // The order is fixed: an object's number is its position plus one, and the references in these
    // strings rely on it. pdf_assemble also expects the catalog first.
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts +
            (logo ? " /XObject <<" + pdf_logo_resource(11) + " >>" : "") + " >> /Contents 5 0 R >>",
        "<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts + " /XObject << /Im1 9 0 R /Im2 10 0 R" +
            pdf_logo_resource(11) + " >> >> /Contents 6 0 R >>",
        pdf_stream_object(page1),
        pdf_stream_object(page2),
        pdf_font_object(false),
        pdf_font_object(true),
        pdf_image_xobject(image_a.width > 0 ? image_a : image_b),
        pdf_image_xobject(image_b.width > 0 ? image_b : image_a),
    };
    // Last, as object 11, so leaving it out shifts no other number.
    if (logo) bodies.push_back(pdf_logo_xobject());
    return write_binary_file(path, pdf_assemble(bodies));
}
