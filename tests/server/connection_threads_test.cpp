// The threads that serve connections: one that has served a connection
// serves the next, and the ones left idle end on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The thread ids of process `pid`.
std::set<int> thread_ids(int pid) {
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ids.insert(std::stoi(entry.path().filename().string()));
    return ids;
}

std::set<int> without(const std::set<int>& all, const std::set<int>& some) {
    std::set<int> rest;
    std::set_difference(all.begin(), all.end(), some.begin(), some.end(), std::inserter(rest, rest.end()));
    return rest;
}

TEST(ConnectionThreads, OneAfterTheOtherShareAThreadAndIdleThreadsEnd) {
    zqw_test::ServerProcess server;
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    const int port = server.port();
    const std::set<int> before = thread_ids(server.pid());
    ASSERT_EQ(zqw_test::http_get(port, "/status").status, 200);
    // The thread that served it ends after its wait for a next connection
    // (a loaded machine may take longer than that wait).
    const auto rest_by = std::chrono::steady_clock::now() + 120s;
    while (!without(thread_ids(server.pid()), before).empty() && std::chrono::steady_clock::now() < rest_by)
        std::this_thread::sleep_for(50ms);
    const std::set<int> resting = thread_ids(server.pid());

    // The thread that served the first request is still there after the
    // last: it served them all, or most (one more may start while the one
    // before is still closing its socket).
    ASSERT_EQ(zqw_test::http_get(port, "/status").status, 200);
    const std::set<int> first = without(thread_ids(server.pid()), resting);
    ASSERT_FALSE(first.empty()) << "the thread that served a request ended at once";
    for (int i = 0; i < 50; ++i) ASSERT_EQ(zqw_test::http_get(port, "/status").status, 200) << i;
    const std::set<int> after = without(thread_ids(server.pid()), resting);
    EXPECT_LT(without(first, after).size(), first.size()) << "a new thread served each request";
    EXPECT_LE(after.size(), 10u);

    // A burst at once needs a thread each; afterwards they all end.
    std::vector<std::thread> clients;
    std::vector<int> codes(60);
    for (int i = 0; i < 60; ++i) clients.emplace_back([&, i] { codes[i] = zqw_test::http_get(port, "/status").status; });
    for (std::thread& t : clients) t.join();
    for (int code : codes) EXPECT_EQ(code, 200);
    size_t left = without(thread_ids(server.pid()), resting).size();
    for (int i = 0; i < 1200 && left > 0; ++i) {
        std::this_thread::sleep_for(100ms);
        left = without(thread_ids(server.pid()), resting).size();
    }
    EXPECT_EQ(left, 0u) << "idle connection threads were left behind";
    EXPECT_EQ(zqw_test::http_get(port, "/status").status, 200);
}

}  // namespace
