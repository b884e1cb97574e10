/*
 * Builds a PDF report in memory, with summary pages first and then one page per recording, and
 * writes it in one go. The summary is drawn before anything else, because its page count fixes
 * both the object numbers and the total in the page labels. Its grid sizes are worked out once,
 * the recordings are split into pages by the rows that fit, and then each page is drawn. The
 * object bodies must be appended in exactly the order that the numbers computed beforehand assume.
 * Heights are PDF points counted upward from the bottom of the page.
 */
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

// The lowest a summary row's bottom edge may go: the column labels and
// "Cycles" below the grid then stay clear of the page label at y 22.
const double grid_floor = 60;

// The summary's grid: one row per recording, one column per breathing cycle,
// the same on every summary page.
struct SummaryGrid {
    // Starts at 1 so that cell_width is never a division by zero, even when all series are empty.
    size_t columns = 1;
    double cell_width = 0;
    double row_height = 0;
    double label_size = 0;
    double level = 0;
};

SummaryGrid summary_grid(const std::vector<BatchRecording>& recordings, char sex, int32_t age) {
    SummaryGrid grid;
    // The longest series sets the column count; shorter rows simply end earlier.
    for (const BatchRecording& r : recordings) grid.columns = std::max(grid.columns, r.series.size());
    grid.cell_width = grid_width / static_cast<double>(grid.columns);
    // Shares 320 points among the rows, kept between 16 and 30: 8 recordings would get 40 and take
    // 30, 16 get 20, and 40 would get 8 and take 16. `recordings` must not be empty here.
    const double even = 320.0 / static_cast<double>(recordings.size());
    grid.row_height = std::min(even > 16 ? even : 16.0, 30.0);
    // The small size starts at 21 columns: 377 / 20 is 18.85, 377 / 21 is 17.95.
    grid.label_size = grid.cell_width < 18 ? 6.5 : 8;
    grid.level = norm_logpower(sex, age);
    return grid;
}

// The heading "ZQW (logpower)" at `yh`, the recordings [first, first + count)
// as rows of cells below it, then the column labels and "Cycles".
void draw_grid(std::string& out, const SummaryGrid& grid, const std::vector<BatchRecording>& recordings,
               size_t first, size_t count, double yh) {
    pdf_text(out, 56, yh, 13, "ZQW (logpower)", true, 0, 0, 0);
    const double rh = grid.row_height, cw = grid.cell_width, size = grid.label_size;
    const double top = yh - 12;
    for (size_t r = 0; r < count; ++r) {
        const BatchRecording& rec = recordings[first + r];
        // `t` is the row's top edge; rows are 5 points apart, the same pitch that rows_that_fit
        // counts with.
        const double t = top - (rh + 5) * static_cast<double>(r);
        // The length is taken from the converted text, not from the UTF-8 bytes. A label of 22
        // stays whole; a longer one becomes a prefix of 21 and "..".
        const bool shorten = pdf_winansi(rec.label).size() > 22;
        const std::string label = shorten ? pdf_text_prefix(rec.label, 21) + ".." : rec.label;
        pdf_text(out, 56, t - rh / 2 - 3, 8.5, label, false, 0.1, 0.1, 0.1);
        for (size_t j = 0; j < rec.series.size(); ++j) {
            const double x = grid_left + static_cast<double>(j) * cw;
            // The cell is drawn half a point narrower than its column, which leaves a thin gap to
            // its neighbour, while the value is still centred on the full column.
            pdf_value_cell(out, rec.series[j], grid.level, x, t - rh, cw - 0.5, rh, x + cw / 2,
                           (t - rh) + rh / 2 - size / 2 + 1, size);
        }
    }
    // Bottom edge of the last row. `count` must be at least 1, or the unsigned subtraction would
    // wrap; rows_that_fit guarantees that.
    const double bottom = top - (rh + 5) * static_cast<double>(count - 1) - rh;
    for (size_t j = 0; j < grid.columns; ++j) {
        // Beyond 18 columns just the even cycle numbers are printed, so that the labels do not
        // crowd. Cycles count from 0.
        if (grid.columns > 18 && j % 2 != 0) continue;
        text_centred(out, grid_left + static_cast<double>(j) * cw + cw / 2, bottom - 12, 8, std::to_string(j), 0.3);
    }
    // 366.5 is the middle of the grid, 178 + 377 / 2.
    text_centred(out, 366.5, bottom - 26, 9, "Cycles", 0.3);
}

