// Request parsing, replies and the request guard of the HTTP core, over real
// socket pairs so that the bytes on the wire are what is checked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "server/http.h"

namespace {

// Owns both ends of a connected stream socket; -1 marks an end that is no longer held, so the
// destructor skips it. Don't copy a pair: both copies would close the same descriptors.
struct SocketPair {
    int client = -1, server = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~SocketPair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    // Writes everything in one call, on the thread that reads afterwards, so the bytes must fit in
    // the socket's buffer or the write blocks with no reader. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void send(const std::string& s) { ASSERT_EQ(::write(client, s.data(), s.size()), (ssize_t)s.size()); }
    // Half-closes the connection: the server end reads what is queued and then end of stream,
    // while the client end can still receive a reply.
    void close_client_writes() { ::shutdown(client, SHUT_WR); }
    // Closing the server end first is what lets the read loop finish: queued bytes still arrive,
    // then read returns 0. With that end open, the loop would block after the last byte. The reply
    // is written before this runs, so it too has to fit in the socket's buffer.
    std::string drain_reply() {  // what the server side wrote, after it closed
        ::close(server);
        // Without this the destructor would close the same number again, which may by then belong
        // to another descriptor.
        server = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(client, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// With close_after false the client end stays open during the read, so read_request must tell from
// the bytes alone that the request is complete. With true, end of stream follows the last byte,
// which is what the cases with a body cut short need.
ReadResult read_from(const std::string& bytes, bool close_after = true) {
    SocketPair p;
    p.send(bytes);
    if (close_after) p.close_client_writes();
    return read_request(p.server);
}

// The rows show the order of work: split at '&', then at the first '=', and only then decode the
// value.
TEST(ParseQuery, Cases) {
    struct Case {
        const char* query;
        QueryParams want;
        const char* why;
    } cases[] = {
        {"", {}, "empty query gives no entries"},
        {"a=1&a=2", {{"a", "2"}}, "last occurrence wins"},
        {"a", {}, "a part without '=' is skipped"},
        {"=x", {{"", "x"}}, "empty names are kept"},
        {"q=a+b%20c", {{"q", "a b c"}}, "plus and %20 both give a blank"},
        {"q=%4", {{"q", "%4"}}, "an escape with fewer than two bytes stays"},
        {"x=1&&y=", {{"x", "1"}, {"y", ""}}, "empty parts skipped, empty values kept"},
        {"n%41=v", {{"n%41", "v"}}, "names are not decoded"},
        {"k=a=b", {{"k", "a=b"}}, "the value is everything after the first '='"},
    };
    // Compares whole containers, so a surplus entry fails a row just as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.want) << c.why << ": " << c.query;
}

// Decoding works on bytes: the three escapes of "%e2%80%94" become three bytes. A decoded byte is
// not looked at again, so "%2B" stays a plus and does not turn into a blank.
TEST(UrlDecode, Cases) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"%41%62c", "Abc"}, {"%e2%80%94", "\xe2\x80\x94"}, {"100%", "100%"}, {"%4", "%4"}, {"a+b", "a b"},
        {"%2B", "+"},
        {"%4g", "\x04"},  // both bytes are consumed; the conversion stops at the first non-hex one
    };
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.want) << c.in;
    // A malformed escape abandons the whole request.
    EXPECT_THROW(url_decode("q%zz"), std::invalid_argument);
    // The first '%' takes the next two bytes, "%4", as its digits. That pair does not start with a
    // hex digit, so the call throws; it does not yield a percent sign followed by "A".
    EXPECT_THROW(url_decode("%%41"), std::invalid_argument);
}

// The suffix alone picks the type, and a path without a listed suffix falls back to
// application/octet-stream. The path has to be longer than the suffix, hence the row for ".png".
TEST(MimeType, Cases) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/web/index.html", "text/html; charset=utf-8"},
        {"/ball.png", "image/png"},
        {"x.wav", "audio/wav"},
        {"a.css", "text/css"},
        {"f.ico", "image/x-icon"},
        {"app.js", "application/javascript"},
        {".png", "application/octet-stream"},  // no longer than the suffix
        {"a.PNG", "application/octet-stream"}, // suffixes are case-sensitive
        {"report_logo.jpg", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.want) << c.path;
}

