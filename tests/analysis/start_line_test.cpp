// Helpers parked at the start line begin only when the calling thread starts
// them, see everything it wrote before, and return when the work is called
// off, also from waiting for a size that never comes.
#include "analysis/start_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using analysis_detail::StartLine;

TEST(StartLine, HelpersStartTogetherAndSeeWhatWasPrepared) {
    for (const bool call_off : {false, true}) {
        SCOPED_TRACE(call_off);
        StartLine line;
        std::vector<int> prepared(1000, 0);
        std::atomic<int> started{0}, wrong{0};
        std::vector<std::thread> helpers;
        for (int t = 0; t < 6; ++t)
            helpers.emplace_back([&] {
                // A size of 0 means none is published yet, so a helper waits for one first; with
                // 42 in place it keeps polling until the line opens.
                while (!line.opening()) {
                    if (line.size() == 0) line.wait_for_size();
                    std::this_thread::yield();
                }
                // When the work is called off, arrive() returns false and the helper leaves before
                // counting itself, so started must end at 0.
                if (!line.arrive()) return;
                ++started;
                for (int v : prepared)
                    if (v != 7) ++wrong;
            });
        line.publish_size(42);
        // Plain, unsynchronised writes, made while helpers may already be running. The entries
        // begin at 0, so a helper reading them before start() would add to wrong.
        for (int& v : prepared) v = 7;
        line.start(helpers.size(), call_off);
        for (auto& h : helpers) h.join();
        EXPECT_EQ(line.size(), 42u);
        EXPECT_EQ(started.load(), call_off ? 0 : 6);
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(StartLine, CallingOffWakesHelpersStillWaitingForASize) {
    StartLine line;
    std::atomic<int> returned{0};
    std::vector<std::thread> helpers;
    for (int t = 0; t < 4; ++t)
        helpers.emplace_back([&] {
            line.wait_for_size();
            EXPECT_TRUE(line.opening());
            if (!line.arrive()) ++returned;
        });
    // No size was published, so start() itself has to release the helpers, or the joins below
    // would hang.
    line.start(helpers.size(), true);
    for (auto& h : helpers) h.join();
    EXPECT_EQ(returned.load(), 4);
    EXPECT_EQ(line.size(), 0u);
}

TEST(StartLine, TouchPagesWritesOneValueInEveryPage) {
    // 3077 floats in steps of 1024 (4096 bytes): zeros are due at 0, 1024, 2048 and 3072, the last
    // in a tail of five.
    std::vector<float> block(3 * 1024 + 5, 1.0f);
    analysis_detail::touch_pages(block.data(), block.size());
    for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], i % 1024 == 0 ? 0.0f : 1.0f) << i;
}

}  // namespace
