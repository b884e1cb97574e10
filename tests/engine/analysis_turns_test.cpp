// One time-frequency analysis at a time: the turns themselves, the TFR,
// export and batch jobs waiting behind one another (and saying so), job
// statuses that a session start leaves alone while the jobs run, and the
// memory check under an address-space limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis_turns.h"
#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/recording_readers.h"
#include "full_disk.h"
#include "job_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zqw_test::wait_for;
using JobTurns = zqw_test::JobTest;

TEST(AnalysisTurns, LaterAnalysesWaitInTheOrderTheyAskedAndAreToldWhatRuns) {
    AnalysisTurns turns;
    // The callback is for a caller that has to wait. Nobody holds the turn yet, so a call of it
    // would be an error.
    AnalysisTurns::Turn first = turns.take("the first", [](const std::string&) { FAIL() << "nothing ran"; });
    EXPECT_EQ(turns.running(), "the first");

    std::mutex order_mutex;
    std::vector<std::string> order, told;
    std::vector<std::thread> waiters;
    for (const char* name : {"the second", "the third"}) {
        // The name is captured by value, as the loop variable moves on while the thread still uses
        // it.
        waiters.emplace_back([&, name] {
            AnalysisTurns::Turn turn = turns.take(name, [&](const std::string& running) {
                std::lock_guard<std::mutex> lock(order_mutex);
                told.push_back(std::string(name) + " waits for " + running);
            });
            std::lock_guard<std::mutex> lock(order_mutex);
            // Recorded while this thread still holds its turn, which lasts to the end of the
            // lambda. The list therefore shows the order of the turns and not merely that of the
            // threads.
            order.push_back(name);
        });
        // The third asks only once the second waits.
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> lock(order_mutex);
            // One message per thread started so far: 1 after the second has asked, 2 after the
            // third. Without this wait the two threads could ask in either order.
            return told.size() == waiters.size();
        }));
    }
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "nothing runs beside the first";
    }
    // Must come before the joins, since both threads wait for this turn.
    first.give_back();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"the second", "the third"}));
    // (The third may also be told of the second, if it sees it run.)
    ASSERT_GE(told.size(), 2u);
    // Both asked while the first still ran, so the first two messages are certain. Later ones
    // depend on timing and are not checked.
    EXPECT_EQ(told[0], "the second waits for the first");
    EXPECT_EQ(told[1], "the third waits for the first");
    EXPECT_EQ(turns.running(), "");
    // The three escaped bytes are the UTF-8 form of the ellipsis character.
    EXPECT_EQ(waiting_text("an export"), "Waiting for an export to finish\xE2\x80\xA6");
}

// The turn a test holds, so that every job asked meanwhile must wait.
AnalysisTurns::Turn hold(Engine& e) { return e.analysis_turns.take("a test's analysis", [](const std::string&) {}); }

TEST_F(JobTurns, ATfrAnExportAndABatchAskedWhileAnAnalysisRunsWaitSayingSoThenAllFinish) {
    played(zqw_test::sample_seconds(60));
    const std::string folder = data.file("in");
    // The batch gets one subfolder with one recording. The subfolder's name returns in the names
    // of the export folder and the report checked at the end.
    fs::create_directories(folder + "/Anna");
    zqw_test::write_text(folder + "/Anna/a.txt", zqw_test::read_text(zqw_test::source_dir() +
                                                                      "/Resources/sample_data/Sample 2.txt"));
    // Taken before any job is started, so that none of the three can slip through without waiting.
    AnalysisTurns::Turn held = hold(e);
    const std::string waiting = "Waiting for a test's analysis to finish\xE2\x80\xA6";

    e.start_export();
    // The message names the analysis that is running, not the job next in line, so all three jobs
    // are expected to show the same text.
    ASSERT_TRUE(wait_for([&] { return field(e.export_waiting) == waiting; }));
    e.start_tfr();
    ASSERT_TRUE(wait_for([&] { return field(e.tfr_waiting) == waiting; }));
    e.start_batch(folder, false, "");
    // The batch shows its waiting in its general message; the export and the TFR have a field of
    // their own for it.
    ASSERT_TRUE(wait_for([&] { return field(e.batch_msg) == waiting; }));
    // Everything but the analysis is done meanwhile: the recording is saved.
    EXPECT_NE(field(e.saved_as), "");
    // A waiting job already counts as running: its status does not change while it waits, and the
    // separate text alone tells the two apart.
    EXPECT_EQ(field(e.export_status), "exporting");
    EXPECT_EQ(field(e.tfr_status), "computing");
    EXPECT_FALSE(fs::exists(e.exports_dir() + "/Anna_export"));

    held.give_back();
    ASSERT_TRUE(wait_for([&] {
        // Waits for any end, not for success, so that a job that failed is reported below with its
        // own error text.
        return field(e.export_status) != "exporting" && field(e.tfr_status) != "computing" && !e.batch_running;
    }));
    EXPECT_EQ(field(e.export_status), "done") << field(e.export_error);
    EXPECT_EQ(field(e.export_waiting), "");
    EXPECT_EQ(field(e.tfr_status), "done") << field(e.tfr_error);
    EXPECT_EQ(field(e.tfr_waiting), "");
    EXPECT_EQ(field(e.batch_result), "{\"reports\":1}") << field(e.batch_msg);
    EXPECT_TRUE(fs::exists(e.exports_dir() + "/S01_export/S01_report.pdf"));
    EXPECT_TRUE(fs::exists(e.exports_dir() + "/Anna_export/Anna_report.pdf"));
}

