// The EDF+C writer: its bytes, and the files read back by EDFlib and mne.
#include "engine/edf.h"

#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "full_disk.h"
#include "test_support.h"

using zqw_test::read_text;
using zqw_test::TempDir;

namespace {

// 2024-01-02 10:20:30 UTC; the tests run with TZ=UTC so local time is fixed.
constexpr int64_t kStart = 1704190830;

class EdfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 1 overwrites a TZ that is already set, and tzset makes the C library read the new
        // value before any local time is formed.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Must stay above path: members are initialised in order of declaration, and path calls
    // dir.file().
    TempDir dir;
    std::string path = dir.file("rec.edf");
};

std::string field(const std::string& file, size_t offset, size_t width) { return file.substr(offset, width); }

int16_t sample_at(const std::string& file, size_t record, size_t i, size_t fs, size_t annotation_bytes = 120) {
    // The header takes 768 bytes, 256 for the file and 256 for each of two signals. Each record
    // then holds fs two-byte samples followed by the annotation bytes. At 130 samples a second a
    // record is 260 + 120 = 380 bytes, so record 1 begins at 1148.
    size_t at = 768 + record * (fs * 2 + annotation_bytes) + i * 2;
    // Samples are little-endian. The casts to uint8_t keep a negative char from spreading its sign
    // bits over the other byte.
    return static_cast<int16_t>(static_cast<uint8_t>(file[at]) | (static_cast<uint8_t>(file[at + 1]) << 8));
}

std::string annotation_block(const std::string& file, size_t record, size_t fs, size_t annotation_bytes = 120) {
    // Annotations follow the samples within a record: for record 1 at 130 samples a second that is
    // 768 + 380 + 260 = 1408.
    return file.substr(768 + record * (fs * 2 + annotation_bytes) + fs * 2, annotation_bytes);
}

// The text must not be longer than width, since the unsigned subtraction would wrap to a huge
// count.
std::string padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); }

// One timestamped annotation: onset, 0x14, text, 0x14, NUL. The explicit length 2 is needed
// because a plain literal would end at the NUL and lose it.
std::string tal(const std::string& onset, const std::string& text) {
    return "+" + onset + "\x14" + text + std::string("\x14\0", 2);
}
// Every record opens with an annotation that has no text and gives the record's own start. Records
// last one second, so the record number is also the onset.
std::string time_keeping(int record) { return "+" + std::to_string(record) + std::string("\x14\x14\0", 3); }

std::vector<double> zeros(size_t n) { return std::vector<double>(n, 0.0); }

TEST_F(EdfTest, HeaderFields) {
    ASSERT_TRUE(write_edf(path, zeros(131), 130, "S 01", {}, kStart));
    std::string f = read_text(path);
    // 131 samples are one more than a record holds, so a second record is written: 2 * 380 bytes
    // after the header.
    ASSERT_EQ(f.size(), 768u + 2 * 380u);
    // Signal fields are stored field by field, not signal by signal: both 16-byte labels, then
    // both 80-byte transducer texts, and so on, so 256 + 2 * 16 = 288 and 288 + 2 * 80 = 448. At
    // 688 the annotation signal has 60 samples of two bytes, its 120 bytes per record.
    const std::pair<size_t, std::string> fields[] = {
        {0, padded("0", 8)},
        {8, padded("X X X S_01", 80)},
        {88, padded("Startdate 02-JAN-2024 X X ZequaviLive", 80)},
        {168, "02.01.24"},
        {176, "10.20.30"},
        {184, padded("768", 8)},
        {192, padded("EDF+C", 44)},
        {236, padded("2", 8)},
        {244, padded("1", 8)},
        {252, padded("2", 4)},
        {256, padded("ECG", 16) + padded("EDF Annotations", 16)},
        {288, padded("Polar H10 chest strap", 80) + std::string(80, ' ')},
        {448, padded("uV", 8) + std::string(8, ' ')},
        {464, padded("-32767", 8) + padded("-1", 8)},
        {480, padded("32767", 8) + padded("1", 8)},
        {496, padded("-32767", 8) + padded("-32768", 8)},
        {512, padded("32767", 8) + padded("32767", 8)},
        {528, padded("HP:5Hz LP:49Hz", 80) + std::string(80, ' ')},
        {688, padded("130", 8) + padded("60", 8)},
        {704, std::string(64, ' ')},
    };
    for (const auto& [offset, text] : fields) EXPECT_EQ(field(f, offset, text.size()), text) << "offset " << offset;

    // Exactly 130 samples fill one record and must not start an empty second one. The empty name
    // becomes "X", and the write replaces the file already at this path.
    ASSERT_TRUE(write_edf(path, zeros(130), 130, "", {}, kStart));
    f = read_text(path);
    EXPECT_EQ(f.size(), 768u + 380u);
    EXPECT_EQ(field(f, 8, 80), padded("X X X X", 80));
    EXPECT_EQ(field(f, 236, 8), padded("1", 8));
}

