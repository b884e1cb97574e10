// Raw ECG text, Kubios RR exports, loading recordings, markers beside them.
#include "engine/recording_readers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "analysis/rr.h"
#include "test_support.h"

using zqw_test::fixture;
using zqw_test::TempDir;
using zqw_test::write_text;

namespace {

// One text and the samples it must give, in order. Lines that are skipped simply have no entry in
// `samples`.
struct EcgCase {
    const char* why;
    std::string text;
    std::vector<double> samples;
};

// A line's field ends at the first comma or CR, and its longest numeric prefix is the sample:
// "12E" gives 12. Lines with other characters in the field, a leading blank or no digit are
// skipped without an error.
TEST(ParseEcgText, TableOfLines) {
    const EcgCase cases[] = {
        {"empty text", "", {}},
        {"last line without LF", "1\n2", {1, 2}},
        {"CR LF ends, sign, CSV field, exponent", "123\r\n-45,7\r\n+6.5e1\r\n", {123, -45, 65}},
        {"header words are not samples", "ECG\ntime,ecg\n5\n", {5}},
        {"inner space", "12 34\n", {}},
        {"leading space", " 12\n", {}},
        {"leading tab", "\t12\n", {}},
        {"trailing spaces dropped", "12  \n", {12}},
        {"CR-only line ends make one line", "1\r2\r3\r", {1}},
        {"UTF-8 byte order mark hides the first line", "\xEF\xBB\xBF" "10\n20\n", {20}},
        {"bytes above 127 reject a line", "1\xC3\xA9\n2\n", {2}},
        {"sign alone", "-\n+\n3\n", {3}},
        {"longest numeric prefix", "1.2.3\n12E\n7e+\n", {1.2, 12, 7}},
        {"no digit", "+.\n.e\n-E-\n4\n", {4}},
        {"empty field before comma", ",5\n6\n", {6}},
        {"blank and CR-only lines", "\n\r\n8\n", {8}},
        // Below the smallest double: the tiny number it is, as zero, not an error.
        {"underflow reads as zero", "1e-400\n-1e-400\n0.000001e-330\n3\n", {0.0, -0.0, 0.0, 3}},
        {"subnormal values are kept", "4.9e-324\n2.5e-310\n", {4.9e-324, 2.5e-310}},
    };
    // The comparison is exact but takes 0.0 and -0.0 as equal, so the underflow row checks for
    // zeros and not for their sign.
    for (const EcgCase& c : cases) EXPECT_EQ(parse_ecg_text(c.text), c.samples) << c.why;
}

// These fields consist of characters that numbers are made of, yet cannot be read as one. Unlike
// header words, which are skipped, they raise an exception for the whole text.
TEST(ParseEcgText, UnreadableNumbersFailTheWholeText) {
    struct ErrorCase {
        const char* field;
        bool out_of_range;
    };
    const ErrorCase cases[] = {
        {"--5", false}, {"+-1", false}, {"e5", false}, {".e1", false}, {"1e999", true}, {"-1e999", true},
    };
    for (const ErrorCase& c : cases) {
        // The bad field stands between two good lines, so neither a good start nor a good end may
        // rescue the text.
        std::string text = std::string("1\n") + c.field + "\n2\n";
        try {
            parse_ecg_text(text);
            ADD_FAILURE() << c.field << " was accepted";
        } catch (const std::out_of_range& e) {
            // The type of the exception tells the two causes apart: a number too large for a
            // double lands here, a malformed one in the other handler. Any other type would leave
            // the test body, and gtest reports that as a failure.
            EXPECT_TRUE(c.out_of_range) << c.field;
            EXPECT_STREQ(e.what(), "stod argument out of range");
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range) << c.field;
            EXPECT_STREQ(e.what(), "invalid stod argument");
        }
    }
}

