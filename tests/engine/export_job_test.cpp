// The export job on an Engine of the test's own, with a temporary data
// folder: the six files of a replayed sample, their byte rules, the short
// and one-second recordings, numbered folders and a second request while busy.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/hr_series.h"
#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "engine/engine.h"
#include "engine/export_job.h"
#include "engine/recording_readers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string sample_path = zqw_test::source_dir() + "/Resources/sample_data/Sample 1.txt";

std::vector<double> sample_ecg() { return parse_ecg_text(zqw_test::read_text(sample_path)); }

struct ExportJobTest : ::testing::Test {
    zqw_test::TempDir data;
    Engine e;
    ExportJobTest() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.data_dir = data.path();
        fs::create_directories(e.recordings_dir());
    }
    ~ExportJobTest() override { wait_for_job(); }
    std::string status() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.export_status;
    }
    bool wait_for_job(double seconds = 600) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status() == "exporting") {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // A replay of "Sample 1.txt" that has played `played` samples, with no worker.
    void replay(std::vector<double> samples, int32_t played, std::vector<Marker> marks = {}) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.mode = "replay";
        e.source_label = "Sample 1.txt";
        e.replay_samples = std::move(samples);
        e.replay_total = static_cast<int32_t>(e.replay_samples.size());
        e.replay_pos = played;
        e.markers = std::move(marks);
    }
    void export_and_wait() {
        e.start_export();
        ASSERT_TRUE(wait_for_job());
        ASSERT_EQ(status(), "done");
    }
    std::string result() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.export_result;
    }
    std::string folder(const std::string& base) { return e.exports_dir() + "/" + base; }
};

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("UNTERMINATED:" + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The marker entries of an EDF+ file's annotation signal (records of fs
// ECG samples and 120 annotation bytes), each as "+onset text|", in file
// order; the records' time-keeping entries are left out.
std::string edf_marker_entries(const std::string& edf, size_t fs) {
    const size_t record = fs * 2 + 120;
    std::string out;
    for (size_t at = 768 + fs * 2; at + 120 <= edf.size(); at += record) {
        const std::string block = edf.substr(at, 120);
        size_t tal = block.find('\0') + 1;  // after the time-keeping entry
        while (tal < block.size() && block[tal] == '+') {
            const size_t mark = block.find('\x14', tal), end = block.find('\x14', mark + 1);
            out += block.substr(tal, mark - tal) + " " + block.substr(mark + 1, end - mark - 1) + "|";
            tal = end + 2;
        }
    }
    return out;
}

TEST_F(ExportJobTest, ReplayedSampleGivesAllSixFilesWithTheirByteRules) {
    const std::vector<double> ecg = sample_ecg();
    const int32_t played = 130 * 120;
    ASSERT_GT(ecg.size(), static_cast<size_t>(played));
    // Placed out of time order, and three past the played part (seeked back
    // after placing them): the last sample played is inside, its end is not.
    replay(ecg, played, {{130 * 50, 7}, {played + 500, 9}, {130 * 20, 3}, {played, 5}, {played - 1, 2}});
    export_and_wait();
    EXPECT_EQ(result(), "{\"folder\":\"Sample_1.txt_export\"}");
    const std::string dir = folder("Sample_1.txt_export");
    const std::string stem = dir + "/Sample_1.txt";

    // The recording was also saved into the recordings folder.
    EXPECT_FALSE(fs::is_empty(e.recordings_dir()));

    // ECG: one rounded integer per sample copied, CR LF.
    const auto ecg_lines = crlf_lines(zqw_test::read_text(stem + "_ECG.txt"));
    ASSERT_EQ(ecg_lines.size(), static_cast<size_t>(played));
    for (size_t i = 0; i < ecg_lines.size(); i += 997)
        EXPECT_EQ(ecg_lines[i], std::to_string(static_cast<long long>(std::round(ecg[i])))) << i;

    // Heart rate: the analysis's own series, six significant digits.
    const std::vector<double> copy(ecg.begin(), ecg.begin() + played);
    const std::vector<double> rr = ecg_to_rr(copy, 130.0, 300);
    const std::vector<double> hr = hr_series_10hz(copy, rr, 130.0);
    const auto hr_lines = crlf_lines(zqw_test::read_text(stem + "_HR.txt"));
    ASSERT_EQ(hr_lines.size(), hr.size());
    for (size_t i = 0; i < hr.size(); i += 101) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", hr[i]);
        EXPECT_EQ(hr_lines[i], buf) << i;
    }

    // The same markers in every file: the markers CSV here and beside the
    // saved recording, the EDF+ annotations and the report's markers line.
    const std::string markers = "marker,sample_index,seconds\r\n3,2600,20.000\r\n7,6500,50.000\r\n2,15599,119.992\r\n";
    EXPECT_EQ(zqw_test::read_text(stem + "_markers.csv"), markers);
    for (const auto& entry : fs::directory_iterator(e.recordings_dir())) {
        if (entry.path().string().find("_markers.csv") != std::string::npos) {
            EXPECT_EQ(zqw_test::read_text(entry.path().string()), markers);
        }
    }

    const std::string edf = zqw_test::read_text(stem + ".edf");
    ASSERT_GT(edf.size(), 256u);
    EXPECT_EQ(edf.substr(0, 8), "0       ");
    EXPECT_EQ(edf_marker_entries(edf, 130), "+20.000 3|+50.000 7|+119.992 2|");

    // Logpower CSV: header with the markers column, one row per cycle, the mean.
    const TfrResult tfr = compute_tfr(copy, rr, 16.0, 130.0);
    ASSERT_TRUE(tfr.ok);
    const auto csv = crlf_lines(zqw_test::read_text(stem + "_ZQW_logpower.csv"));
    ASSERT_EQ(csv.size(), tfr.logpower.size() + 2);
    EXPECT_EQ(csv.front(), "cycle,Sample_1.txt,markers");
    EXPECT_EQ(csv[1].substr(0, 2), "0,");
    EXPECT_EQ(csv[2].substr(csv[2].size() - 2), ",3");   // 20 s lies in cycle 1
    EXPECT_EQ(csv[4].substr(csv[4].size() - 2), ",7");   // 50 s lies in cycle 3
    EXPECT_EQ(csv.back().substr(0, 4), "pow,");
    EXPECT_EQ(csv.back().back(), ',');

    // The report: a valid two-page PDF naming the recording and its rows.
    const std::string pdf = stem + "_report.pdf";
    auto check = zqw_test::run_command("qpdf --check '" + pdf + "' 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.out;
    auto text = zqw_test::run_command("pdftotext -layout '" + pdf + "' - 2>&1");
    for (const char* part : {"Recording: Sample_1.txt", "Sex / Age:", "M / 40", "in 5 s / out 11 s", "16 s",
                             "0.0625 Hz", "Duration:", "120 s", "Markers:", "3 @ 20.0 s, 7 @ 50.0 s, 2 @ 120.0 s",
                             "Mean HR"})
        EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
    EXPECT_EQ(fs::file_size(dir + "/Sample_1.txt_report.pdf") > 0, true);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 6);
}

