// The status text kept between requests: after any change of state the next
// snapshot must be the text a fresh formatting gives, byte for byte, and
// while nothing changes the kept text is the one handed out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/session_clock.h"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// The snapshot of `e` formatted afresh, with a cache of its own that has
// never seen a snapshot; the engine's own cache is left as it was.
std::string fresh_status(Engine& e) {
    std::shared_ptr<StatusCache> kept = std::move(e.status_cache);
    e.status_cache = make_status_cache();
    std::string text = e.status_json();
    e.status_cache = std::move(kept);
    return text;
}

std::vector<double> counting(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

struct Change {
    const char* why;
    std::function<void(Engine&)> apply;
};

// Each change touches one thing the text shows; a comparison that forgot it
// would hand out the text of the step before.
const std::vector<Change> changes = {
    // First, with no NaN anywhere, so that the kept text is in use: -0 and
    // +0 compare equal as numbers but print differently.
    {"heart rate -0 and a score of 0", [](Engine& e) {
         e.hr = -0.0;
         e.zqw = 0;
     }},
    {"heart rate +0", [](Engine& e) { e.hr = 0.0; }},
    {"a replay starts", [](Engine& e) {
         e.mode = "replay";
         e.running = true;
         e.source_label = "Sample 1.txt";
         e.replay_samples = counting(3000);
         e.replay_total = 3000;
         e.replay_pos = 1000;
     }},
    {"the replay moves on one sample", [](Engine& e) { e.replay_pos = 1001; }},
    {"a sample inside the window changes, sizes stay", [](Engine& e) { e.replay_samples[900] = 12.5; }},
    {"the recording grows, position and window stay", [](Engine& e) { e.replay_total = 3100; }},
    {"first metrics", [](Engine& e) {
         e.hr = 61.4;
         e.rr_count = 15;
         e.hr_series = {{0, 61, false}, {0.1, 61.2, false}};
     }},
    {"a heart-rate point moves in time only", [](Engine& e) { e.hr_series[1].x = 0.2; }},
    {"a coupling score arrives", [](Engine& e) {
         e.zqw = 0.25;
         e.zqw_series = {{0, nan, true}, {0.1, 0.25, false}};
     }},
    {"a coupling point turns null, its number stays", [](Engine& e) { e.zqw_series[1].y_null = true; }},
    {"the score turns NaN again", [](Engine& e) { e.zqw = nan; }},
    {"a marker", [](Engine& e) { e.markers.push_back({1000, 3}); }},
    {"the marker's key changes", [](Engine& e) { e.markers[0].key = 4; }},
    {"settings", [](Engine& e) {
         e.indur = 4;
         e.outdur = 6;
         e.cycle_seconds = 10;
     }},
    {"sex", [](Engine& e) { e.sex = "F"; }},
    {"age", [](Engine& e) { e.age = 41; }},
    {"name", [](Engine& e) { e.name_id = "S01"; }},
    {"link status", [](Engine& e) { e.bt_status = "Connected"; }},
    {"time-frequency job", [](Engine& e) { e.tfr_status = "running"; }},
    {"export job", [](Engine& e) { e.export_status = "done"; }},
    {"saved", [](Engine& e) { e.saved_as = "S01_on4_off6_F41_T.csv"; }},
    {"the replay ends", [](Engine& e) { e.running = false; }},
    {"a live session with samples arriving", [](Engine& e) {
         e.mode = "live";
         e.live_samples = counting(2000);
         e.live_t0 = steady_seconds() - 20;
     }},
    {"more live samples", [](Engine& e) { e.live_samples.push_back(2000); }},
    {"back to idle", [](Engine& e) { e.mode = "idle"; }},
};

TEST(StatusCache, EveryChangeGivesTheFreshTextAndNoChangeTheSameText) {
    Engine e;
    std::string before = e.status_json();
    for (const Change& c : changes) {
        c.apply(e);
        std::string text = e.status_json();
        EXPECT_EQ(text, fresh_status(e)) << c.why;
        EXPECT_NE(text, before) << c.why << ": the text of the step before was handed out";
        EXPECT_EQ(e.status_json(), text) << c.why << ": asked again with nothing changed";
        before = text;
    }
}

// The last value of the "ecg" array (the samples here hold their index).
int last_ecg_value(const std::string& json) {
    size_t close = json.find(']', json.find("\"ecg\":["));
    size_t comma = json.rfind(',', close);
    return std::stoi(json.substr(comma + 1, close - comma - 1));
}

TEST(StatusCache, LiveWindowFollowsTheClockWithTheStateUnchanged) {
    // In a live session the window ends where the clock is at the request,
    // so a kept text must not outlive the moment it was made for.
    Engine e;
    e.mode = "live";
    e.live_samples = counting(20000);
    e.live_t0 = steady_seconds() - 10;
    int first = last_ecg_value(e.status_json());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 13 samples further
    int later = last_ecg_value(e.status_json());
    EXPECT_GE(later, first + 13);
}

// The replay position and the number of markers, as one reader sees them in
// one snapshot: "elapsed" is the position / 130 s and every marker is one.
std::pair<std::string, size_t> position_and_markers(const std::string& json) {
    size_t at = json.find("\"elapsed\":") + 10;
    std::string elapsed = json.substr(at, json.find(',', at) - at);
    size_t markers = 0;
    for (size_t i = json.find("\"markers\":"); (i = json.find("{\"t\":", i)) != std::string::npos; ++i) ++markers;
    return {elapsed, markers};
}

TEST(StatusCache, ReadersDuringChangesSeeWholeSnapshotsInOrder) {
    // Step k sets the position to 130 k samples (k seconds) and holds k
    // markers: a text mixing two states, or one older than the reader's
    // previous text, shows itself in these two fields.
    constexpr int steps = 300;
    Engine e;
    e.mode = "replay";
    e.replay_samples = counting(130 * steps);
    e.replay_total = 130 * steps;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            int last = -1;
            while (!done.load()) {
                auto [elapsed, markers] = position_and_markers(e.status_json());
                int k = static_cast<int>(markers);
                if (elapsed != std::to_string(k) || k < last) bad.fetch_add(1);
                last = k;
            }
        });
    }
    for (int k = 1; k <= steps; ++k) {
        {
            std::lock_guard<std::recursive_mutex> lock(e.mutex);
            e.replay_pos = 130 * k;
            e.markers.push_back({130 * k, 1});
        }
        std::this_thread::yield();
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(e.status_json(), fresh_status(e));
}

}  // namespace
