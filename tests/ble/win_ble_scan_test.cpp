// The adapter check, the scan for named devices, warm-up and a bare stop.
#include <atomic>
#include <thread>

#include "ble/ble_callbacks.h"
#include "link_fixture.h"

namespace {

using namespace bletest;
using blePlatform::Address;

// Keeps the order in which scan returned the devices, so a comparison fails on a wrong order as
// well as on a wrong entry.
std::vector<std::pair<std::string, std::string>> namesAndAddresses(const std::vector<BleDevice>& devices) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : devices) out.emplace_back(d.name, d.address);
    return out;
}

using ScanTest = LinkTest;

TEST_F(ScanTest, FindsNamedDevicesInAddressOrder) {
    EXPECT_TRUE(link->available());
    // Not empty on purpose: a scan that succeeds must leave the caller's text alone, and an empty
    // start could not tell that from a scan that clears it.
    std::string error = "untouched";
    std::vector<BleDevice> found = link->scan(error);
    // The strap advertises first, but the lamp's address is lower; the
    // nameless device is heard and left out.
    EXPECT_EQ(namesAndAddresses(found), (std::vector<std::pair<std::string, std::string>>{
                                            {"Desk Lamp", "3C:71:BF:10:20:30"},
                                            {"Polar H10 A1B2C3D4", "E4:2F:1A:B2:C3:D4"},
                                        }));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"scan() enter", "scan() done, 2 named device(s)"}));
}

// The rule for names: a later name replaces an earlier one, but an advertisement without a name
// does not erase a name already heard. A device that stays nameless to the end is left out.
TEST_F(ScanTest, KeepsTheLastNameEverHeardForAnAddress) {
    // An address is a number whose highest byte is written first, so 0x0A0000000001 is expected
    // back as "0A:00:00:00:00:01".
    const Address late = 0x0A0000000001, kept = 0x0A0000000002, renamed = 0x0A0000000003, silent = 0x0A0000000004;
    sim->setAdvertisements({{late, ""},
                            {kept, "Kept"},
                            {renamed, "Old name"},
                            {silent, ""},
                            {late, "Named late"},
                            {kept, ""},
                            {renamed, "New name"},
                            {silent, ""}},
                           false);
    std::string error;
    EXPECT_EQ(namesAndAddresses(link->scan(error)), (std::vector<std::pair<std::string, std::string>>{
                                                        {"Named late", "0A:00:00:00:00:01"},
                                                        {"Kept", "0A:00:00:00:00:02"},
                                                        {"New name", "0A:00:00:00:00:03"},
                                                    }));
    EXPECT_EQ(error, "");
}

TEST_F(ScanTest, NothingNamedFoundIsAnError) {
    // Something is heard, but nothing that can be listed. The scan itself runs to its normal end,
    // as the "done" log line shows, and still sets an error for the user.
    sim->setAdvertisements({{SimRadio::namelessAddress, ""}});
    std::string error;
    EXPECT_TRUE(link->scan(error).empty());
    EXPECT_EQ(error, "No named Bluetooth devices found. Wear the Polar H10 (moisten the strap) and keep it close.");
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"scan() enter", "scan() done, 0 named device(s)"}));
}

TEST_F(ScanTest, ConnectWaitsForARunningScan) {
    std::atomic<bool> scanWaiting{false}, connectReturned{false}, release{false};
    // The hook is called with the text of the blocking step reached. Steps other than the scan's
    // ten-second sleep return at once, so this holds the scan in the middle of its listening time.
    sim->setBlockingHook([&](const std::string& step) {
        if (step != "sleep 10000") return;
        // Set before the loop, so the main thread starts the connect only once the scan is known
        // to be inside its sleep.
        scanWaiting = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    std::thread scanner([&] {
        std::string error;
        link->scan(error);
    });
    while (!scanWaiting) std::this_thread::sleep_for(1ms);
    // connect needs a thread of its own: it is expected to block until the scan ends, and the main
    // thread is the one that releases the scan.
    std::thread connecter([&] {
        link->connect("00:00:00:00:00:01", recorder.samples(), recorder.statuses());
        connectReturned = true;
    });
    // Time enough for a connect that does not wait to return. On a slow machine the check below
    // may miss such a connect, but it cannot fail without cause.
    std::this_thread::sleep_for(100ms);
    // A failure here must not leave the test, as ASSERT would: destroying the two threads unjoined
    // would end the whole program.
    EXPECT_FALSE(connectReturned) << "connect ran while the scan held the link";
    // Must come before the joins, or the scanner would loop in the hook for ever and the first
    // join would hang.
    release = true;
    scanner.join();
    connecter.join();
    EXPECT_TRUE(connectReturned);
}

TEST_F(ScanTest, StopWithNothingConnectedLogsAndEmptiesTheSlots) {
    link->connect("00:00:00:00:00:01", recorder.samples(), recorder.statuses());
    // Waits for the procedure's last status before stopping, so that the count of texts below is
    // settled.
    ASSERT_TRUE(recorder.waitForStatus(deviceNotFoundText()));
    link->stop();
    CallbackSlots& slots = callbackSlots();
    {
        // The slots are read under their mutex, and the block ends before emitStatus is called, so
        // the test does not hold the lock during that call.
        std::lock_guard<std::mutex> lock(slots.mutex);
        EXPECT_FALSE(slots.activeSampleCallback);
        EXPECT_FALSE(slots.activeStatusCallback);
    }
    // Passes the owner the slots hold at this moment, so a wrong owner cannot be the reason the
    // text is dropped: it must be the emptied callback.
    emitStatus("dropped without error", slots.owner);
    // The two are "Connecting…" and the text for a device that was not found. A third would be the
    // one emitted after stop.
    EXPECT_EQ(recorder.statusTexts().size(), 2u);
    std::vector<std::string> log = logTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "stop() enter");
    EXPECT_FALSE(link->hasLink());
}

// Whatever a procedure or handler of an earlier link still delivers is
// dropped; only the link that owns the slots reaches the callbacks.
TEST_F(ScanTest, CallbackSlotsDeliverOnlyForTheLinkThatOwnsThem) {
    link->connect("00:00:00:00:00:01", recorder.samples(), recorder.statuses());
    // Read between the two connects, because the second one takes the slots over and gives them a
    // new owner.
    const uint64_t first = callbackSlots().owner;
    link->connect("00:00:00:00:00:02", later.samples(), later.statuses());
    const uint64_t second = callbackSlots().owner;
    // Lets both procedures end first, so that what is emitted below does not mix with their own
    // late deliveries.
    ASSERT_TRUE(link->waitForConnectThreads(120s));
    emitStatus("stale", first);
    deliverSamples({1.0}, first);
    emitStatus("fresh", second);
    deliverSamples({2.0}, second);
    EXPECT_EQ(later.sampleValues(), std::vector<double>{2.0});
    std::vector<std::string> texts = later.statusTexts();
    // Counts single texts instead of comparing the whole list, since the list also holds the
    // statuses of the second connect itself.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "stale"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "fresh"), 1);
    EXPECT_TRUE(recorder.sampleValues().empty());
}

TEST_F(ScanTest, WarmUpLogsWhenDone) {
    bleWarmUp(sim);
    // A platform without an adapter must end its warm-up with the same line, not with an
    // exception.
    bleWarmUp(blePlatform::makeNoAdapterPlatform());
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"BLE warm-up complete", "BLE warm-up complete"}));
}

