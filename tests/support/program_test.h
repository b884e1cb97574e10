#pragma once
// The fixture of the black-box tests: the program started fresh for each
// test on a free port with its own HOME, any session stopped after it, and a
// sanitizer report on its standard error failing the test.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace zqw_test {

struct ProgramTest : ::testing::Test {
    ServerProcess server;
    int port = 0;
    std::string data;  // the program's data folder, Documents/ZQW-Live in its HOME

    void SetUp() override;
    void TearDown() override;
    // The body of a GET reply that must answer 200.
    std::string body(const std::string& target);
};

}  // namespace zqw_test
