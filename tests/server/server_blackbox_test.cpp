// The real program, started as a user would start it, over real TCP sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace zqw_test;

namespace {

// Holds a port on 127.0.0.1 so that the program cannot bind it.
struct PortBlocker {
    int sock = -1;
    explicit PortBlocker(int port) {
        sock = ::socket(AF_INET, SOCK_STREAM, 0);
        // SO_REUSEADDR lets the bind pass over closed connections that still linger on the port.
        // On Linux it does not let a second socket bind a port on which another one listens, so
        // the listen() below is what keeps the program out.
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(sock, 1) == 0;
    }
    ~PortBlocker() { ::close(sock); }
    // Stays false unless the port is bound and listening, which is how block_ports learns that
    // something else has it.
    bool ok = false;
};

// A run of `count` free consecutive ports, all held by blockers.
std::vector<std::unique_ptr<PortBlocker>> block_ports(int& first, int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The process id spreads test processes over 20000 to 49999, and each attempt shifts by
        // 997: process 1000 tries 31000 first, then 31997. Even a run of 50 from the top ends at
        // 50048, below the limit of 65535.
        first = 20000 + (::getpid() * 131 + attempt * 997) % 30000;
        std::vector<std::unique_ptr<PortBlocker>> held;
        for (int p = first; p < first + count; ++p) {
            // Held through pointers because a growing vector would otherwise copy the blockers,
            // and destroying the old copies would close the descriptors they share.
            held.push_back(std::make_unique<PortBlocker>(p));
            if (!held.back()->ok) break;
        }
        // The inner loop stops after adding the blocker that failed, so the count can be right
        // while the last port is missing; hence the second check. On any other outcome `held` dies
        // here and releases its ports before the next attempt.
        if (static_cast<int>(held.size()) == count && held.back()->ok) return held;
    }
    return {};
}

// Reads four bytes as a big-endian number, the order PNG uses: 00 00 01 7A gives 256 + 122 = 378.
// The caller must make sure that offset + 3 lies inside the string.
int png_dimension(const std::string& png, size_t offset) {
    // Where char is signed, a byte such as 9F would become negative without the cast and spoil the
    // result; 415 is stored as 00 00 01 9F.
    auto b = [&](size_t i) { return static_cast<unsigned char>(png[i]); };
    return (b(offset) << 24) | (b(offset + 1) << 16) | (b(offset + 2) << 8) | b(offset + 3);
}

