// The guard of our event handlers on Windows: once a handler is removed no
// call of it is under way and none begins, so that what the handler uses
// may go; a handler that removes itself does not wait for its own return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "ble/winrt_call_guard.h"

namespace {

using winrtCom::CallGuard;
using namespace std::chrono_literals;

// One call through the guard, as a delegate's Invoke makes it.
template <class Body>
bool call(CallGuard& guard, Body body) {
    if (!guard.enter()) return false;
    body();
    guard.leave();
    return true;
}

TEST(CallGuard, CallsPassUntilClosedAndNeverAfter) {
    CallGuard guard;
    int calls = 0;
    EXPECT_TRUE(call(guard, [&] { ++calls; }));
    EXPECT_TRUE(call(guard, [&] { ++calls; }));
    guard.close();
    EXPECT_FALSE(call(guard, [&] { ++calls; }));
    EXPECT_EQ(calls, 2);
    guard.close();  // a second close changes nothing
    EXPECT_FALSE(call(guard, [&] { ++calls; }));
}

TEST(CallGuard, CloseWaitsForTheCallUnderWay) {
    CallGuard guard;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, release = false, finished = false;
    std::thread system([&] {
        call(guard, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            finished = true;
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inside; }));
    }
    std::atomic<bool> closed{false};
    std::thread remover([&] {
        guard.close();
        closed = true;
    });
    // The close cannot return while the call runs; let it run to its end.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load()) << "close returned while a call was under way";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    remover.join();
    system.join();
    EXPECT_TRUE(closed.load());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(finished);
}

TEST(CallGuard, AHandlerThatRemovesItselfDoesNotWaitForItself) {
    CallGuard guard;
    bool closedInside = false;
    std::thread system([&] {
        call(guard, [&] {
            guard.close();
            closedInside = true;
        });
    });
    system.join();  // would hang if the close waited for its own call
    EXPECT_TRUE(closedInside);
    EXPECT_FALSE(call(guard, [] {}));
}

TEST(CallGuard, NoCallRunsAfterCloseUnderManyThreads) {
    // What the handler uses goes right after close: a call that ran later
    // would see it gone.
    for (int round = 0; round < 20; ++round) {
        CallGuard guard;
        std::atomic<bool> gone{false};
        std::atomic<int> lateCalls{0};
        std::atomic<bool> stopSystem{false};
        std::vector<std::thread> system;
        for (int t = 0; t < 4; ++t)
            system.emplace_back([&] {
                while (!stopSystem)
                    call(guard, [&] {
                        if (gone) ++lateCalls;
                    });
            });
        std::this_thread::sleep_for(2ms);
        guard.close();
        gone = true;
        std::this_thread::sleep_for(2ms);
        stopSystem = true;
        for (auto& thread : system) thread.join();
        EXPECT_EQ(lateCalls.load(), 0) << "round " << round;
    }
}

}  // namespace
