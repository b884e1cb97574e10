// The link on BlueZ as real machines run it, one row per way BlueZ or the
// strap misbehaves (a switch of the fake BlueZ): what the user is told, and
// the D-Bus calls that must, or must not, reach BlueZ.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <future>

#include "ble/ble_platform_bluez.h"
#include "fake_bluez.h"
#include "link_fixture.h"

namespace {

using namespace bletest;
using namespace blePlatform;

// The BlueZ platform with the link's own waits (the scan, the pauses between
// attempts, the watch for the first frame) ten times shorter; BlueZ's limits
// are those given.
class QuickPlatform : public Platform {
public:
    explicit QuickPlatform(std::shared_ptr<Platform> inner) : inner(std::move(inner)) {}
    void prepareThread() override { inner->prepareThread(); }
    bool defaultAdapterPresent() override { return inner->defaultAdapterPresent(); }
    WatcherRef createWatcher() override { return inner->createWatcher(); }
    DeviceRef deviceFromAddress(Address address) override { return inner->deviceFromAddress(address); }
    SessionRef sessionForDevice(const std::string& deviceId) override { return inner->sessionForDevice(deviceId); }
    void sleepFor(std::chrono::milliseconds duration) override { inner->sleepFor(duration / 10); }

private:
    std::shared_ptr<Platform> inner;
};

// Room for the strap's services to resolve and for discovery to find it.
BluezLimits shortLimits() {
    BluezLimits limits = shortBluezLimits();
    limits.servicesResolved = 2000ms;
    limits.discover = 3000ms;
    return limits;
}

const std::string strap = FakeBluez::strapPath;
const std::string data = FakeBluez::dataPath;
const std::string control = FakeBluez::controlPath;
const std::string connecting = "Connecting…";
const std::string connected = "Connected. Starting ECG…";
const std::string streaming = "Streaming ECG…";
std::string attempt(int n) { return "Connecting… (attempt " + std::to_string(n) + " of 4)"; }
const std::string scanFailed = "Could not start a Bluetooth scan. Make sure Bluetooth is turned on.";
const std::string nothingFound = "No named Bluetooth devices found. Wear the Polar H10 (moisten the strap) and keep it close.";

struct Row;

// What a row's action works with; it writes what the user saw into `seen`.
struct RowRun {
    const Row& row;
    FakeBluez& fake;
    WinBle& link;
    Recorder& recorder;
    Recorder& next;  // a second session's callbacks
    std::vector<std::string>& seen;
};

struct Row {
    const char* name;
    const char* scenario;
    std::function<void(RowRun&)> act{};
    std::vector<std::string> texts{};     // what the user saw, in order
    std::vector<std::string> calls{};     // fake events (by their start) that must come, in this order
    std::vector<std::string> notCalls{};  // fake events (by their start) that must not come
    std::vector<std::string> log{};       // log lines that must be written, in this order
    std::vector<std::string> notLog{};    // log lines that must not be written
    std::string address = FakeBluez::strapAddress;
    BluezLimits limits = shortLimits();
    bool systemPlatform = false;   // the program's own choice, on DBUS_SYSTEM_BUS_ADDRESS
    bool textsInAnyOrder = false;  // a drop told from BlueZ's thread races the procedure's own texts
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Connects to the strap, waits for the row's last text, then stops and waits
// until the link is let go.
void connectThenStop(RowRun& run) {
    run.link.connect(run.row.address, run.recorder.samples(), run.recorder.statuses());
    EXPECT_TRUE(run.recorder.waitForStatus(run.row.texts.back(), 30s))
        << ::testing::PrintToString(run.recorder.statusTexts());
    run.link.stop();
    EXPECT_TRUE(run.link.waitForConnectThreads(30s));
    for (const auto& text : run.recorder.statusTexts()) run.seen.push_back(text);
}

void scan(RowRun& run) {
    std::string error;
    for (const BleDevice& device : run.link.scan(error)) run.seen.push_back(device.name + " " + device.address);
    if (!error.empty()) run.seen.push_back(error);
}

void scanThenConnect(RowRun& run) {
    scan(run);
    connectThenStop(run);
}

void availableBeforeAndAfterALateAdapter(RowRun& run) {
    run.seen.push_back(run.link.available() ? "available" : "not available");
    run.fake.signal(SIGUSR2);
    ASSERT_TRUE(run.fake.waitForEvent("adapter added", 10s));
    run.seen.push_back(run.link.available() ? "available" : "not available");
}

// Stop while BlueZ does not answer StopNotify: stop returns at once; a new
// session's connection waits until the old link is let go.
void stopWhileBlueZIsStuck(RowRun& run) {
    run.link.connect(run.row.address, run.recorder.samples(), run.recorder.statuses());
    ASSERT_TRUE(run.recorder.waitForStatus(streaming, 30s));
    for (const auto& text : run.recorder.statusTexts()) run.seen.push_back(text);
    auto stopped = std::async(std::launch::async, [&] { run.link.stop(); });
    // BlueZ's limit for this row is a minute: a stop that waits for it is far beyond this.
    run.seen.push_back(stopped.wait_for(10s) == std::future_status::ready ? "stop answered"
                                                                          : "stop waited for BlueZ");
    run.link.connect(run.row.address, run.next.samples(), run.next.statuses());
    EXPECT_TRUE(run.fake.waitForEvent("call StopNotify " + control + " (held)", 10s));
    // Room for a procedure that does not wait for the release to go ahead.
    std::this_thread::sleep_for(300ms);
    run.fake.signal(SIGUSR2);
    stopped.wait();
    EXPECT_TRUE(run.next.waitForStatus(streaming, 30s)) << ::testing::PrintToString(run.next.statusTexts());
    for (const auto& text : run.next.statusTexts()) run.seen.push_back(text);
    run.link.stop();
    EXPECT_TRUE(run.link.waitForConnectThreads(90s));
}

Row stuckStopRow() {
    Row row{"stop while BlueZ does not answer",
            "hold-stop",
            stopWhileBlueZIsStuck,
            {connecting, connected, streaming, "stop answered", connecting, connected, streaming},
            {"call Connect " + strap, "call StopNotify " + control + " (held)", "call Disconnect " + strap,
             "call Connect " + strap, "call StartNotify " + data},
            {}};
    row.limits.call = 60s;
    return row;
}

Row removedRow() {
    Row row{"the device object removed while connecting",
            "removed-while-connecting",
            connectThenStop,
            {connecting, attempt(2), attempt(3), attempt(4), unreachableText("Unreachable")},
            {"call Connect " + strap, "removed " + strap},
            {"call Connect " + strap + " (no object)"}};
    // Long enough that waiting it out would show.
    row.limits.servicesResolved = 10s;
    row.textsInAnyOrder = true;
    return row;
}

Row forgedRow() {
    Row row{"an address with a line break in it",
            "normal",
            connectThenStop,
            {connecting, connected, streaming},
            {"call Connect " + strap},
            {},
            {"connect E4:2F:1A:0A:1B:2C\\x0D\\x0A12:34:56  [BLE] forged"},
            {"forged"}};
    row.address = std::string(FakeBluez::strapAddress) + "\r\n12:34:56  [BLE] forged";
    return row;
}

Row lateAdapterRow() {
    Row row{"an adapter that comes after start-up", "late-adapter", availableBeforeAndAfterALateAdapter,
            {"not available", "available"}};
    row.systemPlatform = true;
    return row;
}

const Row rows[] = {
    {"a strap that streams: stop ends its notifications, then the connection",
     "normal",
     connectThenStop,
     {connecting, connected, streaming},
     {"call Connect " + strap, "call StartNotify " + data, "call WriteValue " + control + " 0100",
      "call WriteValue " + control + " 0200", "call StopNotify " + data, "call Disconnect " + strap},
     {},
     {"ECG start command sent", "ECG data MTU: 247"}},
    {"a strap connected before: used as it is, and left connected",
     "already-connected",
     connectThenStop,
     {connecting, connected, streaming},
     {"call StartNotify " + data, "call StopNotify " + data},
     {"call Connect", "call Disconnect"}},
    {"a Connect that outlasts its limit is cancelled, and the next one connects",
     "slow-connect",
     connectThenStop,
     {connecting, connected, streaming},
     {"call Connect " + strap, "call Disconnect " + strap, "call Connect " + strap, "call StartNotify " + data,
      "call Disconnect " + strap},
     {},
     {"Connect " + strap + ": timed out, cancelling"}},
    {"someone else's connection under way is waited for, and left up",
     "connect-in-progress",
     connectThenStop,
     {connecting, connected, streaming},
     {"call Connect " + strap, "call StartNotify " + data, "call StopNotify " + data},
     {"call Disconnect"}},
    {"refused notifications: the strap is not paired",
     "notify-not-permitted",
     connectThenStop,
     {connecting, connected, refusedText("AccessDenied")},
     {"call StartNotify " + data},
     {"call WriteValue"},
     {"strap refused the data notifications (AccessDenied)"}},
    {"a refused start command",
     "start-not-permitted",
     connectThenStop,
     {connecting, connected, refusedText("AccessDenied")},
     {"call WriteValue " + control + " 0100", "call WriteValue " + control + " 0200"},
     {},
     {"strap refused the start command (AccessDenied)"}},
    {"no ECG frame after the start command",
     "no-frames",
     connectThenStop,
     {connecting, connected, streaming, noEcgText()},
     {"call WriteValue " + control + " 0200"},
     {"frame "},
     {"ECG start command sent", "no ECG frame within 5 s of the start command"}},
    {"a drop before the first frame",
     "drop-on-settings",
     connectThenStop,
     {connecting, connected, "Disconnected."},
     {"call WriteValue " + control + " 0100"},
     {"call WriteValue " + control + " (no object)", "call WriteValue " + control + " 02"}},
    {"a strap that BlueZ has forgotten is discovered again",
     "forgotten",
     connectThenStop,
     {connecting, connected, streaming},
     {"call SetDiscoveryFilter", "call StartDiscovery", "found " + strap, "call StopDiscovery", "call Connect " + strap}},
    lateAdapterRow(),
    {"the powered adapter, not the first",
     "second-adapter",
     scanThenConnect,
     {"Desk Lamp 3C:71:BF:10:20:30", std::string(FakeBluez::strapName) + " E4:2F:1A:0A:1B:2C", connecting, connected,
      streaming},
     {"call StartDiscovery", "call StopDiscovery", "call Connect /org/bluez/hci1/dev_E4_2F_1A_0A_1B_2C"}},
    {"paired devices and a switched-off strap are not heard",
     "paired-others",
     scan,
     {nothingFound},
     {"call StartDiscovery", "call StopDiscovery"}},
    {"of the known devices, only a strap connected now is listed",
     "paired-others,already-connected",
     scan,
     {std::string(FakeBluez::strapName) + " E4:2F:1A:0A:1B:2C"},
     {"call StartDiscovery", "call StopDiscovery"}},
    removedRow(),
    forgedRow(),
    {"a scan that cannot start says why in the log",
     "powered-off",
     scan,
     {scanFailed},
     {},
     {"call StartDiscovery"},
     {"scan() exception starting watcher", "scan() reason: the Bluetooth adapter is off"}},
    stuckStopRow(),
};

// `wanted` in `lines` in that order, each found by its start.
testing::AssertionResult inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const auto& w : wanted) {
        while (at < lines.size() && lines[at].compare(0, w.size(), w) != 0) ++at;
        if (at == lines.size())
            return testing::AssertionFailure() << "\"" << w << "\" missing or out of order in "
                                               << ::testing::PrintToString(lines);
        ++at;
    }
    return testing::AssertionSuccess();
}