// Only the first 4000 bytes are searched for the program's name, and it must lie in them
// completely.
TEST(LooksLikeKubios, RecognitionTable) {
    // 3994 bytes and the six letters of the name make exactly 4000. One character more pushes the
    // last letter to byte 4001, out of reach.
    std::string filler(3994, '1');
    struct Case {
        const char* why;
        std::string text;
        bool kubios;
    };
    const Case cases[] = {
        {"program name in any case", "Export by KUBIOS HRV\n", true},
        {"results heading", "x\nHRV Analysis Results\n", true},
        {"begins with sep=", "sep=;\n1\n", true},
        {"line begins with sep=", "a\nSEP=,\n", true},
        {"sep= inside a line", "a sep=,\n", false},
        {"raw ECG", "1\n2\n3\n", false},
        {"name ends exactly at byte 4000", filler + "kubios", true},
        {"name straddles byte 4000", filler + "1kubios", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_kubios(c.text), c.kubios) << c.why;
}

TEST(ParseKubiosRr, RealisticExportInBothLineEnds) {
    // Rows before the section, spacer rows, padded fields, rows with one
    // empty field, a repeated header, text in a field, extra columns; the
    // first all-empty row after the data ends it.
    const std::vector<double> expected = {0.812, 0.798, 0.845, 0.811, 0.790, 0.823};
    // Both files must give the same list, so a CR at the end of a line may not become part of its
    // last field.
    for (const char* name : {"kubios/export_lf.csv", "kubios/export_crlf.csv"}) {
        std::string text;
        ASSERT_TRUE(read_file(fixture(name), text)) << name;
        EXPECT_TRUE(looks_like_kubios(text)) << name;
        EXPECT_EQ(parse_kubios_rr(text), expected) << name;
    }
}

// The first field of a row is ignored, the second must be a number and the third is the interval
// in seconds. A row that does not fit is skipped, and only a row of empty fields after the first
// interval ends the section.
TEST(ParseKubiosRr, RowTable) {
    const std::string head = "RR INTERVAL DATA\n";
    struct Case {
        const char* why;
        std::string text;
        std::vector<double> rr;
    };
    const Case cases[] = {
        {"no section line", ",0,0.8\n", {}},
        {"section marker is upper case only", "rr interval data\n,0,0.8\n", {}},
        {"marker anywhere in its line", "== RR INTERVAL DATA ==,x\n,0,0.8\n", {0.8}},
        {"empty first field, padded fields", head + ", 0.512, 0.812\n", {0.812}},
        {"empty row skipped before data, ends after", head + ",,\n,0,0.8\n,,\n,1,0.9\n", {0.8}},
        {"empty line never ends the section", head + ",0,0.8\n\n,1,0.9\n", {0.8, 0.9}},
        {"fewer than three fields", head + ",0\n,1,0.9\n", {0.9}},
        {"time field must be a number", head + ",t,0.8\n,1,0.9\n", {0.9}},
        {"RR field must be whole", head + ",0,0.8s\n,0,0x1\n,0,nan\n,0,inf\n,1,0.9\n", {0.9}},
        {"no range test on the value", head + ",0,-0.5\n,0,1e3\n", {-0.5, 1000}},
        {"one empty field ends nothing", head + ",0,0.8\n,,0.7\n,2,\n,1,0.9\n", {0.8, 0.9}},
        {"only the first section line counts", head + ",0,0.8\nRR INTERVAL DATA,1,0.9\n", {0.8, 0.9}},
        {"out-of-range value skipped", head + ",0,1e999\n,1,0.9\n", {0.9}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_kubios_rr(c.text), c.rr) << c.why;
}

// The signal made for an RR list has its total length at 130 Hz: 0.8 + 0.8 + 0.9 = 2.5 s gives 325
// samples. Two intervals are too few for that, so the list is kept but the recording is not marked
// RR-only.
TEST(LoadRecording, KindsOfFiles) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string text;
        size_t samples;
        std::vector<double> rr;
        bool rr_only;
    };
    const std::string kubios = "Kubios HRV\nRR INTERVAL DATA\n";
    const Case cases[] = {
        {"raw ECG", "1\n2\n3\n", 3, {}, false},
        {"Kubios with 3 intervals: 2.5 s of zeros", kubios + ",0,0.8\n,1,0.8\n,2,0.9\n", 325, {0.8, 0.8, 0.9}, true},
        {"Kubios with 2 intervals: no samples", kubios + ",0,0.8\n,1,0.8\n", 0, {0.8, 0.8}, false},
        {"Kubios is never read as ECG", "kubios\n1\n2\n3\n", 0, {}, false},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, so nothing from the case before may show up in the
        // next recording.
        std::string path = dir.file("rec.txt");
        write_text(path, c.text);
        LoadedRecording rec = load_recording(path);
        EXPECT_EQ(rec.samples.size(), c.samples) << c.why;
        EXPECT_EQ(rec.rr, c.rr) << c.why;
        EXPECT_EQ(rec.rr_only, c.rr_only) << c.why;
        if (c.rr_only) {
            // An ASSERT stops at the first sample that is not zero, where an EXPECT could report
            // hundreds of them.
            for (double v : rec.samples) ASSERT_EQ(v, 0.0) << c.why;
        }
    }
}

