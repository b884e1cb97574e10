// How the export, TFR and batch jobs end when something stands in their way:
// a session replaced while they run, too little memory for the analysis, an
// export folder that cannot be made and a full disk. Each must end with a
// status that says what happened, and no file may stay half-written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/recording_readers.h"
#include "full_disk.h"
#include "job_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zqw_test::files_below;
using zqw_test::one_minute;
using zqw_test::wait_for;
using JobOutcome = zqw_test::JobTest;

// One engine serves both cases, so the second export also shows that a job that ended in an error
// leaves the engine ready for another. The limit checked from below is 130 samples, one second.
TEST_F(JobOutcome, ExportWithFewerThan130SamplesEndsWithTheSavesTextAndWritesNothing) {
    struct Case {
        const char* why;
        size_t samples;
    };
    for (const Case& c : {Case{"no session at all", 0}, Case{"129 samples, one short of a second", 129}}) {
        // The first case skips `played` altogether, so the export meets an engine in which no
        // session was ever set up.
        if (c.samples > 0) played(std::vector<double>(c.samples, 10.0));
        export_and_wait();
        EXPECT_EQ(field(e.export_status), "error") << c.why;
        EXPECT_EQ(field(e.export_error), "Nothing recorded to save yet.") << c.why;
        EXPECT_EQ(field(e.export_result), "") << c.why;
        // The fixture creates just the recordings folder. An exports folder here could only come
        // from the export itself, which has to refuse before it creates anything.
        EXPECT_FALSE(fs::exists(e.exports_dir())) << c.why;
        EXPECT_TRUE(files_below(e.recordings_dir()).empty()) << c.why;
    }
}

// The session is reset while both jobs work on it. The export may finish, because its result names
// the old folder, but neither job may put its output into fields that now belong to the new
// session.
TEST_F(JobOutcome, JobsOfAReplacedSessionPublishNoResultsIntoTheNewOne) {
    played(one_minute());
    e.start_tfr();
    e.start_export();
    {
        // What a start does to the session's outputs.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        // The mutex stays held over the reset and both status checks, so nothing that takes it can
        // change a status in between. The checks therefore see what the reset itself left behind.
        e.reset_session();
        // Both jobs still run: the page must not start others beside them.
        EXPECT_EQ(e.tfr_status, "computing");
        EXPECT_EQ(e.export_status, "exporting");
    }
    // The export of the old session ends its status with the old folder,
    // which it names; the TFR ends without images for the new session.
    ASSERT_TRUE(wait_for([&] { return field(e.export_status) != "exporting" && field(e.tfr_status) != "computing"; }));
    // One lock covers all the checks below, so they describe a single moment. The mutex is
    // recursive, so even a call to `field` would not block here.
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.export_status, "done");
    // The folder carries the old session's name, S01, and no number, since no earlier export had
    // taken that name in this data folder.
    EXPECT_EQ(e.export_result, "{\"folder\":\"S01_export\"}");
    EXPECT_EQ(e.saved_as, "") << "the old session's save is not the new session's";
    EXPECT_EQ(e.tfr_status, "idle");
    EXPECT_FALSE(e.tfr_ready);
    EXPECT_EQ(e.tfr3, "");
}

// One byte too little must stop the TFR, the part of the export that needs the analysis, and the
// batch. All three give the same refusal text. With the exact amount the TFR must then succeed.
TEST_F(JobOutcome, TooLittleMemoryRefusesTheAnalysisWithTheRecordingsLength) {
    played(one_minute());
    override_available_memory(tfr_memory_needed(60 * 130) - 1);
    const std::string refusal = tfr_memory_refusal(60 * 130, 130.0);
    // This guard keeps the later comparisons meaningful. An empty refusal means that the analysis
    // fits, and the prefix check on the export's error would accept an empty text whatever the
    // error said.
    ASSERT_NE(refusal.find("60 s recording"), std::string::npos) << refusal;

    e.start_tfr();
    ASSERT_TRUE(wait_for([&] { return field(e.tfr_status) != "computing"; }));
    EXPECT_EQ(field(e.tfr_status), "error");
    EXPECT_EQ(field(e.tfr_error), refusal);

    export_and_wait();
    EXPECT_EQ(field(e.export_status), "error");
    // `rfind` with position 0 is a test for a prefix. The export's error starts with the refusal
    // and may go on to say more.
    EXPECT_EQ(field(e.export_error).rfind(refusal, 0), 0u) << field(e.export_error);
    // What needs no analysis is written; the report and logpower are not.
    std::map<std::string, std::string> files = files_below(e.exports_dir() + "/S01_export");
    for (const char* name : {"S01_ECG.txt", "S01_HR.txt", "S01_markers.csv", "S01.edf"})
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_EQ(files.count("S01_report.pdf"), 0u);
    EXPECT_EQ(files.count("S01_ZQW_logpower.csv"), 0u);

    // The batch works from files instead of the played session, so its message has to add which
    // person and which recording the refusal concerns.
    const std::string folder = data.file("in");
    person(folder, "Anna");
    run_batch(folder);
    EXPECT_EQ(field(e.batch_status), "error") << "nothing was written";
    EXPECT_EQ(field(e.batch_result), "") << "a failed batch has no result";
    EXPECT_EQ(field(e.batch_msg), "Batch failed: no report written. No report for Anna: Anna-rec.txt: " + refusal);

    // An amount equal to the need is enough, so the limit is inclusive. The same engine has just
    // had three jobs fail, and a new start must clear the old error status.
    override_available_memory(tfr_memory_needed(60 * 130));  // exactly enough
    e.start_tfr();
    ASSERT_TRUE(wait_for([&] { return field(e.tfr_status) != "computing"; }));
    EXPECT_EQ(field(e.tfr_status), "done");
}

