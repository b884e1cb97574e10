// The TFR job on an Engine of the test's own: refusals, failures, the two
// images it publishes (decoded by Python's base64 and PIL) and jobs that
// run at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "engine/tfr_job.h"
#include "report/tfr_image.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Both messages are compared as whole strings, so a change of wording in the engine has to be made
// here as well.
const char too_little[] = "Not enough data recorded yet.";
const char analysis_failed[] = "Could not compute TFR (recording may be too short).";
const std::string sample_path = zqw_test::source_dir() + "/Resources/sample_data/Sample 1.txt";

// Each test gets an Engine of its own. The helpers take the engine's mutex for each read and
// return copies, so a test can look at the state while a job runs on another thread.
struct TfrJobTest : ::testing::Test {
    Engine e;
    // This body runs before the members are destroyed, so e is still whole while it waits. stop()
    // comes first, then the TFR job, then whatever else keeps analysis_busy set.
    ~TfrJobTest() override {
        e.stop();
        wait_for_job();  // a running job holds the Engine's address
        while (e.analysis_busy.load()) std::this_thread::sleep_for(5ms);
    }
    std::string status() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.tfr_status;
    }
    std::string error() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.tfr_error;
    }
    // Polls until the status is no longer "computing"; false means the time ran out. With no job
    // under way it returns true at once, so a test has to look at the status afterwards. Call it
    // without holding e.mutex: the lock would stay held through the sleeps and keep out any thread
    // that needs it to finish.
    bool wait_for_job(double seconds = 600) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status() == "computing") {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // A replay that has played `played` of these samples, with no worker.
    void replay_snapshot(std::vector<double> samples, int32_t played) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.mode = "replay";
        e.replay_samples = std::move(samples);
        // Counted from the engine's own vector, because samples has been moved from by now.
        e.replay_total = static_cast<int32_t>(e.replay_samples.size());
        e.replay_pos = played;
    }
};

std::vector<double> sample_ecg() { return parse_ecg_text(zqw_test::read_text(sample_path)); }

// Mode, size and a digest of the pixels of each data URL, one line each;
// "bad prefix" when a URL is not a base64 PNG data URL.
std::string decode_data_urls(const std::vector<std::string>& urls) {
    std::string input;
    // A newline after every URL lets Python drop the one empty piece behind the last. An empty URL
    // still has its line and is reported as a bad prefix.
    for (const auto& u : urls) input += u + "\n";
    auto r = zqw_test::run_python(
        "import base64, hashlib, io, sys\nfrom PIL import Image\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    prefix = 'data:image/png;base64,'\n"
        "    if not line.startswith(prefix):\n"
        "        print('bad prefix'); continue\n"
        "    png = base64.b64decode(line[len(prefix):], validate=True)\n"
        "    img = Image.open(io.BytesIO(png)); img.load()\n"
        "    print(img.format, img.mode, img.size[0], img.size[1], hashlib.sha256(img.tobytes()).hexdigest())\n",
        input);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
}

// Builds the line that decode_data_urls prints for the same pixels. The digest comes from Python
// in both cases, and r.out brings the newline of print, so lines can be joined and compared
// directly.
std::string digest_line(const RgbImage& img) {
    auto r = zqw_test::run_python("import hashlib, sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())\n",
                                  std::string(img.rgb.begin(), img.rgb.end()));
    return "PNG RGB " + std::to_string(img.width) + " " + std::to_string(img.height) + " " + r.out;
}

// Runs the job on a replayed recording and repeats its analysis here, then makes a second run fail
// to see that the first images survive it.
TEST_F(TfrJobTest, ReplayedSampleGivesBothImagesAndAFailedRunKeepsThem) {
    QueryParams p;
    p["speed"] = "8";
    p["sex"] = "F";
    p["age"] = "30";
    e.start_replay(sample_path, p);
    e.seek(0.2);
    e.stop();
    std::vector<double> snapshot;
    {
        // Taken after stop(), so that the analysis below and the job start from the same samples.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        snapshot = e.ecg_snapshot();
    }
    ASSERT_GT(snapshot.size(), 6000u);

    e.start_tfr();
    ASSERT_TRUE(wait_for_job());
    ASSERT_EQ(status(), "done") << error();
    EXPECT_EQ(error(), "");
    std::string tfr3, tfr10;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_TRUE(e.tfr_ready);
        tfr3 = e.tfr3;
        tfr10 = e.tfr10;
    }

    // The same analysis done here: each image is its own matrix with its own
    // scale, the female norm at age 30 and the 16 s cycle, 1200 x 480.
    TfrResult res = compute_tfr(snapshot, ecg_to_rr(snapshot, 130.0, 300), 16.0, 130.0);
    ASSERT_TRUE(res.ok);
    RgbImage img3 = tfr_to_rgb(res.power3, res.rows, res.cols, res.centre3, res.half3, res.resonance_row, 'F', 30,
                               16.0, 130.0, 1.5);
    // Differs from the call above in the power matrix, its centre and its half range; the
    // resonance row and the norm's parameters are shared.
    RgbImage img10 = tfr_to_rgb(res.power10, res.rows, res.cols, res.centre10, res.half10, res.resonance_row, 'F',
                                30, 16.0, 130.0, 1.5);
    ASSERT_EQ(img3.width, 1200);
    ASSERT_EQ(img3.height, 480);
    // Compares digests of decoded pixels, not PNG bytes, so the compression may change freely. The
    // order matters: tfr3 has to match img3, and tfr10 img10.
    EXPECT_EQ(decode_data_urls({tfr3, tfr10}), digest_line(img3) + digest_line(img10));

    // A second request on a signal without beats fails; the first images stay.
    replay_snapshot(std::vector<double>(6000, 0.0), 6000);
    e.start_tfr();
    {
        // These two hold whether the new job is still computing or has already failed, so the
        // check does not depend on timing.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_TRUE(e.tfr_ready) << "the images of the last run are served while a new one computes";
        EXPECT_EQ(e.tfr3, tfr3);
    }
    ASSERT_TRUE(wait_for_job());
    EXPECT_EQ(status(), "error");
    EXPECT_EQ(error(), analysis_failed);
    // Held to the end of the body and released before the fixture's destructor starts to wait.
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_TRUE(e.tfr_ready);
    EXPECT_EQ(e.tfr3, tfr3);
    EXPECT_EQ(e.tfr10, tfr10);
}

