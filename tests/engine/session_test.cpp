// Session control on an Engine of the test's own: starts, stops, seeks, the
// worker's replay clock and the two link callbacks, with a fake link that
// keeps the real link's lock order (its mutex, then its callback mutex).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_manager.h"
#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "engine/uploads.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zqw_test::TempDir;

class FakeLink : public BleManager {
public:
    bool available() override { return true; }
    std::vector<BleDevice> scan(std::string&) override { return {}; }
    bool connect(const std::string& address, SampleCallback onSamples, StatusCallback onStatus) override {
        std::lock_guard<std::mutex> link(link_mutex_);
        std::lock_guard<std::mutex> cb(callback_mutex_);
        addresses.push_back(address);
        samples_ = std::move(onSamples);
        status_ = std::move(onStatus);
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> link(link_mutex_);
        std::lock_guard<std::mutex> cb(callback_mutex_);
        ++stops;
        samples_ = nullptr;
        status_ = nullptr;
    }
    // What the link's notification threads do: call back under the callback mutex.
    void deliver(const std::vector<double>& batch) {
        std::lock_guard<std::mutex> cb(callback_mutex_);
        if (samples_) samples_(batch);
    }
    void report(const std::string& text) {
        std::lock_guard<std::mutex> cb(callback_mutex_);
        if (status_) status_(text);
    }
    std::vector<std::string> addresses;
    int stops = 0;

private:
    std::mutex link_mutex_, callback_mutex_;
    SampleCallback samples_;
    StatusCallback status_;
};

// Every test's Engine is stopped and its metrics job waited for before the
// object goes away (a detached job holds its address).
struct EngineFixture : ::testing::Test {
    Engine e;
    FakeLink link;
    TempDir dir;
    EngineFixture() { e.ble = &link; }
    ~EngineFixture() override {
        e.stop();
        while (e.analysis_busy.load()) std::this_thread::sleep_for(5ms);
    }
    std::string recording(const std::string& name, int samples) {
        std::string text;
        for (int i = 0; i < samples; ++i) text += std::to_string(i % 200) + "\n";
        zqw_test::write_text(dir.file(name), text);
        return dir.file(name);
    }
    // Loaded machines are slow: the deadlines only end a test that hangs.
    bool wait_until(const std::function<bool()>& done, double seconds = 120) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool wait_until_stopped(double seconds = 120) {
        return wait_until([&] { return !e.running.load(); }, seconds);
    }
    int32_t position() {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return e.replay_pos;
    }
};

using LiveSession = EngineFixture;

TEST_F(LiveSession, LabelShowsTheDeviceNameOrElseTheAddress) {
    struct Case {
        bool has_device;
        const char* device;
        const char* label;
    } cases[] = {
        {true, "H10 1234", "Live — H10 1234"},
        {true, "", "Live — A0:B1:C2:D3:E4:F5"},
        {false, "", "Live — A0:B1:C2:D3:E4:F5"},
    };
    for (const Case& c : cases) {
        QueryParams p;
        if (c.has_device) p["device"] = c.device;
        e.start_live("A0:B1:C2:D3:E4:F5", p);
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.source_label, c.label);
        EXPECT_EQ(e.bt_status, "Starting…");
        EXPECT_EQ(e.mode, "live");
        EXPECT_TRUE(e.running.load());
    }
    EXPECT_EQ(link.addresses.size(), 3u);
    EXPECT_EQ(link.addresses.back(), "A0:B1:C2:D3:E4:F5");
    EXPECT_EQ(link.stops, 2) << "each start stops the previous live session's link";
}

TEST_F(LiveSession, CallbacksFillTheBufferAndStatusAndAStopKeepsThem) {
    QueryParams p;
    p["name"] = "S01";
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    link.deliver({});  // an empty batch does not start the clock
    EXPECT_EQ(e.live_t0, 0);
    link.deliver({1, 2, 3});
    double first_t0;
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        first_t0 = e.live_t0;
        EXPECT_GT(first_t0, 0);
    }
    std::this_thread::sleep_for(20ms);
    link.deliver({4, 5});
    link.report("Connected. Streaming ECG.");
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.live_t0, first_t0) << "only the first batch sets the clock";
        EXPECT_EQ(e.live_samples, (std::vector<double>{1, 2, 3, 4, 5}));
        EXPECT_EQ(e.bt_status, "Connected. Streaming ECG.");
        e.markers.push_back({3, 1});
    }
    e.stop();
    EXPECT_EQ(link.stops, 1);
    EXPECT_FALSE(e.running.load());
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.mode, "live");
    EXPECT_EQ(e.live_samples.size(), 5u);
    EXPECT_EQ(e.markers.size(), 1u);
    EXPECT_EQ(e.name_id, "S01");
}

