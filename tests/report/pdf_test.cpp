// The PDF drawing primitives: exact operator text, escaping, the value-cell
// colour rule, two-digit labels, and the image objects read back by Python.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "report/pdf.h"
#include "report/report_logo.h"
#include "test_support.h"

namespace {

// Compares the PDF drawing functions with exact expected strings, from the text helpers (escaping,
// encoding, widths, number formats) through the colour rule to the drawing calls that combine them
// and the objects for fonts, logo and images. The drawing functions append operators to a string
// owned by the caller, so the tests clear it between calls and compare the whole of it. The logo
// is shared state set through set_report_logo, and the test that uses it restores the empty logo
// through a guard object. Two tests pass data through Python, whose codec and zlib give a second
// opinion independent of the C++ code.
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// The last case pins the order of work. A backslash and a closing parenthesis must give four
// characters; escaping parentheses first and backslashes afterwards would double the added
// backslash too and give five.
TEST(PdfEscape, BackslashBeforeParenthesesAndBackslashOnly) {
    struct Case {
        // These are std::string because one case holds a NUL byte. It is built with an explicit
        // length of 6, since a plain literal would end at the NUL.
        std::string in, out;
    } cases[] = {
        {"a(b)c\\d", "a\\(b\\)c\\\\d"},
        {"", ""},
        {"((", "\\(\\("},
        {"J\xc3\xb6rg \xe2\x82\xac", "J\xc3\xb6rg \xe2\x82\xac"},  // UTF-8 bytes unchanged
        {std::string("a\0b\n\r\t", 6), std::string("a\0b\n\r\t", 6)},
        {"\\)", "\\\\\\)"},
    };
    for (const Case& c : cases) EXPECT_EQ(pdf_escape(c.in), c.out) << c.in;
}

// Valid characters missing from the encoding become one ? each, while malformed input gives one ?
// per bad byte. So the seven bytes of U+20AD and U+1F600 give two marks, but the five overlong and
// surrogate bytes give five. One literal is split before its b because a hex escape swallows all
// hex digits that follow it, and b is one.
TEST(PdfWinAnsi, MapsUtf8AndMarksWhatTheEncodingLacks) {
    struct Case {
        std::string in, out;
        const char* why;
    } cases[] = {
        {"Plain (ASCII) \\ text", "Plain (ASCII) \\ text", "ASCII byte for byte"},
        {std::string("a\0b\n\t\x7f", 6), std::string("a\0b\n\t\x7f", 6), "control bytes pass"},
        {"J\xc3\xbcrgen M\xc3\xbcller", "J\xfcrgen M\xfcller", "two-byte Latin-1 letters"},
        {"\xc3\x85ngstr\xc3\xb6m Zo\xc3\xab", "\xc5ngstr\xf6m Zo\xeb", "upper and lower case"},
        {"\xe2\x82\xac \xe2\x80\x94 \xc5\x92 \xc5\xb8", "\x80 \x97 \x8c \x9f", "the 0x80..0x9F block"},
        {"\xc2\xa0\xc3\xbf", "\xa0\xff", "ends of the Latin-1 block"},
        {"\xc2\x81", "?", "a C1 control is not in the encoding"},
        {"\xe2\x82\xad\xf0\x9f\x98\x80x", "??x", "one ? per character, not per byte"},
        {"a\xff" "b\xc3", "a?b?", "a stray byte and a cut-off character"},
        {"\xc0\xaf\xed\xa0\x80", "?????", "overlong and surrogate forms are malformed bytes"},
        {"", "", "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(pdf_winansi(c.in), c.out) << c.why;
}

TEST(PdfWinAnsi, AgreesWithPythonsCp1252OverTheBasicPlane) {
    // Every code point below U+10000 but the surrogates, and two beyond, as
    // UTF-8; Python's own codec says what each becomes.
    auto r = zqw_test::run_python(
        "import sys\n"
        "cps = [c for c in range(1, 0x10000) if not 0xD800 <= c <= 0xDFFF] + [0x1F600, 0x10FFFF]\n"
        "s = ''.join(map(chr, cps))\n"
        "sys.stdout.write(s.encode('utf-8').hex() + ' ' + s.encode('cp1252', errors='replace').hex())\n");
    ASSERT_EQ(r.exit_code, 0);
    // The script prints the UTF-8 input and the cp1252 result as hex with one space between them,
    // so control and non-ASCII bytes do not have to survive as text on standard output.
    const size_t space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos);
    auto unhex = [](const std::string& hex) {
        std::string bytes;
        // Two hex digits make one byte, for example c3 gives 195. The bound i + 1 leaves out an
        // odd digit at the end instead of reading half a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    };
    // With errors='replace' Python writes one ? for a character the code page lacks, which is the
    // same rule the cases above ask of pdf_winansi, so the two results can be compared directly.
    const std::string expected = unhex(r.out.substr(space + 1));
    const std::string mapped = pdf_winansi(unhex(r.out.substr(0, space)));
    // Both sides hold one byte per code point: 65535 minus 2048 surrogates plus the 2 beyond the
    // plane makes 63489.
    ASSERT_EQ(mapped.size(), expected.size());
    // A plain truth check keeps a failure from printing both strings of more than sixty thousand
    // bytes.
    EXPECT_TRUE(mapped == expected);
}

TEST(PdfWinAnsi, WidthsAndPrefixesCountCharacters) {
    // The width is 0.52 times the font size for each character, not each byte: this name has four
    // bytes but three characters, so 15.6 at size 10.
    EXPECT_DOUBLE_EQ(pdf_text_width("Zo\xc3\xab", 10), 3 * 0.52 * 10);
    EXPECT_DOUBLE_EQ(pdf_text_width("77", 7), 2 * 0.52 * 7);
    // The prefix length is in characters and a multi-byte letter is kept whole. Cutting by bytes
    // could split a letter and leave a malformed tail. A count beyond the end gives the whole
    // text.
    EXPECT_EQ(pdf_text_prefix("\xc3\x85ngstr\xc3\xb6m", 7), "\xc3\x85ngstr\xc3\xb6");
    EXPECT_EQ(pdf_text_prefix("\xc3\x85ngstr\xc3\xb6m", 1), "\xc3\x85");
    EXPECT_EQ(pdf_text_prefix("abc", 5), "abc");
    // A malformed byte counts as one character, in line with the single ? that pdf_winansi makes
    // of it.
    EXPECT_EQ(pdf_text_prefix("a\xff" "b", 2), "a\xff");
}

// Rounding decides the form: 99.6 rounds to 100, which no longer fits two digits before the point,
// so it turns into 1e+02. 9.95 gives 9.9 because the nearest double lies slightly below 9.95.
TEST(PdfFormat2g, TwoSignificantDigits) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {5.234, "5.2"}, {12.7, "13"},       {0.0473, "0.047"}, {-1.26, "-1.3"}, {123.4, "1.2e+02"},
        {0, "0"},       {99.6, "1e+02"},    {-0.00001, "-1e-05"}, {7, "7"},     {9.95, "9.9"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_2g(c.v), c.text) << c.v;
}

// Six digits also hide the noise of binary arithmetic: 297.5 - 14.04 prints as 283.46, and 430 *
// 320 / 1200 is cut to 114.667. The other drawing tests rely on this format for their coordinates.
TEST(PdfNumber, SixSignificantDigitsLikeAStream) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {56, "56"},         {0.33, "0.33"},     {430.0 * 320 / 1200, "114.667"}, {297.5 - 14.04, "283.46"},
        {0, "0"},           {-14, "-14"},       {0.00001, "1e-05"},              {1e6, "1e+06"},
        {999999, "999999"}, {0.0001, "0.0001"},
    };
    for (const Case& c : cases) EXPECT_EQ(pdf_number(c.v), c.text) << c.v;
}