TEST_F(JobTurns, ASessionStartLeavesTheRunningJobsStatusesAloneAndAStaleTfrIsNotComputed) {
    played(zqw_test::sample_seconds(60));
    AnalysisTurns::Turn held = hold(e);
    e.start_export();
    e.start_tfr();
    // Both jobs must be waiting before the session is reset, or the reset might come before one of
    // them has begun to wait.
    ASSERT_TRUE(wait_for([&] { return field(e.export_waiting) != "" && field(e.tfr_waiting) != ""; }));
    {
        // Held over the reset and the checks, so that they look at one state. The mutex is
        // recursive, so a thread that holds it may call code that locks it again.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.reset_session();
        EXPECT_EQ(e.export_status, "exporting") << "the export still runs";
        EXPECT_EQ(e.tfr_status, "computing") << "the last session's TFR still runs";
        EXPECT_EQ(e.tfr_waiting, "") << "that is not this session's TFR waiting";
    }
    // A second export is not started beside the first.
    e.start_export();
    held.give_back();
    ASSERT_TRUE(wait_for([&] { return field(e.export_status) != "exporting" && field(e.tfr_status) != "computing"; }));
    // The export belongs to the old session but is still finished and reports that session's
    // folder. The TFR is dropped instead: its status goes back to "idle", with no error and no
    // result marked ready.
    EXPECT_EQ(field(e.export_status), "done");
    EXPECT_EQ(field(e.export_result), "{\"folder\":\"S01_export\"}");
    EXPECT_EQ(field(e.tfr_status), "idle");
    EXPECT_FALSE(e.tfr_ready);
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(e.exports_dir())) folders += entry.is_directory() ? 1 : 0;
    // A second export that had made a folder of its own would show up here.
    EXPECT_EQ(folders, 1u);
}

TEST(MemoryCheck, AnAddressSpaceLimitRefusesWhatDoesNotFitBesideWhatIsInUse) {
    // Plenty of free memory, so that the address-space limit is what decides in the checks below.
    override_available_memory(uint64_t{64} << 30);
    // One hour at 130 samples a second, 468000 samples.
    const uint64_t hour = 3600 * 130;
    const uint64_t needed = tfr_address_space_needed(hour);
    EXPECT_GT(needed, tfr_memory_needed(hour)) << "threads reserve address space of their own";
    // The second number is what is already in use: the limit less 1000 leaves precisely the amount
    // needed. A need equal to the room left is accepted.
    override_address_space_limit(AddressSpaceLimit{needed + 1000, 1000});
    EXPECT_EQ(tfr_memory_refusal(hour, 130.0), "") << "exactly what is left";
    // Leaves 2499999000 bytes, which rounds to the same 2.5 GB as the limit itself. A gigabyte is
    // a thousand million bytes in these messages.
    override_address_space_limit(AddressSpaceLimit{2500000000, 1000});
    const std::string refusal = tfr_memory_refusal(hour, 130.0);
    // rfind with position 0 tests how the text begins. The amount needed is left out of the
    // comparison, so the test does not depend on the exact estimate.
    EXPECT_EQ(refusal.rfind("Not enough memory for the time-frequency analysis of this 1 h 00 min recording: it "
                            "needs about ",
                            0),
              0u)
        << refusal;
    EXPECT_NE(refusal.find(" of address space, and the program's limit of 2.5 GB leaves 2.5 GB."), std::string::npos)
        << refusal;
    EXPECT_EQ(tfr_out_of_memory(hour, 130.0),
              "Not enough memory for the time-frequency analysis of this 1 h 00 min recording: it ran out within the "
              "program's address-space limit of 2.5 GB.");
    // Both overrides outlive this test unless they are taken back, and would then decide the
    // checks of later tests in the same process.
    override_address_space_limit(std::nullopt);
    override_available_memory(std::nullopt);
}

