#pragma once
// HTTP/1.1 server core: one request per connection, exact-path routing,
// JSON and file replies, and the query decoding the routes use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/query_params.h"
#include "server/http_head.h"
#include "server/net.h"

// The folder the page and its media are served from; set once at start-up.
extern std::string web_root;
// The port the server listens on; set once at start-up. The request guard
// compares Host and Origin against it.
extern int server_port;

struct Request {
    net::Socket sock = net::invalid_socket;
    std::string method, target, version;
    std::string path;
    QueryParams params;
    std::string body;  // POST only
    // The Engine's session_id once the head was read, before the body: a
    // long upload can then tell whether a session began while it arrived.
    uint64_t session_at_arrival = 0;
};

// One request read from a socket: its parts, or why it is refused before any
// route sees it, or nothing at all when the peer sent nothing or let the
// head's time run out. Refusals: 400 for a malformed head or a body that ends
// before its announced length, 403 for a foreign Host or a cross-site sender,
// 408 for a body that arrives more slowly than `min_body_rate`, 411 for a
// POST without a Content-Length (a chunked one included), 413 for a body over
// the limit, 431 for a head that does not end within its limit, 501 for a
// transfer coding other than chunked, 503 when every upload slot is taken.
// A route never sees a POST body that did not arrive whole.
struct ReadResult {
    bool empty = false;
    bool timed_out = false;  // the head did not arrive in time
    Request request;
    std::string refusal;
    int refusal_code = 0;
};
ReadResult read_request(net::Socket sock);

// How long a connection may keep the server waiting, and how many
// connection threads may run at once. A receive that brings nothing for
// `idle_ms` ends the request, and so does a head still incomplete after
// `head_ms` or longer than `head_bytes`. A body must arrive at
// `min_body_rate` or faster, after a start of `head_ms`; at most
// `max_uploads` connections wait for the rest of a body at once, so that slow
// uploads leave the other connection threads to the page's short requests.
// A reply or an event of "/stream" whose peer takes nothing for `idle_ms`
// (`stream_stall_ms` for "/stream") ends its connection, and so does a reply
// that goes out more slowly than `min_body_rate`.
// The values come from ZQW_HTTP_IDLE_MS, ZQW_HTTP_HEAD_MS,
// ZQW_HTTP_HEAD_BYTES, ZQW_HTTP_MAX_CONNECTIONS, ZQW_HTTP_MAX_UPLOADS and
// ZQW_HTTP_STREAM_STALL_MS when set (the tests use them to keep their waits
// short), otherwise from the defaults below.
struct ConnectionLimits {
    int idle_ms = 10000;
    int head_ms = 30000;
    int head_bytes = 1048576;
    int max_connections = 1024;
    int max_uploads = 64;
    int stream_stall_ms = 30000;
};
const ConnectionLimits& connection_limits();
// Bytes per second below which a body or a reply is given up.
constexpr long long min_body_rate = 8192;

// Serves an accepted connection on a detached thread running `handle`: one
// that has just served another and is waiting for the next, or a new one.
// At the cap of connection threads all busy, or when the system refuses a
// thread, the connection is closed at once (with one line on standard error)
// and the server goes on.
void serve_connection(net::Socket sock);

// Body of a connection thread; owns and closes `sock`.
void handle(net::Socket sock);
// Reads one request from `sock` and dispatches it. Throws on malformed input.
void route_request(net::Socket sock);

// Sends a whole buffer; false when the peer is gone, took nothing for the
// idle limit, or took it more slowly than `min_body_rate`.
bool send_all(net::Socket sock, const char* data, size_t len);
// The status line's text for a status code ("Not Found" for 404).
const char* reason_phrase(int code);
void send_json(net::Socket sock, const std::string& body, int code);
void send_file(net::Socket sock, const std::string& path);
void send_not_found(net::Socket sock);
std::string mime_type(const std::string& path);
QueryParams parse_query(const std::string& query);
std::string url_decode(const std::string& text);

// Largest POST body the server accepts; a larger announced length gets 413.
constexpr unsigned long long max_post_body = 256ull * 1024 * 1024;

// Why a request is refused before routing, or empty when it may proceed:
// a Host that is not this server (DNS rebinding) or more than one Host, or
// a sender from another site or origin (a Sec-Fetch-Site other than
// "same-origin" or "none", or a foreign Origin). `head` is the text before
// the blank line.
std::string request_refusal(const RequestHead& head);
std::string request_refusal(const std::string& head);