TEST_F(TfrJobTest, TooLittleDataIsRefusedBeforeAnyJob) {
    const std::vector<double> ecg = sample_ecg();
    // More than a cycle's 16 * 130 = 2080 samples, so a refusal below cannot come from a short
    // file. The replay case has played 2079 of them, one short.
    ASSERT_GT(ecg.size(), 3000u);
    struct Case {
        const char* why;
        const char* mode;
        int32_t played;
    } cases[] = {
        {"no session", "idle", 0},
        {"a replay early on: only the played part counts", "replay", 16 * 130 - 1},
        {"nothing played yet", "replay", 0},
    };
    for (const Case& c : cases) {
        replay_snapshot(ecg, c.played);
        {
            std::lock_guard<std::recursive_mutex> lock(e.mutex);
            e.mode = c.mode;
            // A leftover message, to show that the refusal writes its own text over it.
            e.tfr_error = "from before";
        }
        e.start_tfr();
        // Read without waiting: the refusal is already in place when start_tfr returns.
        EXPECT_EQ(status(), "error") << c.why;
        EXPECT_EQ(error(), too_little) << c.why;
    }
}

// The other side of the limit: 2080 played samples are enough, where 2079 are refused.
TEST_F(TfrJobTest, ExactlyOneCycleOfSamplesStartsTheJob) {
    replay_snapshot(sample_ecg(), 16 * 130);
    e.start_tfr();
    ASSERT_TRUE(wait_for_job());
    EXPECT_EQ(status(), "done") << error();
    std::string url;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        url = e.tfr10;
    }
    std::string line = decode_data_urls({url});
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix. The digest after it is left open.
    EXPECT_EQ(line.rfind("PNG RGB 1200 480 ", 0), 0u) << line;
}

// 5000 samples are well over the 2080 needed, so the job does start and the error comes from the
// analysis, not from the refusal.
TEST_F(TfrJobTest, NoBeatsEndsWithTheAnalysisMessage) {
    struct Case {
        const char* why;
        std::vector<double> ecg;
    } cases[] = {
        {"a flat line", std::vector<double>(5000, 0.0)},
        {"noise-free sine, no R-peaks", [] {
             std::vector<double> v(5000);
             // The angle reaches about 5 radians at the last sample, less than one full wave over
             // the whole signal.
             for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<double>(i) * 0.001);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        replay_snapshot(c.ecg, static_cast<int32_t>(c.ecg.size()));
        e.start_tfr();
        ASSERT_TRUE(wait_for_job());
        EXPECT_EQ(status(), "error") << c.why;
        EXPECT_EQ(error(), analysis_failed) << c.why;
        // Released at the end of each pass, before the next pass waits for its job.
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_FALSE(e.tfr_ready) << c.why;
    }
}

// Two jobs encode at the same time; under the thread sanitizer this also
// checks that they share nothing unguarded (the CRC table among it).
TEST_F(TfrJobTest, TwoJobsAtOnceBothPublish) {
    std::vector<double> ecg = sample_ecg();
    // 5200 samples, 40 seconds at 130 a second, enough for both cycle lengths.
    ecg.resize(40 * 130);
    TfrJob a{&e, ecg, 16.0, "M", 40}, b{&e, ecg, 10.0, "F", 25};
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        // The workers are called directly, without start_tfr, so the test sets the running state
        // itself.
        e.tfr_status = "computing";
    }
    std::thread ta([&] { e.tfr_worker(a); }), tb([&] { e.tfr_worker(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(status(), "done") << error();
    std::string tfr3, tfr10;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        tfr3 = e.tfr3;
        tfr10 = e.tfr10;
    }
    std::string lines = decode_data_urls({tfr3, tfr10});
    // Either job may publish last, so the pixels are not fixed; format and size are the same for
    // both. The prefix is 17 characters long, its final blank included.
    EXPECT_EQ(lines.substr(0, 17), "PNG RGB 1200 480 ") << lines;
}

}  // namespace