TEST_F(EdfTest, StartZeroMeansNow) {
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(write_edf(path, zeros(10), 130, "a", {}, 0));
    std::time_t after = std::time(nullptr);
    // The date at 168 and the time at 176 are eight characters each and adjacent, so one read of
    // 16 covers both.
    std::string stamp = field(read_text(path), 168, 16);
    bool matches = false;
    // The clock may tick between the two readings, so a stamp from any second in that span is
    // accepted.
    for (std::time_t t = before; t <= after; ++t) {
        char buf[32];
        std::tm tm = local_time(t);
        std::strftime(buf, sizeof buf, "%d.%m.%y%H.%M.%S", &tm);
        matches = matches || stamp == buf;
    }
    EXPECT_TRUE(matches) << stamp;
}

TEST_F(EdfTest, SamplesClampedRoundedAndPadded) {
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The lower limit is -32767,
    // not -32768, matching the digital minimum in the header, and NaN is written as 0.
    const std::pair<double, int16_t> cases[] = {
        {40000, 32767}, {-40000, -32767}, {2.5, 3},       {-2.5, -3},          {0.49, 0},
        {std::nan(""), 0}, {32767.4, 32767}, {-32767.6, -32767}, {-1e300, -32767}, {123.5, 124},
    };
    std::vector<double> samples;
    for (const auto& c : cases) samples.push_back(c.first);
    ASSERT_TRUE(write_edf(path, samples, 4, "", {}, kStart));
    std::string f = read_text(path);
    ASSERT_EQ(f.size(), 768u + 3 * (8 + 120u));
    // With four samples a record, sample 9 sits in record 2 at place 1. Places 2 and 3 of that
    // record are the padding checked below.
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(sample_at(f, i / 4, i % 4, 4), cases[i].second) << cases[i].first;
    EXPECT_EQ(sample_at(f, 2, 2, 4), 0) << "the last record is padded with zeros";
    EXPECT_EQ(sample_at(f, 2, 3, 4), 0);
}

