// The connection procedure against the simulated strap: status texts and
// log lines in order for every way it can end, the ECG samples, the
// settings wait, a dropped link and stop.
#include <map>
#include <thread>

#include "ble/ble_sim_ecg.h"
#include "link_fixture.h"

namespace {

using namespace bletest;
using Texts = std::vector<std::string>;

// Drives the link through its connection procedure on the simulated radio and compares what a
// recorder was told, and what the log holds, with complete expected lists. A test sets faults or a
// hook on the radio before it connects, because the procedure runs on a thread of its own from
// then on. It then waits for a status or a number of samples, and where the whole course matters
// also for the connect threads to end, before it compares. The constants and small functions that
// follow spell out the expected texts, so a changed wording in the link must be changed here too.
const std::string connecting = "Connecting…";
const std::string connected = "Connected. Starting ECG…";
const std::string streaming = "Streaming ECG…";
const std::string failed = "Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt.";
const std::string notFound = deviceNotFoundText();
const std::string missing = "Polar ECG characteristics missing.";
// Used from the second attempt on; the first one shows only the plain connecting text.
std::string attempt(int n) { return "Connecting… (attempt " + std::to_string(n) + " of 4)"; }
// The connection flag is fixed at 1, so this fits only attempts made while the strap is connected.
// The tables pass one service for a success and none for any other status.
std::string found(int n, const std::string& status, int services) {
    return "PMD discovery attempt " + std::to_string(n) + ": " + status + ", " + std::to_string(services) +
           " svc, conn=1";
}
std::string threw(int n) { return "PMD discovery attempt " + std::to_string(n) + ": exception"; }

const std::string connectLine = "connect E4:2F:1A:B2:C3:D4";
const std::string sessionLine = "GattSession: MaintainConnection=true";
const std::string answered = "settings response received";
const std::string started = "ECG start command sent";
const std::string noMtu = "ECG data MTU: unknown";  // the simulated radio does not tell

using D = SimDiscovery;

// One way the procedure can end. Both lists are compared whole, so an extra, missing or reordered
// entry fails. The statuses must not be empty, since the test waits for the last one.
struct Outcome {
    const char* name;
    SimFaults faults;
    Texts statuses;
    Texts log;
};

// The answers are used up one per discovery attempt, in order, and attempts beyond the list
// succeed: with only Unreachable given, attempt 1 fails and attempt 2 finds the service.
SimFaults discovering(std::vector<SimDiscovery> answers) {
    SimFaults f;
    f.discovery = std::move(answers);
    return f;
}
// Takes a plain function pointer, so only lambdas that capture nothing can be passed.
SimFaults with(void (*set)(SimFaults&)) {
    SimFaults f;
    set(f);
    return f;
}

using ConnectTest = LinkTest;

TEST_F(ConnectTest, EveryWayTheProcedureEnds) {
    // The rows fix these rules: there are at most four attempts, a full discovery runs once,
    // before the third, and the final status names the result of the last attempt, not of an
    // earlier one. A missing device ends the procedure before the session line is written, while a
    // failed session or a silent control point does not end it.
    const Outcome outcomes[] = {
        {"first attempt finds the service: no attempt text, no full discovery",
         {},
         {connecting, connected, streaming},
         {connectLine, sessionLine, found(1, "Success", 1), answered, started, noMtu}},
        {"second attempt finds it",
         discovering({D::Unreachable}),
         {connecting, attempt(2), connected, streaming},
         {connectLine, sessionLine, found(1, "Unreachable", 0), found(2, "Success", 1), answered, started, noMtu}},
        {"third attempt runs a full discovery first",
         discovering({D::Throw, D::AccessDenied}),
         {connecting, attempt(2), attempt(3), connected, streaming},
         {connectLine, sessionLine, threw(1), found(2, "AccessDenied", 0), "full discovery: Success, 3 services",
          found(3, "Success", 1), answered, started, noMtu}},
        {"service never found: last is the final status",
         discovering({D::Unreachable, D::Throw, D::ProtocolError, D::Unreachable}),
         {connecting, attempt(2), attempt(3), attempt(4), unreachableText("Unreachable")},
         {connectLine, sessionLine, found(1, "Unreachable", 0), threw(2), "full discovery: Success, 3 services",
          found(3, "ProtocolError", 0), found(4, "Unreachable", 0), "PMD service not found after retries (Unreachable)"}},
        {"every attempt throws: last is exception",
         discovering({D::Throw, D::Throw, D::Throw, D::Throw}),
         {connecting, attempt(2), attempt(3), attempt(4), unreachableText("exception")},
         {connectLine, sessionLine, threw(1), threw(2), "full discovery: Success, 3 services", threw(3), threw(4),
          "PMD service not found after retries (exception)"}},
        {"a last attempt that threw drops the earlier result",
         discovering({D::Unreachable, D::Unreachable, D::Unreachable, D::Throw}),
         {connecting, attempt(2), attempt(3), attempt(4), unreachableText("exception")},
         {connectLine, sessionLine, found(1, "Unreachable", 0), found(2, "Unreachable", 0),
          "full discovery: Success, 3 services", found(3, "Unreachable", 0), threw(4),
          "PMD service not found after retries (exception)"}},
        {"no device for the address", with([](SimFaults& f) { f.noDevice = true; }), {connecting, notFound}, {connectLine}},
        {"no control point",
         with([](SimFaults& f) { f.noControlPoint = true; }),
         {connecting, missing},
         {connectLine, sessionLine, found(1, "Success", 1), "control/data char missing"}},
        {"no data characteristic",
         with([](SimFaults& f) { f.noDataCharacteristic = true; }),
         {connecting, missing},
         {connectLine, sessionLine, found(1, "Success", 1), "control/data char missing"}},
        {"no GATT session: the procedure goes on",
         with([](SimFaults& f) { f.sessionFails = true; }),
         {connecting, connected, streaming},
         {connectLine, "GattSession maintain unavailable", found(1, "Success", 1), answered, started, noMtu}},
        {"silent control point: the start command is sent anyway, and no ECG comes",
         with([](SimFaults& f) { f.silentControlPoint = true; }),
         {connecting, connected, streaming, noEcgText()},
         {connectLine, sessionLine, found(1, "Success", 1), "no settings response (sending start anyway)", started, noMtu,
          "no ECG frame within 5 s of the start command"}},
        {"data notifications cannot be enabled",
         with([](SimFaults& f) { f.dataNotifyThrows = true; }),
         {connecting, connected, failed},
         {connectLine, sessionLine, found(1, "Success", 1), "connect exception"}},
        {"a command write fails",
         with([](SimFaults& f) { f.commandWriteThrows = true; }),
         {connecting, connected, failed},
         {connectLine, sessionLine, found(1, "Success", 1), "connect exception"}},
    };
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        // The log would otherwise still hold the lines of the case before, and the comparison is
        // with the whole list.
        std::filesystem::remove(home.path() + "/Documents/ZQW-Live/zqw_log.txt");
        sim->setFaults(o.faults);
        Recorder one;
        connectStrap(one);
        ASSERT_TRUE(one.waitForStatus(o.statuses.back()));
        // The last status alone does not show that the procedure has finished, so both lists are
        // read only after its thread has ended.
        ASSERT_TRUE(link->waitForConnectThreads(120s));
        EXPECT_EQ(one.statusTexts(), o.statuses);
        EXPECT_EQ(logTexts(), o.log);
        // Comes after the comparison, because stopping writes a log line of its own that no row
        // lists. It also ends this link before its recorder goes out of scope.
        link->stop();
    }
}