TEST_F(LiveSession, RestartClearsTheBufferAndTheClock) {
    QueryParams p;
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    link.deliver({1, 2, 3});
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.markers.push_back({2, 4});
        e.hr = 70;
    }
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_TRUE(e.live_samples.empty());
    EXPECT_EQ(e.live_t0, 0);
    EXPECT_TRUE(e.markers.empty());
    EXPECT_TRUE(std::isnan(e.hr));
}

TEST_F(LiveSession, WithoutALinkTheSessionStillRuns) {
    e.ble = nullptr;
    QueryParams p;
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    EXPECT_TRUE(e.running.load());
    e.stop();
    EXPECT_FALSE(e.running.load());
}

TEST_F(LiveSession, MetricsPassesArePacedAtLeastOneSecondApart) {
    std::string text;
    ASSERT_TRUE(read_file(zqw_test::source_dir() + "/Resources/sample_data/Sample 1.txt", text));
    std::vector<double> ecg = parse_ecg_text(text);
    QueryParams p;
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    link.deliver(std::vector<double>(ecg.begin(), ecg.begin() + 1300));
    // Samples keep arriving, so every pass sees a longer ECG and publishes a
    // longer series; count the publications until there are three (however
    // long a loaded machine takes), and the time that took.
    size_t next = 1300, publications = 0, last_length = 0;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + 120s;
    while (publications < 3 && std::chrono::steady_clock::now() < end) {
        if (next + 13 <= ecg.size()) {
            link.deliver(std::vector<double>(ecg.begin() + next, ecg.begin() + next + 13));
            next += 13;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(e.mutex);
            if (e.hr_series.size() != last_length) ++publications, last_length = e.hr_series.size();
        }
        std::this_thread::sleep_for(10ms);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(publications, 3u) << "in " << took << " s";
    // Passes start at least 1 s apart, the first one at the start: in t
    // seconds at most floor(t) + 1 of them start, one more may have started
    // just before.
    EXPECT_LE(publications, static_cast<size_t>(took) + 2) << "in " << took << " s";
    EXPECT_GE(took, 1.0) << "three passes came within a second";
}

using ReplaySession = EngineFixture;

TEST_F(ReplaySession, PlaysToTheEndAndStopsByItself) {
    QueryParams p;
    p["speed"] = "8";
    e.start_replay(recording("short.txt", 520), p);  // 4 s of recording: 0.5 s at speed 8
    EXPECT_TRUE(e.running.load());
    ASSERT_TRUE(wait_until_stopped());
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.replay_pos, 520);
    EXPECT_EQ(e.replay_total, 520);
    EXPECT_EQ(e.replay_speed, 8);
    EXPECT_EQ(e.source_label, "short.txt");
    EXPECT_EQ(e.mode, "replay");
}

TEST_F(ReplaySession, LabelParameterWinsEvenWhenEmpty) {
    std::string path = recording("rec.txt", 300);
    for (const char* label : {"Imported — a.txt", ""}) {
        QueryParams p;
        p["label"] = label;
        e.start_replay(path, p);
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.source_label, label);
    }
}

TEST_F(ReplaySession, MarkersStoredBesideTheRecordingAreLoaded) {
    std::string path = recording("rec.csv", 300);
    zqw_test::write_text(dir.file("rec_markers.csv"), "marker,sample_index,seconds\r\n2,130,1\r\n5,260,2\r\n");
    QueryParams p;
    e.start_replay(path, p);
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    ASSERT_EQ(e.markers.size(), 2u);
    EXPECT_EQ(e.markers[1].sample_index, 260);
    EXPECT_EQ(e.markers[1].key, 5);
}

