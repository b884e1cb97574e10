// The threads that serve connections. Each serves one connection, then waits
// a little for the next before it ends: under a burst of short requests (one
// per connection, as every reply closes its connection) a new thread per
// connection spent most of its time mapping and unmapping stacks, and the
// accept loop queued behind those mappings while the cores stood idle.
//
// Locking: `Pool::mutex` guards the counts and the hand-over queue; it is
// taken alone, never with another lock held.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/http.h"
#include "server/net.h"

namespace {

// How long a thread that has served its connection waits for another.
constexpr auto linger = std::chrono::seconds(2);
constexpr long long cap_report_interval_s = 10;

struct Pool {
    std::mutex mutex;
    std::condition_variable handed_over;
    std::deque<net::Socket> waiting;  // accepted, each promised to one idle thread
    int threads = 0;                  // connection threads alive, serving or idle
    int idle = 0;                     // of those, the ones waiting for a connection
    // When the cap was last reported (steady-clock seconds), so that a flood
    // of refused connections writes one line every few seconds, not one each.
    long long cap_reported_at = -1000;
};

// Never destroyed: detached threads may still wait on it while the process
// ends, and a condition variable must not be destroyed under its waiters.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

long long steady_now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Serves `sock`, then whatever is handed over until none comes for `linger`.
void connection_thread(net::Socket sock) {
    Pool& p = pool();
    for (;;) {
        handle(sock);
        std::unique_lock<std::mutex> lock(p.mutex);
        ++p.idle;
        bool got = p.handed_over.wait_for(lock, linger, [&p] { return !p.waiting.empty(); });
        --p.idle;
        if (!got) {
            --p.threads;
            return;
        }
        sock = p.waiting.front();
        p.waiting.pop_front();
    }
}

}  // namespace

void serve_connection(net::Socket sock) {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    // Every idle thread not yet promised a connection takes the next one.
    if (p.idle > static_cast<int>(p.waiting.size())) {
        p.waiting.push_back(sock);
        lock.unlock();
        p.handed_over.notify_one();
        return;
    }
    const int cap = connection_limits().max_connections;
    if (p.threads >= cap) {
        long long now = steady_now_s();
        bool report = now - p.cap_reported_at >= cap_report_interval_s;
        if (report) p.cap_reported_at = now;
        lock.unlock();
        net::close_socket(sock);
        if (report) std::fprintf(stderr, "[accept] %d connections open: new ones are closed until some end\n", cap);
        return;
    }
    ++p.threads;
    try {
        std::thread(connection_thread, sock).detach();
    } catch (const std::system_error& e) {
        // The system has no thread to spare (task limit, memory): this one
        // connection goes unanswered, the server and its session go on.
        --p.threads;
        lock.unlock();
        net::close_socket(sock);
        std::fprintf(stderr, "[accept] no thread for a connection, closed it: %s\n", e.what());
    }
}