TEST_F(ExportJobTest, OneSecondWithoutBeatsGivesNoAnalysisFilesAndANumberedSecondFolder) {
    // 130 samples is the least an export takes (fewer are refused as the
    // save refuses them): no beats, so the heart-rate file stays empty.
    replay(std::vector<double>(130, 0.0), 130);
    export_and_wait();
    const std::string dir = folder("Sample_1.txt_export");
    std::string zeros;
    for (int i = 0; i < 130; ++i) zeros += "0\r\n";
    EXPECT_EQ(zqw_test::read_text(dir + "/Sample_1.txt_ECG.txt"), zeros);
    EXPECT_EQ(zqw_test::read_text(dir + "/Sample_1.txt_HR.txt"), "");
    EXPECT_EQ(zqw_test::read_text(dir + "/Sample_1.txt_markers.csv"), "marker,sample_index,seconds\r\n");
    EXPECT_TRUE(fs::exists(dir + "/Sample_1.txt.edf"));
    for (const char* absent : {"_ZQW_logpower.csv", "_report.pdf"})
        EXPECT_FALSE(fs::exists(dir + "/Sample_1.txt" + absent)) << absent;

    export_and_wait();
    EXPECT_EQ(result(), "{\"folder\":\"Sample_1.txt-2_export\",\"not_written\":[\"Sample_1.txt-2_ZQW_logpower.csv\","
                        "\"Sample_1.txt-2_report.pdf\"],\"note\":\"Not written: Sample_1.txt-2_ZQW_logpower.csv and "
                        "Sample_1.txt-2_report.pdf, because the recording (1 s) is shorter than one breathing cycle "
                        "(16 s).\"}");
    EXPECT_TRUE(fs::exists(folder("Sample_1.txt-2_export") + "/Sample_1.txt-2_ECG.txt"));
}

