// The jobs and the session against the running program: a job's results
// belong to the session it was started for, an export of nothing is refused,
// a full disk ends an export or a batch with an error that names the file,
// "/start_replay" plays what its one read found, and a stopped live session
// drops its link text.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "program_test.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zqw_test::http_get;
using zqw_test::HttpReply;
using zqw_test::run_python;
using zqw_test::ServerProcess;

struct JobSessions : zqw_test::ProgramTest {
    // One member of a JSON reply, as Python prints it.
    std::string member(const std::string& target, const std::string& key) {
        auto r = run_python("import json,sys\nprint(json.loads(sys.stdin.read()).get('" + key + "'))\n", body(target));
        return r.exit_code == 0 ? r.out.substr(0, r.out.size() - 1) : "unreadable reply";
    }
    // Polls `target` until its status is no longer `busy`; returns the last reply.
    std::string settled(const std::string& target, const std::string& busy, double seconds = 600) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string reply;
        do {
            reply = body(target);
            if (reply.find("\"status\":\"" + busy + "\"") == std::string::npos) return reply;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return reply;
    }
    // Plays a sample to its end at a very high speed.
    void replay_whole_sample() {
        ASSERT_EQ(body("/start_replay?dir=samples&file=Sample%201.txt&speed=1000"), "{\"ok\":true}");
        auto end = std::chrono::steady_clock::now() + 60s;
        while (member("/status", "running") != "False" && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
    }
    void write_recording(const std::string& name, int samples) {
        std::string text;
        for (int i = 0; i < samples; ++i) text += std::to_string(i % 50) + "\n";
        zqw_test::write_text(data + "/recordings/" + name, text);
    }
};

TEST_F(JobSessions, StoppingALiveSessionClearsTheLinkText) {
    ASSERT_EQ(body("/start_live?address=AA:BB:CC:DD:EE:FF&device=Strap"), "{\"ok\":true}");
    EXPECT_NE(member("/status", "bt_status"), "") << "a live session shows its link";
    ASSERT_EQ(body("/stop"), "{\"ok\":true}");
    EXPECT_EQ(member("/status", "bt_status"), "");
    EXPECT_EQ(member("/status", "mode"), "live") << "the stopped session stays on show";
}

TEST_F(JobSessions, AnExportOfLessThanASecondIsRefusedWithTheSavesText) {
    struct Case {
        const char* why;
        const char* start;  // empty: no session at all
    };
    write_recording("short.csv", 100);
    for (const Case& c : {Case{"no session", ""}, Case{"100 samples played", "/start_replay?dir=saved&file=short.csv&speed=1000"}}) {
        if (*c.start) {
            ASSERT_EQ(body(c.start), "{\"ok\":true}") << c.why;
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(body("/export"), "{\"ok\":true,\"status\":\"exporting\"}");
        EXPECT_EQ(settled("/export_status", "exporting"),
                  "{\"status\":\"error\",\"error\":\"Nothing recorded to save yet.\"}")
            << c.why;
        EXPECT_FALSE(fs::exists(data + "/exports") && !fs::is_empty(data + "/exports")) << c.why;
    }
}

TEST_F(JobSessions, ResultsOfAReplacedSessionNeverShowInTheNewOne) {
    replay_whole_sample();
    // A TFR and an export, then at once a new session (the page's New and
    // Start): neither may put its results into it, and while they run their
    // statuses say so, so that the page starts no others beside them.
    EXPECT_EQ(body("/tfr"), "{\"ok\":true,\"status\":\"computing\"}");
    EXPECT_EQ(body("/export"), "{\"ok\":true,\"status\":\"exporting\"}");
    ASSERT_EQ(body("/stop"), "{\"ok\":true}");
    ASSERT_EQ(body("/start_replay?dir=samples&file=Sample%202.txt&speed=1e-9"), "{\"ok\":true}");

    // The export still writes its folder for the old session and names it;
    // the TFR ends without images.
    EXPECT_EQ(settled("/export_status", "exporting"), "{\"status\":\"done\",\"result\":{\"folder\":\"Sample_1.txt_export\"}}");
    EXPECT_TRUE(fs::exists(data + "/exports/Sample_1.txt_export/Sample_1.txt_report.pdf"));
    EXPECT_EQ(settled("/tfr_status", "computing"), "{\"status\":\"idle\"}");
    EXPECT_EQ(body("/tfr_images"), "{\"status\":\"idle\",\"images\":null}");
    EXPECT_EQ(member("/status", "saved_as"), "None");
    EXPECT_EQ(member("/status", "source_label"), "Sample 2.txt");
}

TEST_F(JobSessions, StartReplayPlaysWhatItsOneReadFound) {
    // A pipe gives its bytes to one reader only: a start that looked at the
    // file before loading it would find nothing the second time.
    const std::string pipe = data + "/sample_data/pipe.txt";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] {
        std::FILE* f = std::fopen(pipe.c_str(), "wb");
        if (!f) return;
        for (int i = 0; i < 1300; ++i) std::fprintf(f, "%d\n", i % 40);
        std::fclose(f);
    });
    HttpReply r = http_get(port, "/start_replay?file=pipe.txt&speed=1e-9");
    writer.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(member("/status", "total"), "10") << "1300 samples at 130 Hz";
    fs::remove(pipe);
}

// A small tmpfs, full to the last byte, mounted over the exports folder for
// the length of a test.
class FullExportsFolder {
public:
    explicit FullExportsFolder(const std::string& folder) : folder_(folder) {
        fs::create_directories(folder);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) return;
        std::FILE* filler = std::fopen((folder + "/filler").c_str(), "wb");
        std::string block(4096, 'x');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        if (filler) std::fclose(filler);
    }
    ~FullExportsFolder() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    FullExportsFolder(const FullExportsFolder&) = delete;
    FullExportsFolder& operator=(const FullExportsFolder&) = delete;
    bool mounted() const { return mounted_; }
    // Anything left in the folder but the filler: no file may stay half-written.
    std::string leftovers() const {
        std::string left;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().filename() != "filler") left += it->path().string() + " ";
        return left;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

TEST_F(JobSessions, AFullDiskEndsTheExportAndTheBatchWithTheFileNamed) {
    FullExportsFolder full(data + "/exports");
    // The engine's own tests cover the file-size limit; over HTTP the disk
    // must really be full.
    if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";

    replay_whole_sample();
    EXPECT_EQ(body("/export"), "{\"ok\":true,\"status\":\"exporting\"}");
    const std::string exported = settled("/export_status", "exporting");
    EXPECT_EQ(exported.rfind("{\"status\":\"error\",\"error\":\"Could not ", 0), 0u) << exported;
    EXPECT_EQ(full.leftovers(), "");

    const std::string folder = server.home() + "/people/Anna";
    fs::create_directories(folder);
    fs::copy_file(data + "/sample_data/Sample 1.txt", folder + "/a.txt");
    EXPECT_EQ(body("/batch_start?root=" + server.home() + "/people"), "{\"ok\":true}");
    const std::string batch = settled("/batch_status", "running");
    EXPECT_EQ(member("/batch_status", "status"), "error") << batch;
    EXPECT_NE(batch.find("No report for Anna: could not "), std::string::npos) << batch;
    EXPECT_EQ(full.leftovers(), "");
}

}  // namespace
