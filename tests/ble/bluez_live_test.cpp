// The whole program on the fake BlueZ (ZQW_BLE unset, the fake on
// DBUS_SYSTEM_BUS_ADDRESS), over HTTP as the page uses it: the adapter
// check, the scan, a live session from start to stop, a dropped link, and
// the choice of radio.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ble/ble_sim_ecg.h"
#include "fake_bluez.h"
#include "program_checks.h"

namespace {

using namespace zqw_test;
using namespace bletest;

// Runs the program as a separate process and judges it from outside, by its HTTP answers, its
// standard error and the calls in the fake's event file. Each test brings its bus up first and
// passes the address in the program's environment, because the radio is chosen at start-up. The
// streaming test leaves the fast polling to a Python script, which prints its findings as lines of
// a key and a value for the checks that follow. The other tests ask over HTTP directly.
const std::string scanFailed =
    "{\"success\":false,\"reason\":\"Could not start a Bluetooth scan. Make sure Bluetooth is turned on.\"}";

// Percent-encoded forms of FakeBluez::strapAddress and strapName, with %3A for a colon and %20 for
// a space. The target must hold no white space, as the Python script splits its input there.
std::string startLiveTarget() {
    return "/start_live?address=E4%3A2F%3A1A%3A0A%3A1B%3A2C&device=Polar%20H10%200A1B2C3D&name=ZQ-7";
}

TEST(BluezRoutes, TheFakeStrapIsThereAndFoundBesideTheLamp) {
    FakeBluez fake;
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    ServerProcess program({}, {fake.busEnv()});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    expectLampAndStrapFound(program, FakeBluez::strapName, FakeBluez::strapAddress);
}

// The status texts as the page polls them, the ECG window and the heart
// rate of the fake's 65 bpm pattern, the time from a frame on the bus to
// its samples in "/status", and what "/stop" does to the strap.
TEST(BluezLiveSession, StreamsTheFakeStrapFromStartToStop) {
    FakeBluez fake;
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    ServerProcess program({}, {fake.busEnv()});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    // The script polls "/status" about every 5 ms and keeps each change of status text and each
    // ECG window of more than 240 samples, which is over two beats. A window of 241 samples is
    // periodic if its 121 pairs, 120 apart, are equal. For the delay it takes each poll where
    // "elapsed" changed and subtracts the time of the latest frame sent by then: a frame at 5.000
    // s first seen at 5.012 s counts as 12.0 ms.
    auto r = run_python(R"PY(
import json, sys, time, urllib.request
port, events, target = sys.stdin.read().split()
base = 'http://127.0.0.1:%s' % port
def status():
    return json.loads(urllib.request.urlopen(base + '/status', timeout=10).read())
print('start %s' % urllib.request.urlopen(base + target, timeout=10).read().decode())
statuses, polls, windows = [], [], []
t0 = time.time()
# At least 10 s, and on a loaded machine until the stream has shown enough.
d = None
while time.time() < t0 + 10 or (time.time() < t0 + 120 and not (
        d['hr'] is not None and round(d['elapsed'] * 130) > 73 * 14 and len(windows) > 50)):
    d = status()
    polls.append((time.time(), d['elapsed']))
    if d['bt_status'] and (not statuses or statuses[-1] != d['bt_status']):
        statuses.append(d['bt_status'])
    if len(d['ecg']) > 240:
        windows.append([int(v) for v in d['ecg']])
    time.sleep(0.005)
last = status()
print('statuses ' + '|'.join(statuses))
print('hr %s' % last['hr'])
print('samples %d' % round(last['elapsed'] * 130))
print('periodic %d' % sum(1 for w in windows if all(w[i] == w[i + 120] for i in range(len(w) - 120))))
print('windows %d' % len(windows))
print('peaks %d' % sum(1 for w in windows if max(w) > 1000))
# Each frame moves "elapsed" on; the delay is from the fake's emission of
# the frame to the first poll that shows it.
frames = [float(line.split()[2]) for line in open(events) if line.startswith('frame ')]
delays, seen = [], polls[0][1]
for t, elapsed in polls:
    if elapsed != seen:
        seen = elapsed
        sent = [f for f in frames if f <= t]
        if sent:
            delays.append((t - sent[-1]) * 1000)
print('delays_ms ' + ' '.join('%.1f' % d for d in delays))
delays.sort()
if delays:
    print('delay_ms median %.1f, 90th percentile %.1f, max %.1f over %d frames' % (
        delays[len(delays) // 2], delays[len(delays) * 9 // 10], delays[-1], len(delays)))
print('stop %s' % urllib.request.urlopen(base + '/stop', timeout=10).read().decode())
)PY",
                        std::to_string(program.port()) + "\n" + fake.eventsPath() + "\n" + startLiveTarget());
    // An exception in the script, such as a failed request, ends it with a nonzero code, and the
    // values below would be incomplete.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto out = keyValueLines(r.out);
    EXPECT_EQ(out["start"], "{\"ok\":true}");
    // Polling may miss the first, short-lived text.
    std::string statuses = out["statuses"];
    // A search that may match only at position 0 is a test for the prefix. The size counts bytes,
    // and the ellipsis takes three in UTF-8, so 12 bytes are erased.
    if (statuses.rfind("Starting…|", 0) == 0) statuses.erase(0, std::string("Starting…|").size());
    EXPECT_EQ(statuses, "Connecting…|Connected. Starting ECG…|Streaming ECG…") << r.out;
    // Must stop the test here, since std::stod would throw on "None".
    ASSERT_NE(out["hr"], "None") << r.out;
    // At 130 samples a second, 120 samples a beat give 130 * 60 / 120 = 65 beats a minute.
    EXPECT_NEAR(std::stod(out["hr"]), simEcgHeartRate, 0.5) << "the fake's pattern has one beat every 120 samples";
    // 73 * 14 is 1022 samples, or about 7.9 s of signal, which leaves room for the time spent
    // connecting.
    EXPECT_GT(std::stoi(out["samples"]), 73 * 14) << "about 130 samples a second for 9 s and more";
    // Without this, the two comparisons below would also pass with no windows at all, as "0"
    // equals "0".
    EXPECT_GT(std::stoi(out["windows"]), 50) << r.out;
    EXPECT_EQ(out["periodic"], out["windows"]) << "every ECG window is a stretch of the beat pattern";
    EXPECT_EQ(out["peaks"], out["windows"]) << "every ECG window holds an R wave";
    EXPECT_EQ(out["stop"], "{\"ok\":true}");
    EXPECT_TRUE(fake.waitForEvent("call Disconnect " + std::string(FakeBluez::strapPath), std::chrono::seconds(60)));
    // Needs no wait of its own, because the link ends the notifications before it disconnects.
    EXPECT_TRUE(fake.hasEvent("call StopNotify " + std::string(FakeBluez::dataPath)));
    // Printed for the reader and not checked, as the delay depends on the load of the machine.
    std::cout << "frame on the bus to samples in /status: " << out["delay_ms"] << "\n(in order: " << out["delays_ms"]
              << ")\n";
    expectCleanErrors(program);
}

TEST(BluezLiveSession, ADroppedLinkShowsDisconnected) {
    FakeBluez fake;
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    ServerProcess program({}, {fake.busEnv()});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    ASSERT_EQ(http_get(program.port(), startLiveTarget()).body, "{\"ok\":true}");
    auto statusOf = [&] { return http_get(program.port(), "/status").body; };
    // Up to 2400 tries with 50 ms between them, so at least 120 s before it gives up. The search
    // includes the key and both quotes, so the text must be the whole value and not a part of a
    // longer one.
    auto waitForStatus = [&](const std::string& text) {
        for (int i = 0; i < 2400; ++i) {
            if (statusOf().find("\"bt_status\":\"" + text + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(waitForStatus("Streaming ECG…")) << statusOf();
    // Sent only once the stream runs, so the text that follows comes from a lost connection and
    // not from a failed attempt to connect.
    fake.dropLink();
    EXPECT_TRUE(waitForStatus("Disconnected.")) << statusOf();
    expectCleanErrors(program);
}

// ZQW_BLE and what the system bus offers decide the radio at start-up.
TEST(BluezRadioChoice, FollowsZqwBleAndWhatTheBusOffers) {
    struct Case {
        const char* zqwBle;    // nullptr: unset
        const char* scenario;  // nullptr: no bus; "": a bus without org.bluez
        bool available;
        bool scanStarts;
        bool complains;
        const char* why;
    } cases[] = {
        {nullptr, nullptr, false, false, false, "no bus"},
        {nullptr, "", false, false, false, "a bus without org.bluez"},
        {nullptr, "no-adapter", false, false, false, "BlueZ without an adapter"},
        {nullptr, "powered-off", true, false, false, "an adapter that is switched off cannot scan"},
        {"bluez", "normal", true, true, false, "BlueZ chosen by name"},
        {"none", "normal", false, false, false, "no adapter chosen"},
        {"sim", nullptr, true, true, false, "the simulated radio"},
        {"blue-z", "normal", false, false, true, "an unknown value: a line on standard error, then no adapter"},
    };
    for (const Case& c : cases) {
        // Declared before the program, and therefore destroyed after it: the bus outlives the
        // process that uses it.
        std::unique_ptr<FakeBluez> fake;
        std::vector<std::string> env;
        TempDir nowhere;
        // Tests the pointer and not the text: an empty scenario still gets a bus, just without
        // BlueZ on it.
        if (c.scenario) {
            fake = std::make_unique<FakeBluez>(c.scenario);
            ASSERT_TRUE(fake->ready()) << c.why << "\n" << fake->fakeOutput();
            env.push_back(fake->busEnv());
        } else {
            // Points at a socket that does not exist, so that a real system bus on the test
            // machine cannot decide the result.
            env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + nowhere.file("bus"));
        }
        if (c.zqwBle) env.push_back(std::string("ZQW_BLE=") + c.zqwBle);
        ServerProcess program({}, env);
        // The program must come up in every case, even with no radio or an unknown ZQW_BLE value.
        ASSERT_TRUE(program.wait_ready()) << c.why << "\n" << program.errors();
        EXPECT_EQ(http_get(program.port(), "/bt_available").body,
                  c.available ? "{\"available\":true}" : "{\"available\":false}")
            << c.why;
        // The scan is requested only in the cases where it must fail.
        if (!c.scanStarts) {
            EXPECT_EQ(http_get(program.port(), "/scan").body, scanFailed) << c.why;
        }
        // Looked for in every case, so the known values and the unset variable must also leave
        // this line out.
        const bool complained = program.errors().find("[ble] unknown ZQW_BLE value \"blue-z\"") != std::string::npos;
        EXPECT_EQ(complained, c.complains) << c.why << "\n" << program.errors();
        expectCleanErrors(program);
    }
}

}  // namespace