TEST(LoadRecording, FixturesAndFailures) {
    LoadedRecording late = load_recording(fixture("kubios/late_mention.txt"));
    EXPECT_FALSE(late.rr_only);
    EXPECT_EQ(late.samples.size(), 1060u) << "a mention past byte 4000 leaves it raw ECG";

    LoadedRecording kubios = load_recording(fixture("kubios/export_crlf.csv"));
    EXPECT_TRUE(kubios.rr_only);
    // 4.879 × 130 = 634.27, so the fraction of a sample at the end is dropped.
    EXPECT_EQ(kubios.samples.size(), 634u) << "4.879 s at 130 Hz";

    TempDir dir;
    // A file that cannot be read gives an empty recording and no exception. Callers have to look
    // at the contents to notice it.
    LoadedRecording missing = load_recording(dir.file("missing.txt"));
    EXPECT_TRUE(missing.samples.empty() && missing.rr.empty() && !missing.rr_only);
    LoadedRecording folder = load_recording(dir.path());
    EXPECT_TRUE(folder.samples.empty() && folder.rr.empty());

    // Three intervals are needed to get as far as making a signal, because shorter lists give none
    // anyway. The total here is -3.4 s, which must not be turned into a number of samples.
    write_text(dir.file("negative.txt"), "Kubios\nRR INTERVAL DATA\n,0,0.8\n,1,0.8\n,2,-5\n");
    EXPECT_THROW(load_recording(dir.file("negative.txt")), std::length_error);
    // The first two values add up to infinity in a double, so the length check has to cope with a
    // total that is no longer finite.
    write_text(dir.file("huge.txt"), "Kubios\nRR INTERVAL DATA\n,0,1e308\n,1,1e308\n,2,1\n");
    EXPECT_THROW(load_recording(dir.file("huge.txt")), std::length_error);
    // An unreadable number in raw ECG is passed on as the parser's own exception, not turned into
    // an empty recording.
    write_text(dir.file("bad.txt"), "1\n--5\n");
    EXPECT_THROW(load_recording(dir.file("bad.txt")), std::invalid_argument);

    // Lists no recording could give are refused before any signal is made.
    const char* refused[] = {
        ",0,0.001\n,0,0.001\n,0,-0.0049\n",  // a tiny negative interval, total below one sample
        ",0,0.8\n,1,0\n,2,0.8\n",             // a zero interval
        ",0,1e6\n,1,1e6\n,2,1e6\n",           // 3e6 s: gigabytes of zeros
    };
    for (const char* rows : refused) {
        write_text(dir.file("refused.txt"), std::string("Kubios\nRR INTERVAL DATA\n") + rows);
        EXPECT_THROW(load_recording(dir.file("refused.txt")), std::length_error) << rows;
    }
}

// The check reports the first interval that is zero or less, or else a total over 48 hours.
TEST(CheckRrList, RefusesIntervalsThatAreNotPositiveAndTotalsOver48Hours) {
    struct Case {
        const char* why;
        std::vector<double> rr;
        bool not_positive;
        size_t index;
        bool too_long;
    };
    // 172,800 s. Its half is exact in a double, so two halves meet the limit precisely and the
    // extra 0.001 s in the next case is what exceeds it.
    const double h48 = 48.0 * 3600.0;
    const Case cases[] = {
        {"ordinary list", {0.8, 0.9, 0.7}, false, 0, false},
        {"empty list", {}, false, 0, false},
        {"zero is not positive", {0.8, 0.0, 0.7}, true, 1, false},
        {"the first bad one is named", {0.8, 0.9, -1.0, 0.0}, true, 2, false},
        {"negative zero", {-0.0}, true, 0, false},
        {"exactly 48 h is allowed", {h48 / 2, h48 / 2}, false, 0, false},
        {"past 48 h", {h48 / 2, h48 / 2, 0.001}, false, 0, true},
        {"huge values", {1e308, 1e308}, false, 0, true},
    };
    for (const Case& c : cases) {
        RrListCheck check = check_rr_list(c.rr);
        EXPECT_EQ(check.not_positive, c.not_positive) << c.why;
        // `index` has a meaning only when an interval was refused, so it is not compared
        // otherwise.
        if (c.not_positive) {
            EXPECT_EQ(check.index, c.index) << c.why;
        }
        EXPECT_EQ(check.too_long, c.too_long) << c.why;
    }
}

