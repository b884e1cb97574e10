// The batch job: which files count as recordings, how they group per person,
// the logpower CSV text, and whole batches over real recordings on disk.
#include "engine/batch_job.h"
#include "engine/export_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/tfr.h"
#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "test_support.h"

namespace {

namespace stdfs = std::filesystem;
using zqw_test::read_text;
using zqw_test::TempDir;
using zqw_test::write_text;

std::string sample_path(int n) { return zqw_test::source_dir() + "/Resources/sample_data/Sample " + std::to_string(n) + ".txt"; }

// The first minute of a sample recording: enough for three breathing cycles,
// short enough to keep the sanitizer runs quick.
void copy_sample(int n, const std::string& to) {
    // The parent folder is made first, so a caller may name a file in a person's folder that does
    // not exist yet.
    stdfs::create_directories(stdfs::path(to).parent_path());
    std::istringstream in(read_text(sample_path(n)));
    std::string line, minute;
    // At most 60 * 130 = 7800 lines are copied, and a shorter sample simply ends the loop earlier.
    // getline strips the line break, so it is put back on each line.
    for (int i = 0; i < 60 * 130 && std::getline(in, line); ++i) minute += line + "\n";
    write_text(to, minute);
}

TEST(BatchRecordingName, CaseIgnoringRulesForRecordingsMarkersAndEarlierCsvs) {
    struct Case {
        const char* name;
        bool taken;
    };
    // The rows pair near misses. "_hrv.txt" is refused but "_hrv.csv" is taken, and "_markers.csv"
    // or "_zqw_logpower.csv" counts as an earlier output only when something stands before the
    // underscore. The extension has to come last, so "rec.txt.bak" is refused.
    const Case cases[] = {
        {"rec.txt", true},          {"REC.TXT", true},           {"rec.csv", true},
        {"Rec_HRV.txt", false},     {"rec_hrv.csv", true},       {"S1_Markers.csv", false},
        {"_markers.csv", true},     {"a_markers.csv", false},    {"P_ZQW_logpower.csv", false},
        {"_zqw_logpower.csv", true}, {"rec.edf", false},         {"rec", false},
        {"rec.txt.bak", false},     {"notes.CSV", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_batch_recording_name(c.name), c.taken) << c.name;
}

TEST(BatchScan, GroupsByParentFolderInByteOrderAndSingleTakesEverything) {
    TempDir dir;
    const std::string root = dir.file("Study");
    // The comma operator makes both calls one loop body: the parent folder has to exist before the
    // file is written into it. The files are created out of order on purpose of the later order
    // checks.
    for (const char* f : {"B/2.txt", "B/1.csv", "A/x.txt", "A/x_markers.csv", "top.txt", "A/deep/y.txt", "A/n.pdf"})
        stdfs::create_directories(stdfs::path(root + "/" + f).parent_path()),
            write_text(root + "/" + f, "1\n");

    // Without the single flag each file belongs to its direct parent folder only. Files lying in
    // the root itself form a group named after the root, and that group comes first. A/deep is a
    // group of its own, not part of A, and the marker CSV and the PDF appear nowhere.
    std::vector<BatchGroup> groups = scan_batch_folder(root, false, "");
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].name, "Study");
    EXPECT_EQ(groups[0].files, std::vector<std::string>{root + "/top.txt"});
    EXPECT_EQ(groups[1].name, "A");
    EXPECT_EQ(groups[1].files, std::vector<std::string>{root + "/A/x.txt"});
    EXPECT_EQ(groups[2].name, "deep");
    EXPECT_EQ(groups[3].name, "B");
    EXPECT_EQ(groups[3].files, (std::vector<std::string>{root + "/B/1.csv", root + "/B/2.txt"}));

    // The single flag puts the whole tree into one group, sorted by full path: "A/deep/y.txt"
    // comes before "A/x.txt" because 'd' sorts before 'x', and "top.txt" comes last because
    // capitals sort before small letters. An empty name falls back to "import".
    groups = scan_batch_folder(root, true, "");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "import");
    EXPECT_EQ(groups[0].files, (std::vector<std::string>{root + "/A/deep/y.txt", root + "/A/x.txt", root + "/B/1.csv",
                                                          root + "/B/2.txt", root + "/top.txt"}));
    EXPECT_EQ(scan_batch_folder(root, true, "Kim")[0].name, "Kim");

    // A missing folder gives an empty list in both modes, not one group without files, so callers
    // must check the size before taking element 0.
    EXPECT_TRUE(scan_batch_folder(dir.file("missing"), false, "").empty());
    EXPECT_TRUE(scan_batch_folder(dir.file("missing"), true, "Kim").empty());
}

