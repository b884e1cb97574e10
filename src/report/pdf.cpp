/*
 * Turns text, lines, filled cells, images and the logo into PDF operators and object bodies.
 * Functions that draw text, lines or fills set their own colour first, so none depends on a colour
 * left by an earlier call. Text passes through pdf_winansi and then pdf_escape before it becomes a
 * string operand, and pdf_text_width counts the same converted characters to centre it. Image
 * bodies hold dictionary and stream; the caller adds the object number.
 */
#include "report/pdf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "report/png.h"

namespace {
// Colour of the marker labels. pdf_markers spells out the same three numbers in its line operator,
// so change both together.
const double marker_r = 0.12, marker_g = 0.25, marker_b = 0.55;
}

std::string pdf_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

namespace {

// Unicode code points of the bytes 0x80..0x9F in WinAnsiEncoding; 0 where
// the encoding leaves the byte unused.
const uint32_t winansi_80_9f[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The code point of the UTF-8 character at `i` and its length in bytes; a
// byte that does not start a well-formed character is one character of its
// own, reported as code point -1.
int64_t decode_utf8(const std::string& s, size_t i, size_t& length) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = byte(i);
    // Set before any return, so a caller stepping by length moves on one byte after a malformed
    // one and cannot stall.
    length = 1;
    if (lead < 0x80) return lead;
    size_t extra;
    uint32_t cp, min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07u, min = 0x10000;
    } else {
        return -1;
    }
    if (i + extra >= s.size()) return -1;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t c = byte(i + k);
        if ((c & 0xC0u) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // Rejects values the bit pattern alone lets through: E0 80 80 decodes to 0, below the 0x800 a
    // three-byte form must reach. Surrogates and values above 0x10FFFF fail too, while E2 82 AC
    // gives 0x20AC and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    length = extra + 1;
    return cp;
}

// ASCII and 0xA0..0xFF keep their number as the byte; other code points are searched in the table,
// whose index gives the byte: U+2013 stands at index 22 and becomes 0x96.
char winansi_byte(int64_t cp) {
    if (cp < 0) return '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (uint32_t k = 0; k < 32; ++k)
        if (winansi_80_9f[k] != 0 && winansi_80_9f[k] == cp) return static_cast<char>(0x80 + k);
    return '?';
}

}  // namespace

std::string pdf_winansi(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0, length = 1; i < text.size(); i += length) out += winansi_byte(decode_utf8(text, i, length));
    return out;
}

std::string pdf_text_prefix(const std::string& text, size_t characters) {
    size_t i = 0, length = 1;
    // Only the length matters here; a malformed byte counts as one character, as it does in
    // pdf_winansi.
    for (size_t n = 0; n < characters && i < text.size(); ++n, i += length) decode_utf8(text, i, length);
    return text.substr(0, i);
}

double pdf_text_width(const std::string& text, double size) {
    // Counts converted bytes, so an accented letter of two UTF-8 bytes counts once. Ten characters
    // at size 9 give 46.8.
    return static_cast<double>(pdf_winansi(text).size()) * 0.52 * size;
}

std::string pdf_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // An unescaped parenthesis could end the PDF string early or leave it open.
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string pdf_font_object(bool bold) {
    return std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + (bold ? "Helvetica-Bold" : "Helvetica") +
           " /Encoding /WinAnsiEncoding >>";
}

namespace {
std::string text_string(const std::string& text) { return "(" + pdf_escape(pdf_winansi(text)) + ")"; }

void append_colour(std::string& out, double r, double g, double b) {
    out += pdf_number(r) + " " + pdf_number(g) + " " + pdf_number(b);
}
}  // namespace

void pdf_text(std::string& out, double x, double y, double size, const std::string& text, bool bold, double r,
              double g, double b) {
    append_colour(out, r, g, b);
    out += " rg BT /";
    out += bold ? "F2" : "F1";
    out += " " + pdf_number(size) + " Tf " + pdf_number(x) + " " + pdf_number(y) + " Td " + text_string(text) +
           " Tj ET\n";
}

void pdf_text_rotated(std::string& out, double x, double y, double size, const std::string& text, double r,
                      double g, double b) {
    append_colour(out, r, g, b);
    // The matrix 0 1 -1 0 makes the baseline run upwards from (x, y).
    out += " rg BT /F1 " + pdf_number(size) + " Tf 0 1 -1 0 " + pdf_number(x) + " " + pdf_number(y) + " Tm " +
           text_string(text) + " Tj ET\n";
}

void pdf_line(std::string& out, double x1, double y1, double x2, double y2, double width, double r, double g,
              double b) {
    append_colour(out, r, g, b);
    out += " RG " + pdf_number(width) + " w " + pdf_number(x1) + " " + pdf_number(y1) + " m " + pdf_number(x2) +
           " " + pdf_number(y2) + " l S\n";
}