TEST(MemoryCheck, LengthsAndFigures) {
    struct Case {
        uint64_t samples;
        const char* length;
    };
    // An hour's matrices take 1.2 GB; the estimate adds half again.
    EXPECT_EQ(tfr_memory_needed(3600 * 130), 3600ull * 130 * 320 * 4 * 2 * 3 / 2);
    // The hour above needs 468,000 × 320 × 4 × 2 × 3 / 2 = 1,797,120,000 bytes, which the text
    // gives as 1.8 GB. A GB is thus 10^9 bytes here, and this override reads as 1.0 GB.
    override_available_memory(1000000000);
    EXPECT_EQ(tfr_memory_refusal(3600 * 130, 130.0),
              "Not enough memory for the time-frequency analysis of this 1 h 00 min recording: it needs about "
              "1.8 GB, and 1.0 GB is available.");
    // An empty text is the sign that the analysis may run. By the same formula half an hour needs
    // 898,560,000 bytes, just under the 1,000,000,000 set above.
    EXPECT_EQ(tfr_memory_refusal(30 * 60 * 130, 130.0), "") << "half an hour fits into 1 GB";
    // With a single byte available even one second of recording is refused, so each length below
    // gets a text to look at.
    override_available_memory(1);
    // Lengths are cut down, not rounded: 125 s reads as 2 min and 3599 s as 59 min. 119 s is still
    // given in seconds, and from an hour on the minutes have two digits, as in 48 h 01 min.
    for (const Case& c : {Case{130, "1 s"}, Case{119 * 130, "119 s"}, Case{125 * 130, "2 min"},
                          Case{3599 * 130, "59 min"}, Case{48 * 3600 * 130 + 61 * 130, "48 h 01 min"}}) {
        // The words around the length are part of the search. Without them "1 s" would also be
        // found inside a wrong length such as "11 s".
        const std::string refusal = tfr_memory_refusal(c.samples, 130.0);
        EXPECT_NE(refusal.find(std::string("this ") + c.length + " recording:"), std::string::npos) << refusal;
    }
    // This test does not use the job fixture, whose destructor drops the override, so it has to do
    // so itself. Otherwise `available_memory` and later tests in the same process would still see
    // one byte.
    override_available_memory(std::nullopt);
    std::optional<uint64_t> real = available_memory();
    ASSERT_TRUE(real.has_value()) << "the system tells how much memory is available";
    EXPECT_GT(*real, 0u);
}

// A failure for one person must not stop the others. The batch ends as "done" as long as one
// report was written, and as "error" when there is none.
TEST_F(JobOutcome, APersonWhoseFolderCannotBeMadeIsNamedAndTheBatchGoesOn) {
    struct Case {
        std::vector<std::string> blocked;  // people whose every folder name is taken by a file
        const char* status;
        int reports;
    };
    const std::string folder = data.file("in");
    person(folder, "Anna");
    person(folder, "Bob");
    int round = 0;
    for (const Case& c : {Case{{"Anna"}, "done", 1}, Case{{"Anna", "Bob"}, "error", 0}}) {
        // Each round gets its own data folder. Otherwise the files that block Anna and the
        // Bob_export folder of the first round would still take names in the second.
        use_data_dir(data.file("round" + std::to_string(++round)));
        // `use_data_dir` creates the recordings folder only, and the blocking files need the
        // exports folder to be there.
        fs::create_directories(e.exports_dir());
        for (const std::string& name : c.blocked) {
            // The plain name and the numbers 2 to 999 make 999 names, all that the search for a
            // free folder tries. Plain files are enough, since anything of that name makes it
            // taken.
            zqw_test::write_text(e.exports_dir() + "/" + name + "_export", "");
            for (int i = 2; i <= 999; ++i)
                zqw_test::write_text(e.exports_dir() + "/" + name + "-" + std::to_string(i) + "_export", "");
        }
        run_batch(folder);
        const std::string msg = field(e.batch_msg);
        EXPECT_EQ(field(e.batch_status), c.status) << msg;
        EXPECT_EQ(field(e.batch_result), c.reports > 0 ? "{\"reports\":1}" : "") << "a failed batch has no result";
        for (const std::string& name : c.blocked)
            EXPECT_NE(msg.find("No report for " + name + ": could not create the export folder (no free folder)."),
                      std::string::npos)
                << msg;
        // The summary must come first even when a person failed. The complaint about Anna follows
        // it, and Bob, whose report was written, must not turn up in the message.
        if (c.reports > 0) {
            EXPECT_EQ(msg.rfind("Done — 1 report(s) written to " + e.exports_dir() + ".", 0), 0u) << msg;
            EXPECT_EQ(msg.find("Bob"), std::string::npos) << "Bob's report was written: " << msg;
            EXPECT_TRUE(fs::exists(e.exports_dir() + "/Bob_export/Bob_report.pdf"));
            EXPECT_TRUE(fs::exists(e.exports_dir() + "/Bob_export/Bob_ZQW_logpower.csv"));
        } else {
            EXPECT_EQ(msg.rfind("Batch failed: no report written.", 0), 0u) << msg;
        }
    }
}