TEST_F(ExportJobTest, EcgTextRoundsHalvesAwayFromZeroAndNeverFailsOnOddSamples) {
    std::vector<double> odd = {1.5, -2.5, 2.4999, std::nan(""), 3e10, -3e10, 0.0};
    odd.resize(130, 0.0);  // the least an export takes
    replay(odd, 130);
    export_and_wait();
    std::string expected = "2\r\n-3\r\n2\r\n0\r\n2147483647\r\n-2147483648\r\n0\r\n";
    for (int i = 7; i < 130; ++i) expected += "0\r\n";
    EXPECT_EQ(zqw_test::read_text(folder("Sample_1.txt_export") + "/Sample_1.txt_ECG.txt"), expected);
}

// The markers file beside the saved recording cannot be written (a folder
// stands under its name for each of the next seconds' time stamps): the
// recording stays saved, the export goes on with its own markers file, and
// its result says what is missing.
TEST_F(ExportJobTest, MarkersThatCannotBeSavedKeepTheRecordingAndAreNamedInTheResult) {
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 30; ++t) {
        std::tm tm = local_time(t);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        fs::create_directories(e.recordings_dir() + "/Sample_1.txt_on5_off11_M40_" + stamp + "_markers.csv");
    }
    replay(std::vector<double>(130 * 3, 0.0), 130 * 3, {{130, 4}});
    export_and_wait();
    EXPECT_EQ(result(),
              "{\"folder\":\"Sample_1.txt_export\",\"warning\":\"The recording was saved, but its markers file "
              "could not be written (Is a directory).\",\"not_written\":[\"Sample_1.txt_ZQW_logpower.csv\","
              "\"Sample_1.txt_report.pdf\"],\"note\":\"Not written: Sample_1.txt_ZQW_logpower.csv and "
              "Sample_1.txt_report.pdf, because the recording (3 s) is shorter than one breathing cycle (16 s).\"}");
    std::string saved;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        saved = e.saved_as;
    }
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(parse_ecg_text(zqw_test::read_text(e.recordings_dir() + "/" + saved)).size(), 130u * 3);
    EXPECT_EQ(zqw_test::read_text(folder("Sample_1.txt_export") + "/Sample_1.txt_markers.csv"),
              "marker,sample_index,seconds\r\n4,130,1.000\r\n");
}

// A name of 300 characters: folder and file names carry its first 100 (and
// the folder's number), the EDF+ header and the logpower CSV the whole name
// within their own limits, and every file is written.
TEST_F(ExportJobTest, LongNamesAreCutInFileNamesOnly) {
    const std::string whole(300, 'L'), cut(100, 'L');
    fs::create_directories(folder(cut + "_export"));  // an earlier export of the same name
    replay(sample_ecg(), 130 * 20, {{130 * 3, 1}});
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.name_id = whole;
    }
    export_and_wait();
    EXPECT_EQ(result(), "{\"folder\":\"" + cut + "-2_export\"}");
    const std::string stem = folder(cut + "-2_export") + "/" + cut + "-2";
    for (const char* suffix : {"_ECG.txt", "_HR.txt", "_markers.csv", ".edf", "_ZQW_logpower.csv", "_report.pdf"})
        EXPECT_TRUE(fs::exists(stem + suffix)) << suffix;
    const std::string edf = zqw_test::read_text(stem + ".edf");
    ASSERT_GT(edf.size(), 88u);
    EXPECT_EQ(edf.substr(8, 80), "X X X " + std::string(74, 'L'));
    const std::string csv = zqw_test::read_text(stem + "_ZQW_logpower.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\r')), "cycle," + whole + "-2,markers");
    // The report's text runs past the page's edge, where text extractors
    // stop; its content stream (not compressed) holds the whole line.
    EXPECT_NE(zqw_test::read_text(stem + "_report.pdf").find("(Recording: " + whole + "-2)"), std::string::npos);
    std::string saved;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        saved = e.saved_as;
    }
    EXPECT_EQ(saved.rfind(cut + "_on5_off11_M40_", 0), 0u) << saved;
}