// The two ramps have different lengths. Red runs from (0.96, 0.55, 0.35) to (0.6, 0.1, 0.07) and
// stops at d = 3, so 1.5 is halfway and red is 0.96 - 0.18 = 0.78. Grey runs from 0.82 to 0.48 and
// stops at d = -5, so -2.5 gives 0.65. Zero belongs to the grey side.
TEST(PdfDeviationColour, RedsAboveGreysAtAndBelow) {
    struct Case {
        double d, r, g, b;
        bool white_label;
    } cases[] = {
        {0, 0.82, 0.82, 0.82, false},
        {5, 0.6, 0.1, 0.07, true},
        {3, 0.6, 0.1, 0.07, true},
        {1.5, 0.96 - 0.18, 0.55 - 0.225, 0.35 - 0.14, true},
        {1e-9, 0.96, 0.55, 0.35, false},
        {-10, 0.48, 0.48, 0.48, true},
        {-5, 0.48, 0.48, 0.48, true},
        {-2.5, 0.82 - 0.17, 0.82 - 0.17, 0.82 - 0.17, false},
    };
    for (const Case& c : cases) {
        // The start value lies outside the colour range, so a channel the function failed to set
        // would show up as an error.
        double r = -1, g = -1, b = -1;
        deviation_colour(c.d, r, g, b);
        EXPECT_NEAR(r, c.r, 1e-9) << c.d;
        EXPECT_NEAR(g, c.g, 1e-9) << c.d;
        EXPECT_NEAR(b, c.b, 1e-9) << c.d;
        // The label colour is chosen from the resulting fill and not from d: grey 0.65 still takes
        // a dark label, grey 0.48 a white one.
        EXPECT_EQ(label_is_white(r, g, b), c.white_label) << c.d;
    }
}

