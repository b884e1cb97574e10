#pragma once
// Drawing primitives shared by the PDF reports: each appends whole content
// stream operator lines (ended by LF) to `out`. Reals are written with six
// significant digits as printf's %g gives them; texts are UTF-8, turned into
// WinAnsiEncoding by pdf_winansi, escaped with pdf_escape and drawn with the
// standard fonts F1 (Helvetica) and F2 (Helvetica-Bold), which declare that
// encoding (pdf_font_object).
#include <string>
#include <vector>

#include "engine/markers.h"
#include "report/report_logo.h"
#include "report/tfr_image.h"

// A real as it goes into the PDF: "%g" (six significant digits).
std::string pdf_number(double v);
// UTF-8 text in WinAnsiEncoding, one byte per character: ASCII unchanged, a
// character the encoding lacks (or a malformed byte) becomes "?".
std::string pdf_winansi(const std::string& text);
// The first `characters` characters of UTF-8 `text`, never half of one.
std::string pdf_text_prefix(const std::string& text, size_t characters);
// Estimated width of `text` at `size`: characters x 0.52 x size (no font
// metrics).
double pdf_text_width(const std::string& text, double size);
// Body of the font object of F1 (Helvetica) or, when bold, F2.
std::string pdf_font_object(bool bold);

// A backslash before every "(", ")" and "\"; all other bytes unchanged.
std::string pdf_escape(const std::string& text);

void pdf_text(std::string& out, double x, double y, double size, const std::string& text, bool bold, double r,
              double g, double b);
// Text turned 90 degrees counter-clockwise about (x, y), always F1.
void pdf_text_rotated(std::string& out, double x, double y, double size, const std::string& text, double r,
                      double g, double b);
void pdf_line(std::string& out, double x1, double y1, double x2, double y2, double width, double r, double g,
              double b);
// (x, y) is the lower-left corner.
void pdf_fill_rect(std::string& out, double x, double y, double w, double h, double r, double g, double b);
// One dashed dark-blue vertical line per annotation with 0 <= onset <= duration
// across the plot area x0..x0+width, y..y+h; with `labels` the annotation's
// text is drawn centred above it. Nothing for duration <= 0.
void pdf_markers(std::string& out, const std::vector<Annotation>& annotations, double duration, double x0,
                 double width, double y, double h, bool labels);

// Fill colour of a logpower cell d above (reds) or below (greys) the level.
void deviation_colour(double d, double& r, double& g, double& b);
// Black or white, whichever reads on a fill of this luminance.
bool label_is_white(double r, double g, double b);
// A filled value cell with its centred label: grey 0.9 and no label for NaN.
// The label is drawn at `size`, centred on `label_x`, baseline `label_y`.
void pdf_value_cell(std::string& out, double value, double level, double x, double y, double w, double h,
                    double label_x, double label_y, double size);
// "%.2g": two significant digits.
std::string format_2g(double v);

// Body of an image XObject holding `image` zlib-compressed (no "endobj").
std::string pdf_image_xobject(const RgbImage& image);
// Body of the logo's JPEG image XObject; only when the logo is present.
std::string pdf_logo_xobject();
// " /Logo n 0 R" when the logo is present, else "".
std::string pdf_logo_resource(int n);
// The logo, 118 pt wide, top-left at (437, 818); nothing when absent.
void pdf_draw_logo(std::string& out);
