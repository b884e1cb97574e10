// The final pass at a replay's end describes the whole recording, also when a
// metrics job on an earlier, shorter snapshot is still running at that moment.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/hr_series.h"
#include "analysis/rr.h"
#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct WholeRecording {
    std::string path;
    std::vector<double> rr, hr;
    double last_x = 0;
};

WholeRecording sample_one(const zqw_test::TempDir& dir) {
    std::string text;
    EXPECT_TRUE(read_file(zqw_test::source_dir() + "/Resources/sample_data/Sample 1.txt", text));
    WholeRecording w;
    w.path = dir.file("Sample 1.txt");
    zqw_test::write_text(w.path, text);
    std::vector<double> ecg = parse_ecg_text(text);
    w.rr = ecg_to_rr(ecg, 130.0, 300);
    w.hr = hr_series_10hz(ecg, w.rr, 130.0);
    // The chart's window at the end is sent whole, so the last point is the grid's last.
    w.last_x = static_cast<double>(w.hr.size() - 1) / 10;
    return w;
}

bool wait_for(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void expect_whole(Engine& e, const WholeRecording& w) {
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.replay_pos, e.replay_total);
    EXPECT_EQ(e.rr_count, static_cast<int32_t>(w.rr.size()));
    EXPECT_EQ(e.hr, w.hr.back());
    ASSERT_FALSE(e.hr_series.empty());
    EXPECT_DOUBLE_EQ(e.hr_series.back().x, w.last_x);
}

// Plays `w` to its end while the test holds the guard of a metrics job that
// started on an earlier, shorter snapshot and is still computing.
void play_to_the_end_with_a_job_in_flight(Engine& e, const WholeRecording& w) {
    e.analysis_busy.store(true);
    QueryParams p;
    p["speed"] = "1000";
    e.start_replay(w.path, p);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.replay_total > 0 && e.replay_pos == e.replay_total;
    }));
}

// The late job publishes what it saw: only the start of the recording.
void publish_the_late_job(Engine& e) {
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.rr_count = 3;
    e.hr = 1;
    e.hr_series = {{0, 1, false}};
}

TEST(ReplayEnd, FinalPassWaitsForAJobStillRunningOnAnEarlierSnapshot) {
    zqw_test::TempDir dir;
    WholeRecording w = sample_one(dir);
    Engine e;
    play_to_the_end_with_a_job_in_flight(e, w);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(e.running.load()) << "the session is not over before its final pass";
    publish_the_late_job(e);
    e.analysis_busy.store(false);
    ASSERT_TRUE(wait_for([&] { return !e.running.load(); }));
    expect_whole(e, w);
    e.stop();
}

TEST(ReplayEnd, AStopDuringTheWaitStillGetsTheFinalPass) {
    zqw_test::TempDir dir;
    WholeRecording w = sample_one(dir);
    Engine e;
    play_to_the_end_with_a_job_in_flight(e, w);
    // The user presses Stop while the final pass waits for that job.
    std::thread stopper([&] { e.stop(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e.running.load()) << "the stop waits for the final pass";
    publish_the_late_job(e);
    e.analysis_busy.store(false);
    stopper.join();
    EXPECT_FALSE(e.running.load());
    expect_whole(e, w);
}

TEST(ReplayEnd, FinalResultsCoverTheWholeRecordingAtVeryHighSpeed) {
    zqw_test::TempDir dir;
    WholeRecording w = sample_one(dir);
    Engine e;
    for (int run = 0; run < 3; ++run) {
        QueryParams p;
        p["speed"] = "1000";
        e.start_replay(w.path, p);
        ASSERT_TRUE(wait_for([&] { return !e.running.load(); }));
        // Anything published later than the final pass would show up here.
        ASSERT_TRUE(wait_for([&] { return !e.analysis_busy.load(); }));
        expect_whole(e, w);
    }
    e.stop();
}

}  // namespace