TEST_F(ConnectTest, StreamsTheRecordingAsSentWithTheCommandsInOrder) {
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForStatus(streaming));
    ASSERT_TRUE(recorder.waitForSamples(5 * 73));
    EXPECT_TRUE(link->isStreaming());
    EXPECT_TRUE(link->hasLink());
    std::vector<double> got = recorder.sampleValues();
    const std::vector<int32_t>& recording = simEcgRecording();
    // Five frames are 365 samples. The index wraps at the recording's length, and sample 0 must be
    // the first of the recording, so a lost first frame would show here.
    for (size_t i = 0; i < 5 * 73; ++i) ASSERT_EQ(got[i], double(recording[i % recording.size()])) << "sample " << i;
    EXPECT_EQ(got.size(), size_t(recorder.sampleBatches()) * 73) << "one batch per frame";
    using B = blePlatform::Bytes;
    EXPECT_EQ(sim->controlPointWrites(), (std::vector<B>{{0x01, 0x00}, {0x02, 0x00, 0x00, 0x01, 0x82, 0x00, 0x01, 0x01, 0x0E, 0x00}}));
}

TEST_F(ConnectTest, MalformedFramesAreDroppedAndStrayBytesIgnored) {
    SimFaults faults;
    faults.badFrames = true;
    sim->setFaults(faults);
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForSamples(8 * 73));
    std::vector<double> got = recorder.sampleValues();
    const std::vector<int32_t>& recording = simEcgRecording();
    // Comparing by position finds more than wrong values: a dropped good frame, or a malformed one
    // let through, would shift the samples after it.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], double(recording[i % recording.size()])) << "sample " << i;
    EXPECT_EQ(got.size(), size_t(recorder.sampleBatches()) * 73) << "a malformed frame made a call";
}