// The files of an export in the order it writes them.
const std::vector<std::string> export_files = {"S01_ECG.txt", "S01_HR.txt",          "S01_markers.csv",
                                               "S01.edf",     "S01_ZQW_logpower.csv", "S01_report.pdf"};

// Rounds a size up to whole pages of 4096 bytes: 0 stays 0, 1 and 4096 give 4096, and 4097 gives
// 8192.
size_t pages(size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// A first export with enough room provides the reference files and their sizes. From these come
// seven disk sizes, one for the saved recording and one for each exported file, and the export is
// repeated on each such disk.
TEST_F(JobOutcome, AFullDiskEndsTheExportNamingTheFileAndLeavesNoFileHalfWritten) {
    played(one_minute());
    export_and_wait();
    ASSERT_EQ(field(e.export_status), "done");
    const std::map<std::string, std::string> whole = files_below(e.exports_dir() + "/S01_export");
    // The fixture's recordings folder was empty before, so the first entry is the recording that
    // this export saved.
    const size_t recording = files_below(e.recordings_dir()).begin()->second.size();

    // Disks that run full in the middle of each file in turn, the saved
    // recording first (tmpfs counts whole pages, plus room for the folders).
    std::vector<size_t> sizes = {pages(recording) / 2};
    // `before` is the room taken up to the current file. With a recording of 10,000 bytes it
    // starts at 12,288 + 8,192 = 20,480. An ECG file of the same size then gives a disk of 20,480
    // + 6,144 = 26,624 bytes, on which the recording fits and the ECG file does not.
    size_t before = pages(recording) + 8192;
    for (const std::string& name : export_files) {
        sizes.push_back(before + pages(whole.at(name).size()) / 2);
        before += pages(whole.at(name).size());
    }
    for (size_t disk : sizes) {
        zqw_test::TempDir small;
        // The closure reports through its return value: an empty text means success, and otherwise
        // it says what went wrong, with `how` telling in which way the space was limited.
        std::string message = zqw_test::in_child([&]() -> std::string {
            std::string how = "tmpfs of " + std::to_string(disk) + " bytes";
            if (!zqw_test::mount_small_disk(small.path(), disk)) {
                how = "file-size limit";
                zqw_test::limit_file_size(disk);
            }
            // This has to follow the mount. It creates the recordings folder, which a file system
            // mounted over the same path afterwards would hide.
            use_data_dir(small.path());
            export_and_wait();
            const std::string error = field(e.export_error);
            if (field(e.export_status) != "error") return how + ": ended " + field(e.export_status);
            if (error.rfind("Could not ", 0) != 0) return how + ": " + error;
            std::map<std::string, std::string> left = files_below(small.path());
            // The error names the file that failed, then what was written.
            const std::string failed = error.substr(0, error.find(" The recording is saved as "));
            // The sentence the error should contain is rebuilt from the files really found. The
            // map is sorted by path, so S01.edf comes before S01_ECG.txt although it is written
            // later, and the message must use that order too.
            std::string written = "Nothing was written to exports/S01_export.";
            for (const auto& [path, bytes] : left)
                if (path.rfind("exports/", 0) == 0) {
                    // The first file replaces the "Nothing was written" sentence with the start of
                    // a list, and each later one adds a comma.
                    written = written.rfind("Nothing", 0) == 0 ? "Written to exports/S01_export: " : written + ", ";
                    written += fs::path(path).filename().string();
                }
            if (written.back() != '.') written += ".";
            // When the recording itself could not be saved, the error lacks the "saved as" part,
            // `find` gives npos and `failed` is the whole error. There is then no list of files to
            // look for.
            if (error != failed && error.find(written) == std::string::npos)
                return how + ": " + error + " does not say " + written;
            for (const auto& [path, bytes] : left) {
                // This stands before the skip of the recordings folder, so a leftover partial
                // recording is caught as well.
                if (path.find(".part") != std::string::npos) return how + ": left " + path;
                const std::string name = fs::path(path).filename().string();
                if (path.rfind("recordings/", 0) == 0) continue;
                if (failed.find(name) != std::string::npos) return how + ": the failed file is there: " + path;
                // The report is only checked for its closing PDF marker, not byte by byte like the
                // other files. The size test comes first because `size() - 6` would wrap round for
                // a shorter file.
                if (name == "S01_report.pdf") {
                    if (bytes.size() < 6 || bytes.compare(bytes.size() - 6, 6, "%%EOF\n") != 0)
                        return how + ": cut-off report";
                } else if (bytes != whole.at(name)) {
                    return how + ": " + path + " differs from the whole export";
                }
            }
            return "";
        });
        EXPECT_EQ(message, "") << "disk of " << disk << " bytes";
    }
}

// The input lies in the fixture's own data folder, outside the full disk, so reading Anna's
// recording works and only the output can fail.
TEST_F(JobOutcome, AFullDiskNamesThePersonAndWhichFileFailed) {
    const std::string folder = data.file("in");
    person(folder, "Anna");
    zqw_test::TempDir small;
    std::string message = zqw_test::in_child([&]() -> std::string {
        const std::string how = zqw_test::make_disk_full(small.path());
        use_data_dir(small.path());
        run_batch(folder);
        const std::string msg = field(e.batch_msg);
        if (field(e.batch_status) != "error") return how + ": ended " + field(e.batch_status) + ": " + msg;
        // The text stops after "could not " because the failing step, making the folder or writing
        // a file, depends on how the disk was filled.
        if (msg.rfind("Batch failed: no report written. No report for Anna: could not ", 0) != 0)
            return how + ": " + msg;
        for (const auto& [path, bytes] : files_below(small.path()))
            if (path.find(".part") != std::string::npos || path.find("Anna_report.pdf") != std::string::npos)
                return how + ": left " + path;
        // `files_below` lists regular files only, so an empty folder left behind needs a check of
        // its own.
        if (fs::exists(e.exports_dir() + "/Anna_export")) return how + ": left an empty Anna_export";
        if (field(e.batch_result) != "") return how + ": a failed batch has a result: " + field(e.batch_result);
        return "";
    });
    EXPECT_EQ(message, "");
}

// A report counts only together with its CSV. When the second file fails, the batch must take back
// the report it has already written, and the folder with it.
TEST_F(JobOutcome, AReportWhoseCsvDoesNotFitLeavesNoFileOfThatPerson) {
    const std::string folder = data.file("in");
    person(folder, "Anna");
    run_batch(folder);
    ASSERT_EQ(field(e.batch_status), "done") << field(e.batch_msg);
    const std::map<std::string, std::string> whole = files_below(e.exports_dir() + "/Anna_export");
    ASSERT_EQ(whole.size(), 2u);
    // Room for the report and not one page more (tmpfs counts whole pages
    // of files only), so the logpower CSV written after it does not fit.
    ASSERT_LT(whole.at("Anna_ZQW_logpower.csv").size(), 4096u);
    // The size comes from the first run, which wrote the same person's report with enough room.
    const size_t disk = pages(whole.at("Anna_report.pdf").size());
    zqw_test::TempDir small;
    std::string message = zqw_test::in_child([&]() -> std::string {
        // A limit on file size cannot take the place of the small disk: one that lets the report
        // through would let the smaller CSV through too.
        if (!zqw_test::mount_small_disk(small.path(), disk)) return "";  // needs a disk that fills between the files
        use_data_dir(small.path());
        run_batch(folder);
        const std::string msg = field(e.batch_msg);
        if (field(e.batch_status) != "error") return "ended " + field(e.batch_status) + ": " + msg;
        // The match ends at the bracket, because the reason given inside it is the system's.
        if (msg.find("No report for Anna: could not write Anna_export/Anna_ZQW_logpower.csv (") == std::string::npos)
            return "the CSV is not named: " + msg;
        if (msg.find("nothing of theirs was kept.") == std::string::npos) return "what was kept is not said: " + msg;
        if (!files_below(e.exports_dir()).empty() || fs::exists(e.exports_dir() + "/Anna_export"))
            return "left files of Anna: " + files_below(e.exports_dir()).begin()->first;
        return "";
    });
    EXPECT_EQ(message, "");
}

}  // namespace
