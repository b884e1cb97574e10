// The files under Resources/ that the build compiles into the program: their
// formats (read by independent decoders where one exists), the truth tables
// that go with the sample recordings, that the program carries exactly the
// committed bytes, and that the generators under tools/ still reproduce them.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "server/assets.h"
#include "test_support.h"

using namespace zqw_test;

namespace {

// File names such as "Sample 1.txt" hold a space, so a path built here needs quoting in a shell.
// The Python checks get it on standard input instead.
std::string resource(const std::string& relative) { return source_dir() + "/Resources/" + relative; }

// Takes the bytes from the last to the first, so the first ends up lowest: 44 AC 00 00 gives
// 0x0000AC44, which is 44100. The width may be 4 at most, the size of the result, and at() throws
// when the field runs past the end.
uint32_t little_endian(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // the OR would set all the higher bits.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The mirror of little_endian: the first byte ends up highest, so 00 00 01 7A gives 378.
uint32_t big_endian(const std::string& bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// getline drops the line feed, and a final one adds no empty line: "1\n2\n" gives two lines. A
// carriage return would stay at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Accepts an optional minus sign and then digits only, so "+5" and "5 " are refused. The size of
// the number is not checked.
bool is_integer(const std::string& text) {
    size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    // Catches both the empty text (0 == 0) and a lone "-" (1 == 1), which the digit loop would let
    // through.
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Decodes the whole image with PIL (so a broken stream fails) and runs the
// Python lines of `report` with the image bound to `im`.
CommandResult decode_with_pil(const std::string& path, const std::string& report) {
    // Image.open reads little more than the header, so load() is what forces the pixels to be
    // decoded. The report lines are appended as they are and must start at column 0.
    return run_python(
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.stdin.read().strip())\n"
        "im.load()\n" +
            report,
        path);
}

}  // namespace

TEST(BallImage, DecodesAs378By415EightBitRgbaWithTransparentSurround) {
    std::string png = read_text(resource("web/ball.png"));
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4). Past
    // this check all the fixed offsets below lie inside the file.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // IHDR's data starts at 16, after the signature, the chunk length and the type. PNG stores its
    // numbers with the high byte first.
    EXPECT_EQ(big_endian(png, 16, 4), 378u);
    EXPECT_EQ(big_endian(png, 20, 4), 415u);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8) << "bit depth";
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6) << "colour type RGBA";

    // The corners must be see-through and the middle of the ball solid.
    CommandResult r = decode_with_pil(
        resource("web/ball.png"),
        "w, h = im.size\n"
        "corners = max(im.getpixel(p)[3] for p in [(0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)])\n"
        "print(w, h, im.mode, corners, im.getpixel((w // 2, h // 2))[3])\n");
    EXPECT_EQ(r.exit_code, 0);
    // The fourth value is the largest alpha of the four corners, so 0 means that all of them are
    // fully transparent.
    EXPECT_EQ(r.out, "378 415 RGBA 0 255\n");
}