TEST(BatchScan, LinksToFoldersAreNotFollowed) {
    TempDir dir;
    // The parenthesised comma expression creates the folder first, drops that result and passes
    // the file path on as the first argument.
    write_text((stdfs::create_directories(dir.file("other")), dir.file("other/r.txt")), "1\n");
    stdfs::create_directories(dir.file("root/P"));
    write_text(dir.file("root/P/r.txt"), "1\n");
    // The linked folder lies outside the root, so its r.txt can be reached through the link alone.
    // Following the link would add a second group and fail the size check.
    stdfs::create_directory_symlink(dir.file("other"), dir.file("root/link"));
    std::vector<BatchGroup> groups = scan_batch_folder(dir.file("root"), false, "");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "P");
}

// Builds a finished recording by hand, so the CSV tests can choose the series and markers without
// running an analysis.
BatchRecording record(const std::string& label, std::vector<double> series, std::vector<Annotation> markers = {}) {
    BatchRecording r;
    r.label = label;
    r.series = std::move(series);
    // The mean is taken from r.series because the parameter was moved from on the line above. It
    // goes through mean_logpower, so the "pow" row in these tests covers that function too.
    r.mean = mean_logpower(r.series);
    r.markers = std::move(markers);
    r.ok = true;
    return r;
}

TEST(BatchCsv, ShorterSeriesLeaveEmptyCellsAndNanIsEmpty) {
    const double nan = std::nan("");
    const std::vector<BatchRecording> records = {record("a.txt", {1.5, nan, 2.25}),
                                                 record("b.csv", {0.1, 0.2, 0.3, 1234567.0, 0.00001})};
    // The longest series sets the number of rows, so a.txt has empty cells from cycle 3 on.
    // Numbers carry six significant digits: 1234567 becomes 1.23457e+06. The mean skips NaN,
    // giving (1.5 + 2.25) / 2 = 1.875, and b.csv averages 1234567.60001 / 5, printed as 246914. No
    // recording has markers, so there are no marker columns.
    EXPECT_EQ(batch_logpower_csv(records, 16.0),
              "cycle,a.txt,b.csv\n"
              "0,1.5,0.1\n"
              "1,,0.2\n"
              "2,2.25,0.3\n"
              "3,,1.23457e+06\n"
              "4,,1e-05\n"
              "pow,1.875,246914\n");
}

TEST(BatchCsv, MarkerColumnsBinMarkersIntoCyclesAndMeanNanIsEmpty) {
    const double nan = std::nan("");
    const std::vector<BatchRecording> records = {
        record("a.txt", {nan, nan}, {{0.0, "1"}, {9.99, "2"}, {10.0, "3"}, {25.0, "4"}}),
        record("b.txt", {3.0})};
    // With 10 s cycles the markers at 0.0 and 9.99 s share cycle 0, joined by a space, and 10.0 s
    // opens cycle 1. The one at 25.0 s would belong to cycle 2, which has no row, so it is left
    // out. One recording with markers is enough to give every recording a marker column, and these
    // stay empty in the "pow" row.
    EXPECT_EQ(batch_logpower_csv(records, 10.0),
              "cycle,a.txt,b.txt,a.txt_markers,b.txt_markers\n"
              "0,,3,1 2,\n"
              "1,,,3,\n"
              "pow,,3,,\n");
}