TEST(ReadRequest, SplitsTargetIntoPathAndQuery) {
    ReadResult r = read_from("GET /index.html?x=1&y=%41 HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
    server_port = 0;
    // Stops the test here if nothing was read, since the request's fields would then say nothing
    // about parsing.
    ASSERT_FALSE(r.empty);
    EXPECT_EQ(r.request.method, "GET");
    EXPECT_EQ(r.request.path, "/index.html");
    EXPECT_EQ(r.request.params, (QueryParams{{"x", "1"}, {"y", "A"}}));
}

TEST(ReadRequest, Bodies) {
    // server_port is global and keeps the value an earlier test gave it. The rows below send no
    // Host, Origin or Sec-Fetch-Site, so the guard lets them pass and the codes come from the
    // handling of head and body.
    server_port = 0;
    struct Case {
        std::string bytes;
        // False for a row whose body is complete by its length: the 12 bytes of "hello world!"
        // must be enough to return while the connection is still open.
        bool close_after;
        std::string want_body;
        // 0 means the request was accepted. The rows with another code expect an empty body, so a
        // refused request hands over nothing it had read so far.
        int want_code;
        const char* why;
    } cases[] = {
        {"POST /import HTTP/1.1\r\nCoNtEnT-LeNgTh:   12\r\n\r\nhello world!", false, "hello world!", 0,
         "header name in mixed case, blanks before the number"},
        {"POST /import HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", true, "", 400,
         "a body that ends early is refused, not handed on short"},
        {"POST /import HTTP/1.1\r\nContent-Length: 3", true, "", 400, "no blank line: the announced body never came"},
        {"GET /import HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true, "", 0, "GET reads no body"},
        {"PUT /import HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true, "", 0, "PUT reads no body"},
        {"post /import HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true, "", 0, "the method is case-sensitive"},
        {"POST /import HTTP/1.1\r\n\r\nxyz", true, "", 411, "a body without a length is never taken for the whole"},
        {"POST /import HTTP/1.1\r\n\r\n", true, "", 411, "nor is a POST that says nothing about its body"},
        {"POST /import HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "", 0, "an empty body, announced"},
        {"POST /import HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", true, "abc", 0,
         "bytes past the length are no part of the body"},
        {"POST /import HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "", 411,
         "a chunked body is refused, not stored with its framing"},
        {"POST /import HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", true, "", 411,
         "a transfer coding wins over a length"},
        {"POST /import HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\nxx", true, "", 501,
         "another transfer coding is not implemented"},
        {"POST /import HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", true, "", 400, "a length that is no number"},
        {"POST /import HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", true, "", 400,
         "two lengths that disagree"},
        {"POST /import HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", true, "abc", 0, "a list of one length"},
        {"POST /import HTTP/1.1\r\nX-Content-Length: 100\r\nContent-Length: 4\r\n\r\nabcd", true, "abcd", 0,
         "a longer header name that ends in content-length is another field"},
        {"POST /import?content-length:9 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", true, "ab", 0,
         "the request line holds no header"},
        {"POST /import HTTP/1.1\r\nX-Note: content-length: 9\r\nContent-Length: 2\r\n\r\nab", true, "ab", 0,
         "nor does another field's value"},
        {"POST /import HTTP/1.1\r\nContent-Length : 2\r\n\r\nab", true, "", 400,
         "a blank between name and colon makes the head malformed"},
        {"POST /import HTTP/1.1\r\nX-A: 1\r\n Content-Length: 2\r\n\r\nab", true, "", 400,
         "a folded line is refused"},
        {"\r\nPOST /import HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", true, "ab", 0,
         "an empty line before the request line is skipped"},
    };
    for (const auto& c : cases) {
        // A new connection for each row, so bytes left unread, such as the "def" after a length of
        // 3, cannot run into the next one.
        ReadResult r = read_from(c.bytes, c.close_after);
        EXPECT_EQ(r.refusal_code, c.want_code) << c.why;
        EXPECT_EQ(r.request.body, c.want_body) << c.why;
    }
}

TEST(ReadRequest, NothingSentMeansNoRequest) {
    // The client closes without sending a byte. This is reported through the empty flag, which
    // keeps it apart from a request that arrived and was refused.
    EXPECT_TRUE(read_from("").empty);
}

TEST(ReadRequest, OversizedBodyIsRefusedUnread) {
    server_port = 0;
    // The announced length is over the limit; nothing of the body has to arrive.
    ReadResult r = read_from("POST /import HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n", false);
    // 268435457 is 2^28 + 1. The client end is still open and no body byte was sent, so this code
    // has to come from the head alone; a reader that waited for the body first would not get
    // there.
    EXPECT_EQ(r.refusal_code, 413);
    // The counterpart: a short body over a connection left open in the same way is accepted, so
    // the 413 above is due to the length.
    ReadResult ok = read_from("POST /import HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false);
    EXPECT_EQ(ok.refusal_code, 0);
}

// Reads a request that a second thread writes, for requests larger than a
// socket pair holds; the writer gives up once the reader has closed its end.
ReadResult read_from_writer(const std::string& bytes) {
    SocketPair p;
    // The thread uses p and bytes by reference, so it must be joined before this function returns.
    std::thread writer([&p, &bytes] {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take fewer bytes than offered, hence the loop and the running offset.
            // MSG_NOSIGNAL makes a write to a closed peer return an error where SIGPIPE would end
            // the whole test program.
            const ssize_t n = ::send(p.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // Expected when the reader refuses early and leaves the rest unread, so it is not
            // counted as a failure.
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(p.client, SHUT_WR);
    });
    ReadResult r = read_request(p.server);
    ::shutdown(p.server, SHUT_RDWR);
    // The shutdown before this wakes a writer still blocked on a full buffer; joining first could
    // wait for ever. The join in turn must come before p is destroyed, which closes the descriptor
    // the thread writes to.
    writer.join();
    return r;
}

TEST(ReadRequest, HeadThatDoesNotEndWithinTheLimitIsRefused) {
    // Has to match the port in the Host fields below, or the guard would refuse the page's own
    // request as well.
    server_port = 8123;
    const size_t limit = 1048576;
    const std::string line = "GET /start_replay?file=Sample%201.txt&pad=";
    // Pads the request line so that the head before the blank line is `size` bytes long.
    auto head_of = [&](size_t size, const std::string& fields) {
        // The fields go at the very end of the head, behind the padding, so a reader that cut the
        // head at the limit would lose just the ones the guard needs.
        std::string tail = " HTTP/1.1\r\n" + fields;
        // The size leaves out the blank line that the rows append. With the Host field alone, line
        // has 42 bytes and tail 31, so the limit of 1048576 takes 1048503 bytes of padding. A size
        // below line plus tail would wrap around, as size_t is unsigned.
        return line + std::string(size - line.size() - tail.size(), 'x') + tail;
    };
    // The Host is the server's own, so a 403 can come only from Sec-Fetch-Site, and thus proves
    // that the end of the head was read.
    const std::string foreign = "Host: 127.0.0.1:8123\r\nSec-Fetch-Site: cross-site";
    struct Case {
        std::string bytes;
        int want_code;
        const char* why;
    } cases[] = {
        {head_of(limit, foreign) + "\r\n\r\n", 403, "at the limit the head is read whole and guarded"},
        {head_of(limit + 1, foreign) + "\r\n\r\n", 431, "one byte over: refused, the guard's fields unread"},
        {head_of(limit + 200000, foreign) + "\r\n\r\n", 431, "the guard's fields far past the cut"},
        {line + std::string(limit + 10, 'x'), 431, "no end at all"},
        {head_of(limit, "Host: 127.0.0.1:8123") + "\r\n\r\n", 0, "a long head of the page's own is served"},
    };
    for (const auto& c : cases) {
        // These heads are about 1 MiB or more; writing them from this thread, as read_from does,
        // could block before reading starts.
        ReadResult r = read_from_writer(c.bytes);
        EXPECT_FALSE(r.empty) << c.why;
        EXPECT_EQ(r.refusal_code, c.want_code) << c.why << ": " << r.refusal;
        if (c.want_code == 431) {
            EXPECT_EQ(r.refusal, "The request head is too large.") << c.why;
        }
    }
}

TEST(RequestGuard, HostOriginAndFetchSite) {
    // request_refusal compares Host and Origin with this global port, so it must be set before the
    // rows run.
    server_port = 8123;
    struct Case {
        std::string headers;
        bool refused;
        const char* why;
    } cases[] = {
        {"", false, "no Host at all (a plain HTTP/1.0 client)"},
        {"Host: 127.0.0.1:8123", false, "the server's own address"},
        {"Host: localhost:8123", false, "localhost with the port"},
        {"host: LOCALHOST:8123", false, "host names are case-insensitive"},
        {"Host: evil.example:8123", true, "a rebound name"},
        {"Host: 127.0.0.1:8124", true, "another port"},
        {"Host: 127.0.0.1:8123.evil.example", true, "the whole host is compared, not a prefix"},
        {"Host: 127.0.0.1", true, "no port"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: cross-site", true, "a cross-site request"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: same-origin", false, "same origin"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: none", false, "typed into the address bar"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: same-site", true, "a page on another port of this computer"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: ", true, "an empty value is neither of the two allowed"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: SAME-ORIGIN", false, "the value is compared case-insensitively"},
        {"Host: 127.0.0.1:8123\r\nHost: evil.example", true, "a second Host naming another server"},
        {"Host: 127.0.0.1:8123\r\nhost: 127.0.0.1:8123", true, "any second Host, even the same one"},
        {"Host: 127.0.0.1:8123\r\nX-Forwarded-Host: evil.example", false, "only Host itself counts"},
        {"Host: 127.0.0.1:8123\r\nOrigin: http://127.0.0.1:8123", false, "own origin"},
        {"Host: 127.0.0.1:8123\r\nOrigin: http://localhost:8123", false, "own origin by name"},
        {"Host: 127.0.0.1:8123\r\nOrigin: https://evil.example", true, "a foreign origin"},
        {"Host: 127.0.0.1:8123\r\nOrigin: null", true, "an opaque origin"},
        {"Host: 127.0.0.1:8123\r\nOrigin: http://127.0.0.1:8123.evil.example", true, "origin prefix trick"},
        {"Host: 127.0.0.1:8123\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site", true,
         "every Sec-Fetch-Site counts, not only the first"},
        {"Host: 127.0.0.1:8123\r\nOrigin: http://127.0.0.1:8123\r\nOrigin: http://evil.example", true,
         "every Origin counts"},
        {"Host: 127.0.0.1:8123\r\nX-Origin: http://evil.example\r\nX-Sec-Fetch-Site: cross-site", false,
         "fields whose names only end in a guarded name are other fields"},
        {"Host: 127.0.0.1:8123\r\nHOST: 127.0.0.1:8123", true, "a second Host in upper case"},
    };
    for (const auto& c : cases) {
        // The head is passed without its closing blank line. Rows separate their fields with CRLF
        // but do not end with one, and the row without fields adds none, leaving the bare request
        // line.
        std::string head = "GET /status HTTP/1.1" + (c.headers.empty() ? "" : "\r\n" + c.headers);
        // An empty text means the request may pass. Only whether there is a refusal is checked,
        // not its wording.
        EXPECT_EQ(!request_refusal(head).empty(), c.refused) << c.why;
    }

    // On HTTP's default port a browser sends the bare name, without ":80".
    server_port = 80;
    const Case default_port_cases[] = {
        {"Host: 127.0.0.1", false, "bare address on port 80"},
        {"Host: localhost:80", false, "explicit default port"},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1", false, "own origin without a port"},
        {"Host: localhost\r\nOrigin: http://localhost:80", false, "own origin by name, explicit port"},
        {"Host: 127.0.0.1:8123", true, "another port"},
        {"Host: 127.0.0.1\r\nOrigin: https://127.0.0.1", true, "another scheme is another origin"},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1.evil.example", true, "origin prefix trick"},
    };
    for (const auto& c : default_port_cases) {
        std::string head = "GET /status HTTP/1.1\r\n" + c.headers;
        EXPECT_EQ(!request_refusal(head).empty(), c.refused) << c.why;
    }
}

TEST(Replies, JsonReplyBytes) {
    SocketPair p;
    send_json(p.server, "{\"a\":1}", 404);
    // The whole reply is compared, so the order of the headers counts and nothing may follow the
    // body. The length of 7 is the byte count of {"a":1}.
    EXPECT_EQ(p.drain_reply(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"a\":1}");
}

TEST(Replies, EveryStatusLineNamesItsCode) {
    const std::pair<int, const char*> codes[] = {
        {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"},
        {411, "Length Required"}, {413, "Content Too Large"}, {431, "Request Header Fields Too Large"},
        {501, "Not Implemented"}, {503, "Service Unavailable"},
    };
    for (const auto& [code, phrase] : codes) {
        // drain_reply closes the server end, so a pair serves for one reply only.
        SocketPair p;
        send_json(p.server, "{}", code);
        // The closing CRLF is part of the expected text, so a phrase that merely begins with the
        // right words fails.
        const std::string want = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
        EXPECT_EQ(p.drain_reply().compare(0, want.size(), want), 0) << code;
    }
}

TEST(Replies, NotFoundText) {
    SocketPair p;
    // Neither the folder nor a built-in copy of this name exists, in contrast to ball.png in the
    // next test.
    send_file(p.server, "/nonexistent-folder/logo.png");
    // Compared byte for byte, including the missing blank after "Content-Length:".
    EXPECT_EQ(p.drain_reply(), "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nConnection: close\r\n\r\n");
}

TEST(Replies, EmbeddedCopyWhenNoFileOnDisk) {
    SocketPair p;
    // The folder does not exist, so the image can't come from disk, and the built-in copy has to
    // be found without that folder.
    send_file(p.server, "/nonexistent-folder/ball.png");
    std::string reply = p.drain_reply();
    // 17 is the length of the status line with its CRLF. If it differs, the checks of type and
    // content below are pointless, so the test stops.
    ASSERT_EQ(reply.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
    EXPECT_NE(reply.find("Content-Type: image/png\r\n"), std::string::npos);
    // The blank line and the start of the PNG signature are searched as one string, so the image
    // must begin directly after the headers.
    EXPECT_NE(reply.find("\r\n\r\n\x89PNG"), std::string::npos);
}

}  // namespace
