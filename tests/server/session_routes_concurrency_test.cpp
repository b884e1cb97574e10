// Many clients at once against the running program: streams open while
// others seek, mark, stop and start, and bursts of starts from several tabs.
// Built with ThreadSanitizer, the program reports any data race on stderr.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using zqw_test::http_get;
using zqw_test::http_raw;
using zqw_test::ServerProcess;

std::string stream_request(int port) {
    return "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Called once the client threads are joined: the server must still answer, and its stderr must
// hold neither a sanitizer report nor a "[handle]" line, which the program writes when a request
// ends in an exception.
void expect_healthy(ServerProcess& server) {
    auto status = http_get(server.port(), "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body.rfind("{\"mode\":", 0), 0u) << status.body.substr(0, 80);
    EXPECT_EQ(server.errors().find("Sanitizer"), std::string::npos) << server.errors();
    EXPECT_EQ(server.errors().find("[handle]"), std::string::npos) << server.errors();
}

TEST(SessionConcurrency, StreamsStayWholeWhileOthersDriveTheSession) {
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    http_get(port, "/start_replay?file=Sample%201.txt&speed=8");

    // Sized before the threads start and not resized later, so each client can write its own
    // element without a lock. The joins come before the first read.
    std::vector<std::string> streamed(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < streamed.size(); ++i)
        clients.emplace_back([&, i] { streamed[i] = http_raw(port, stream_request(port), 3.0); });

    // One row per client, run through eight times, so 96 requests compete with the four streams.
    // Rows three and four replace each other's sessions, so the replies depend on the interleaving
    // and are not checked.
    const char* actions[][3] = {
        {"/seek?frac=0.3", "/mark?key=2", "/status"},
        {"/mark?key=5", "/seek?frac=0.9", "/recordings"},
        {"/stop", "/start_replay?file=Sample%202.txt&speed=8", "/mark?key=1"},
        {"/start_live?address=AA:BB:CC:DD:EE:FF", "/stop", "/start_replay?file=Sample%201.txt&speed=4"},
    };
    for (auto& list : actions) {
        clients.emplace_back([&, list] {
            for (int round = 0; round < 8; ++round)
                for (const char* target : list) http_get(port, target);
        });
    }
    for (auto& t : clients) t.join();

    for (const std::string& s : streamed) {
        ASSERT_EQ(s.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << s.substr(0, 80);
        size_t events = 0;
        for (size_t at = s.find("\r\n\r\n"); (at = s.find("data: {", at)) != std::string::npos; ++at) {
            size_t end = s.find("\n\n", at);
            if (end == std::string::npos) break;  // cut off when the client hung up
            // 22 is the length of the closing member with its brace. A snapshot cut short or mixed
            // with another would not have it right before the blank line.
            EXPECT_EQ(s.substr(end - 22, 22), "\"app_version\":\"1.0.0\"}") << "every event is one whole snapshot";
            ++events;
        }
        EXPECT_GE(events, 20u) << "a stream must keep sending while the session changes";
    }
    expect_healthy(server);
}

TEST(SessionConcurrency, BurstsOfSimultaneousStartsAndStops) {
    // Two tabs pressing start at the same moment must never leave two
    // workers behind or end the process.
    ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const char* targets[] = {
        "/start_replay?file=Sample%201.txt&speed=8", "/start_replay?file=Sample%202.txt&speed=2",
        "/start_live?address=AA:BB:CC:DD:EE:FF",     "/stop",
        "/start_replay?file=Sample%201.txt&speed=1000", "/start_live?address=11:22:33:44:55:66&device=X",
    };
    for (int round = 0; round < 6; ++round) {
        // A barrier made anew for each round: the tabs spin until eight have arrived, so the
        // requests go out close together instead of in the order the threads were created.
        std::atomic<int> ready{0};
        std::vector<std::thread> tabs;
        for (int t = 0; t < 8; ++t) {
            tabs.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 8) std::this_thread::yield();
                // Shifts the targets by one tab per round. With eight tabs and six targets two are
                // sent twice: the first two in round 0, the second and third in round 1.
                auto reply = http_get(port, targets[(t + round) % 6]);
                EXPECT_EQ(reply.body, "{\"ok\":true}") << targets[(t + round) % 6];
            });
        }
        for (auto& t : tabs) t.join();
    }
    // Which request of the last burst wins is open, so one more stop brings the session to a known
    // state before it is checked.
    EXPECT_EQ(http_get(port, "/stop").body, "{\"ok\":true}");
    EXPECT_NE(http_get(port, "/status").body.find("\"running\":false"), std::string::npos);
    expect_healthy(server);
}

}  // namespace