TEST(CsvField, QuotesOnlyWhatACsvReaderWouldSplit) {
    // A comma, a quote, a line feed or a carriage return causes quoting, and quotes inside are
    // doubled. A lone quote therefore becomes four: the opening one, the doubled pair and the
    // closing one. Spaces, UTF-8 bytes and the empty text stay unquoted.
    const struct {
        std::string text, want;
    } cases[] = {
        {"plain-name_1.txt", "plain-name_1.txt"},
        {"J\xC3\xBCrgen M\xC3\xBCller.txt", "J\xC3\xBCrgen M\xC3\xBCller.txt"},  // bytes kept as they are
        {"", ""},
        {"a,b.txt", "\"a,b.txt\""},
        {"say \"hi\".csv", "\"say \"\"hi\"\".csv\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"\"", "\"\"\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.want) << c.text;
}

// File names with commas, quotes and line breaks as column headers: Python's
// csv module reads back every label and the same number of fields on every row.
TEST(BatchCsv, AwkwardFileNamesReadBackWithPythonsCsvModule) {
    const std::vector<std::string> labels = {"a,b.txt", "say \"hi\".csv", "two\nlines.txt", "cr\rx.txt",
                                             "J\xC3\xBCrgen.txt"};
    std::vector<BatchRecording> records;
    // Only the first recording gets a marker, which still brings marker columns for all five. Each
    // row then has 1 + 5 + 5 = 11 fields.
    for (size_t i = 0; i < labels.size(); ++i)
        records.push_back(record(labels[i], {1.0 + double(i), 2.0}, i == 0 ? std::vector<Annotation>{{1.0, "4"}}
                                                                           : std::vector<Annotation>{}));
    // The expected header is joined with '|', a character that occurs in none of the labels, so
    // the joined text shows exactly where fields begin and end.
    std::string want = "cycle";
    for (const std::string& l : labels) want += "|" + l;
    for (const std::string& l : labels) want += "|" + l + "_markers";
    // The text travels as bytes in both directions and newline='' turns off line-end translation,
    // so the line breaks inside labels reach the csv module unchanged.
    const auto read = zqw_test::run_python(
        "import csv, io, sys\n"
        "rows = list(csv.reader(io.StringIO(sys.stdin.buffer.read().decode('utf-8'), newline='')))\n"
        "sys.stdout.buffer.write('|'.join(rows[0]).encode('utf-8'))\n"
        "widths = set(len(r) for r in rows)\n"
        "sys.stdout.buffer.write(('\\n%d rows, widths %s' % (len(rows), sorted(widths))).encode())\n",
        batch_logpower_csv(records, 16.0));
    // The four rows are the header, cycles 0 and 1, and "pow". A set of widths with the single
    // value 11 proves that no row was split or shortened.
    EXPECT_EQ(read.out, want + "\n4 rows, widths [11]");
}

// An Engine of the tests' own with its data folder in a temporary directory.
// It outlives every test: the job thread still releases the mutex after it
// has cleared batch_running, as the program's Engine, which is never destroyed.
Engine& test_engine() {
    // Built on the first call and kept until the process exits, so settings such as cycle_seconds
    // carry over from one test to the next unless a test sets them.
    static Engine e;
    return e;
}

struct BatchRun : ::testing::Test {
    TempDir dir;
    Engine& e = test_engine();
    // A new data folder for each test means export folder names start without a number again,
    // whatever earlier tests wrote.
    void SetUp() override { e.data_dir = dir.file("data"); }
    void run(const std::string& folder, bool single, const std::string& name) {
        // The job runs on its own thread, so results may be read only after wait(). This relies on
        // batch_running being set by the time start_batch returns; otherwise wait() could end
        // before the job began.
        e.start_batch(folder, single, name);
        wait();
    }
    void wait() {
        // The ten-minute limit turns a hung job into a test failure instead of an endless loop.
        // The steady clock keeps the limit unaffected by changes to the system time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (e.batch_running && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(e.batch_running);
        std::lock_guard<std::recursive_mutex> published(e.mutex);  // the job's last writes are visible
    }
};

TEST_F(BatchRun, TwoRecordingsOfOnePersonGiveOneCsvInAFreshFolderEachTime) {
    const std::string root = dir.file("in/Pat 1");
    copy_sample(1, root + "/one.txt");
    copy_sample(2, root + "/two.txt");
    // The marker file is tied to two.txt by its name, the stem plus "_markers.csv". It is not a
    // recording itself, so the batch total below stays 2. Sample 2600 at 130 samples a second is
    // 20 s.
    write_text(root + "/two_markers.csv", "marker,sample_index,seconds\n3,2600,20.000\n");
    e.cycle_seconds = 16.0;

    run(dir.file("in"), false, "");
    {
        // The inner block gives the mutex back before the second run below. Holding it there would
        // block the job thread while wait() polls for its end.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.batch_status, "done");
        EXPECT_EQ(e.batch_total, 2);
        EXPECT_EQ(e.batch_done, 2);
        EXPECT_EQ(e.batch_result, "{\"reports\":1}");
        EXPECT_EQ(e.batch_msg, "Done — 1 report(s) written to " + e.data_dir + "/exports.");
    }
    // The space in "Pat 1" becomes an underscore in the folder name and in the file names.
    const std::string csv_path = e.data_dir + "/exports/Pat_1_export/Pat_1_ZQW_logpower.csv";
    const std::string csv = read_text(csv_path);
    ASSERT_FALSE(csv.empty());

    // The same analysis run directly gives the columns, in file order.
    std::vector<BatchRecording> expected;
    for (int n : {1, 2}) {
        LoadedRecording rec = load_recording(root + (n == 1 ? "/one.txt" : "/two.txt"));
        TfrResult r = compute_tfr(rec.samples, rr_intervals_for(rec), 16.0, 130.0);
        ASSERT_TRUE(r.ok);
        expected.push_back(record(n == 1 ? "one.txt" : "two.txt", r.logpower,
                                  n == 2 ? std::vector<Annotation>{{2600 / 130.0, "3"}} : std::vector<Annotation>{}));
    }
    std::string with_crlf;
    // batch_logpower_csv ends its lines with "\n" while the file on disk uses "\r\n", so the
    // expected text is converted before the byte-for-byte comparison.
    for (char c : batch_logpower_csv(expected, 16.0)) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(csv, with_crlf);
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "cycle,one.txt,two.txt,one.txt_markers,two.txt_markers");
    // 20 s / 16 s = 1.25, so the marker falls into cycle 1. The pattern is an empty marker cell
    // for one.txt followed by "3" for two.txt at the end of the row.
    EXPECT_NE(csv.find(",,3\r\n"), std::string::npos);  // cycle 1 holds the marker at 20 s

    // The report beside it: a summary and one page per recording, with the
    // note that age and sex were not set per person.
    const std::string pdf = e.data_dir + "/exports/Pat_1_export/Pat_1_report.pdf";
    // tr squeezes the padding pdfinfo puts after its labels, so "Pages: 3" can be searched with
    // one space. Error output is merged in, so it shows up in the failure message.
    auto info = zqw_test::run_command("pdfinfo '" + pdf + "' 2>&1 | tr -s ' '");
    EXPECT_NE(info.out.find("Pages: 3"), std::string::npos) << info.out;
    auto page1 = zqw_test::run_command("pdftotext -f 1 -l 1 '" + pdf + "' - 2>&1");
    for (const char* part : {"Name: Pat 1", "Files:", "in 5 s / out 11 s", "16 s", "not set per person", "one.txt"})
        EXPECT_NE(page1.out.find(part), std::string::npos) << part << "\n" << page1.out;

    // The same input again must not overwrite the first export: the folder gets "-2", while the
    // files inside keep their plain names.
    run(dir.file("in"), false, "");
    EXPECT_TRUE(stdfs::exists(e.data_dir + "/exports/Pat_1-2_export/Pat_1_ZQW_logpower.csv"));
    EXPECT_TRUE(stdfs::exists(e.data_dir + "/exports/Pat_1-2_export/Pat_1_report.pdf"));
}

TEST_F(BatchRun, TooShortOrMissingRecordingsEndDoneWithoutReports) {
    const std::string root = dir.file("in");
    stdfs::create_directories(root);
    write_text(root + "/short.txt", "1\n2\n3\n");
    write_text(root + "/empty.csv", "");
    run(root, true, "Kim");
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.batch_status, "done");
        EXPECT_EQ(e.batch_total, 2);
        EXPECT_EQ(e.batch_done, 2);
        EXPECT_EQ(e.batch_result, "{\"reports\":0}");
        // Failed files still count as done, which is why batch_done reaches 2. Reasons follow file
        // order, empty.csv before short.txt, and three samples at 130 a second round to 0 s.
        EXPECT_EQ(e.batch_msg, "Done — 0 report(s) written to " + e.data_dir +
                                   "/exports. No report for Kim: empty.csv: holds no ECG samples or RR intervals. "
                                   "short.txt: too short (0 s; one breathing cycle is 16 s).");
    }
    EXPECT_FALSE(stdfs::exists(e.data_dir + "/exports/Kim_export"));

    // A second batch on the same engine has to replace the counts and the message of the first. A
    // folder that does not exist ends as "done" with its own message, not as an error state.
    run(dir.file("nowhere"), false, "");
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.batch_status, "done");
    EXPECT_EQ(e.batch_total, 0);
    EXPECT_EQ(e.batch_result, "{\"reports\":0}");
    EXPECT_EQ(e.batch_msg, "No recordings (.txt raw ECG or .csv Kubios) found in that folder.");
}

