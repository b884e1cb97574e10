#include "server/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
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
constexpr size_t head_limit = 1048576;
const char not_found_text[] = "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nConnection: close\r\n\r\n";

int positive_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    return *end == '\0' && v > 0 && v <= 100000000 ? static_cast<int>(v) : fallback;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The announced body length: the digits after the first "content-length:"
// of the lower-cased head, blanks and tabs skipped, saturating at 2^32 - 1.
unsigned long long announced_length(const std::string& head_lower) {
    size_t at = head_lower.find("content-length:");
    if (at == std::string::npos) return 0;
    size_t i = at + 15;
    while (i < head_lower.size() && (head_lower[i] == ' ' || head_lower[i] == '\t')) ++i;
    unsigned long long n = 0;
    while (i < head_lower.size() && std::isdigit(static_cast<unsigned char>(head_lower[i]))) {
        n = n * 10 + static_cast<unsigned>(head_lower[i] - '0');
        if (n > 4294967295ull) n = 4294967295ull;
        ++i;
    }
    return n;
}

// The value of a header line "name: value" in the lower-cased head,
// trimmed; `found` tells whether the header is there at all.
std::string header_value(const std::string& head_lower, const std::string& name, bool& found) {
    std::string key = "\r\n" + name + ":";
    size_t at = head_lower.find(key);
    found = at != std::string::npos;
    if (!found) return {};
    size_t start = at + key.size();
    size_t end = head_lower.find("\r\n", start);
    if (end == std::string::npos) end = head_lower.size();
    std::string v = head_lower.substr(start, end - start);
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

void stream_status(net::Socket sock) {
    static const char head[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
    send_all(sock, head, sizeof head - 1);
    for (;;) {
        std::string event = "data: " + engine().status_json() + "\n\n";
        if (net::send_some(sock, event.data(), event.size()) <= 0) break;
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

}  // namespace

const ConnectionLimits& connection_limits() {
    static const ConnectionLimits limits = [] {
        ConnectionLimits l;
        l.idle_ms = positive_from_env("ZQW_HTTP_IDLE_MS", l.idle_ms);
        l.head_ms = positive_from_env("ZQW_HTTP_HEAD_MS", l.head_ms);
        l.max_connections = positive_from_env("ZQW_HTTP_MAX_CONNECTIONS", l.max_connections);
        return l;
    }();
    return limits;
}

std::string request_refusal(const std::string& head) {
    bool found = false;
    std::string port = std::to_string(server_port);
    const std::string wrong_host = "This server only answers requests addressed to 127.0.0.1:" + port + ".";
    const std::string head_lower = lower(head);
    std::string host = header_value(head_lower, "host", found);
    if (found && !names_this_server(host)) return wrong_host;
    // A second Host could be the one a proxy or another reader acts on.
    if (found && head_lower.find("\r\nhost:", head_lower.find("\r\nhost:") + 1) != std::string::npos)
        return wrong_host;
    // Another port of this computer is "same-site" to a browser, so only the
    // page itself and requests the user typed may act.
    std::string site = header_value(head_lower, "sec-fetch-site", found);
    if (found && site != "same-origin" && site != "none") return "Cross-site requests are refused.";
    std::string origin = header_value(head_lower, "origin", found);
    const std::string scheme = "http://";
    if (found && !(origin.compare(0, scheme.size(), scheme) == 0 && names_this_server(origin.substr(scheme.size()))))
        return "Requests from another origin are refused.";
    return {};
}

void send_all(net::Socket sock, const char* data, size_t len) {
    size_t sent = 0;
    while (sent < len) {
        long n = net::send_some(sock, data + sent, len - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void send_json(net::Socket sock, const std::string& body, int code) {
    std::string head = "HTTP/1.1 " + std::to_string(code) +
                       " OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(sock, head.data(), head.size());
    send_all(sock, body.data(), body.size());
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
    send_all(sock, head.data(), head.size());
    send_all(sock, body->data(), body->size());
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
    using clock = std::chrono::steady_clock;
    const ConnectionLimits& limits = connection_limits();
    const clock::time_point head_deadline = clock::now() + std::chrono::milliseconds(limits.head_ms);
    ReadResult r;
    std::string buf;
    char chunk[recv_chunk];
    while (!(buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos)) {
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - clock::now()).count();
        int wait = static_cast<int>(std::min<long long>(limits.idle_ms, left));
        long n = wait > 0 ? net::recv_some_within(sock, chunk, sizeof chunk, wait) : net::recv_timed_out;
        if (n == net::recv_timed_out) {
            // Half a request after its time is not acted on.
            r.timed_out = true;
            return r;
        }
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (buf.size() > head_limit) break;
    }
    if (buf.empty()) {
        r.empty = true;
        return r;
    }

    Request& req = r.request;
    req.sock = sock;
    {
        std::istringstream words(buf);
        words >> req.method >> req.target >> req.version;
    }
    req.path = req.target;
    std::string query;
    size_t q = req.target.find('?');
    if (!req.target.empty() && q != std::string::npos) {
        req.path = req.target.substr(0, q);
        query = req.target.substr(q + 1);
    }
    req.params = parse_query(query);

    size_t blank = buf.find("\r\n\r\n");
    std::string head = blank == std::string::npos ? buf : buf.substr(0, blank);
    r.refusal = request_refusal(head);
    if (!r.refusal.empty()) {
        r.refusal_code = 403;
        return r;
    }

    req.session_at_arrival = engine().session_id.load();
    if (req.method == "POST") {
        unsigned long long want = announced_length(lower(head));
        if (want > max_post_body) {
            // The rest of the body is never read: the reply goes out and the
            // connection closes.
            r.refusal = "The request body is too large.";
            r.refusal_code = 413;
            return r;
        }
        if (blank != std::string::npos) req.body = buf.substr(blank + 4);
        while (req.body.size() < want) {
            long n = net::recv_some_within(sock, chunk, sizeof chunk, limits.idle_ms);
            if (n <= 0) break;  // gone, failed or silent for too long
            req.body.append(chunk, static_cast<size_t>(n));
        }
        if (req.body.size() < want) {
            // A cut-off upload must not be stored as if it were whole.
            req.body.clear();
            r.refusal = "The request body ended before its announced length.";
            r.refusal_code = 400;
        }
    }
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
