#include "server/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "server/assets.h"
#include "server/net.h"
#include "server/routes.h"

std::string web_root;
int server_port = 0;

namespace {

constexpr size_t recv_chunk = 4096;
// Queued bytes of one "/stream" connection (the system may double it): a few
// events of an hour-long session, so that a peer that stops reading holds
// little kernel memory and soon shows that it takes nothing.
constexpr int stream_send_buffer = 64 * 1024;
const char not_found_text[] = "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nConnection: close\r\n\r\n";

using clock_type = std::chrono::steady_clock;

int positive_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    return *end == '\0' && v > 0 && v <= 100000000 ? static_cast<int>(v) : fallback;
}

long long ms_until(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now()).count();
}

// The time `bytes` may take at the slowest rate allowed, in milliseconds
// (bodies and replies are far below the 2^53 bytes that would overflow).
long long ms_at_min_rate(unsigned long long bytes) {
    return static_cast<long long>(bytes * 1000 / static_cast<unsigned long long>(min_body_rate));
}

// Sends `len` bytes within `deadline`, waiting at most `idle_ms` for each part.
bool send_before(net::Socket sock, const char* data, size_t len, clock_type::time_point deadline, int idle_ms) {
    size_t sent = 0;
    while (sent < len) {
        const long long left = ms_until(deadline);
        if (left <= 0) return false;
        long n = net::send_some_within(sock, data + sent, len - sent,
                                       static_cast<int>(std::min<long long>(idle_ms, left)));
        if (n <= 0) return false;  // gone, failed, or took nothing for too long
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Each event goes out whole; a peer that has not taken one within the stall
// limit is not reading, and its connection is reset, dropping what it left.
void stream_status(net::Socket sock) {
    static const char head[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
    const int stall_ms = connection_limits().stream_stall_ms;
    net::limit_send_buffer(sock, stream_send_buffer);
    if (!send_all(sock, head, sizeof head - 1)) return;
    for (;;) {
        std::string event = "data: " + engine().status_json() + "\n\n";
        const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(stall_ms);
        if (!send_before(sock, event.data(), event.size(), deadline, stall_ms)) {
            net::reset_on_close(sock);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether "host[:port]" names this server. Browsers leave the port out when
// it is HTTP's default, 80, so on that port the bare name is this server too.
bool names_this_server(const std::string& authority) {
    const std::string port = std::to_string(server_port);
    for (const char* name : {"127.0.0.1", "localhost"}) {
        if (authority == name + (":" + port)) return true;
        if (server_port == 80 && authority == name) return true;
    }
    return false;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Connections now waiting for the rest of a body, and the hold on one of
// their slots (an atomic count: no lock).
std::atomic<int> uploads_waiting{0};

class UploadSlot {
public:
    UploadSlot() {
        int n = uploads_waiting.load();
        const int cap = connection_limits().max_uploads;
        while (n < cap && !uploads_waiting.compare_exchange_weak(n, n + 1)) {
        }
        held_ = n < cap;
    }
    ~UploadSlot() {
        if (held_) --uploads_waiting;
    }
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

void refuse(ReadResult& r, int code, const char* why) {
    r.request.body.clear();
    r.refusal = why;
    r.refusal_code = code;
}

// The body of a POST whose head is read: `after_head` holds what came after the
// blank line. A body is framed by its Content-Length alone: a chunked one or
// one without a length is refused before any of it is read, so that no
// route stores a part of an upload as if it were the whole.
void read_body(net::Socket sock, const RequestHead& head, std::string after_head, ReadResult& r) {
    const ConnectionLimits& limits = connection_limits();
    const std::vector<std::string> codings = head.values("transfer-encoding");
    if (!codings.empty()) {
        for (const std::string& value : codings) {
            std::string rest = lower(value);
            for (size_t at; (at = rest.find("chunked")) != std::string::npos;) rest.erase(at, 7);
            if (rest.find_first_not_of(" \t,") != std::string::npos)
                return refuse(r, 501, "Transfer codings are not supported: send the body with a Content-Length.");
        }
        return refuse(r, 411, "Chunked bodies are not accepted: send the body with a Content-Length.");
    }
    const ContentLength length = content_length(head);
    if (!length.present) return refuse(r, 411, "A POST needs a Content-Length.");
    if (!length.valid) return refuse(r, 400, "The request's Content-Length is not one number.");
    const unsigned long long want = length.value;
    // The rest of a body over the limit is never read: the reply goes out
    // and the connection closes.
    if (want > max_post_body) return refuse(r, 413, "The request body is too large.");

    std::string& body = r.request.body;
    body = std::move(after_head);
    if (body.size() >= want) {
        body.resize(static_cast<size_t>(want));  // what follows is no part of it
        return;
    }
    UploadSlot slot;
    if (!slot.held()) return refuse(r, 503, "Too many uploads at once: try again in a moment.");
    // The body may take the head's time plus its length at the slowest rate
    // allowed; at every moment it must be that far along.
    const clock_type::time_point start = clock_type::now() + std::chrono::milliseconds(limits.head_ms);
    char chunk[recv_chunk];
    while (body.size() < want) {
        const long long left = ms_until(start + std::chrono::milliseconds(ms_at_min_rate(body.size())));
        const bool rate_decides = left <= limits.idle_ms;
        const int wait = static_cast<int>(std::min<long long>(limits.idle_ms, left));
        const size_t room = static_cast<size_t>(std::min<unsigned long long>(sizeof chunk, want - body.size()));
        long n = wait > 0 ? net::recv_some_within(sock, chunk, room, wait) : net::recv_timed_out;
        if (n == net::recv_timed_out && rate_decides) return refuse(r, 408, "The request body arrived too slowly.");
        // Gone, failed or silent for too long: a cut-off upload must not be
        // stored as if it were whole.
        if (n <= 0) return refuse(r, 400, "The request body ended before its announced length.");
        body.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

const ConnectionLimits& connection_limits() {
    static const ConnectionLimits limits = [] {
        ConnectionLimits l;
        l.idle_ms = positive_from_env("ZQW_HTTP_IDLE_MS", l.idle_ms);
        l.head_ms = positive_from_env("ZQW_HTTP_HEAD_MS", l.head_ms);
        l.head_bytes = positive_from_env("ZQW_HTTP_HEAD_BYTES", l.head_bytes);
        l.max_connections = positive_from_env("ZQW_HTTP_MAX_CONNECTIONS", l.max_connections);
        l.max_uploads = positive_from_env("ZQW_HTTP_MAX_UPLOADS", l.max_uploads);
        l.stream_stall_ms = positive_from_env("ZQW_HTTP_STREAM_STALL_MS", l.stream_stall_ms);
        return l;
    }();
    return limits;
}

std::string request_refusal(const RequestHead& head) {
    const std::string wrong_host =
        "This server only answers requests addressed to 127.0.0.1:" + std::to_string(server_port) + ".";
    // A second Host could be the one a proxy or another reader acts on.
    const std::vector<std::string> hosts = head.values("host");
    if (hosts.size() > 1 || (hosts.size() == 1 && !names_this_server(lower(hosts[0])))) return wrong_host;
    // Another port of this computer is "same-site" to a browser, so only the
    // page itself and requests the user typed may act.
    for (const std::string& site : head.values("sec-fetch-site")) {
        const std::string s = lower(site);
        if (s != "same-origin" && s != "none") return "Cross-site requests are refused.";
    }
    const std::string scheme = "http://";
    for (const std::string& value : head.values("origin")) {
        const std::string origin = lower(value);
        if (!(origin.compare(0, scheme.size(), scheme) == 0 && names_this_server(origin.substr(scheme.size()))))
            return "Requests from another origin are refused.";
    }
    return {};
}

std::string request_refusal(const std::string& head) { return request_refusal(parse_request_head(head)); }

const char* reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return code >= 200 && code < 300 ? "OK" : "Error";
    }
}

bool send_all(net::Socket sock, const char* data, size_t len) {
    const ConnectionLimits& limits = connection_limits();
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::milliseconds(limits.idle_ms + ms_at_min_rate(len));
    return send_before(sock, data, len, deadline, limits.idle_ms);
}

void send_json(net::Socket sock, const std::string& body, int code) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (send_all(sock, head.data(), head.size())) send_all(sock, body.data(), body.size());
}

void send_not_found(net::Socket sock) { send_all(sock, not_found_text, sizeof not_found_text - 1); }

void send_file(net::Socket sock, const std::string& path) {
    std::string bytes;
    const std::string* body = &bytes;
    if (!read_file(path, bytes)) {
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        body = embedded_asset(name);
        if (!body) {
            send_not_found(sock);
            return;
        }
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + mime_type(path) +
                       "\r\nContent-Length: " + std::to_string(body->size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (send_all(sock, head.data(), head.size())) send_all(sock, body->data(), body->size());
}

std::string mime_type(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".png", "image/png"}, {".wav", "audio/wav"},
        {".css", "text/css"},                  {".ico", "image/x-icon"}, {".js", "application/javascript"},
    };
    for (const auto& [suffix, type] : types) {
        std::string s = suffix;
        if (path.size() > s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0) return type;
    }
    return "application/octet-stream";
}

std::string url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            // Two bytes read as stoi reads base 16: a malformed escape throws
            // and abandons the request.
            int v = std::stoi(text.substr(i + 1, 2), nullptr, 16);
            out += static_cast<char>(v & 0xFF);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

QueryParams parse_query(const std::string& query) {
    QueryParams params;
    if (query.empty()) return params;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = part.find('=');
        if (eq != std::string::npos) params[part.substr(0, eq)] = url_decode(part.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return params;
}

ReadResult read_request(net::Socket sock) {
    const ConnectionLimits& limits = connection_limits();
    const clock_type::time_point head_deadline = clock_type::now() + std::chrono::milliseconds(limits.head_ms);
    const size_t head_limit = static_cast<size_t>(limits.head_bytes);
    ReadResult r;
    std::string buf;
    char chunk[recv_chunk];
    size_t blank = std::string::npos;
    for (;;) {
        long long left = ms_until(head_deadline);
        int wait = static_cast<int>(std::min<long long>(limits.idle_ms, left));
        long n = wait > 0 ? net::recv_some_within(sock, chunk, sizeof chunk, wait) : net::recv_timed_out;
        if (n == net::recv_timed_out) {
            // Half a request after its time is not acted on.
            r.timed_out = true;
            return r;
        }
        if (n <= 0) break;
        // The blank line may straddle two receives.
        const size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
        buf.append(chunk, static_cast<size_t>(n));
        blank = buf.find("\r\n\r\n", from);
        // A head cut anywhere would hide the fields after the cut from the
        // guard; one that does not end within the limit is not read on.
        if (blank == std::string::npos ? buf.size() > head_limit + 3 : blank > head_limit) {
            refuse(r, 431, "The request head is too large.");
            return r;
        }
        if (blank != std::string::npos) break;
    }
    if (buf.empty()) {
        r.empty = true;
        return r;
    }

    const std::string head_text = blank == std::string::npos ? buf : buf.substr(0, blank);
    const RequestHead head = parse_request_head(head_text);
    Request& req = r.request;
    req.sock = sock;
    req.method = head.method;
    req.target = head.target;
    req.version = head.version;
    if (head.malformed) {
        refuse(r, 400, "The request head is malformed.");
        return r;
    }
    r.refusal = request_refusal(head);
    if (!r.refusal.empty()) {
        r.refusal_code = 403;
        return r;
    }

    req.path = req.target;
    std::string query;
    size_t q = req.target.find('?');
    if (!req.target.empty() && q != std::string::npos) {
        req.path = req.target.substr(0, q);
        query = req.target.substr(q + 1);
    }
    req.params = parse_query(query);

    req.session_at_arrival = engine().session_id.load();
    if (req.method == "POST") read_body(sock, head, blank == std::string::npos ? "" : buf.substr(blank + 4), r);
    return r;
}

void route_request(net::Socket sock) {
    ReadResult r = read_request(sock);
    if (r.empty || r.timed_out) return;
    if (!r.refusal.empty()) {
        send_json(sock, "{\"ok\":false,\"error\":" + json_quote(r.refusal) + "}", r.refusal_code);
        return;
    }
    Request& req = r.request;
    if (req.path == "/stream") {
        stream_status(sock);
        return;
    }
    for (const Route& route : route_table()) {
        if (route.path == req.path) {
            route.run(req);
            return;
        }
    }
    send_not_found(sock);
}

void handle(net::Socket sock) {
    try {
        route_request(sock);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[handle] exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[handle] unknown exception\n");
    }
    net::close_socket(sock);
}
