/*
 * Holds each test back until the server's banner is out, because the port copied for its requests
 * is read from that text and is 0 before it.
 */
#include "program_test.h"

namespace zqw_test {

void ProgramTest::SetUp() {
    ASSERT_TRUE(server.wait_ready()) << server.errors();
    port = server.port();
    data = server.home() + "/Documents/ZQW-Live";
}

void ProgramTest::TearDown() {
    http_get(port, "/stop");
    EXPECT_EQ(server.errors().find("Sanitizer"), std::string::npos) << server.errors();
}

std::string ProgramTest::body(const std::string& target) {
    HttpReply r = http_get(port, target);
    EXPECT_EQ(r.status, 200) << target;
    return r.body;
}

}  // namespace zqw_test
