/*
 * Counts running handler calls under a mutex and notes them per thread, so that close() waits for
 * other threads' calls but not for its caller's own.
 */
#include "ble/winrt_call_guard.h"

#include <algorithm>
#include <vector>

namespace winrtCom {

namespace {

// The guards whose handler is running on this thread, innermost last.
thread_local std::vector<const CallGuard*> callsOnThisThread;

}  // namespace

bool CallGuard::enter() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) return false;
    ++running;
    callsOnThisThread.push_back(this);
    return true;
}

void CallGuard::leave() {
    std::lock_guard<std::mutex> lock(mutex);
    auto mine = std::find(callsOnThisThread.rbegin(), callsOnThisThread.rend(), this);
    // next(mine).base() is the forward iterator to the element mine refers to; mine.base() would
    // be one past it.
    if (mine != callsOnThisThread.rend()) callsOnThisThread.erase(std::next(mine).base());
    --running;
    idle.notify_all();
}

void CallGuard::close() {
    std::unique_lock<std::mutex> lock(mutex);
    open = false;
    const auto onThisThread = std::count(callsOnThisThread.begin(), callsOnThisThread.end(), this);
    // With three calls running, two of them nested on this thread, this waits until running is 2.
    idle.wait(lock, [this, onThisThread] { return running <= onThisThread; });
}

}  // namespace winrtCom