void pdf_fill_rect(std::string& out, double x, double y, double w, double h, double r, double g, double b) {
    append_colour(out, r, g, b);
    out += " rg " + pdf_number(x) + " " + pdf_number(y) + " " + pdf_number(w) + " " + pdf_number(h) + " re f\n";
}

void pdf_markers(std::string& out, const std::vector<Annotation>& annotations, double duration, double x0,
                 double width, double y, double h, bool labels) {
    if (annotations.empty() || duration <= 0) return;
    for (const Annotation& a : annotations) {
        if (a.onset_s < 0 || a.onset_s > duration) continue;
        // Onset 30 of 120 s on a plot 430 wide from 98 lands at 205.5.
        const double x = a.onset_s / duration * width + x0;
        out += "0.12 0.25 0.55 RG 0.7 w [2 2] 0 d ";
        out += pdf_number(x) + " " + pdf_number(y) + " m " + pdf_number(x) + " " + pdf_number(y + h);
        // Back to solid strokes, or the lines drawn after the markers would be dashed too.
        out += " l S [] 0 d\n";
        if (labels)
            pdf_text(out, x - pdf_text_width(a.text, 7) / 2, y + h + 2, 7, a.text, true, marker_r, marker_g,
                     marker_b);
    }
}

// Reds darken until d = 3 and greys until d = -5, then stay put. A d of 1.5 gives t = 0.5 and the
// colour 0.78, 0.325, 0.21; -2.5 gives grey 0.65, and 0 the lightest grey, 0.82.
void deviation_colour(double d, double& r, double& g, double& b) {
    if (d > 0) {
        const double t = std::min(d / 3, 1.0);
        r = 0.96 - 0.36 * t;
        g = 0.55 - 0.45 * t;
        b = 0.35 - 0.28 * t;
    } else {
        r = g = b = 0.82 - 0.34 * std::min(-d / 5, 1.0);
    }
}

bool label_is_white(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b < 0.55; }

void pdf_value_cell(std::string& out, double value, double level, double x, double y, double w, double h,
                    double label_x, double label_y, double size) {
    // Must come before the colour is chosen: NaN fails every comparison and has no place on the
    // scale.
    if (std::isnan(value)) {
        pdf_fill_rect(out, x, y, w, h, 0.9, 0.9, 0.9);
        return;
    }
    double r, g, b;
    deviation_colour(value - level, r, g, b);
    pdf_fill_rect(out, x, y, w, h, r, g, b);
    const std::string label = format_2g(value);
    const double ink = label_is_white(r, g, b) ? 1.0 : 0.0;
    pdf_text(out, label_x - pdf_text_width(label, size) / 2, label_y, size, label, false, ink, ink, ink);
}

std::string format_2g(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g", v);
    return buf;
}

std::string pdf_image_xobject(const RgbImage& image) {
    const uint32_t n = static_cast<uint32_t>(image.rgb.size());
    // Room for the worst case of the fixed codes, 9 bits per byte plus framing, so the compressor
    // does not run out of space. compressed_len goes in as the capacity and comes back as the size
    // used.
    std::vector<uint8_t> compressed(static_cast<size_t>(n) + 128 + n / 8);
    uint32_t compressed_len = static_cast<uint32_t>(compressed.size());
    zlib_compress(compressed.data(), &compressed_len, image.rgb.data(), n, 6);
    compressed.resize(compressed_len);
    std::string body = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height " +
                       std::to_string(image.height) +
                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                       std::to_string(compressed.size()) + " >>\nstream\n";
    body.append(compressed.begin(), compressed.end());
    body += "\nendstream";
    return body;
}

std::string pdf_logo_xobject() {
    const ReportLogo& logo = report_logo();
    std::string body = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(logo.width) + " /Height " +
                       std::to_string(logo.height) +
                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                       std::to_string(logo.jpeg.size()) + " >>\nstream\n";
    // The JPEG bytes go in as they are, since DCTDecode lets the PDF reader decode them.
    body.append(logo.jpeg.begin(), logo.jpeg.end());
    body += "\nendstream";
    return body;
}

std::string pdf_logo_resource(int n) {
    if (!report_logo().present()) return "";
    return " /Logo " + std::to_string(n) + " 0 R";
}

void pdf_draw_logo(std::string& out) {
    const ReportLogo& logo = report_logo();
    if (!logo.present()) return;
    // Keeps the aspect ratio: a 236 x 100 logo becomes 50 high with its lower edge at 768. The
    // present() check above rules out a zero width.
    const double h = static_cast<double>(logo.height) * 118 / logo.width;
    out += "q " + pdf_number(118) + " 0 0 " + pdf_number(h) + " " + pdf_number(437) + " " + pdf_number(818 - h) +
           " cm /Logo Do Q\n";
}