// Lower-case rg sets the fill colour, which text and rectangles use, while upper-case RG sets the
// stroke colour for lines. Each call sets its own colour, so no call depends on the one before it.
// Bold text selects font F2 and regular text F1.
TEST(PdfPrimitives, ExactOperatorLines) {
    std::string out;
    pdf_text(out, 56, 802, 17, "text", true, 0, 0, 0);
    EXPECT_EQ(out, "0 0 0 rg BT /F2 17 Tf 56 802 Td (text) Tj ET\n");
    out.clear();
    pdf_text(out, 56, 802, 17, "a(b)", false, 0.3, 0.3, 0.3);
    EXPECT_EQ(out, "0.3 0.3 0.3 rg BT /F1 17 Tf 56 802 Td (a\\(b\\)) Tj ET\n");
    out.clear();
    pdf_fill_rect(out, 56, 578, 79.9, 46, 0.9, 0.9, 0.9);
    EXPECT_EQ(out, "0.9 0.9 0.9 rg 56 578 79.9 46 re f\n");
    out.clear();
    pdf_line(out, 98, 660, 528, 660, 0.8, 0.55, 0.55, 0.55);
    EXPECT_EQ(out, "0.55 0.55 0.55 RG 0.8 w 98 660 m 528 660 l S\n");
    out.clear();
    // The matrix 0 1 -1 0 turns the text a quarter turn anticlockwise, and its last two numbers
    // place it, so there is no separate Td as in upright text.
    pdf_text_rotated(out, 68, 691, 9, "HR (BPM)", 0.3, 0.3, 0.3);
    EXPECT_EQ(out, "0.3 0.3 0.3 rg BT /F1 9 Tf 0 1 -1 0 68 691 Tm (HR \\(BPM\\)) Tj ET\n");
    // Text goes in as UTF-8 and into the string in WinAnsiEncoding.
    out.clear();
    pdf_text(out, 56, 776, 13, "Name: J\xc3\xbcrgen (\xe2\x82\xac)", true, 0, 0, 0);
    EXPECT_EQ(out, "0 0 0 rg BT /F2 13 Tf 56 776 Td (Name: J\xfcrgen \\(\x80\\)) Tj ET\n");
    out.clear();
    pdf_text_rotated(out, 68, 691, 9, "\xc3\x85", 0, 0, 0);
    EXPECT_EQ(out, "0 0 0 rg BT /F1 9 Tf 0 1 -1 0 68 691 Tm (\xc5) Tj ET\n");
    // The fonts must name WinAnsiEncoding because the strings are written in it; otherwise a
    // reader would take bytes above 0x7F from the font's own encoding and show other letters.
    EXPECT_EQ(pdf_font_object(false),
              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    EXPECT_EQ(pdf_font_object(true),
              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
}

// A marker at time t stands at x = 98 + t / 10 * 430, so 0, 5 and 10 land on 98, 313 and 528. The
// marks at -0.1 and 10.01 fall outside and are dropped. Each line ends by clearing the dash
// pattern, or later strokes would be dashed as well.
TEST(PdfMarkers, RangeIsInclusiveAndLabelsAreCentred) {
    const std::vector<Annotation> marks = {{0, "1"}, {10, "2"}, {-0.1, "3"}, {10.01, "4"}, {5, "77"}};
    std::string out;
    pdf_markers(out, marks, 10, 98, 430, 660, 110, false);
    EXPECT_EQ(out,
              "0.12 0.25 0.55 RG 0.7 w [2 2] 0 d 98 660 m 98 770 l S [] 0 d\n"
              "0.12 0.25 0.55 RG 0.7 w [2 2] 0 d 528 660 m 528 770 l S [] 0 d\n"
              "0.12 0.25 0.55 RG 0.7 w [2 2] 0 d 313 660 m 313 770 l S [] 0 d\n");
    out.clear();
    pdf_markers(out, {{5, "77"}}, 10, 98, 430, 660, 110, true);
    // "77" at size 7 is 7.28 pt wide: centred on 313 it starts at 309.36.
    EXPECT_EQ(out,
              "0.12 0.25 0.55 RG 0.7 w [2 2] 0 d 313 660 m 313 770 l S [] 0 d\n"
              "0.12 0.25 0.55 rg BT /F2 7 Tf 309.36 772 Td (77) Tj ET\n");
    // A duration of zero or less leaves no time scale to divide by, so nothing is drawn, not even
    // the marker at time 0.
    for (double duration : {0.0, -1.0}) {
        out.clear();
        pdf_markers(out, marks, duration, 98, 430, 660, 110, true);
        EXPECT_EQ(out, "") << duration;
    }
}

// The grey of a NaN cell, 0.9, is lighter than the 0.82 of a zero deviation, so a missing value
// cannot be taken for one that equals its reference.
TEST(PdfValueCell, NanIsGreyWithoutLabelOthersGetAContrastingLabel) {
    std::string out;
    pdf_value_cell(out, nan_value, 5, 56, 578, 79.9, 46, 96, 597.75, 8.5);
    EXPECT_EQ(out, "0.9 0.9 0.9 rg 56 578 79.9 46 re f\n");
    out.clear();
    pdf_value_cell(out, 10, 5, 56, 578, 79.9, 46, 96, 597.75, 8.5);
    // "10" at 8.5 pt is 8.84 wide; d = 5 is dark red, so the label is white.
    EXPECT_EQ(out,
              "0.6 0.1 0.07 rg 56 578 79.9 46 re f\n"
              "1 1 1 rg BT /F1 8.5 Tf 91.58 597.75 Td (10) Tj ET\n");
}

// The destructor clears the shared logo even when a fatal assertion leaves the test early, so
// later tests in the same process do not find a logo they never set.
struct LogoReset {
    ~LogoReset() { set_report_logo({}, 0, 0); }
};

// The logo is 118 wide and keeps its proportions: 118 * 100 / 312 = 37.8205 high. Its top edge
// stays at 818, so the lower edge is 818 - 37.8205 = 780.179. With no bytes or a zero side, both
// the drawing and the resource entry are empty, so the page does not refer to a missing object.
TEST(PdfLogo, DrawnOnlyWhenPresent) {
    LogoReset reset;
    struct Case {
        std::vector<uint8_t> jpeg;
        int width, height;
        std::string draw, resource;
    } cases[] = {
        {{0xFF, 0xD8}, 312, 100, "q 118 0 0 37.8205 437 780.179 cm /Logo Do Q\n", " /Logo 11 0 R"},
        {{}, 312, 100, "", ""},
        {{0xFF, 0xD8}, 0, 100, "", ""},
        {{0xFF, 0xD8}, 312, 0, "", ""},
    };
    for (const Case& c : cases) {
        set_report_logo(c.jpeg, c.width, c.height);
        std::string out;
        pdf_draw_logo(out);
        EXPECT_EQ(out, c.draw) << c.width << "x" << c.height;
        EXPECT_EQ(pdf_logo_resource(11), c.resource);
    }
    // The zero byte and the newline inside the data show that the bytes are copied by length and
    // unchanged. The stated length of 6 leaves out the line break before endstream.
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0x0A, 0xFF, 0xD9};
    set_report_logo(jpeg, 3, 2);
    EXPECT_EQ(pdf_logo_xobject(),
              std::string("<< /Type /XObject /Subtype /Image /Width 3 /Height 2 /ColorSpace /DeviceRGB "
                          "/BitsPerComponent 8 /Filter /DCTDecode /Length 6 >>\nstream\n") +
                  std::string(jpeg.begin(), jpeg.end()) + "\nendstream");
}

TEST(PdfImageXObject, DictionaryAndStreamInflateToThePixels) {
    RgbImage image;
    image.width = 7;
    image.height = 5;
    // The 105 values all differ, because 37 and the prime 251 share no factor, so a swapped or
    // shifted byte cannot go unnoticed.
    for (int i = 0; i < 7 * 5 * 3; ++i) image.rgb.push_back(static_cast<uint8_t>(i * 37 % 251));
    const std::string body = pdf_image_xobject(image);
    const std::string head = "<< /Type /XObject /Subtype /Image /Width 7 /Height 5 /ColorSpace /DeviceRGB "
                             "/BitsPerComponent 8 /Filter /FlateDecode /Length ";
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body.substr(0, 200);
    const size_t start = body.find(" >>\nstream\n");
    ASSERT_NE(start, std::string::npos);
    const size_t length = std::stoul(body.substr(head.size(), start - head.size()));
    // The separator just found is 11 characters long: a space, two brackets, a line break, the
    // word stream and another line break.
    const std::string stream = body.substr(start + 11);
    // The 10 extra characters are the line break and the word endstream, so this proves that the
    // stated length matches the stream exactly.
    ASSERT_EQ(stream.size(), length + 10);
    EXPECT_EQ(stream.substr(length), "\nendstream");
    auto r = zqw_test::run_python("import sys, zlib\nsys.stdout.write(zlib.decompress(sys.stdin.buffer.read()).hex())\n",
                                  stream.substr(0, length));
    ASSERT_EQ(r.exit_code, 0);
    std::string hex;
    for (uint8_t v : image.rgb) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", v);
        hex += buf;
    }
    EXPECT_EQ(r.out, hex);

    // An image without pixels still needs a real zlib stream, one that inflates to zero bytes. The
    // script cuts it out between the 7 characters of the stream line and the last 10.
    const std::string empty = pdf_image_xobject(RgbImage{});
    EXPECT_NE(empty.find("/Width 0 /Height 0"), std::string::npos);
    auto e = zqw_test::run_python("import sys, zlib\nd = sys.stdin.buffer.read()\n"
                                  "s = d[d.index(b'stream\\n') + 7:-10]\nprint(len(zlib.decompress(s)))\n",
                                  empty);
    EXPECT_EQ(e.out, "0\n");
}

}  // namespace