TEST(PianoCue, HeaderIsPcm16BitStereo44100HzFor13230Frames) {
    std::string wav = read_text(resource("web/piano.wav"));
    // 44 bytes is the plain header: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the head
    // of the data chunk. An extra chunk before the data would move "data" away from offset 36 and
    // fail the test.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(wav.substr(12, 4), "fmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    struct Field {
        const char* name;
        size_t offset;
        int width;
        uint32_t expected;
    };
    const uint32_t data_bytes = 13230 * 2 * 2;  // 0.30 s at 44,100 Hz, two 16-bit channels
    // The RIFF size leaves out the file's first 8 bytes, so it is the other 36 header bytes plus
    // 52,920 of sound, 52,956 in all.
    const Field fields[] = {
        {"RIFF size", 4, 4, 36 + data_bytes},
        {"fmt size", 16, 4, 16},
        {"format (1 = PCM)", 20, 2, 1},
        {"channels", 22, 2, 2},
        {"sample rate", 24, 4, 44100},
        {"bytes per second", 28, 4, 44100 * 4},
        {"block align", 32, 2, 4},
        {"bits per sample", 34, 2, 16},
        {"data size", 40, 4, data_bytes},
    };
    for (const Field& f : fields) EXPECT_EQ(little_endian(wav, f.offset, f.width), f.expected) << f.name;
    // 44 + 52,920 = 52,964 bytes, so no further chunk may follow the sound.
    EXPECT_EQ(wav.size(), 44u + data_bytes);

    // Python's own WAVE reader agrees; the cue is audible, does not clip and
    // starts and stops at silence (no click at either end).
    CommandResult r = run_python(
        "import sys, wave, array\n"
        "w = wave.open(sys.stdin.read().strip())\n"
        "pcm = array.array('h', w.readframes(w.getnframes()))\n"
        "peak = max(abs(v) for v in pcm)\n"
        "edge = max(abs(v) for v in list(pcm[:4]) + list(pcm[-4:]))\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),\n"
        "      8000 < peak < 32767, edge < 200)\n",
        resource("web/piano.wav"));
    EXPECT_EQ(r.exit_code, 0);
    // Left and right values alternate, so the four values tested at each end are two frames of
    // both channels.
    EXPECT_EQ(r.out, "2 2 44100 13230 True True\n");
}

