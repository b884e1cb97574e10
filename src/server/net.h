#pragma once
// The sockets the server needs, behind a small layer so that nothing else
// knows which system it runs on.
#include <cstddef>
#include <cstdint>

namespace net {

// A socket handle wide enough for every system's kind: a POSIX descriptor
// or a Winsock SOCKET (a pointer-sized unsigned number).
using Socket = std::uintptr_t;
inline constexpr Socket invalid_socket = ~Socket{0};

// Once at start-up, before any socket is used.
void startup();
// A TCP socket with address reuse on; invalid_socket on failure.
Socket open_listen_socket();
// Binds to 127.0.0.1:port; false when that port cannot be had.
bool bind_loopback(Socket sock, int port);
bool listen_on(Socket sock, int backlog);
// The largest listen backlog the system lets a program ask for.
int max_listen_backlog();
// The next connection, or invalid_socket on failure.
Socket accept_connection(Socket listen_sock);
// Whether the last accept_connection on this thread failed for want of
// descriptors, buffers or memory: trying again at once would only spin, so
// the caller waits a little first.
bool accept_lacked_resources();
// Bytes received (> 0), or 0 / negative when the peer is gone or on error.
long recv_some(Socket sock, char* buf, size_t len);
// As recv_some, but waits at most `timeout_ms` for the first byte and then
// gives recv_timed_out.
inline constexpr long recv_timed_out = -2;
long recv_some_within(Socket sock, char* buf, size_t len, int timeout_ms);
// Bytes sent (> 0), or 0 / negative on failure, or send_timed_out when the
// peer has taken nothing for `timeout_ms`: a peer that stops reading never
// holds the calling thread longer than that. Never raises a signal.
inline constexpr long send_timed_out = -2;
long send_some_within(Socket sock, const char* data, size_t len, int timeout_ms);
// Caps the bytes the system keeps queued for the peer (a long-lived stream
// to a peer that stops reading holds no more than that).
void limit_send_buffer(Socket sock, int bytes);
// The next close drops whatever the peer has not taken and resets the
// connection, instead of keeping it queued for a peer that is not reading.
void reset_on_close(Socket sock);
void close_socket(Socket sock);

}  // namespace net
