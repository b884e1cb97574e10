// The request reader on whatever a client sends: the bytes go into one end
// of a socket pair, which is then closed for writing, and read_request reads
// the other end as it reads a connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "fuzz_support.h"
#include "server/http.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server_port = 8000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs would not fit into the pair's buffer before reading starts.
    if (size > 48 * 1024) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    try {
        const ReadResult r = read_request(static_cast<net::Socket>(fds[1]));
        // A refusal is a client error with its reason, never a success.
        ZQW_FUZZ_CHECK(r.refusal_code == 0 || (r.refusal_code >= 400 && r.refusal_code < 500));
        ZQW_FUZZ_CHECK(r.refusal.empty() == (r.refusal_code == 0));
        ZQW_FUZZ_CHECK(r.request.body.size() <= size);
    } catch (const std::exception&) {
        // The connection thread turns any exception into an error reply; a
        // malformed %-escape in the query ends up there (url_decode).
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
