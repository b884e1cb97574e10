/*
 * Implements the socket layer with POSIX calls. handle and fd convert between descriptors and
 * Socket, so a failed call's -1 becomes invalid_socket and turns back into -1 when passed on. The
 * calls with a time limit poll first and touch the data only once the socket reports something;
 * accepting, receiving and sending start again when a signal interrupts them.
 */
#include "server/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace net {

void startup() {
    // A peer that goes away mid-reply must end that reply, not the process.
    signal(SIGPIPE, SIG_IGN);
}

namespace {
// A descriptor travels as a Socket; invalid_socket folds back to -1.
int fd(Socket sock) { return sock == invalid_socket ? -1 : static_cast<int>(sock); }
Socket handle(int fd) { return fd < 0 ? invalid_socket : static_cast<Socket>(fd); }
}  // namespace

Socket open_listen_socket() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return invalid_socket;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return handle(s);
}

bool bind_loopback(Socket sock, int port) {
    // The range test comes before the cast to 16 bits, which would turn 65537 into port 1; port 0
    // would make the system pick one.
    if (sock == invalid_socket || port < 1 || port > 65535) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd(sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool listen_on(Socket sock, int backlog) { return ::listen(fd(sock), backlog) == 0; }

int max_listen_backlog() { return SOMAXCONN; }

Socket accept_connection(Socket listen_sock) {
    int c;
    do {
        c = ::accept(fd(listen_sock), nullptr, nullptr);
    } while (c < 0 && errno == EINTR);
    return handle(c);
}

// Reads errno as accept_connection left it, so call this straight after the failure, before
// another system call can overwrite it.
bool accept_lacked_resources() {
    const int e = errno;
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

long recv_some(Socket sock, char* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd(sock), buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long recv_some_within(Socket sock, char* buf, size_t len, int timeout_ms) {
    pollfd p{fd(sock), POLLIN, 0};
    int ready;
    do {
        // poll takes a negative timeout as "wait for ever", so a negative limit becomes 0, a check
        // without waiting.
        ready = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return recv_timed_out;
    if (ready < 0) return -1;
    // poll also wakes for a hang-up or an error; recv then reports it as 0 or a negative result.
    return recv_some(sock, buf, len);
}

long send_some_within(Socket sock, const char* data, size_t len, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // One fixed deadline covers all rounds of the loop: with a limit of 10000 ms, a retry after
    // 4000 ms waits at most 6000 more.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{fd(sock), POLLOUT, 0};
        const int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return send_timed_out;
        if (ready < 0) return -1;
        // Never blocks: room for a part of the data is enough.
        const ssize_t n = ::send(fd(sock), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        // EAGAIN means the room poll reported could not be used after all, so the loop waits again
        // for the time left.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

void limit_send_buffer(Socket sock, int bytes) {
    ::setsockopt(fd(sock), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void reset_on_close(Socket sock) {
    // Lingering on, with zero seconds; it takes effect only if set before close_socket.
    const linger now{1, 0};
    ::setsockopt(fd(sock), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void close_socket(Socket sock) {
    if (sock != invalid_socket) ::close(fd(sock));
}

}  // namespace net