TEST_F(ExportJobTest, TooShortForTheAnalysisSkipsLogpowerAndReport) {
    struct Case {
        const char* what;
        std::vector<double> ecg;
        int32_t played;
        const char* because;  // what the result says
    } cases[] = {
        {"shorter than a cycle", sample_ecg(), 130 * 15,
         "the recording (15 s) is shorter than one breathing cycle (16 s)"},
        {"no beats", std::vector<double>(130 * 40, 0.0), 130 * 40,
         "no heartbeats were found in the recording (its heart-rate file is empty)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        replay(c.ecg, c.played);
        export_and_wait();
        const std::string base = n == 0 ? "Sample_1.txt" : "Sample_1.txt-" + std::to_string(n + 1);
        const std::string dir = folder(base + "_export");
        EXPECT_TRUE(fs::exists(dir + "/" + base + ".edf")) << c.what;
        EXPECT_FALSE(fs::exists(dir + "/" + base + "_ZQW_logpower.csv")) << c.what;
        EXPECT_FALSE(fs::exists(dir + "/" + base + "_report.pdf")) << c.what;
        const std::string csv = base + "_ZQW_logpower.csv", pdf = base + "_report.pdf";
        EXPECT_EQ(result(), "{\"folder\":\"" + base + "_export\",\"not_written\":[\"" + csv + "\",\"" + pdf +
                                "\"],\"note\":\"Not written: " + csv + " and " + pdf + ", because " + c.because + ".\"}")
            << c.what;
        ++n;
    }
}

TEST_F(ExportJobTest, SecondRequestWhileExportingChangesNothing) {
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.export_status = "exporting";
    }
    replay(sample_ecg(), 130 * 30);
    e.start_export();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(e.exports_dir()));
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.export_status = "idle";
}

TEST_F(ExportJobTest, NoFreeFolderEndsInAnErrorAndWritesNothingElsewhere) {
    fs::create_directories(e.exports_dir());
    fs::create_directories(folder("Sample_1.txt_export"));
    for (int i = 2; i <= 999; ++i) fs::create_directories(folder("Sample_1.txt-" + std::to_string(i) + "_export"));
    replay(sample_ecg(), 130 * 20);
    e.start_export();
    ASSERT_TRUE(wait_for_job());
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.export_status, "error");
    EXPECT_EQ(e.export_result, "");
    EXPECT_NE(e.export_error.find("no free folder"), std::string::npos) << e.export_error;
    for (const auto& entry : fs::directory_iterator(e.exports_dir())) EXPECT_TRUE(entry.is_directory());
}

TEST(ExportText, LogpowerCsvWithAndWithoutMarkers) {
    const double nan_value = std::nan("");
    const std::vector<double> values = {5.5, 6.25, nan_value, 1.0 / 3};
    const double mean = mean_logpower(values);
    EXPECT_DOUBLE_EQ(mean, (5.5 + 6.25 + 1.0 / 3) / 3);
    EXPECT_EQ(logpower_csv("rec", values, mean, {}, 16), "cycle,rec\n0,5.5\n1,6.25\n2,\n3,0.333333\npow,4.02778\n");
    EXPECT_EQ(logpower_csv("rec", values, mean, {{130 * 17, 2}, {130 * 18, 4}}, 16),
              "cycle,rec,markers\n0,5.5,\n1,6.25,2 4\n2,,\n3,0.333333,\npow,4.02778,\n");
    EXPECT_TRUE(std::isnan(mean_logpower({nan_value})));
    EXPECT_EQ(logpower_csv("rec", {nan_value}, nan_value, {}, 16), "cycle,rec\n0,\npow,\n");
}

TEST(ExportText, ReportRowsUseTheCopiedSettings) {
    ExportJob job;
    job.ecg.assign(130 * 257 + 50, 0.0);
    job.cycle_seconds = 16;
    job.sex = "F";
    job.age = 33;
    job.indur = 5;
    job.outdur = 11;
    const auto rows = export_report_rows(job, 16, 300, "2026-12-18 10:00");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Date", "2026-12-18 10:00"}, {"Sex / Age", "F / 33"},          {"Periods", "in 5 s / out 11 s"},
        {"Cycle length", "16 s"},     {"Expected frequency", "0.0625 Hz"}, {"Cycles recorded", "16"},
        {"Duration", "257.4 s"},      {"R-peaks", "300"},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, expected[i].first);
        EXPECT_EQ(rows[i].value, expected[i].second);
    }
    job.markers = {{130, 1}};
    job.cycle_seconds = 7;
    const auto with_marker = export_report_rows(job, 1, 2, "d");
    EXPECT_EQ(with_marker.back().label, "Markers");
    EXPECT_EQ(with_marker[4].value, "0.1429 Hz");
}

}  // namespace
