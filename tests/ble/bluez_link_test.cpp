// The link on the BlueZ platform, against the fake BlueZ on a private bus:
// the adapter check, the connection procedure from start to stop, and the
// ways BlueZ and the bus fail. Time limits are short here, so that the
// failures that wait for one come quickly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "ble/ble_platform_bluez.h"
#include "ble/pmd_protocol.h"
#include "fake_bluez.h"
#include "link_fixture.h"

namespace {

using namespace bletest;
using namespace blePlatform;

// Checks the BlueZ platform by two records: what its callbacks and results deliver, and the call
// lines the fake writes to its event file. The BluezAdapter tests use the platform directly, while
// the BluezLinkTest tests go through a WinBle link. There start() builds recorder, fake and link
// in that order, and TearDown() takes the link down before the fake. Tests that run several cases
// call both once per case, so each case gets a new bus and a new link.
BluezLimits shortLimits() { return shortBluezLimits(); }

// Compares whole lines, so a call must match to its last argument; FakeBluez::hasEvent() matches
// just the start of a line.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Presence and scanning are separate columns because they differ for a powered-off adapter: it
// counts as present, yet a scan with it throws.
TEST(BluezAdapter, IsPresentOnlyWithAPoweredAdapterOfARunningBlueZ) {
    struct Case {
        const char* scenario;  // "" for a bus without org.bluez
        bool present;
        bool scans;
        const char* why;
    } cases[] = {
        {"normal", true, true, "an adapter, switched on"},
        {"powered-off", true, false, "an adapter that is off cannot scan"},
        {"no-adapter", false, false, "BlueZ without an adapter"},
        {"", false, false, "a bus without org.bluez"},
    };
    for (const Case& c : cases) {
        // An empty scenario starts the bus daemon alone, and ready() then says just that its
        // socket exists.
        FakeBluez fake(c.scenario);
        ASSERT_TRUE(fake.ready()) << c.why << "\n" << fake.fakeOutput();
        auto platform = makeBluezPlatform(fake.address(), shortLimits());
        EXPECT_EQ(platform->defaultAdapterPresent(), c.present) << c.why;
        // Stays true unless one of the three watcher calls throws PlatformError; which of them
        // throws is left open. Any other exception leaves the try block and fails the test.
        bool scans = true;
        try {
            WatcherRef watcher = platform->createWatcher();
            watcher->start();
            watcher->stop();
        } catch (const PlatformError&) {
            scans = false;
        }
        EXPECT_EQ(scans, c.scans) << c.why;
    }
    // Nothing is ever created at this path, so there is no socket to connect to. The presence
    // check must answer false here rather than throw, while createWatcher() must throw.
    zqw_test::TempDir none;
    auto platform = makeBluezPlatform("unix:path=" + none.file("no-bus"), shortLimits());
    EXPECT_FALSE(platform->defaultAdapterPresent()) << "no bus at all";
    EXPECT_THROW(platform->createWatcher(), PlatformError) << "no bus at all";
}

TEST(BluezAdapter, DiscoveryIsFilteredToLowEnergyAndReportsTheDevicesHeardWithTheirNames) {
    FakeBluez fake;
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    auto platform = makeBluezPlatform(fake.address(), shortLimits());
    WatcherRef watcher = platform->createWatcher();
    std::mutex mutex;
    std::map<Address, std::string> heard;
    // The handler writes the map under the mutex because the loop below reads it while the watcher
    // is running. A device heard repeatedly just overwrites its own entry.
    watcher->addReceived([&](Address address, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        heard[address] = name;
    });
    watcher->start();
    // Addresses are the six bytes as one number: E4:2F:1A:0A:1B:2C is 0xE42F1A0A1B2C. Comparing
    // whole maps also rejects a third device or a wrong name.
    const std::map<Address, std::string> both{{0x3C71BF102030, "Desk Lamp"}, {0xE42F1A0A1B2C, FakeBluez::strapName}};
    // Both advertisers are heard, however slowly a loaded bus delivers them.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        {
            // The inner block releases the lock before the sleep, so the handler can add a device
            // between two looks.
            std::lock_guard<std::mutex> lock(mutex);
            if (heard == both) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    watcher->stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard, both) << "both advertise while the adapter discovers";
    auto events = fake.events();
    // The whole argument is compared, so one more filter key or another transport would fail here.
    EXPECT_TRUE(contains(events, "call SetDiscoveryFilter dbus.Dictionary({dbus.String('Transport'): "
                                 "dbus.String('le', variant_level=1)}, signature=dbus.Signature('sv'))"))
        << ::testing::PrintToString(events);
    EXPECT_TRUE(fake.hasEvent("call StartDiscovery"));
    EXPECT_TRUE(fake.hasEvent("call StopDiscovery"));
}

