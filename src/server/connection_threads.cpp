// The threads that serve connections. Each serves one connection, then waits
// a little for the next before it ends: under a burst of short requests (one
// per connection, as every reply closes its connection) a new thread per
// connection spent most of its time mapping and unmapping stacks, and the
// accept loop queued behind those mappings while the cores stood idle.
//
// Locking: `mutex` guards the counts and the hand-over queue; it is taken
// alone, never with another lock held.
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

std::mutex mutex;
std::condition_variable handed_over;
std::deque<net::Socket> waiting;  // accepted, each promised to one idle thread
int threads = 0;                  // connection threads alive, serving or idle
int idle = 0;                     // of those, the ones waiting for a connection
// When the cap was last reported (steady-clock seconds), so that a flood of
// refused connections writes one line every few seconds, not one each.
long long cap_reported_at = -1000;

long long steady_now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Serves `sock`, then whatever is handed over until none comes for `linger`.
void connection_thread(net::Socket sock) {
    for (;;) {
        handle(sock);
        std::unique_lock<std::mutex> lock(mutex);
        ++idle;
        bool got = handed_over.wait_for(lock, linger, [] { return !waiting.empty(); });
        --idle;
        if (!got) {
            --threads;
            return;
        }
        sock = waiting.front();
        waiting.pop_front();
    }
}

}  // namespace

void serve_connection(net::Socket sock) {
    std::unique_lock<std::mutex> lock(mutex);
    // Every idle thread not yet promised a connection takes the next one.
    if (idle > static_cast<int>(waiting.size())) {
        waiting.push_back(sock);
        lock.unlock();
        handed_over.notify_one();
        return;
    }
    const int cap = connection_limits().max_connections;
    if (threads >= cap) {
        long long now = steady_now_s();
        bool report = now - cap_reported_at >= cap_report_interval_s;
        if (report) cap_reported_at = now;
        lock.unlock();
        net::close_socket(sock);
        if (report) std::fprintf(stderr, "[accept] %d connections open: new ones are closed until some end\n", cap);
        return;
    }
    ++threads;
    try {
        std::thread(connection_thread, sock).detach();
    } catch (const std::system_error& e) {
        // The system has no thread to spare (task limit, memory): this one
        // connection goes unanswered, the server and its session go on.
        --threads;
        lock.unlock();
        net::close_socket(sock);
        std::fprintf(stderr, "[accept] no thread for a connection, closed it: %s\n", e.what());
    }
}
