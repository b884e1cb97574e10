// "/export" and "/export_status" against the running program: the idle
// reply after start-up, and a replayed sample exported into the data
// folder as the page's Save button does it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "program_test.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zqw_test::http_get;
using zqw_test::HttpReply;
using zqw_test::run_python;
using zqw_test::ServerProcess;

struct ExportRoutes : zqw_test::ProgramTest {
    // Uses EXPECT because ASSERT can only return from a void function. After a wrong status the
    // body is still returned, and the caller's own comparison goes on.
    std::string body(const std::string& target) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << target;
        return r.body;
    }
    // Anything but the exact "exporting" text ends the wait, an error reply included. On a
    // time-out the last reply is returned, so the caller's comparison fails and shows it.
    std::string final_export_status(double seconds = 600) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string reply;
        do {
            reply = body("/export_status");
            if (reply != "{\"status\":\"exporting\"}") return reply;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return reply;
    }
    // Gives 0.0 when Python fails, for instance on a reply without "elapsed", so a caller that
    // waits simply asks again.
    double elapsed() {
        auto r = run_python("import json,sys\nprint(json.loads(sys.stdin.read())['elapsed'])\n", body("/status"));
        return r.exit_code == 0 ? std::stod(r.out) : 0.0;
    }
};

TEST_F(ExportRoutes, AfterStartUpOnlyTheIdleStatus) {
    EXPECT_EQ(body("/export_status"), "{\"status\":\"idle\"}");
}

TEST_F(ExportRoutes, ReplayedSampleIsExportedAndTheResultNamesTheFolder) {
    ASSERT_EQ(body("/start_replay?dir=samples&file=Sample%201.txt&speed=8"), "{\"ok\":true}");
    auto end = std::chrono::steady_clock::now() + 60s;
    while (elapsed() < 40.0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    // The loop above also ends on its time limit, so the progress has to be checked again before
    // exporting.
    ASSERT_GE(elapsed(), 40.0) << "the replay did not advance";

    EXPECT_EQ(body("/export"), "{\"ok\":true,\"status\":\"exporting\"}");
    // A second press while the first runs answers the same and starts nothing.
    EXPECT_EQ(body("/export"), "{\"ok\":true,\"status\":\"exporting\"}");
    const std::string reply = final_export_status();
    // The space in the file name becomes an underscore, while ".txt" stays as part of the folder's
    // name.
    EXPECT_EQ(reply, "{\"status\":\"done\",\"result\":{\"folder\":\"Sample_1.txt_export\"}}");
    // Parsing shows that the reply is valid JSON, which comparing text does not.
    auto parsed = run_python("import json,sys\nprint(json.loads(sys.stdin.read())['result']['folder'])\n", reply);
    EXPECT_EQ(parsed.out, "Sample_1.txt_export\n");

    const std::string exports = server.home() + "/Documents/ZQW-Live/exports";
    const std::string dir = exports + "/Sample_1.txt_export";
    for (const char* suffix : {"_ECG.txt", "_HR.txt", "_markers.csv", ".edf", "_ZQW_logpower.csv", "_report.pdf"})
        EXPECT_TRUE(std::filesystem::exists(dir + "/Sample_1.txt" + suffix)) << suffix;
    // A "-2" folder here would mean that the second press had started an export of its own.
    EXPECT_FALSE(std::filesystem::exists(exports + "/Sample_1.txt-2_export"));
    // qpdf exits with 0 only if it finds neither errors nor warnings. Its messages are merged into
    // the output so that a failure shows them.
    auto check = zqw_test::run_command("qpdf --check '" + dir + "/Sample_1.txt_report.pdf' 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

}  // namespace