TEST(BluezAdapter, AnAccessErrorOfStartNotifyIsAccessDenied) {
    FakeBluez fake("notify-not-permitted");
    ASSERT_TRUE(fake.ready()) << fake.fakeOutput();
    auto platform = makeBluezPlatform(fake.address(), shortLimits());
    DeviceRef device = platform->deviceFromAddress(0xE42F1A0A1B2C);
    ASSERT_TRUE(device);
    // An unknown address gives an empty reference, not an exception.
    EXPECT_FALSE(platform->deviceFromAddress(0x001122334455)) << "no object for that address";
    ServicesResult services = device->servicesForUuid(pmdServiceUuid);
    ASSERT_EQ(services.status, GattStatus::Success);
    ASSERT_EQ(services.services.size(), 1u);
    EXPECT_EQ(services.services[0]->uuid(), pmdServiceUuid) << "upper case, as the layer writes UUIDs";
    CharacteristicsResult data = services.services[0]->characteristicsForUuid(pmdDataUuid);
    CharacteristicsResult control = services.services[0]->characteristicsForUuid(pmdControlPointUuid);
    ASSERT_EQ(data.characteristics.size(), 1u);
    ASSERT_EQ(control.characteristics.size(), 1u);
    // In this scenario the refusal concerns the data characteristic alone. The control point still
    // accepts its subscription and the device stays connected, so the error must be reported for
    // the one call that caused it.
    EXPECT_EQ(data.characteristics[0]->writeClientConfiguration(ClientConfiguration::Notify), GattStatus::AccessDenied);
    EXPECT_EQ(control.characteristics[0]->writeClientConfiguration(ClientConfiguration::Indicate), GattStatus::Success);
    EXPECT_EQ(device->connectionStatus(), ConnectionStatus::Connected);
}

class BluezLinkTest : public ::testing::Test {
protected:
    // May be called again in the same test once TearDown() has run.
    void start(const std::string& scenario) {
        // The link's log file belongs in this folder under USERPROFILE, so the folder and the
        // variable are set before the link is made.
        std::filesystem::create_directories(home.path() + "/Documents/ZQW-Live");
        ::setenv("USERPROFILE", home.path().c_str(), 1);
        recorder = std::make_unique<Recorder>();
        fake = std::make_unique<FakeBluez>(scenario);
        ASSERT_TRUE(fake->ready()) << fake->fakeOutput();
        link = std::make_unique<WinBle>(makeBluezPlatform(fake->address(), shortLimits()));
    }
    // The order matters: stop the link, wait for its threads, destroy it, and only then end the
    // fake, so that stopping can still reach the bus. Tests also call this themselves; the run
    // that follows the test body then finds both pointers null and skips them.
    void TearDown() override {
        if (link) {
            link->stop();
            EXPECT_TRUE(link->waitForConnectThreads(20s)) << "a connection thread did not end";
            link.reset();
        }
        fake.reset();
        ::unsetenv("USERPROFILE");
    }
    void connectStrap() { link->connect(FakeBluez::strapAddress, recorder->samples(), recorder->statuses()); }

    // One directory for the whole test, shared by all its cases.
    zqw_test::TempDir home;
    // Made anew for each start; outlives every callback of the link.
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<FakeBluez> fake;
    std::unique_ptr<WinBle> link;
};

TEST_F(BluezLinkTest, StreamsTheStrapAndStopEndsTheNotificationsAndTheConnection) {
    start("normal");
    connectStrap();
    ASSERT_TRUE(recorder->waitForStatus("Streaming ECG…")) << ::testing::PrintToString(recorder->statusTexts());
    // The full list is compared, so a repeated or additional text fails too.
    EXPECT_EQ(recorder->statusTexts(), (std::vector<std::string>{"Connecting…", "Connected. Starting ECG…", "Streaming ECG…"}));
    ASSERT_TRUE(recorder->waitForSamples(3 * 73)) << "three frames";
    std::vector<double> samples = recorder->sampleValues();
    // With the minimum of 219 samples, k runs from 0 to 98 and compares 99 pairs. Adding 120 to k,
    // rather than subtracting it from the size, keeps the unsigned arithmetic from wrapping.
    for (size_t k = 0; k + 120 < samples.size(); ++k) ASSERT_EQ(samples[k], samples[k + 120]) << "one beat every 120 samples";
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 1000.0) << "R waves";

    const std::string control = FakeBluez::controlPath;
    auto events = fake->events();
    EXPECT_TRUE(contains(events, "call StartNotify " + std::string(FakeBluez::dataPath)));
    EXPECT_TRUE(contains(events, "call WriteValue " + control + " 0100 type=request")) << "settings request";
    EXPECT_TRUE(contains(events, "call WriteValue " + control + " 02000001820001010e00 type=request")) << "start";

    link->stop();
    // Waits for the line, as the fake may write it after stop() has returned; the events are read
    // again afterwards so that the list includes it.
    EXPECT_TRUE(fake->waitForEvent("call Disconnect " + std::string(FakeBluez::strapPath), 5s));
    events = fake->events();
    EXPECT_TRUE(contains(events, "call StopNotify " + std::string(FakeBluez::dataPath)));
    auto stopNotify = std::find(events.begin(), events.end(), "call StopNotify " + std::string(FakeBluez::dataPath));
    auto disconnect = std::find(events.begin(), events.end(), "call Disconnect " + std::string(FakeBluez::strapPath));
    // Both iterators point into the same list, so the smaller one is the earlier call. A missing
    // StopNotify would give end() and fail.
    EXPECT_LT(stopNotify, disconnect) << "notifications end before the connection";
    EXPECT_FALSE(link->hasLink());
}

