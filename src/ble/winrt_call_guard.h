#pragma once
// Lets the system's calls of one of our event handlers through until the
// handler is removed. After close() returns no call is under way and none
// begins, except a call on the closing thread itself (a handler that
// removes itself), which must not wait for its own return. Portable, so
// that it is tested on every system.
#include <condition_variable>
#include <mutex>

namespace winrtCom {

class CallGuard {
public:
    // False once closed: the call must not run.
    bool enter();
    // Ends a call that enter() let through.
    void leave();
    void close();

private:
    std::mutex mutex;  // guards the fields below
    std::condition_variable idle;
    bool open = true;
    int running = 0;
};

}  // namespace winrtCom