TEST(ServerBlackBox, BannerFoldersAndStaticFiles) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const std::string out = server.output();
    const std::string rule(60, '=');
    EXPECT_NE(out.find(rule + "\n  Zequavi Live 1.0.0 is running\n  Open your browser at:  http://127.0.0.1:" +
                       std::to_string(port) + "/\n  Close this window to stop.\n" + rule + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Report logo loaded ("), std::string::npos) << out;
    EXPECT_LT(out.find("Report logo loaded"), out.find(rule)) << "the logo line comes before the banner";

    const std::string data = server.home() + "/Documents/ZQW-Live";
    for (const char* sub : {"/recordings", "/exports", "/sample_data"}) EXPECT_TRUE(fs::is_directory(data + sub)) << sub;
    EXPECT_EQ(read_text(data + "/sample_data/Sample 1.txt"), read_text(source_dir() + "/Resources/sample_data/Sample 1.txt"));
    EXPECT_TRUE(fs::exists(data + "/sample_data/Sample 2.txt"));

    const std::string page = read_text(source_dir() + "/Resources/web/index.html");
    for (const char* target : {"/", "/index.html", "/index.html?x=1"}) {
        HttpReply r = http_get(port, target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << target;
        EXPECT_EQ(r.body, page) << target;
    }
    HttpReply ball = http_get(port, "/ball.png");
    ASSERT_EQ(ball.status, 200);
    // The reads below reach byte 23, so a shorter body must end the test here. In a PNG the width
    // is at byte 16 and the height at byte 20, after the 8-byte signature and the length and type
    // of the first chunk.
    ASSERT_GT(ball.body.size(), 24u);
    EXPECT_EQ(ball.body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_EQ(png_dimension(ball.body, 16), 378);
    EXPECT_EQ(png_dimension(ball.body, 20), 415);
    HttpReply wav = http_get(port, "/piano.wav");
    EXPECT_EQ(wav.status, 200);
    EXPECT_NE(wav.head.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_EQ(wav.body, read_text(source_dir() + "/Resources/web/piano.wav"));

    // Compared with the whole raw reply, so the order and spelling of the headers count, down to
    // the missing space after "Content-Length:".
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nConnection: close\r\n\r\n";
    for (const char* target : {"/logo.png", "/INDEX.HTML", "/nothing", "/web/index.html"}) {
        std::string raw = http_raw(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port) + "\r\n\r\n");
        EXPECT_EQ(raw, not_found) << target;
    }
}

TEST(ServerBlackBox, FileInWebFolderWinsOverEmbeddedCopy) {
    // Declared before the server and so destroyed after it: the folder outlasts the process object
    // that uses it.
    TempDir base;
    fs::create_directories(base.file("web"));
    write_text(base.file("web/index.html"), "<p>my own page</p>");
    write_text(base.file("web/logo.png"), "not really a png");
    ServerProcess server({}, {"ZQW_BASE=" + base.path()});
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    EXPECT_EQ(http_get(server.port(), "/").body, "<p>my own page</p>");
    HttpReply logo = http_get(server.port(), "/logo.png");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.body, "not really a png");
    EXPECT_EQ(http_get(server.port(), "/ball.png").status, 200) << "media not on disk come from the embedded copy";
    // ZQW_BASE is also the data folder: its sub-folders are made there.
    EXPECT_TRUE(fs::is_directory(base.file("recordings")));
    EXPECT_TRUE(fs::exists(base.file("sample_data/Sample 1.txt")));
}

TEST(ServerBlackBox, MovesToTheNextPortWhenTheFirstIsTaken) {
    int first = 0;
    auto held = block_ports(first, 1);
    ASSERT_FALSE(held.empty());
    ServerProcess server({std::to_string(first)});
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    EXPECT_EQ(server.port(), first + 1);
    EXPECT_EQ(http_get(first + 1, "/").status, 200);
}

TEST(ServerBlackBox, AllFiftyPortsTaken) {
    int first = 0;
    // The program tries fifty ports starting at the one given, so first to first + 49 must be held
    // at once. With one gap it would start there and not reach the error.
    auto held = block_ports(first, 50);
    ASSERT_FALSE(held.empty());
    ServerProcess server({std::to_string(first)});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.errors(), "Could not bind a port.\n");
}

TEST(ServerBlackBox, BadPortArgument) {
    // Values on both sides of the range, and text that is no number. Cut to 16 bits, 70000 would
    // become the valid port 4464, so the range has to be checked before any narrowing.
    for (const char* arg : {"0", "70000", "abc", "-5"}) {
        ServerProcess server({arg});
        EXPECT_EQ(server.wait_exit(), 1) << arg;
        EXPECT_NE(server.errors().find("give a port number from 1 to 65535"), std::string::npos) << arg;
        EXPECT_EQ(server.output().find("is running"), std::string::npos) << arg;
    }
}

TEST(ServerBlackBox, RefusesRebindingAndCrossSiteRequests) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const std::string p = std::to_string(port);
    struct Case {
        std::vector<std::string> headers;
        int status;
        const char* why;
    } cases[] = {
        {{"Host: attacker.example:" + p}, 403, "DNS rebinding"},
        {{"Host: 127.0.0.1:" + p + ".attacker.example"}, 403, "prefix of the host"},
        {{"Sec-Fetch-Site: cross-site"}, 403, "cross-site fetch"},
        {{"Sec-Fetch-Site: same-site"}, 403, "a page served from another port of this computer"},
        {{"Sec-Fetch-Site: none"}, 200, "typed into the address bar"},
        {{"Host: 127.0.0.1:" + p, "Host: attacker.example"}, 403, "a second Host naming another server"},
        {{"Origin: http://attacker.example"}, 403, "foreign origin"},
        {{"Host: localhost:" + p, "Origin: http://localhost:" + p, "Sec-Fetch-Site: same-origin"}, 200, "own page"},
    };
    // The 200 cases matter as much as the refusals: they show that an address typed by hand and
    // the program's own page under the name localhost still get through.
    for (const auto& c : cases) {
        HttpReply r = http_request(port, "GET", "/", "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.why;
        if (c.status == 403) {
            EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << c.why;
            // 21 is the length of the prefix up to the opening quote of the error text, so the
            // wording itself is left free.
            EXPECT_EQ(r.body.compare(0, 21, "{\"ok\":false,\"error\":\""), 0) << c.why << r.body;
        }
    }
}

TEST(ServerBlackBox, OversizedPostIsRefusedWithoutReadingIt) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    // Announces 300,000,000 bytes but sends three, so the refusal has to be decided from the
    // header; a program that waited for the body would not get it.
    std::string raw = http_raw(server.port(), "POST /import HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(server.port()) +
                                                  "\r\nContent-Length: 300000000\r\n\r\nabc");
    EXPECT_EQ(raw.compare(0, 13, "HTTP/1.1 413 "), 0) << raw;
    EXPECT_NE(raw.find("{\"ok\":false,\"error\":"), std::string::npos);
}

TEST(ServerBlackBox, MalformedRequestsNeverStopTheServer) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A bad escape: no reply, one log line, and the server goes on.
    EXPECT_EQ(http_raw(port, "GET /?q=%zz HTTP/1.1\r\n" + host + "\r\n"), "");
    // A connection that sends nothing: closed without a reply or a log line.
    EXPECT_EQ(http_raw(port, "", 0.5), "");
    EXPECT_EQ(http_raw(port, "\r\n\r\n"), "HTTP/1.1 404 Not Found\r\nContent-Length:0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_get(port, "/").status, 200);
    // Leaves time for late log lines to arrive before stderr is compared as a whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The exact match allows one line, the one from "%zz", where std::stoi finds no hex digit to
    // read. "stoi" is the what() text of that exception in libstdc++.
    EXPECT_EQ(server.errors(), "[handle] exception: stoi\n");
}

TEST(ServerBlackBox, AnswersTwoHundredConcurrentConnections) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            if (http_get(port, "/ball.png").status == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 200);
}

}  // namespace
