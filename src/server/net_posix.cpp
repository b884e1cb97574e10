#include "server/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace net {

void startup() {
    // A peer that goes away mid-reply must end that reply, not the process.
    signal(SIGPIPE, SIG_IGN);
}

int open_listen_socket() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return s;
}

bool bind_loopback(int sock, int port) {
    if (sock < 0 || port < 1 || port > 65535) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool listen_on(int sock, int backlog) { return ::listen(sock, backlog) == 0; }

int accept_connection(int listen_sock) {
    int c;
    do {
        c = ::accept(listen_sock, nullptr, nullptr);
    } while (c < 0 && errno == EINTR);
    return c;
}

long recv_some(int sock, char* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(sock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long send_some(int sock, const char* data, size_t len) {
    ssize_t n;
    do {
        n = ::send(sock, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

void close_socket(int sock) {
    if (sock >= 0) ::close(sock);
}

}  // namespace net