TEST(ReadEcgText, NamesTheFirstUnreadableLine) {
    struct Case {
        std::string text;
        size_t line;
        std::string field;
        bool out_of_range;
    };
    const Case cases[] = {
        {"1\n--5\n2\n", 2, "--5", false},
        {"ecg\n\n1\r\n2\r\n+-1\r\n", 5, "+-1", false},  // header and blank lines count
        {"1e999,7\n--5\n", 1, "1e999", true},            // only the first field is read
        {"1e-400\n1e999\n", 2, "1e999", true},           // underflow is no error, overflow is
        {"1\ne5\rjunk\n", 2, "e5", false},                // the field up to its first CR
        {"1\n2\n3", 0, "", false},
    };
    for (const Case& c : cases) {
        EcgText read = read_ecg_text(c.text);
        EXPECT_EQ(read.bad_line, c.line) << c.text;
        EXPECT_EQ(read.bad_field, c.field) << c.text;
        EXPECT_EQ(read.out_of_range, c.out_of_range) << c.text;
        // One bad line empties the whole result, even when good samples came before it.
        if (c.line > 0) {
            EXPECT_TRUE(read.samples.empty()) << c.text;
        } else {
            // For a readable text both readers must agree, so that loading and checking a file do
            // not give different samples.
            EXPECT_EQ(read.samples, parse_ecg_text(c.text));
        }
    }
}

TEST(ReadKubiosRr, GivesTheLineOfEveryInterval) {
    const KubiosRr list = read_kubios_rr("Kubios\r\nRR INTERVAL DATA\r\n,,\r\n,0,0.8\r\nrepeat,Time,RR\r\n,1,0.9\r\n");
    EXPECT_EQ(list.rr, (std::vector<double>{0.8, 0.9}));
    EXPECT_EQ(list.lines, (std::vector<size_t>{4, 6}));
}

TEST(ReadFile, KeepsBytesAndLeavesOutputOnFailure) {
    TempDir dir;
    // The length is passed because a string made from the literal alone would end at the zero
    // byte, after four of the seven bytes.
    std::string bytes("a\r\nb\0c\n", 7);
    write_text(dir.file("f.bin"), bytes);
    std::string out = "old";
    EXPECT_TRUE(read_file(dir.file("f.bin"), out));
    EXPECT_EQ(out, bytes);
    // Set again so that the final check shows that neither failed read, of a missing file or of a
    // folder, touched the output.
    out = "old";
    EXPECT_FALSE(read_file(dir.file("none"), out));
    EXPECT_FALSE(read_file(dir.path(), out));
    EXPECT_EQ(out, "old");
}

// `rr_only` alone decides the source, not which of the vectors are filled.
TEST(RrIntervalsFor, ChoosesTheSourceByKind) {
    LoadedRecording kubios;
    // The 3.0 among intervals near 0.8 gives the outlier correction something to change. If the
    // raw list were returned uncorrected, the comparison should notice.
    kubios.rr = {0.8, 0.81, 3.0, 0.79, 0.8, 0.82, 0.8};
    kubios.samples.assign(100, 0.0);
    kubios.rr_only = true;
    EXPECT_EQ(rr_intervals_for(kubios), correct_rr_outliers(kubios.rr));

    // A synthetic beat train at 130 Hz: the ECG path must be taken even
    // though `rr` is filled, because the recording is not RR-only.
    LoadedRecording ecg;
    ecg.rr = {9, 9, 9};
    // A spike at each 104th sample is a beat every 0.8 s. The 2600 samples, 20 s, hold 25 of them.
    for (int i = 0; i < 130 * 20; ++i) ecg.samples.push_back(i % 104 == 0 ? 1000.0 : 0.0);
    EXPECT_EQ(rr_intervals_for(ecg), ecg_to_rr(ecg.samples, 130.0, 300));
    // Two empty lists would also be equal, so this makes sure that the comparison above had
    // intervals to compare.
    EXPECT_FALSE(rr_intervals_for(ecg).empty());
}

