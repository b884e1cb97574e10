// The whole program with the simulated strap (ZQW_BLE=sim): the Bluetooth
// routes, a live session from start to stop as the page sees it through
// "/stream", and a strap that drops out.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "ble/ble_sim_ecg.h"
#include "program_checks.h"
#include "test_support.h"

namespace {

using namespace zqw_test;
using namespace bletest;

// Starts the program as a separate process, with the simulated strap or a fault chosen through
// environment variables, and judges it from outside by its HTTP replies, its log file and its
// error output. Each test waits until the server is ready before the first request. The route
// tests compare whole replies. The start-to-stop test hands the port and the recording to a Python
// client that reads the stream, then checks the key and value lines the client prints. The
// dropped-link test polls "/status" instead, because it needs the state at rest and not each
// window.
const std::string startLive =
    "/start_live?address=E4%3A2F%3A1A%3AB2%3AC3%3AD4&device=Polar%20H10%20A1B2C3D4&name=ZQ-7";

// Must stay on one line: the script splits its input at the first newline into the port and the
// samples.
std::string recordingText() {
    std::ostringstream text;
    for (int32_t v : simEcgRecording()) text << v << " ";
    return text.str();
}

TEST(BluetoothRoutes, TheSimulatedStrapIsThereAndFound) {
    ServerProcess program({}, {"ZQW_BLE=sim"});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    expectLampAndStrapFound(program, "Polar H10 A1B2C3D4", "E4:2F:1A:B2:C3:D4");
}

TEST(BluetoothRoutes, WithoutTheSimulatorThereIsNoAdapter) {
    // No system bus, so that the test does not depend on the machine's Bluetooth.
    for (std::vector<std::string> env : {std::vector<std::string>{}, std::vector<std::string>{"ZQW_BLE=simulated"}}) {
        // Added to the loop's own copy of the environment, so both cases get it. The second case
        // shows that a value which merely begins with "sim" does not switch the simulator on.
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/zqw-no-bus");
        ServerProcess program({}, env);
        ASSERT_TRUE(program.wait_ready()) << program.errors();
        EXPECT_EQ(http_get(program.port(), "/bt_available").body, "{\"available\":false}");
        EXPECT_EQ(http_get(program.port(), "/scan").body,
                  "{\"success\":false,\"reason\":\"Could not start a Bluetooth scan. Make sure Bluetooth is turned on.\"}");
    }
}

// Each radio step takes 400 ms here, so that the stream shows every status
// text; the link's own waits keep their real lengths.
TEST(LiveSession, StreamsTheStrapFromStartToStop) {
    ServerProcess program({}, {"ZQW_BLE=sim", "ZQW_BLE_SIM_FAULTS=latency=400"});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    // The script opens the stream before it asks for the start, so that the first status is not
    // missed. It looks up the first 20 samples of each window in the recording, which gives the
    // window's place in the loop, and then compares the rest sample by sample, wrapping at the
    // end. The place is known only up to whole loops, so it adds the number of loops that brings
    // the end nearest to n - 88, about the middle of the expected delay of 52 to 125 samples. With
    // 1300 samples received, the end must lie above 1155 and at most at 1268.
    auto r = run_python(R"PY(
import json, sys, time, urllib.request
port, rec = sys.stdin.read().split('\n', 1)
rec = [int(v) for v in rec.split()]
N = len(rec)
base = 'http://127.0.0.1:%s' % port
# Where a run of 20 samples sits in the recording loop.
starts = {}
for k in range(N):
    starts.setdefault(tuple(rec[(k + i) % N] for i in range(20)), []).append(k)
stream = urllib.request.urlopen(base + '/stream', timeout=30)
urllib.request.urlopen(base + '/start_live?address=E4%3A2F%3A1A%3AB2%3AC3%3AD4&device=Polar%20H10%20A1B2C3D4', timeout=30).read()
statuses, ends, problems = [], [], []
t0 = time.time()
while time.time() < t0 + 11:
    line = stream.readline().decode('utf-8')
    if not line.startswith('data: '):
        continue
    t = time.time()
    d = json.loads(line[6:])
    if d['bt_status'] and (not statuses or statuses[-1] != d['bt_status']):
        statuses.append(d['bt_status'])
    ecg = [int(v) for v in d['ecg']]
    n = round(d['elapsed'] * 130)
    if len(ecg) < 20:
        continue
    found = starts.get(tuple(ecg[:20]), [])
    if len(found) != 1 or any(ecg[i] != rec[(found[0] + i) % N] for i in range(len(ecg))):
        problems.append('window at %.2f s is not a stretch of the recording' % (t - t0))
        continue
    # The window's end, unwrapped to the sample count: about 52 samples
    # (plus up to one frame of 73) behind the samples received, give or take
    # 20 (150 ms): the clock starts with the first frame, and on a loaded
    # machine a frame can come that much earlier or later than the first.
    end = found[0] + len(ecg)
    end += N * round((n - 88 - end) / N)
    if not (n - 52 - 73 - 20 < end <= n - 52 + 20):
        problems.append('window ends at %d with %d samples received' % (end, n))
    ends.append((t, end))
print('statuses ' + '|'.join(statuses))
print('problems ' + '; '.join(problems[:5]))
print('windows %d' % len(ends))
print('backwards %d' % sum(1 for a, b in zip(ends, ends[1:]) if b[1] < a[1]))
late = [e for e in ends if e[0] > t0 + 4]
if len(late) > 2:
    mt = sum(t for t, _ in late) / len(late)
    ma = sum(a for _, a in late) / len(late)
    slope = sum((t - mt) * (a - ma) for t, a in late) / sum((t - mt) ** 2 for t, _ in late)
    print('rate %.1f' % slope)
status = json.loads(urllib.request.urlopen(base + '/status', timeout=30).read())
print('hr %s' % status['hr'])
print('stop %s' % urllib.request.urlopen(base + '/stop', timeout=30).read().decode())
time.sleep(0.3)
before = json.loads(urllib.request.urlopen(base + '/status', timeout=30).read())
time.sleep(1.5)
after = json.loads(urllib.request.urlopen(base + '/status', timeout=30).read())
print('growth_after_stop %s' % (round((after['elapsed'] - before['elapsed']) * 130)))
print('running %s' % after['running'])
)PY",
                        std::to_string(program.port()) + "\n" + recordingText());
    // Checked first, because a key the script never printed reads as an empty string below, and
    // for "problems" that would look like success.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto out = keyValueLines(r.out);
    // The script leaves out empty texts and repeats of the last one, so this is the order of
    // changes and not the number of messages.
    EXPECT_EQ(out["statuses"], "Starting…|Connecting…|Connected. Starting ECG…|Streaming ECG…") << r.out;
    EXPECT_EQ(out["problems"], "") << r.out;
    EXPECT_GT(std::stoi(out["windows"]), 60) << r.out;
    // Equal neighbours are allowed, since two messages may carry the same window; only a smaller
    // end counts.
    EXPECT_EQ(out["backwards"], "0") << "the window end went back";
    // The script prints a rate only when it has more than two windows from after the first 4 s.
    // Stopping here keeps std::stod from throwing on an empty text, and the check for "None" does
    // the same for the heart rate.
    ASSERT_FALSE(out["rate"].empty()) << r.out;
    EXPECT_NEAR(std::stod(out["rate"]), 130.0, 13.0) << "the window end moves at 130 samples per second";
    ASSERT_NE(out["hr"], "None") << r.out;
    EXPECT_NEAR(std::stod(out["hr"]), simEcgHeartRate, 0.5) << r.out;
    EXPECT_EQ(out["stop"], "{\"ok\":true}");
    // The two readings are 1.5 s apart, in which a running stream would add about 195 samples.
    EXPECT_EQ(out["growth_after_stop"], "0") << "samples arrived after the stop";
    EXPECT_EQ(out["running"], "False");

