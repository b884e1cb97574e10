// Base64 text against the RFC 4648 examples and Python's base64 module.
#include "report/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64, StandardExamplesAndPadding) {
    struct Case {
        const char* input;
        const char* text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) EXPECT_EQ(base64_encode(bytes_of(c.input)), c.text) << '"' << c.input << '"';
    // The last two characters of the alphabet and bits set high in every byte.
    EXPECT_EQ(base64_encode({0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(base64_encode({0xFF}), "/w==");
}

TEST(Base64, AgreesWithPythonForEveryLengthAndByteValue) {
    // Lengths 0 to 299 as consecutive prefixes of one buffer holding every
    // byte value; Python prints one encoding per line.
    std::vector<uint8_t> data(299);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 97 + 13);
    std::string expected;
    for (size_t n = 0; n < data.size(); ++n)
        expected += base64_encode(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(n))) + "\n";
    auto r = zqw_test::run_python(
        "import base64, sys\nd = sys.stdin.buffer.read()\n"
        "for n in range(len(d)): print(base64.b64encode(d[:n]).decode())\n",
        std::string(data.begin(), data.end()));
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected);
}

}  // namespace