TEST_F(EdfTest, AnnotationPlacement) {
    struct Case {
        const char* why;
        size_t samples;
        std::vector<Annotation> annotations;
        std::vector<std::pair<int, std::string>> records;  // record -> its TALs after time keeping
    };
    std::vector<Annotation> eleven_late, eleven_early;
    std::string ten_late, eleven_early_text;
    // The late markers run from 12.00 to 12.50 s and take 11 bytes each. Ten of them and the
    // 6-byte time keeping make 116 of 120 bytes, so the eleventh no longer fits. The early ones
    // have a shorter onset and take 10 bytes each: 5 + 110 = 115, so all eleven fit.
    for (int i = 0; i < 11; ++i) {
        eleven_late.push_back({12.0 + i * 0.05, std::to_string(1 + i % 9)});
        if (i < 10) ten_late += tal(format_double(12.0 + i * 0.05, 3), std::to_string(1 + i % 9));
        eleven_early.push_back({i * 0.05, std::to_string(1 + i % 9)});
        eleven_early_text += tal(format_double(i * 0.05, 3), std::to_string(1 + i % 9));
    }
    // An empty text means the record holds its time keeping and nothing else. 1300 samples are
    // records 0 to 9, so markers at 10 s and 50 s both land in record 9 with their onsets
    // unchanged. The eleventh late marker has the text 1 + 10 % 9 = 2 and moves to record 13,
    // still saying 12.500.
    const Case cases[] = {
        {"marker 3 at 12.5 s", 1950, {{12.5, "3"}}, {{12, tal("12.500", "3")}, {11, ""}, {13, ""}}},
        {"exactly 1.0 s opens record 1", 260, {{1.0, "1"}}, {{0, ""}, {1, tal("1.000", "1")}}},
        {"sorted by onset", 260, {{0.7, "2"}, {0.2, "1"}}, {{0, tal("0.200", "1") + tal("0.700", "2")}}},
        {"at the end: kept in the last record", 1300, {{10.0, "4"}, {50.0, "5"}},
         {{9, tal("10.000", "4") + tal("50.000", "5")}}},
        {"eleven in 12..13 s: the eleventh moves on", 1950, eleven_late,
         {{12, ten_late}, {13, tal("12.500", "2")}}},
        {"eleven in the first second all fit", 260, eleven_early, {{0, eleven_early_text}, {1, ""}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write_edf(path, zeros(c.samples), 130, "", c.annotations, kStart)) << c.why;
        std::string f = read_text(path);
        for (const auto& [record, tals] : c.records) {
            std::string expected = time_keeping(record) + tals;
            // Unused annotation bytes are NUL, so comparing the full 120 bytes also catches
            // anything written after the last marker.
            expected.resize(120, '\0');
            EXPECT_EQ(annotation_block(f, static_cast<size_t>(record), 130), expected) << c.why << ", record " << record;
        }
    }
}

TEST_F(EdfTest, Failures) {
    EXPECT_FALSE(write_edf(path, {}, 130, "", {}, kStart));
    EXPECT_FALSE(write_edf(path, zeros(10), 0, "", {}, kStart));
    // Empty input and a sample rate of 0 are refused before a file is created.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(write_edf(dir.file("missing/rec.edf"), zeros(10), 130, "", {}, kStart));
    // On Linux each write to /dev/full fails with "no space left". The next line checks that the
    // path is still a device and was not replaced by a regular file.
    EXPECT_FALSE(write_edf("/dev/full", zeros(130 * 100), 130, "", {}, kStart)) << "a device is not replaced";
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    // The lambda returns an empty string for success and otherwise a text that begins with how the
    // disk was filled, so the comparison below prints the reason.
    std::string message = zqw_test::in_child([&]() -> std::string {
        const std::string how = zqw_test::make_disk_full(dir.path());
        if (write_edf(dir.file("rec.edf"), zeros(130 * 100), 130, "", {}, kStart)) return how + ": reported success";
        // rfind with position 0 tests for a prefix, so it also finds a leftover whose name merely
        // begins with "rec.edf".
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind("rec.edf", 0) == 0) return how + ": left " + entry.path().string();
        return "";
    });
    EXPECT_EQ(message, "") << "a full disk is a failure and leaves no file";
}

TEST(EdfField, CutPadAndReplace) {
    EXPECT_EQ(edf_field("EDF+C", 44), "EDF+C" + std::string(39, ' '));
    std::string hundred(100, 'a');
    // The 'b' lies beyond the cut at 80, so it would show up only if the wrong end were kept.
    hundred[90] = 'b';
    EXPECT_EQ(edf_field(hundred, 80), std::string(80, 'a'));
    // Tab, DEL and each of the two UTF-8 bytes become one space, while '~', the last printable
    // ASCII character, stays. That makes seven characters, and one more space fills the width of
    // 8.
    EXPECT_EQ(edf_field("a\tb\x7F\xC3\xA9~", 8), "a b   ~ ");
    EXPECT_EQ(edf_field("", 3), "   ");
}

TEST(FormatDouble, Table) {
    // Exact ties go to the even digit, 2.5 to "2" and -1.25 to "-1.2", unlike the samples above,
    // where 2.5 becomes 3. 0.0005 is no exact tie, as its nearest double lies slightly above it.
    const std::tuple<double, int32_t, const char*> cases[] = {
        {12.5, 3, "12.500"}, {12.0, 0, "12"}, {0.0005, 3, "0.001"}, {2.5, 0, "2"},
        {-1.25, 1, "-1.2"},  {1e20, 0, "100000000000000000000"},
    };
    for (const auto& [v, d, text] : cases) EXPECT_EQ(format_double(v, d), text) << v;
}

// ---- Independent readers ----