// Each sample of the ramp equals its own index, so an output value directly shows the input
// position it was taken from.
TEST(ResampleTo130, SizesAndPositions) {
    std::vector<double> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    std::vector<double> out = resample_to_130(ramp, 250.0);
    // 1000 samples at 250 Hz last 4 s, which is 520 samples at 130 Hz.
    ASSERT_EQ(out.size(), 520u);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_DOUBLE_EQ(out[1], 250.0 / 130.0);
    EXPECT_DOUBLE_EQ(out.back(), 519.0 / 130.0 * 250.0);

    // Output positions past the last input sample hold its value.
    std::vector<double> held = resample_to_130({0, 10, 20, 30}, 60.0);
    // 4 / 60 × 130 = 8.67 is rounded to 9 samples, so the output can reach past the last input
    // sample.
    ASSERT_EQ(held.size(), 9u);
    // Output 6 lies at input position 6 / 130 × 60 = 2.77, between 20 and 30, and is interpolated
    // to about 27.7. Output 7 would lie at 3.23, past the last index 3, and so holds 30.
    EXPECT_NEAR(held[6], 20.0 + 10.0 * (6.0 / 130.0 * 60.0 - 2.0), 1e-12);
    EXPECT_EQ(held[7], 30.0);
    EXPECT_EQ(held[8], 30.0);

    struct Unchanged {
        const char* why;
        std::vector<double> in;
        double fs;
    };
    const Unchanged cases[] = {
        {"within 0.5 Hz of 130", ramp, 130.3},
        {"within 0.5 Hz below", ramp, 129.6},
        {"one sample", {5}, 1000},
        {"zero rate", ramp, 0},
        {"negative rate", ramp, -250},
        {"fewer than 2 output samples", {1, 2, 3}, 1000},
    };
    // Where resampling is not needed or makes no sense the input comes back as it is. Three
    // samples at 1000 Hz, for example, would give 0.39 of a sample at 130 Hz.
    for (const Unchanged& c : cases) EXPECT_EQ(resample_to_130(c.in, c.fs), c.in) << c.why;
    // A difference of exactly 0.5 Hz is already resampled: 1000 / 130.5 × 130 = 996.2, so 996
    // samples.
    EXPECT_EQ(resample_to_130(ramp, 130.5).size(), 996u) << "130.5 Hz is resampled";
}

// The first call runs before the markers file exists, which must give an empty list and no error.
// The file's name comes from the recording's, with "_ECG.txt" replaced by "_markers.csv".
TEST(LoadMarkersFor, ReadsTheFileBesideTheRecording) {
    TempDir dir;
    write_text(dir.file("S01_ECG.txt"), "1\n");
    EXPECT_TRUE(load_markers_for(dir.file("S01_ECG.txt")).empty());
    write_text(dir.file("S01_markers.csv"), "marker,sample_index,seconds\r\n3,1625,12.500\r\n");
    std::vector<Marker> m = load_markers_for(dir.file("S01_ECG.txt"));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].key, 3);
    EXPECT_EQ(m[0].sample_index, 1625);
}

}  // namespace

// Inputs the fuzzer found that once made load_recording ask for gigabytes to
// terabytes of zero signal: each is refused before anything is allocated.
TEST(LoadRecording, FuzzFindingsAreRefusedBeforeAllocating) {
    const std::string folder = std::string(ZQW_SOURCE_DIR) + "/fuzz/findings";
    const char* findings[] = {
        "load_recording-oom-kubios_rr_total",
        "load_recording-oom-0b7363ce403c3987da8a2ad524f2ad1ac3eccf46",
    };
    // A findings file that could not be read would give an empty recording without an exception,
    // so the test also fails when one is missing.
    for (const char* name : findings) {
        // Declared outside the macro so that it can be examined afterwards. The exception comes
        // before the assignment, so it must still be empty.
        LoadedRecording rec;
        EXPECT_THROW(rec = load_recording(folder + "/" + name), std::length_error) << name;
        EXPECT_TRUE(rec.samples.empty()) << name;
    }
}