// How many rows fit below a heading at `yh`, at least one.
size_t rows_that_fit(const SummaryGrid& grid, double yh, size_t left) {
    const double top = yh - 12, pitch = grid.row_height + 5;
    // Starting at one keeps the page split in draw_summary moving forward even when the heading
    // sits too low for a row. The loop tests the bottom edge of the next row: with top 726 and
    // rows of 16, the 31st ends at 80 and fits, the 32nd would end at 59, so the page takes 31.
    size_t count = 1;
    while (count < left && top - pitch * static_cast<double>(count) - grid.row_height >= grid_floor) ++count;
    return count;
}

// The summary pages' content streams. The first page holds the title, the
// name, the rows, the warning and as many recordings as fit; the rest go on
// to further pages with the title, the name and the same grid.
std::vector<std::string> draw_summary(const std::string& name, const std::vector<ReportRow>& rows,
                                      const std::vector<BatchRecording>& recordings, char sex, int32_t age,
                                      bool warn) {
    const size_t n = recordings.size();
    std::string first_page;
    pdf_text(first_page, 56, 802, 17, "Zequavi Live - report", true, 0, 0, 0);
    pdf_text(first_page, 56, 776, 13, "Name: " + name, true, 0, 0, 0);
    // Copied before the rows and the warning are added, so that further pages start with the title
    // and name alone.
    const std::string title = first_page;
    draw_report_rows(first_page, rows);
    double y = 752 - 16 * static_cast<double>(rows.size());
    if (warn) {
        // The warning moves the grid down by 58 points in all, 6 above the box and 52 for the box
        // and the space under it.
        y -= 6;
        pdf_fill_rect(first_page, 56, y - 40, 483, 44, 0.99, 0.93, 0.80);
        pdf_text(first_page, 62, y - 10, 9,
                 "Batch processing: age & sex were not set per person, so the age/sex-normalised level", false, 0.55,
                 0.30, 0);
        pdf_text(first_page, 62, y - 22, 9,
                 "may be inaccurate - the red/grey colour thresholds below should be ignored. For an", false, 0.55,
                 0.30, 0);
        pdf_text(first_page, 62, y - 34, 9,
                 "interpretable report, use 'Import folder' and set the correct age and sex for this person.", false,
                 0.55, 0.30, 0);
        y -= 52;
    }
    const SummaryGrid grid = summary_grid(recordings, sex, age);
    const double first_yh = y - 14, next_yh = 752 - 14;

    // The split is finished before any page is drawn, since each label needs the total number of
    // pages.
    std::vector<std::pair<size_t, size_t>> split;  // first recording and count per page
    for (size_t first = 0; first < n;) {
        const size_t count = rows_that_fit(grid, split.empty() ? first_yh : next_yh, n - first);
        split.emplace_back(first, count);
        first += count;
    }
    const size_t pages = split.size() + n;
    std::vector<std::string> contents;
    for (size_t p = 0; p < split.size(); ++p) {
        std::string out = p == 0 ? first_page : title;
        draw_grid(out, grid, recordings, split[p].first, split[p].second, p == 0 ? first_yh : next_yh);
        pdf_text(out, 262, 22, 8, page_label(p + 1, pages), false, 0.5, 0.5, 0.5);
        pdf_draw_logo(out);
        contents.push_back(std::move(out));
    }
    return contents;
}

// An indirect reference to an object of generation 0, as the PDF syntax writes it.
std::string ref(size_t object) { return std::to_string(object) + " 0 R"; }

}  // namespace