// An hour under `ulimit -v`: the TFR and the export end with a message that
// says so, and the export says which files it wrote, whether the check
// refuses the analysis or the analysis runs out all the same.
TEST_F(JobTurns, AnHourUnderAnAddressSpaceLimitEndsWithAClearMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not live under an address-space limit";
#endif
    played(zqw_test::sample_seconds(3600));
    // The refusal before the analysis and the message after running out begin with the same words,
    // so one prefix serves both cases.
    const std::string prefix = "Not enough memory for the time-frequency analysis of this 1 h 00 min recording: ";
    struct Case {
        const char* why;
        bool check_passes;  // the check is told there is no limit, so only the analysis meets it
        uint64_t room;      // above what is in use
    };
    // A room of 0 selects the fixed limit of 2.5 GB; the other case allows 1 GiB beyond what is in
    // use at that moment.
    for (const Case& c : {Case{"ulimit -v of 2.5 GB", false, 0}, Case{"too little room, unchecked", true, 1u << 30}}) {
        // The lambda reports by its return value: an empty text means the case passed, any other
        // says what went wrong.
        std::string message = zqw_test::in_child([&]() -> std::string {
            // What is in use now, read through a limit far above it.
            rlimit far{rlim_t{1} << 46, RLIM_INFINITY};
            // Lowers the soft limit and leaves the hard one unlimited, so that the limit can be
            // set again below. Where the hard limit is already lower and may not be raised, the
            // case ends here with its message.
            if (setrlimit(RLIMIT_AS, &far) != 0 || !system_address_space_limit()) return "no limit could be set";
            const uint64_t in_use = system_address_space_limit()->in_use;
            const rlim_t limit = c.room > 0 ? in_use + c.room : 2500000000u;
            rlimit set{limit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &set) != 0) return "setrlimit failed";
            // Deceives the check but not the system: the limit set above still holds, so the
            // analysis starts and then fails to get its memory.
            if (c.check_passes) override_address_space_limit(AddressSpaceLimit{uint64_t{1} << 46, 0});
            {
                std::lock_guard<std::recursive_mutex> lock(e.mutex);
                // Each case gets a folder of its own, so that its export is again named S01.
                e.data_dir = data.file(c.check_passes ? "unchecked" : "checked");
                fs::create_directories(e.recordings_dir());
            }
            e.start_tfr();
            if (!wait_for([&] { return field(e.tfr_status) != "computing"; })) return "the TFR did not end";
            const std::string tfr_error = field(e.tfr_error);
            // With the check in force the TFR may also succeed, if it fits under the limit. An
            // error, however, must be the memory message; without the check, the next line demands
            // an error.
            if (field(e.tfr_status) == "error" && tfr_error.rfind(prefix, 0) != 0) return "TFR: " + tfr_error;
            if (c.check_passes && field(e.tfr_status) != "error") return "TFR ended " + field(e.tfr_status);
            e.start_export();
            if (!wait_for([&] { return field(e.export_status) != "exporting"; })) return "the export did not end";
            const std::string export_error = field(e.export_error);
            if (field(e.export_status) == "done") return c.check_passes ? "the export ended done" : "";
            if (export_error.rfind(prefix, 0) != 0) return "export: " + export_error;
            // A failed export keeps the files that need no analysis, and its message must list
            // them by name.
            if (export_error.find(" Written to exports/S01_export: S01.edf, S01_ECG.txt, S01_HR.txt, S01_markers.csv.") ==
                std::string::npos)
                return "export does not say what it wrote: " + export_error;
            return "";
        });
        EXPECT_EQ(message, "") << c.why;
    }
}

}  // namespace