// No adapter: nothing to scan with and nothing to connect to.
TEST_F(ScanTest, WithoutAnAdapterScanAndConnectFailWithTheirTexts) {
    WinBle none(blePlatform::makeNoAdapterPlatform());
    EXPECT_FALSE(none.available());
    std::string error;
    EXPECT_TRUE(none.scan(error).empty());
    EXPECT_EQ(error, "Could not start a Bluetooth scan. Make sure Bluetooth is turned on.");
    // Uses the strap's own address, so the failure comes from the missing adapter and not from an
    // unknown device.
    none.connect(strapText, recorder.samples(), recorder.statuses());
    EXPECT_TRUE(recorder.waitForStatus("Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt."));
    // The procedure must have logged its exception before stop logs its line, or the order of the
    // log compared below would be left to chance.
    ASSERT_TRUE(none.waitForConnectThreads(120s));
    none.stop();
    EXPECT_EQ(recorder.statusTexts(),
              (std::vector<std::string>{"Connecting…", "Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt."}));
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"scan() enter", "scan() exception starting watcher",
                                                    "scan() reason: no Bluetooth adapter", "connect E4:2F:1A:B2:C3:D4",
                                                    "connect exception", "stop() enter"}));
}

// A platform whose adapter query and watcher both fail.
class BrokenPlatform : public blePlatform::Platform {
public:
    class Watcher : public blePlatform::AdvertisementWatcher {
    public:
        // The count lives in the platform and is held here by reference, so the test can still
        // read it when the watcher is gone. The platform must outlive its watchers.
        explicit Watcher(std::atomic<int>& handlers) : handlers(handlers) {}
        void setActiveScanning(bool) override {}
        // Counts the handler and drops it, so no advertisement is ever delivered. The token's
        // value does not matter, as removeReceived ignores it.
        blePlatform::EventToken addReceived(blePlatform::AdvertisementHandler) override {
            ++handlers;
            return 42;
        }
        void removeReceived(blePlatform::EventToken) override { --handlers; }
        // Fails when the watcher is started. A handler attached before that stays counted unless
        // the scan removes it on its error path.
        void start() override { throw blePlatform::PlatformError("radio off"); }
        void stop() override {}
        std::atomic<int>& handlers;
    };
    void prepareThread() override {}
    bool defaultAdapterPresent() override { throw blePlatform::PlatformError("cannot tell"); }
    blePlatform::WatcherRef createWatcher() override { return std::make_shared<Watcher>(handlers); }
    blePlatform::DeviceRef deviceFromAddress(Address) override { return nullptr; }
    blePlatform::SessionRef sessionForDevice(const std::string&) override { return nullptr; }
    void sleepFor(std::chrono::milliseconds) override {}
    std::atomic<int> handlers{0};
};

TEST_F(ScanTest, AFailingWatcherLeavesNoHandlerAndAnUnsureAdapterCountsAsThere) {
    // The test keeps its own reference to the platform, to read the handler count after the scan.
    auto broken = std::make_shared<BrokenPlatform>();
    WinBle onBroken(broken);
    EXPECT_TRUE(onBroken.available()) << "an adapter query that throws answers true";
    std::string error;
    EXPECT_TRUE(onBroken.scan(error).empty());
    EXPECT_EQ(error, "Could not start a Bluetooth scan. Make sure Bluetooth is turned on.");
    EXPECT_EQ(broken->handlers, 0) << "the Received handler was left attached";
}

}  // namespace