class BluezFaultTest : public LinkTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override { LinkTest::SetUp(); }
    void TearDown() override {
        if (bluez) {
            bluez->stop();
            EXPECT_TRUE(bluez->waitForConnectThreads(90s));
            bluez.reset();
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        LinkTest::TearDown();
    }
    std::unique_ptr<WinBle> bluez;
};

TEST_P(BluezFaultTest, TellsTheUserAndCallsBlueZAsItShould) {
    const Row& row = GetParam();
    FakeBluez fake(row.scenario);
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    std::shared_ptr<Platform> platform;
    if (row.systemPlatform) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake.address().c_str(), 1);
        platform = makeSystemPlatform();
    } else {
        platform = makeBluezPlatform(fake.address(), row.limits);
    }
    std::vector<std::string> seen;
    if (!platform) {
        seen.push_back("no platform");
    } else {
        bluez = std::make_unique<WinBle>(std::make_shared<QuickPlatform>(platform));
        RowRun run{row, fake, *bluez, recorder, later, seen};
        row.act(run);
        bluez->stop();
        EXPECT_TRUE(bluez->waitForConnectThreads(90s));
    }

    std::vector<std::string> expected = row.texts;
    if (row.textsInAnyOrder) {
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(seen, expected);
    const std::vector<std::string> events = fake.events();
    EXPECT_TRUE(inOrder(events, row.calls));
    for (const auto& never : row.notCalls)
        for (const auto& event : events) EXPECT_NE(event.compare(0, never.size(), never), 0) << event;
    std::vector<std::string> log = logTexts();
    EXPECT_TRUE(inOrder(log, row.log));
    for (const auto& never : row.notLog)
        EXPECT_EQ(std::count(log.begin(), log.end(), never), 0) << ::testing::PrintToString(log);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.scenario;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, BluezFaultTest, ::testing::ValuesIn(rows), rowName);

}  // namespace
