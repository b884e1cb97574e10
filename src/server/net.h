#pragma once
// The sockets the server needs, behind a small layer so that nothing else
// knows which system it runs on. All sockets are plain int handles.
#include <cstddef>

namespace net {

// Once at start-up, before any socket is used.
void startup();
// A TCP socket with address reuse on; -1 on failure.
int open_listen_socket();
// Binds to 127.0.0.1:port; false when that port cannot be had.
bool bind_loopback(int sock, int port);
bool listen_on(int sock, int backlog);
// The next connection, or -1 on failure.
int accept_connection(int listen_sock);
// Bytes received (> 0), or 0 / negative when the peer is gone or on error.
long recv_some(int sock, char* buf, size_t len);
// Bytes sent (> 0), or 0 / negative on failure. Never raises a signal.
long send_some(int sock, const char* data, size_t len);
void close_socket(int sock);

}  // namespace net
