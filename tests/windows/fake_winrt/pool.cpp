#include "pool.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace fakewinrt {

namespace {

// Enough workers that a handler blocking for a while (the program waits
// inside some of them) does not hold up the other deliveries.
constexpr int workerCount = 6;

struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
    bool started = false;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: workers run until the process ends
    return *p;
}

void workerLoop() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.due.empty()) {
            p.wake.wait(lock);
            continue;
        }
        auto first = p.due.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            p.wake.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        p.due.erase(first);
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace

void runAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.started) {
        p.started = true;
        for (int i = 0; i < workerCount; ++i) std::thread(workerLoop).detach();
    }
    p.due.emplace(when, std::move(task));
    p.wake.notify_all();
}

void runLater(std::chrono::milliseconds delay, std::function<void()> task) {
    runAt(std::chrono::steady_clock::now() + delay, std::move(task));
}

}  // namespace fakewinrt
