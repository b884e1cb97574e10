#include "server/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>

namespace net {

void startup() {
    // Winsock 2.2. A failure shows up as failed binds, which start-up reports.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

namespace {
SOCKET native(Socket sock) { return sock == invalid_socket ? INVALID_SOCKET : static_cast<SOCKET>(sock); }
Socket handle(SOCKET s) { return s == INVALID_SOCKET ? invalid_socket : static_cast<Socket>(s); }
// Winsock counts in int.
int chunk(size_t len) { return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len); }
}  // namespace

Socket open_listen_socket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return invalid_socket;
    // Winsock's SO_REUSEADDR would let this socket share a port that another
    // program is listening on. What address reuse means elsewhere (a restart
    // binds again while old connections wind down, a port in use is refused)
    // is what Winsock gives with SO_EXCLUSIVEADDRUSE.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    return handle(s);
}

bool bind_loopback(Socket sock, int port) {
    if (sock == invalid_socket || port < 1 || port > 65535) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(native(sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool listen_on(Socket sock, int backlog) { return ::listen(native(sock), backlog) == 0; }

int max_listen_backlog() { return SOMAXCONN; }

Socket accept_connection(Socket listen_sock) { return handle(::accept(native(listen_sock), nullptr, nullptr)); }

bool accept_lacked_resources() {
    const int e = WSAGetLastError();
    return e == WSAEMFILE || e == WSAENOBUFS;
}

long recv_some(Socket sock, char* buf, size_t len) {
    return static_cast<long>(::recv(native(sock), buf, chunk(len), 0));
}

long recv_some_within(Socket sock, char* buf, size_t len, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = native(sock);
    p.events = POLLRDNORM;
    const int ready = ::WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready == 0) return recv_timed_out;
    if (ready < 0) return -1;
    return recv_some(sock, buf, len);
}

long send_some_within(Socket sock, const char* data, size_t len, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const SOCKET s = native(sock);
    for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        const int ready = ::WSAPoll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready == 0) return send_timed_out;
        if (ready < 0) return -1;
        // A blocking send waits until all of the data is queued; for this one
        // call the socket does not block, so room for a part of it is enough.
        // Winsock raises no signal for a peer that is gone: the send just fails.
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        const int n = ::send(s, data, chunk(len), 0);
        const int error = WSAGetLastError();
        non_blocking = 0;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        if (n >= 0) return static_cast<long>(n);
        if (error != WSAEWOULDBLOCK && error != WSAEINTR) return -1;
    }
}

void limit_send_buffer(Socket sock, int bytes) {
    ::setsockopt(native(sock), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void reset_on_close(Socket sock) {
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    ::setsockopt(native(sock), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

void close_socket(Socket sock) {
    if (sock != invalid_socket) ::closesocket(native(sock));
}

}  // namespace net