    std::string log = read_text(program.home() + "/Documents/ZQW-Live/zqw_log.txt");
    // Each line is searched for on its own, so this proves presence and not order.
    for (const char* line : {"  [BLE] connect E4:2F:1A:B2:C3:D4\r\n", "  [BLE] PMD discovery attempt 1: Success, 1 svc, conn=1\r\n",
                             "  [BLE] settings response received\r\n", "  [BLE] ECG start command sent\r\n",
                             "  [BLE] stop() enter\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
    expectCleanErrors(program);
}

TEST(LiveSession, ADroppedLinkShowsDisconnectedAndTheTraceStops) {
    ServerProcess program({}, {"ZQW_BLE=sim", "ZQW_BLE_SIM_FAULTS=drop-after=3"});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    ASSERT_EQ(http_get(program.port(), startLive).body, "{\"ok\":true}");
    std::string status;
    // The empty status has no "bt_status", so the loop is entered at least once. It gives up after
    // 400 pauses of 50 ms, about 20 s. jsonValue keeps the quotes of a text, hence the quotes in
    // the expected value.
    for (int i = 0; i < 400 && jsonValue(status, "bt_status") != "\"Disconnected.\""; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = http_get(program.port(), "/status").body;
    }
    ASSERT_EQ(jsonValue(status, "bt_status"), "\"Disconnected.\"") << status;
    std::string elapsed = jsonValue(status, "elapsed");
    // The drop time is rounded up to whole frames: 3 s * 130 / 73 = 5.3, so 6 frames. These hold
    // 438 samples, and 438 / 130 = 3.37 s, shown as 3.4.
    EXPECT_EQ(elapsed, "3.4") << "6 frames of 73 samples";
    // A frame spans about 0.56 s, so a strap still sending would move the elapsed time within this
    // second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    status = http_get(program.port(), "/status").body;
    EXPECT_EQ(jsonValue(status, "elapsed"), elapsed);
    EXPECT_EQ(jsonValue(status, "running"), "true") << "the session goes on until the user stops it";
    EXPECT_EQ(jsonValue(status, "bt_status"), "\"Disconnected.\"");
    expectCleanErrors(program);
}

}  // namespace
