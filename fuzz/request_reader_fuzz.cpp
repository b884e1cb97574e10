// The request reader on whatever a client sends: the bytes go into one end
// of a socket pair, which is then closed for writing, and read_request reads
// the other end as it reads a connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "server/http.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    server_port = 8000;
    // A head limit that inputs of a few kilobytes can pass.
    ::setenv("ZQW_HTTP_HEAD_BYTES", "2048", 1);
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
        // A refusal is an error status with its reason, never a success.
        ZQW_FUZZ_CHECK(r.refusal_code == 0 || (r.refusal_code >= 400 && r.refusal_code < 600));
        ZQW_FUZZ_CHECK(r.refusal.empty() == (r.refusal_code == 0));
        ZQW_FUZZ_CHECK(r.request.body.size() <= size);
        const std::string input(reinterpret_cast<const char*>(data), size);
        const size_t blank = input.find("\r\n\r\n");
        // No head past the limit reaches a route.
        ZQW_FUZZ_CHECK(r.refusal_code != 0 || r.empty || r.timed_out || blank == std::string::npos || blank <= 2048);
        if (r.refusal_code == 0 && r.request.method == "POST") {
            // A routed body is what followed the head, exactly as long as announced.
            ZQW_FUZZ_CHECK(blank != std::string::npos || r.request.body.empty());
            if (blank != std::string::npos) {
                ZQW_FUZZ_CHECK(input.compare(blank + 4, r.request.body.size(), r.request.body) == 0);
                const ContentLength cl = content_length(parse_request_head(input.substr(0, blank)));
                ZQW_FUZZ_CHECK(cl.present && cl.valid && cl.value == r.request.body.size());
            }
        }
        if (r.refusal_code != 0) ZQW_FUZZ_CHECK(r.request.body.empty());
    } catch (const std::exception&) {
        // The connection thread turns any exception into an error reply; a
        // malformed %-escape in the query ends up there (url_decode).
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
