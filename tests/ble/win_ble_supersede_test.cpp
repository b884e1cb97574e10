// A connection procedure overtaken by stop or by a new connect, in the
// middle of each of its blocking steps: it must store nothing, send no
// further command, and say nothing to the session that replaced it.
#include <thread>

#include "link_fixture.h"

namespace {

using namespace bletest;

// Holds the procedure inside the n-th occurrence of one blocking step.
class Gate {
public:
    Gate(std::string step, int occurrence) : step(std::move(step)), occurrence(occurrence) {}
    void operator()(const std::string& reached) {
        std::unique_lock<std::mutex> lock(mutex);
        if (reached != step || ++seen != occurrence) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::string step;
    int occurrence;
    int seen = 0;
    bool held = false;
    bool released = false;
};

struct BlockingStep {
    const char* step;
    int occurrence;
    const char* what;
    bool silentControlPoint = false;  // so that the settings wait cannot end before its first poll
};

void PrintTo(const BlockingStep& b, std::ostream* os) { *os << b.step << " #" << b.occurrence; }

// In the order the procedure meets them. The first two discovery attempts
// fail, so that the pauses between attempts and the full discovery run.
const BlockingStep blockingSteps[] = {
    {"deviceFromAddress", 1, "device lookup"},
    {"sessionForDevice", 1, "GATT session"},
    {"servicesForUuid", 1, "first service query"},
    {"sleep 1500", 1, "pause before attempt 2"},
    {"allServices", 1, "full discovery"},
    {"servicesForUuid", 3, "successful service query"},
    {"characteristicsForUuid", 1, "control point query"},
    {"characteristicsForUuid", 2, "data query"},
    {"writeClientConfiguration", 1, "enabling data notifications"},
    {"writeClientConfiguration", 2, "enabling control point notifications"},
    {"writeWithResponse", 1, "settings request"},
    {"sleep 50", 1, "settings wait", true},
    {"sleep 200", 1, "pause before the start command"},
    {"writeWithResponse", 2, "start command"},
};

const std::string nobodyThere = "00:00:00:00:00:01";
const std::vector<std::string> laterTexts = {"Connecting…", deviceNotFoundText()};

class SupersedeTest : public LinkTest, public ::testing::WithParamInterface<std::tuple<BlockingStep, bool>> {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        SimFaults faults;
        faults.discovery = {SimDiscovery::Unreachable, SimDiscovery::Unreachable};
        faults.silentControlPoint = std::get<0>(GetParam()).silentControlPoint;
        sim->setFaults(faults);
    }
};

TEST_P(SupersedeTest, TheOvertakenProcedureStaysSilent) {
    const auto& [blocking, stopFirst] = GetParam();
    Gate gate(blocking.step, blocking.occurrence);
    sim->setBlockingHook([&gate](const std::string& step) { gate(step); });
    connectStrap(recorder);
    ASSERT_TRUE(gate.waitHeld());

    if (stopFirst) link->stop();
    const size_t firstTexts = recorder.statusTexts().size();
    const size_t writesBefore = sim->controlPointWrites().size();
    link->connect(nobodyThere, later.samples(), later.statuses());
    ASSERT_TRUE(later.waitForStatus(laterTexts.back()));
    gate.release();
    ASSERT_TRUE(link->waitForConnectThreads(20s));
    std::this_thread::sleep_for(100ms);  // room for stray notifications

    EXPECT_EQ(later.statusTexts(), laterTexts);
    EXPECT_TRUE(later.sampleValues().empty());
    EXPECT_EQ(recorder.statusTexts().size(), firstTexts) << "the first session heard from its procedure";
    EXPECT_FALSE(link->isStreaming());
    // A write already under way may finish, but no further command follows.
    std::vector<blePlatform::Bytes> writes = sim->controlPointWrites();
    bool writeUnderWay = std::string(blocking.step) == "writeWithResponse" && !stopFirst;
    EXPECT_EQ(writes.size(), writesBefore + (writeUnderWay ? 1 : 0));
    if (stopFirst) {
        EXPECT_FALSE(link->hasLink()) << "the procedure stored its objects after stop";
        EXPECT_EQ(sim->dataHandlers(), 0);
        EXPECT_EQ(sim->openDeviceObjects(), 0) << "the overtaken procedure left its device open";
        EXPECT_EQ(sim->framesSent(), 0);
    }
    link->stop();
    ASSERT_TRUE(link->waitForConnectThreads(20s)) << "the link was not let go";
    EXPECT_EQ(sim->dataHandlers(), 0);
    EXPECT_EQ(sim->openDeviceObjects(), 0);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<BlockingStep, bool>>& info) {
    const BlockingStep& b = std::get<0>(info.param);
    std::string name = std::string(std::get<1>(info.param) ? "StopThenConnect_" : "Connect_") + b.what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryBlockingStep, SupersedeTest,
                         ::testing::Combine(::testing::ValuesIn(blockingSteps), ::testing::Bool()), caseName);

}  // namespace