TEST(ReportLogo, IsBaselineJfifJpeg) {
    std::string jpg = read_text(resource("web/report_logo.jpg"));
    ASSERT_GT(jpg.size(), 20u);
    EXPECT_EQ(jpg.substr(0, 4), "\xFF\xD8\xFF\xE0") << "SOI followed by APP0";
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end. Offset 6 follows two markers of 2 bytes and the 2-byte segment length.
    EXPECT_EQ(jpg.substr(6, 5), std::string("JFIF\0", 5));

    // Walk the marker segments up to the scan: a baseline frame (SOF0) and
    // no progressive one (SOF2).
    bool baseline = false, progressive = false, scan = false;
    // Starts behind the 2-byte SOI, and goes on only while a marker and its length field still fit
    // in the file.
    for (size_t at = 2; at + 4 <= jpg.size() && !scan;) {
        // Also checks the step before: a wrong segment length lands on some other byte and stops
        // the test here.
        ASSERT_EQ(static_cast<unsigned char>(jpg[at]), 0xFF) << "marker expected at " << at;
        unsigned marker = static_cast<unsigned char>(jpg[at + 1]);
        baseline = baseline || marker == 0xC0;
        progressive = progressive || marker == 0xC2;
        // The walk must end at the scan, because the compressed data behind it is not a chain of
        // segments with lengths. If the file runs out first, scan stays false and the test fails.
        scan = marker == 0xDA;
        // The length counts its own two bytes but not the marker, hence the extra 2: an APP0 of
        // length 16 moves from 2 to 20.
        at += 2 + big_endian(jpg, at + 2, 2);
    }
    EXPECT_TRUE(scan);
    EXPECT_TRUE(baseline);
    EXPECT_FALSE(progressive);
    EXPECT_EQ(jpg.substr(jpg.size() - 2), "\xFF\xD9") << "ends with EOI";

    CommandResult r = decode_with_pil(resource("web/report_logo.jpg"),
                                      "print(im.format, im.mode, 'jfif' in im.info, im.size[0] > im.size[1])\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "JPEG RGB True True\n");
}

TEST(SampleRecordings, Hold33434IntegerLinesEndedByLineFeed) {
    for (const char* name : {"Sample 1.txt", "Sample 2.txt"}) {
        SCOPED_TRACE(name);
        std::string text = read_text(resource(std::string("sample_data/") + name));
        // Must stop the test on an empty text, since back() needs at least one character.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        std::vector<std::string> lines = lines_of(text);
        // At the 130 samples a second used in the truth table check, this is about 257 s of
        // signal.
        EXPECT_EQ(lines.size(), 33434u);
        // Counting first gives one failure with a total instead of one for each bad line.
        size_t bad = 0;
        for (const std::string& line : lines) bad += is_integer(line) ? 0 : 1;
        EXPECT_EQ(bad, 0u) << "lines that are not integers";
    }
}

// The truth tables must describe the recordings: every R-peak is the extreme
// of its beat in the right direction, spacing is a heart rhythm, the premature
// beats are early, the artefact spans lie inside the recording. Sample 1's
// sinus RR follows the 16 s breathing by 60-100 ms; sample 2's coupling to it
// is weaker. The peaks stand 0.9-1.7 mV off the local baseline.
TEST(SampleRecordings, TruthTablesMatchTheSignal) {
    // Multiplying by the sign turns the R-peaks upwards, so the same maximum test serves both
    // recordings. rr[i - 1] is the interval that ends at peak i: 0.6 s before an early beat and
    // 0.9 s after it passes, as 0.6 < 0.72. The swing is the amplitude of a 16 s sine and cosine
    // fitted to the intervals between neighbouring N beats, so it is half the distance from
    // shortest to longest. A failed assert ends Python with a non-zero exit code.
    const char* check =
        "import sys\n"
        "import numpy as np\n"
        "recording, peaks_csv, spans_csv, sign = sys.stdin.read().split('\\n')[:4]\n"
        "x = np.array([int(v) for v in open(recording).read().split()]) * int(sign)\n"
        "rows = open(peaks_csv).read().splitlines()\n"
        "assert rows[0] == 'sample,type', rows[0]\n"
        "peaks = np.array([int(r.split(',')[0]) for r in rows[1:]])\n"
        "kinds = [r.split(',')[1] for r in rows[1:]]\n"
        "assert set(kinds) == {'N', 'E'}, set(kinds)\n"
        "assert np.all(np.diff(peaks) > 0) and peaks[0] > 0 and peaks[-1] < len(x) - 1\n"
        "rr = np.diff(peaks) / 130.0\n"
        "assert rr.min() >= 0.33 and rr.max() <= 1.5, (rr.min(), rr.max())\n"
        "for p, k in zip(peaks, kinds):\n"
        "    if k == 'N':\n"
        "        assert x[p] == x[p - 2:p + 3].max(), p\n"
        "sinus = [i for i in range(1, len(peaks)) if kinds[i] == 'N' and kinds[i - 1] == 'N']\n"
        "rises = np.array([x[peaks[i]] - np.median(x[max(0, peaks[i] - 65):peaks[i] + 65]) for i in sinus])\n"
        "assert np.mean((rises >= 900) & (rises <= 1700)) > 0.95, (rises.min(), rises.max())\n"
        "for i in range(1, len(peaks) - 1):\n"
        "    if kinds[i] == 'E':\n"
        "        assert rr[i - 1] < 0.8 * rr[i], ('not premature', peaks[i])\n"
        "t = peaks[sinus] / 130.0\n"
        "nn = rr[np.array(sinus) - 1]\n"
        "basis = np.column_stack([np.ones_like(t), np.sin(2 * np.pi * t / 16), np.cos(2 * np.pi * t / 16)])\n"
        "fit = np.linalg.lstsq(basis, nn, rcond=None)[0]\n"
        "rows = open(spans_csv).read().splitlines()\n"
        "assert rows[0] == 'start,end', rows[0]\n"
        "spans = [tuple(int(v) for v in r.split(',')) for r in rows[1:]]\n"
        "assert spans and all(0 <= a <= b < len(x) and b - a < 260 for a, b in spans), spans\n"
        "assert all(spans[i][1] < spans[i + 1][0] for i in range(len(spans) - 1)), spans\n"
        "print('%.3f' % np.hypot(fit[1], fit[2]), 60.0 / nn.mean())\n";
    struct Case {
        const char* recording;
        const char* stem;
        int sign;  // sample 2 was recorded with the electrodes reversed
        // In seconds, as the script prints it. An amplitude cannot be negative, so for sample 2
        // only the upper bound matters.
        double min_swing, max_swing;
    };
    const Case cases[] = {
        {"Sample 1.txt", "sample1", 1, 0.060, 0.100},
        {"Sample 2.txt", "sample2", -1, 0.0, 0.040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        // The order must match the names the script unpacks. Each path has a line of its own
        // because the file names contain spaces.
        std::string input = resource(std::string("sample_data/") + c.recording) + "\n" +
                            fixture(std::string(c.stem) + "_r_peaks.csv") + "\n" +
                            fixture(std::string(c.stem) + "_artefacts.csv") + "\n" + std::to_string(c.sign) + "\n";
        CommandResult r = run_python(check, input);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        std::istringstream out(r.out);
        double swing = 0, bpm = 0;
        // If nothing can be read, bpm is 0 and fails its lower bound, so missing output cannot
        // pass.
        out >> swing >> bpm;
        EXPECT_GE(swing, c.min_swing) << "RR swing with the 16 s breathing cycle, s";
        EXPECT_LE(swing, c.max_swing) << "RR swing with the 16 s breathing cycle, s";
        // Taken from the mean interval between N beats: 0.9 s would give about 67 beats a minute.
        EXPECT_GE(bpm, 55.0);
        EXPECT_LE(bpm, 80.0);
    }
}

TEST(EmbeddedAssets, AreTheCommittedFilesByteForByte) {
    // Each pair is the name the program looks up and the file's path below Resources/.
    const char* const files[][2] = {
        {"index.html", "web/index.html"},          {"ball.png", "web/ball.png"},
        {"piano.wav", "web/piano.wav"},            {"report_logo.jpg", "web/report_logo.jpg"},
        {"Sample 1.txt", "sample_data/Sample 1.txt"}, {"Sample 2.txt", "sample_data/Sample 2.txt"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f[0]);
        const std::string* bytes = embedded_asset(f[0]);
        ASSERT_NE(bytes, nullptr);
        // EXPECT_EQ would print both files in full on a mismatch, binary bytes included.
        EXPECT_TRUE(*bytes == read_text(resource(f[1]))) << "the build embeds a stale or different copy";
    }
    // An unknown name must give a null pointer, which callers can tell from an empty file.
    EXPECT_EQ(embedded_asset("logo.png"), nullptr);
}

// Each generator, run again into an empty folder, must give the committed
// bytes: the assets stay reproducible from their scripts.
TEST(AssetGenerators, ReproduceTheCommittedFiles) {
    struct Generator {
        const char* script;
        std::vector<std::pair<std::string, std::string>> outputs;  // written name, committed path
    };
    const std::string fixtures = source_dir() + "/tests/fixtures/";
    // The ECG script writes the recordings and their truth tables in one run, so a change to it
    // calls for committing all six files together.
    const Generator generators[] = {
        {"make_ball_png.py", {{"ball.png", resource("web/ball.png")}}},
        {"make_piano_wav.py", {{"piano.wav", resource("web/piano.wav")}}},
        {"make_logo_jpg.py", {{"report_logo.jpg", resource("web/report_logo.jpg")}}},
        {"make_sample_ecg.py",
         {{"Sample 1.txt", resource("sample_data/Sample 1.txt")},
          {"Sample 2.txt", resource("sample_data/Sample 2.txt")},
          {"sample1_r_peaks.csv", fixtures + "sample1_r_peaks.csv"},
          {"sample2_r_peaks.csv", fixtures + "sample2_r_peaks.csv"},
          {"sample1_artefacts.csv", fixtures + "sample1_artefacts.csv"},
          {"sample2_artefacts.csv", fixtures + "sample2_artefacts.csv"}}},
    };
    for (const Generator& g : generators) {
        SCOPED_TRACE(g.script);
        TempDir out;
        // The single quotes keep a path with spaces together as one argument.
        CommandResult r = run_command(std::string(ZQW_PYTHON) + " '" + source_dir() + "/tools/" + g.script + "' '" +
                                      out.path() + "'");
        ASSERT_EQ(r.exit_code, 0);
        for (const auto& [name, committed] : g.outputs) {
            SCOPED_TRACE(name);
            std::string made = read_text(out.file(name));
            // Two empty texts would compare equal, so an empty output has to fail before the
            // comparison.
            ASSERT_FALSE(made.empty());
            EXPECT_TRUE(made == read_text(committed)) << "regenerated bytes differ from the committed file";
        }
    }
}