void batch_recording_page(std::string& out, const BatchRecording& recording, double cycle_s) {
    pdf_text(out, 56, 802, 13, recording.label, true, 0, 0, 0);
    pdf_text(out, 98, 784, 12, "Mean HR", true, 0, 0, 0);
    draw_hr_chart(out, recording.hr, cycle_s, recording.markers, false);
    // Both panels get this one duration, taken from the heart-rate series, and the first panel's
    // return value places the second.
    const double T = hr_page_duration(recording.hr);
    const double next = draw_tfr_panel(out, "ImA", recording.image_a, 614, "TFR - high time resolution",
                                       recording.markers, T);
    draw_tfr_panel(out, "ImB", recording.image_b, next, "TFR - high frequency resolution", recording.markers, T);
}

bool write_batch_report_pdf(const std::string& path, const std::string& name, const std::vector<ReportRow>& rows,
                            const std::vector<BatchRecording>& recordings, char sex, int32_t age, double cycle_s,
                            bool warn) {
    // Without a recording the row height would be a division by zero; the caller gets false and no
    // file is written.
    if (recordings.empty()) return false;
    const size_t n = recordings.size();
    const std::vector<std::string> summary = draw_summary(name, rows, recordings, sex, age, warn);
    // Objects: catalog, page tree, the summary pages, the recording pages,
    // their contents in the same order, the two fonts, two images per
    // recording and the logo.
    const size_t s = summary.size(), pages = s + n;
    // With one summary page and two recordings, `pages` is 3: the pages are objects 3 to 5, their
    // contents 6 to 8, the fonts 9 and 10, the images 11 to 14 and the logo 15.
    const size_t first_content = 3 + pages, fonts_at = 3 + 2 * pages, images_at = fonts_at + 2;
    const bool logo = report_logo().present();
    const std::string fonts = " /Resources << /Font << /F1 " + ref(fonts_at) + " /F2 " + ref(fonts_at + 1) + " >>";
    const std::string logo_resource = pdf_logo_resource(static_cast<int>(images_at + 2 * n));

    // The body at index k is object k + 1, so the catalog is 1 and the page tree 2. A body added
    // or moved below needs the numbers above changed to match.
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids = "<< /Type /Pages /Kids [" + ref(3);
    for (size_t k = 1; k < pages; ++k) kids += " " + ref(3 + k);
    bodies.push_back(kids + "] /Count " + std::to_string(pages) + " >>");
    for (size_t k = 0; k < s; ++k)
        bodies.push_back("<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts +
                         (logo ? " /XObject <<" + logo_resource + " >>" : "") + " >> /Contents " +
                         ref(first_content + k) + " >>");
    for (size_t i = 0; i < n; ++i)
        bodies.push_back("<< /Type /Page /Parent 2 0 R " + pdf_media_box() + fonts + " /XObject << /ImA " +
                         ref(images_at + 2 * i) + " /ImB " + ref(images_at + 1 + 2 * i) + logo_resource +
                         " >> >> /Contents " + ref(first_content + s + i) + " >>");
    for (const std::string& content : summary) bodies.push_back(pdf_stream_object(content));
    for (size_t i = 0; i < n; ++i) {
        std::string page;
        batch_recording_page(page, recordings[i], cycle_s);
        // Numbering runs on from the summary: after two summary pages the first recording is page
        // 3.
        pdf_text(page, 262, 22, 8, page_label(s + 1 + i, pages), false, 0.5, 0.5, 0.5);
        pdf_draw_logo(page);
        bodies.push_back(pdf_stream_object(page));
    }
    bodies.push_back(pdf_font_object(false));
    bodies.push_back(pdf_font_object(true));
    for (const BatchRecording& r : recordings) {
        // An image without width is replaced by the other of its pair, so each recording still
        // fills two objects and later numbers hold.
        bodies.push_back(pdf_image_xobject(r.image_a.width > 0 ? r.image_a : r.image_b));
        bodies.push_back(pdf_image_xobject(r.image_b.width > 0 ? r.image_b : r.image_a));
    }
    // The logo comes last, so leaving it out shifts no other object's number.
    if (logo) bodies.push_back(pdf_logo_xobject());
    return write_binary_file(path, pdf_assemble(bodies));
}