// The settings wait ends at the answer; without one it polls 40 times
// (2 s) and then waits 200 ms more before the start command.
TEST_F(ConnectTest, SettingsWaitPollsUntilAnsweredOrFortyTimes) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "answering");
        std::mutex m;
        std::vector<std::string> steps;
        // The radio reports its blocking steps here by name, waits included, which lets the test
        // count the polls without measuring time. The mutex is needed because the steps are
        // reported from the link's thread.
        sim->setBlockingHook([&](const std::string& step) {
            std::lock_guard<std::mutex> lock(m);
            steps.push_back(step);
        });
        SimFaults faults;
        faults.silentControlPoint = silent;
        sim->setFaults(faults);
        Recorder one;
        connectStrap(one);
        ASSERT_TRUE(one.waitForStatus(streaming));
        ASSERT_TRUE(link->waitForConnectThreads(120s));
        // The hook refers to the local mutex and list, so it is taken off before they go out of
        // scope, once the connect threads have ended.
        sim->setBlockingHook(nullptr);
        link->stop();
        std::lock_guard<std::mutex> lock(m);
        // The first write is the settings request and the second is the start command; what lies
        // between them is the wait under test.
        auto request = std::find(steps.begin(), steps.end(), "writeWithResponse");
        ASSERT_NE(request, steps.end());
        // Up to the start command; the watch for the first frame follows it.
        auto start = std::find(request + 1, steps.end(), "writeWithResponse");
        ASSERT_NE(start, steps.end());
        // Includes the start command itself, which is then taken off the back, followed by the 200
        // ms pause. Only the 50 ms polls are left: 40 of them, or 2 s, without an answer. With an
        // answer there are fewer, possibly none.
        std::vector<std::string> between(request + 1, start + 1);
        ASSERT_FALSE(between.empty());
        EXPECT_EQ(between.back(), "writeWithResponse");
        between.pop_back();
        ASSERT_FALSE(between.empty());
        // This pause comes before the start command in both cases, not only after a wait that ran
        // out.
        EXPECT_EQ(between.back(), "sleep 200");
        between.pop_back();
        for (const auto& s : between) EXPECT_EQ(s, "sleep 50");
        if (silent)
            EXPECT_EQ(between.size(), 40u);
        else
            EXPECT_LT(between.size(), 40u);
    }
}

TEST_F(ConnectTest, ADroppedLinkIsReportedOnlyWhileStreaming) {
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForStatus(streaming));
    ASSERT_TRUE(recorder.waitForSamples(73));
    sim->dropLink();
    ASSERT_TRUE(recorder.waitForStatus("Disconnected."));
    sim->restoreLink();
    // Leaves time for a status that a reconnection might wrongly send.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.statusTexts(), (Texts{connecting, connected, streaming, "Disconnected."}))
        << "a reconnection says nothing";
    EXPECT_TRUE(link->isStreaming()) << "no reconnection: the link stays as it was until stop";
    EXPECT_TRUE(link->hasLink());
}

// A drop after the device was found is told whenever it comes; the
// procedure then sends no start command and does not claim to stream.
TEST_F(ConnectTest, ADropBeforeTheStartCommandIsADisconnection) {
    std::atomic<bool> dropped{false};
    sim->setBlockingHook([&](const std::string& step) {
        // This pause is the last step before the start command, so the drop falls after the
        // connected text and before the streaming one. The exchange makes it happen once, even if
        // a step of the same name comes again.
        if (step == "sleep 200" && !dropped.exchange(true)) {
            sim->dropLink();
            std::this_thread::sleep_for(50ms);  // let the status event be delivered
        }
    });
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForStatus("Disconnected."));
    ASSERT_TRUE(link->waitForConnectThreads(120s));
    EXPECT_EQ(recorder.statusTexts(), (Texts{connecting, connected, "Disconnected."}));
    // The one write is the settings request, made before the drop.
    EXPECT_EQ(sim->controlPointWrites(), (std::vector<blePlatform::Bytes>{{0x01, 0x00}})) << "no start command";
}