TEST_F(BatchRun, EveryPersonWithoutAReportAndEveryRecordingLeftOutIsNamedWithItsReason) {
    const std::string root = dir.file("in");
    copy_sample(1, root + "/Anna/good.txt");
    write_text(root + "/Anna/short.txt", "1\n2\n3\n");
    struct Case {
        const char* file;
        std::string text;
        const char* reason;
    };
    // The rows stand in byte order of their file names because the expected message is built by
    // walking them. 1e999 is beyond the range of a double, so huge.txt fails while being read,
    // before any length check matters.
    const Case cases[] = {
        {"empty.csv", "", "holds no ECG samples or RR intervals."},
        {"flat.txt", std::string(), "too few heartbeats found (0 RR intervals; at least 3 are needed)."},
        {"huge.txt", "1\n2\n1e999\n", "could not be read as a raw ECG or a Kubios export."},
        {"tiny.txt", std::string(), "too short (12.3 s; one breathing cycle is 16 s)."},
    };
    stdfs::create_directories(root + "/Bob");
    for (const Case& c : cases) {
        std::string text = c.text;
        // 40 * 130 zeros are 40 s, longer than a 16 s cycle, so the file passes the length check
        // and fails for its missing heartbeats instead.
        if (std::string(c.file) == "flat.txt")
            for (int i = 0; i < 40 * 130; ++i) text += "0\n";
        // 1600 samples at 130 a second are 12.3 s, just short of one 16 s cycle.
        if (std::string(c.file) == "tiny.txt")
            for (int i = 0; i < 1600; ++i) text += std::to_string(i % 7) + "\n";
        write_text(root + "/Bob/" + c.file, text);
    }
    e.cycle_seconds = 16.0;
    run(root, false, "");
    // Anna has one good file, so she gets a report and her short file is listed as "Skipped". Bob
    // has no usable file, so his sentence begins "No report" and no export folder is made for him.
    std::string expected = "Done — 1 report(s) written to " + e.data_dir + "/exports." +
                           " Skipped for Anna: short.txt: too short (0 s; one breathing cycle is 16 s)." +
                           " No report for Bob:";
    for (const Case& c : cases) expected += std::string(" ") + c.file + ": " + c.reason;
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.batch_status, "done");
    EXPECT_EQ(e.batch_result, "{\"reports\":1}");
    EXPECT_EQ(e.batch_msg, expected);
    EXPECT_FALSE(stdfs::exists(e.data_dir + "/exports/Bob_export"));
}

TEST_F(BatchRun, ASecondStartWhileOneRunsChangesNothing) {
    const std::string root = dir.file("in/P");
    // Three recordings give the first batch enough work to be still running when the second start
    // arrives.
    for (int i = 0; i < 3; ++i) copy_sample(1, root + "/r" + std::to_string(i) + ".txt");
    e.start_batch(dir.file("in"), false, "");
    // This call would give a total of 0 and another message if it took effect, so the unchanged
    // total of 3 shows it was ignored rather than queued.
    e.start_batch(dir.file("nowhere"), true, "Other");
    wait();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.batch_total, 3);
    EXPECT_EQ(e.batch_result, "{\"reports\":1}");
    EXPECT_FALSE(stdfs::exists(e.data_dir + "/exports/Other_export"));
}

}  // namespace