// A second connect without a stop lets go of the first procedure's objects,
// but the connection they share stays up for the second one.
TEST_F(BluezLinkTest, ASecondConnectKeepsTheConnectionItShares) {
    start("normal");
    connectStrap();
    ASSERT_TRUE(recorder->waitForStatus("Streaming ECG…"));
    Recorder second;
    link->connect(FakeBluez::strapAddress, second.samples(), second.statuses());
    ASSERT_TRUE(second.waitForStatus("Streaming ECG…")) << ::testing::PrintToString(second.statusTexts());
    // Counting from here shows that two more frames, 146 samples, arrive after the second link is
    // already streaming.
    size_t before = second.sampleValues().size();
    EXPECT_TRUE(second.waitForSamples(before + 2 * 73)) << "samples keep coming";
    // Without a path this prefix matches a Disconnect of any device.
    EXPECT_FALSE(fake->hasEvent("call Disconnect")) << ::testing::PrintToString(fake->events());
    link->stop();
    EXPECT_TRUE(fake->waitForEvent("call Disconnect " + std::string(FakeBluez::strapPath), 5s));
    // The link must be gone before the local recorder `second`, which its callbacks write to, is
    // destroyed at the end of this body.
    TearDown();
}

// How the link ends when BlueZ or the bus fails, seen from the user.
TEST_F(BluezLinkTest, FailuresEndWithTheirStatusTexts) {
    struct Case {
        const char* scenario;
        const char* address;
        // The complete sequence in order; its last text is the one the test waits for.
        std::vector<std::string> texts;
        const char* why;
    } cases[] = {
        {"normal", "00:11:22:33:44:55", {"Connecting…", deviceNotFoundText()}, "an address BlueZ has no object for"},
        {"never-resolve",
         FakeBluez::strapAddress,
         {"Connecting…", "Connecting… (attempt 2 of 4)", "Connecting… (attempt 3 of 4)", "Connecting… (attempt 4 of 4)",
          unreachableText("Unreachable")},
         "services that never resolve"},
    };
    for (const Case& c : cases) {
        start(c.scenario);
        link->connect(c.address, recorder->samples(), recorder->statuses());
        ASSERT_TRUE(recorder->waitForStatus(c.texts.back(), 20s)) << c.why << ::testing::PrintToString(recorder->statusTexts());
        EXPECT_EQ(recorder->statusTexts(), c.texts) << c.why;
        TearDown();
    }
}

// Each way the strap can go away while streaming shows "Disconnected.".
TEST_F(BluezLinkTest, LosingTheStrapBlueZOrTheBusWhileStreamingIsADisconnection) {
    struct Case {
        // A pointer to a member function, so each row names the FakeBluez call that causes its
        // loss.
        void (FakeBluez::*loss)();
        const char* why;
    } cases[] = {
        {&FakeBluez::dropLink, "the strap's link drops"},
        {&FakeBluez::killFake, "BlueZ is killed"},
        {&FakeBluez::killBus, "the bus goes away"},
    };
    for (const Case& c : cases) {
        start("normal");
        connectStrap();
        ASSERT_TRUE(recorder->waitForStatus("Streaming ECG…")) << c.why;
        // One frame of 73 samples proves that data was flowing before the loss.
        ASSERT_TRUE(recorder->waitForSamples(73)) << c.why;
        ((*fake).*c.loss)();
        EXPECT_TRUE(recorder->waitForStatus("Disconnected.", 5s)) << c.why << ::testing::PrintToString(recorder->statusTexts());
        // Stopping must also work with the peer already gone. killFake() and killBus() have reset
        // their process id to -1, so the fake's destructor ends only what is left.
        TearDown();
    }
}

}  // namespace