TEST_F(ConnectTest, TheStrapDroppingAfterSomeFramesEndsTheSamples) {
    SimFaults faults;
    // Counts frames, unlike the "drop-after" text switch, which is given in seconds.
    faults.dropAfterFrames = 3;
    sim->setFaults(faults);
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForStatus("Disconnected."));
    // The status and the samples are waited for separately, so the test does not rely on which
    // arrives first.
    ASSERT_TRUE(recorder.waitForSamples(3 * 73));
    std::this_thread::sleep_for(200ms);  // room for a stray frame after the drop
    EXPECT_EQ(recorder.sampleValues().size(), 3u * 73);
}

TEST_F(ConnectTest, StopEndsSamplesAndReleasesEverything) {
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForSamples(2 * 73));
    ASSERT_TRUE(link->waitForConnectThreads(120s));
    link->stop();
    // Read after stop() has returned, so a frame delivered during the stop is still allowed and
    // any later one fails the test.
    size_t atStop = recorder.sampleValues().size();
    std::this_thread::sleep_for(300ms);  // ten frame intervals
    EXPECT_EQ(recorder.sampleValues().size(), atStop);
    EXPECT_FALSE(link->hasLink());
    EXPECT_FALSE(link->isStreaming());
    // Checks the radio's side as well: a link that only forgot its objects would pass the two
    // checks above but leave a handler or a device object behind.
    EXPECT_EQ(sim->dataHandlers(), 0);
    EXPECT_EQ(sim->openDeviceObjects(), 0);
    EXPECT_FALSE(sim->strapConnected());
    EXPECT_EQ(logTexts().back(), "stop() enter");
}

// A second connect without a stop takes over the slots at once and lets
// the first link go when it stores its own.
TEST_F(ConnectTest, ASecondConnectTakesOver) {
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForSamples(73));
    connectStrap(later);
    // Taken once the second connect has returned; from here on the first recorder may get one more
    // frame at most.
    size_t firstAtSwitch = recorder.sampleValues().size();
    ASSERT_TRUE(later.waitForStatus(streaming));
    ASSERT_TRUE(later.waitForSamples(2 * 73));
    EXPECT_LE(recorder.sampleValues().size(), firstAtSwitch + 73) << "at most a frame already under way";
    EXPECT_EQ(later.statusTexts(), (Texts{connecting, connected, streaming}));
    // Two here would mean that the first link was never let go.
    EXPECT_EQ(sim->dataHandlers(), 1);
    EXPECT_EQ(sim->openDeviceObjects(), 1);
}

// Stand-in for the Engine's lock: connects and stops from several threads
// while the strap streams, so that the thread sanitizer sees every order in
// which the link's locks are taken.
TEST_F(ConnectTest, ConnectAndStopFromSeveralThreadsWhileStreaming) {
    connectStrap(recorder);
    ASSERT_TRUE(recorder.waitForSamples(73));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 6; ++k) {
                // Threads 0 and 2 begin with a connect and thread 1 with a stop, and each then
                // alternates. The pauses of 5, 12 and 19 ms differ, so the calls keep meeting in
                // new orders.
                if ((k + t) % 2)
                    link->stop();
                else
                    connectStrap(t == 0 ? recorder : later);
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * t));
            }
        });
    for (auto& th : threads) th.join();
    // Needed because the last step of thread 1 is a connect (k = 5, t = 1), which may leave a link
    // open.
    link->stop();
    // A procedure overtaken by the stop may still be running and holding a device object, so the
    // counts below are read only after all of them have ended.
    ASSERT_TRUE(link->waitForConnectThreads(20s));
    EXPECT_FALSE(link->hasLink());
    EXPECT_EQ(sim->dataHandlers(), 0);
    EXPECT_EQ(sim->openDeviceObjects(), 0);
}

}  // namespace