// A raw import replaces the session that ran when its request arrived, never
// one that began while the file was still being uploaded: that could be a
// live recording the user started meanwhile, and the import would end it and
// clear its ECG and markers.
TEST_F(LiveSession, AnImportDoesNotReplaceASessionStartedWhileItWasUploaded) {
    e.data_dir = dir.file("data");
    std::string body;
    for (int i = 0; i < 1300; ++i) body += std::to_string(i % 200) + "\n";
    const uint64_t at_arrival = e.session_id.load();  // the import's head has arrived
    QueryParams live;
    e.start_live("A0:B1:C2:D3:E4:F5", live);          // the user starts recording
    link.deliver(std::vector<double>(650, 1.0));
    e.on_link_status("Streaming ECG…");
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.markers.push_back({130, 3});
    }
    QueryParams p;
    p["fname"] = "late.txt";
    const std::string reply = import_file(e, body, p, at_arrival);  // then the upload completes
    EXPECT_EQ(reply.rfind("{\"ok\":false,\"note\":\"A session was started while this file was being uploaded", 0), 0u)
        << reply;
    EXPECT_NE(reply.find("imported_late_"), std::string::npos) << reply;
    EXPECT_TRUE(e.running.load());
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.mode, "live");
        EXPECT_EQ(e.live_samples.size(), 650u);
        ASSERT_EQ(e.markers.size(), 1u);
        EXPECT_EQ(e.source_label, "Live — A0:B1:C2:D3:E4:F5");
    }
    EXPECT_EQ(link.stops, 0) << "the live link is left alone";

    // An import sent during the live session replaces it as before.
    QueryParams again;
    again["fname"] = "next.txt";
    const std::string next = import_file(e, body, again, e.session_id.load());
    EXPECT_EQ(next.rfind("{\"ok\":true,\"file\":\"imported_next_", 0), 0u) << next;
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.mode, "replay");
    EXPECT_EQ(e.source_label, "Imported — next.txt");
}

TEST_F(ReplaySession, MissingFileIsRefusedAndTheSessionGoesOn) {
    QueryParams p;
    p["speed"] = "1e-9";
    ASSERT_TRUE(e.start_replay(recording("rec.txt", 13000), p));
    EXPECT_FALSE(e.start_replay(dir.file("nothing-here.txt"), p)) << "the one read decides the answer";
    EXPECT_TRUE(e.running.load()) << "a refused start stops nothing";
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.replay_total, 13000);
    EXPECT_EQ(e.source_label, "rec.txt");
}

TEST_F(ReplaySession, EmptyFileGivesAnEmptyReplayThatEndsAtOnce) {
    QueryParams p;
    ASSERT_TRUE(e.start_replay(recording("empty.txt", 0), p));
    ASSERT_TRUE(wait_until_stopped());
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.mode, "replay");
    EXPECT_EQ(e.replay_total, 0);
    EXPECT_EQ(e.replay_pos, 0);
}

TEST_F(ReplaySession, SpeedsThatAreNotPositiveNumbersPlayAtTheDefault) {
    std::string path = recording("rec.txt", 13000);
    struct Case {
        const char* speed;
        double used;
    } cases[] = {
        {"0", 2}, {"-2", 2}, {"nan", 2}, {"inf", 2}, {"-inf", 2}, {"1e999", 2}, {"fast", 2}, {"4", 4}, {"0,5", 0.5},
    };
    for (const Case& c : cases) {
        QueryParams p;
        p["speed"] = c.speed;
        e.start_replay(path, p);
        EXPECT_TRUE(wait_until([&] { return position() > 0; })) << c.speed << ": the replay moves forward";
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.replay_speed, c.used) << c.speed;
        EXPECT_LE(e.replay_pos, e.replay_total) << c.speed;
    }
}

TEST_F(ReplaySession, HugeSpeedJumpsToTheEndWithoutLeavingTheRange) {
    std::string path = recording("rec.txt", 13000);
    QueryParams p;
    p["speed"] = "1e308";  // the position overflows to infinity on the first tick
    e.start_replay(path, p);
    ASSERT_TRUE(wait_until_stopped());
    EXPECT_EQ(position(), 13000);
}

