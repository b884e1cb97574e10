// The simulated strap itself: its recording, its frame rate and the fault
// switches read from text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "ble/ble_sim_ecg.h"
#include "ble/ble_sim_radio.h"
#include "ble/pmd_protocol.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(SimEcgRecording, IsALoopOfBeatsAtSixtyFiveBpm) {
    const std::vector<int32_t>& ecg = simEcgRecording();
    ASSERT_EQ(ecg.size(), size_t(simEcgBeats * simEcgSamplesPerBeat));
    EXPECT_DOUBLE_EQ(simEcgHeartRate, 65.0);
    // The largest sample of every beat sits at the same place, and the R
    // waves are not all of one height (a detector may rely on that).
    std::vector<int32_t> heights;
    for (int b = 0; b < simEcgBeats; ++b) {
        auto begin = ecg.begin() + b * simEcgSamplesPerBeat;
        auto top = std::max_element(begin, begin + simEcgSamplesPerBeat);
        EXPECT_EQ(top - begin, 39) << "beat " << b;
        heights.push_back(*top);
    }
    EXPECT_GT(*std::max_element(heights.begin(), heights.end()), *std::min_element(heights.begin(), heights.end()));
    // Played in a loop, the end joins the start without a step.
    EXPECT_LT(std::abs(ecg.back() - ecg.front()), 20);
}

// An independent reader: SciPy's band-pass and peak finder see the same
// 65 bpm in five loops of the recording.
TEST(SimEcgRecording, SciPyFindsTheBeats) {
    std::ostringstream text;
    for (int loop = 0; loop < 5; ++loop)
        for (int32_t v : simEcgRecording()) text << v << "\n";
    auto result = zqw_test::run_python(R"(
import sys, numpy as np, scipy.signal as s
x = np.array([float(v) for v in sys.stdin.read().split()])
sos = s.butter(4, [5, 49], btype='band', fs=130, output='sos')
y = s.sosfiltfilt(sos, x)
p, _ = s.find_peaks(y, distance=26, prominence=4 * y.std())
rr = np.diff(p) / 130.0
print(len(p), round(60.0 / rr.mean(), 3), round(rr.std(), 6))
)",
                                       text.str());
    ASSERT_EQ(result.exit_code, 0) << result.out;
    std::istringstream in(result.out);
    int peaks = 0;
    double bpm = 0, spread = 1;
    in >> peaks >> bpm >> spread;
    EXPECT_EQ(peaks, 5 * simEcgBeats);
    EXPECT_DOUBLE_EQ(bpm, 65.0);
    EXPECT_DOUBLE_EQ(spread, 0.0);
}

TEST(SimRadio, SendsAFrameOfSeventyThreeSamplesEvery73Over130Seconds) {
    SimRadio radio;
    const double scale = 20.0;
    radio.setTimeScale(scale);
    auto device = radio.deviceFromAddress(SimRadio::strapAddress);
    ASSERT_TRUE(device);
    auto services = device->servicesForUuid(pmdServiceUuid);
    ASSERT_EQ(services.services.size(), 1u);
    auto data = services.services[0]->characteristicsForUuid(pmdDataUuid).characteristics.at(0);
    auto control = services.services[0]->characteristicsForUuid(pmdControlPointUuid).characteristics.at(0);
    std::mutex m;
    std::vector<blePlatform::Bytes> frames;
    data->addValueChanged([&](const blePlatform::Bytes& v) {
        std::lock_guard<std::mutex> lock(m);
        frames.push_back(v);
    });
    data->writeClientConfiguration(blePlatform::ClientConfiguration::Notify);
    auto start = std::chrono::steady_clock::now();
    control->writeWithResponse(blePlatform::Bytes(pmdStartEcg, pmdStartEcg + 10));
    // A second's worth of frames at this scale, however long a loaded
    // machine takes to deliver them: they may come late, never early.
    const size_t wanted = static_cast<size_t>(scale * 130.0 / 73.0);
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    };
    while (count() < wanted && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(5ms);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    radio.shutdown();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(frames.size(), wanted);
    EXPECT_LE(double(frames.size()), elapsed * scale * 130.0 / 73.0 + 3.0) << "frames ahead of the clock";
    uint64_t lastStamp = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        ASSERT_EQ(frames[k].size(), pmdFrameHeaderBytes + 73 * 3);
        uint64_t stamp = 0;
        for (int i = 8; i >= 1; --i) stamp = stamp << 8 | frames[k][i];
        if (k > 0) {
            EXPECT_GT(stamp, lastStamp);
        }
        lastStamp = stamp;
    }
}