struct EdfFile {
    edf_hdr_struct hdr{};
    bool open = false;
    explicit EdfFile(const std::string& path) {
        // A return of 0 means the file was accepted. The flag keeps the destructor from closing a
        // handle that was never opened.
        open = edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS) == 0;
    }
    ~EdfFile() {
        if (open) edfclose_file(hdr.handle);
    }
    // Onsets come back in EDFlib's unit of 100 ns. An annotation that cannot be fetched is left
    // out, so the caller's size check fails.
    std::vector<std::pair<long long, std::string>> annotations() {
        std::vector<std::pair<long long, std::string>> out;
        for (long long i = 0; i < hdr.annotations_in_file; ++i) {
            edf_annotation_struct a{};
            if (edf_get_annotation(hdr.handle, static_cast<int>(i), &a) == 0) out.push_back({a.onset, a.annotation});
        }
        return out;
    }
};

// Checks a file through EDFlib against what was passed to write_edf. It assumes 130 samples a
// second and one-second records.
void expect_read_back(const std::string& path, const std::vector<double>& samples,
                      const std::vector<Annotation>& annotations) {
    std::string raw = read_text(path);
    EXPECT_EQ(field(raw, 192, 5), "EDF+C");
    // The header counts two signals, but EDFlib reports one below because it takes the annotation
    // signal out of its signal list.
    EXPECT_EQ(field(raw, 252, 4), "2   ");
    EdfFile edf(path);
    // When opening fails, EDFlib leaves its error code in filetype, hence the use in the message.
    ASSERT_TRUE(edf.open) << "EDFlib refused the file, error " << edf.hdr.filetype;
    EXPECT_EQ(edf.hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
    ASSERT_EQ(edf.hdr.edfsignals, 1) << "one ordinary signal beside the annotations";
    const edf_param_struct& ecg = edf.hdr.signalparam[0];
    EXPECT_STREQ(ecg.label, "ECG             ");
    EXPECT_EQ(ecg.smp_in_datarecord, 130);
    EXPECT_EQ(edf.hdr.datarecord_duration, EDFLIB_TIME_DIMENSION);
    // Adding 129 before dividing rounds up to whole records: 1577 samples give 13.
    EXPECT_EQ(edf.hdr.datarecords_in_file, static_cast<long long>((samples.size() + 129) / 130));

    std::vector<int> digital(static_cast<size_t>(ecg.smp_in_file));
    ASSERT_EQ(edfread_digital_samples(edf.hdr.handle, 0, static_cast<int>(digital.size()), digital.data()),
              static_cast<int>(digital.size()));
    // smp_in_file counts whole records, so the indexes past samples.size() are padding and must
    // read as 0.
    for (size_t i = 0; i < digital.size(); ++i) {
        double v = i < samples.size() ? samples[i] : 0.0;
        // NaN is tested first because fmin and fmax ignore a NaN argument, which would otherwise
        // turn it into 32767. Clamping comes before rounding, so huge values never reach the int
        // cast.
        int expected = std::isnan(v) ? 0 : static_cast<int>(std::round(std::fmax(-32767.0, std::fmin(32767.0, v))));
        ASSERT_EQ(digital[i], expected) << "sample " << i;
    }

    auto got = edf.annotations();
    ASSERT_EQ(got.size(), annotations.size());
    std::vector<std::pair<long long, std::string>> want;
    // The file carries onsets with three decimals, so the value is rounded to milliseconds and
    // then scaled to 100 ns: 12.5 s gives 125000000.
    for (const Annotation& a : annotations) want.push_back({std::llround(a.onset_s * 1000) * 10000, a.text});
    // Both lists are sorted by onset and then text, so the caller may pass markers in any order.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(EdfTest, EdflibReadsSamplesAndMarkers) {
    std::vector<double> ecg;
    // The amplitude of 40000 drives peaks past the clamp limits, the added half steps exercise
    // rounding, and the 17 extra samples leave the last record partly filled.
    for (int i = 0; i < 130 * 12 + 17; ++i) ecg.push_back(40000.0 * std::sin(i * 0.05) + (i % 7) * 0.5);
    ecg[100] = std::nan("");
    // The markers are unsorted and cover the edges: sample 0, sample 130 on a record boundary,
    // 1576 as the last sample and 1577 one past the end.
    std::vector<Annotation> marks = markers_to_annotations({{1625, 3}, {130, 1}, {0, 9}, {1576, 2}, {1577, 5}});
    ASSERT_TRUE(write_edf(path, ecg, 130, "S 01", marks, kStart));
    expect_read_back(path, ecg, marks);
}

TEST_F(EdfTest, EdflibGetsEveryOneOfManyMarkers) {
    struct Case {
        const char* why;
        size_t samples;
        double first_onset;
    };
    // Thirty markers need about 300 bytes, more than the 120 of a usual record. In the first case
    // later records could take the rest, but in the other three there is no later record to move
    // to, and still none may be lost.
    const Case cases[] = {
        {"30 in the first second of ten", 1300, 0.0},
        {"30 in the last second", 1300, 9.0},
        {"30 past the end", 1300, 11.0},
        {"30 in a one-second recording", 130, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Annotation> marks;
        // Dividing by 31 keeps all thirty within one second: the last lies 29 / 31, about 0.935 s,
        // after the first.
        for (int i = 0; i < 30; ++i) marks.push_back({c.first_onset + i / 31.0, std::to_string(1 + i % 9)});
        std::vector<double> ecg(c.samples, 5.0);
        ASSERT_TRUE(write_edf(path, ecg, 130, "S", marks, kStart));
        for (Annotation& a : marks) a.onset_s = std::round(a.onset_s * 1000) / 1000;  // as written
        expect_read_back(path, ecg, marks);
    }
}

TEST_F(EdfTest, EdflibAcceptsAnyNameAsOnePatientSubfield) {
    // A space would begin a new subfield in the patient field, so it becomes '_', as does each
    // byte outside printable ASCII; a two-byte letter gives "__". "\x01" and "ab" are separate
    // literals because 'a' and 'b' are hex digits and would join the escape.
    struct Case {
        std::string name, field;
        const char* why;
    } cases[] = {
        {"S 01", "X X X S_01", "a space"},
        {"\x01" "ab", "X X X _ab", "a control byte first: an empty subfield before"},
        {"\xc3\x9cmit", "X X X __mit", "UTF-8 first"},
        {"J\xc3\xbcrgen M\xc3\xbcller", "X X X J__rgen_M__ller", "UTF-8 inside"},
        {"a\tb\r\n", "X X X a_b__", "tab and line end"},
    };
    const std::vector<double> ecg(300, 5.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(write_edf(path, ecg, 130, c.name, {}, kStart));
        EXPECT_EQ(field(read_text(path), 8, 80), padded(c.field, 80));
        expect_read_back(path, ecg, {});
    }
}

TEST_F(EdfTest, MneReadsTheFile) {
    std::vector<double> ecg;
    // Whole numbers within the clamp limits are stored without loss, so the values mne prints must
    // match exactly.
    for (int i = 0; i < 130 * 5; ++i) ecg.push_back(std::round(1000.0 * std::cos(i * 0.2)));
    // Sample 325 is 2.5 s and sample 130 is 1.0 s. They are passed in the wrong order, and the
    // expected output lists them by onset.
    ASSERT_TRUE(write_edf(path, ecg, 130, "S 01", markers_to_annotations({{1625 - 1300, 3}, {130, 7}}), kStart));
    // The path arrives on stdin as one line. mne returns volts, so the script multiplies by 1e6 to
    // get back to the microvolts that were written.
    auto result = zqw_test::run_python(R"PY(
import sys, warnings
warnings.simplefilter("ignore")
import mne
raw = mne.io.read_raw_edf(sys.stdin.readline().strip(), preload=True, verbose="error")
data = raw.get_data()[0] * 1e6
print(raw.info["sfreq"], raw.ch_names, len(data))
print(" ".join("%.0f" % v for v in data))
print(" ".join("%.3f:%s" % (a["onset"], a["description"]) for a in raw.annotations))
print(raw.info["meas_date"].strftime("%Y-%m-%d %H:%M:%S"))
)PY",
                                       path + "\n");
    ASSERT_EQ(result.exit_code, 0) << result.out;
    std::string want_samples;
    for (double v : ecg) want_samples += (want_samples.empty() ? "" : " ") + format_double(v, 0);
    EXPECT_EQ(result.out, "130.0 ['ECG'] 650\n" + want_samples + "\n1.000:7 2.500:3\n2024-01-02 10:20:30\n");
}

}  // namespace