TEST_F(ReplaySession, SeekSetsPositionAndClock) {
    std::string path = recording("rec.txt", 13000);  // 100 s
    struct Case {
        double frac;
        int32_t pos;
        double offset;
    } cases[] = {
        {0.5, 6500, 50}, {0.25, 3250, 25}, {1.7, 13000, 100}, {-0.3, 0, 0}, {std::nan(""), 0, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        QueryParams p;
        p["speed"] = "1e-9";  // the clock barely moves, so the position stays where the seek put it
        e.start_replay(path, p);
        e.seek(c.frac);
        std::this_thread::sleep_for(60ms);  // a few worker ticks
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.replay_pos, c.pos) << c.frac;
        EXPECT_EQ(e.replay_offset, c.offset) << c.frac;
    }
    // The seek to the end lets the worker end the replay.
    e.seek(1.7);
    EXPECT_TRUE(wait_until_stopped());
}

TEST_F(ReplaySession, SeekAfterTheEndMovesThePositionButDoesNotResume) {
    QueryParams p;
    p["speed"] = "1000";
    e.start_replay(recording("rec.txt", 13000), p);
    ASSERT_TRUE(wait_until_stopped());
    e.seek(0.5);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(position(), 6500);
    EXPECT_FALSE(e.running.load());
}

TEST_F(EngineFixture, SeekOutsideAReplayChangesNothing) {
    auto snapshot = [this] {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return std::vector<double>{double(e.replay_pos), e.replay_offset, e.replay_t0};
    };
    auto before = snapshot();
    e.seek(0.5);  // idle
    EXPECT_EQ(snapshot(), before);

    QueryParams p;
    e.start_live("AA:BB:CC:DD:EE:FF", p);
    before = snapshot();
    e.seek(0.5);
    EXPECT_EQ(snapshot(), before);

    e.start_replay(recording("empty.txt", 0), p);  // 0 samples
    ASSERT_TRUE(wait_until_stopped());
    before = snapshot();
    e.seek(0.5);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(EngineFixture, StopWhenNothingRunsOnlySetsFlags) {
    e.stop();
    e.stop();
    EXPECT_FALSE(e.running.load());
    EXPECT_TRUE(e.stop_requested.load());
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_EQ(e.mode, "idle");
    EXPECT_EQ(link.stops, 0) << "the link is stopped only after a live session";
}

TEST_F(ReplaySession, ANewStartGivesUpOnAStuckMetricsJobAfterAboutTwoSeconds) {
    // A job that never ends holds the guard: the replay's final pass waits for
    // it. A stop would wait with it (the final pass must run), but a new
    // start replaces the session: it ends that wait and goes on after its own
    // two seconds.
    e.analysis_busy.store(true);
    QueryParams p;
    p["speed"] = "8";
    e.start_replay(recording("rec.txt", 260), p);
    // The replay has played to its end and its final pass waits for the job.
    ASSERT_TRUE(wait_until([&] { return position() == 260; }));
    auto begin = std::chrono::steady_clock::now();
    p["speed"] = "1e-9";
    ASSERT_TRUE(e.start_replay(recording("next.txt", 2600), p));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 60) << "it gives up rather than wait for ever";
    EXPECT_TRUE(e.running.load());
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        EXPECT_EQ(e.source_label, "next.txt");
    }
    e.analysis_busy.store(false);
}

TEST_F(EngineFixture, ConcurrentStartsStopsAndSeeksNeverCrash) {
    // Two tabs pressing start at the same moment, while samples arrive and
    // the page keeps reading the snapshot.
    std::string path = recording("rec.txt", 2600);
    std::atomic<bool> done{false};
    std::thread samples([&] {
        while (!done.load()) {
            link.deliver({1, 2, 3, 4, 5});
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            EXPECT_FALSE(e.status_json().empty());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> tabs;
    for (int t = 0; t < 6; ++t) {
        tabs.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                QueryParams p;
                p["speed"] = "50";
                switch ((t + i) % 4) {
                    case 0: e.start_replay(path, p); break;
                    case 1: e.start_live("AA:BB:CC:DD:EE:FF", p); break;
                    case 2: e.stop(); break;
                    default: e.seek(0.1 * i); break;
                }
            }
        });
    }
    for (auto& t : tabs) t.join();
    done.store(true);
    samples.join();
    reader.join();
    e.stop();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    EXPECT_FALSE(e.running.load());
    EXPECT_FALSE(e.worker.joinable());
    EXPECT_GE(e.replay_pos, 0);
    EXPECT_LE(e.replay_pos, e.replay_total);
}

}  // namespace