// A value still queued when a handler is added (say, by the next link on a
// new device object) must not reach that handler; one removed meanwhile
// gets nothing more either.
TEST(SimRadio, AValueReachesOnlyTheHandlersRegisteredWhenItWasSent) {
    SimRadio radio;
    auto device = radio.deviceFromAddress(SimRadio::strapAddress);
    ASSERT_TRUE(device);
    auto service = device->servicesForUuid(pmdServiceUuid).services.at(0);
    auto data = service->characteristicsForUuid(pmdDataUuid).characteristics.at(0);
    data->writeClientConfiguration(blePlatform::ClientConfiguration::Notify);

    std::mutex m;
    std::condition_variable changed;
    bool firstHeld = false, released = false;
    std::vector<std::string> calls;
    auto record = [&](const std::string& who, const blePlatform::Bytes& v) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(who + " " + std::to_string(v.at(0)));
        changed.notify_all();
    };
    // Holds the platform's event thread inside the first delivery, so
    // that the next value waits in the queue.
    blePlatform::EventToken holding = data->addValueChanged([&](const blePlatform::Bytes& v) {
        record("holding", v);
        std::unique_lock<std::mutex> lock(m);
        firstHeld = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    data->addValueChanged([&](const blePlatform::Bytes& v) { record("early", v); });
    radio.notifyData({1});
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return firstHeld; }));
    }
    radio.notifyData({2});
    data->addValueChanged([&](const blePlatform::Bytes& v) { record("late", v); });
    data->removeValueChanged(holding);
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }
    radio.notifyData({3});
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls.size() >= 5; })) << calls.size();
    }
    std::this_thread::sleep_for(50ms);  // room for a stray delivery
    radio.shutdown();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"holding 1", "early 1", "early 2", "early 3", "late 3"}));
}

TEST(ParseSimFaults, ReadsEverySwitch) {
    std::string error;
    SimFaults f = parseSimFaults(
        "no-device,no-session,no-control-point,no-data,silent-control-point,bad-frames,drop-after=6,latency=250,"
        "discovery=unreachable/throw/protocol-error/access-denied/success",
        error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(f.noDevice && f.sessionFails && f.noControlPoint && f.noDataCharacteristic && f.silentControlPoint &&
                f.badFrames);
    EXPECT_EQ(f.dropAfterFrames, 11) << "6 s of 73-sample frames, rounded up";
    EXPECT_EQ(f.latencyMs, 250);
    EXPECT_EQ(f.discovery, (std::vector<SimDiscovery>{SimDiscovery::Unreachable, SimDiscovery::Throw,
                                                       SimDiscovery::ProtocolError, SimDiscovery::AccessDenied,
                                                       SimDiscovery::Success}));
}

TEST(ParseSimFaults, NamesWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", ""},
        {"warp-drive", "warp-drive"},
        {"drop-after=soon,bad-frames", "drop-after=soon"},
        {"drop-after=", "drop-after="},
        {"drop-after=-1", "drop-after=-1"},
        {"latency=fast", "latency=fast"},
        {"discovery=unreachable/maybe", "discovery=unreachable/maybe"},
        {"x,y", "x, y"},
    };
    for (const Case& c : cases) {
        std::string error;
        SimFaults f = parseSimFaults(c.text, error);
        EXPECT_EQ(error, c.error) << c.text;
        if (std::string(c.text).find("bad-frames") != std::string::npos) {
            EXPECT_TRUE(f.badFrames) << "the rest is read";
        }
    }
}

}  // namespace
