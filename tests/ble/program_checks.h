#pragma once
// Checks of the running program shared by the end-to-end tests of the link.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "test_support.h"

namespace bletest {

using zqw_test::ServerProcess;

// The value of a top-level key of a flat JSON reply, as written.
inline std::string jsonValue(const std::string& json, const std::string& key) {
    std::string needle = "\"" + key + "\":";
    size_t at = json.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    size_t end = at;
    if (json[at] == '"') {
        end = json.find('"', at + 1) + 1;
    } else {
        while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']') ++end;
    }
    return json.substr(at, end - at);
}

inline std::map<std::string, std::string> keyValueLines(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// The program's own error output must hold no sanitizer report: a report in
// the child process would not fail the test by itself.
inline void expectCleanErrors(ServerProcess& program) {
    std::string errors = program.errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

// "/bt_available" is true and "/scan" lists the lamp and then the strap (in
// ascending address order).
inline void expectLampAndStrapFound(ServerProcess& program, const std::string& strapName, const std::string& strapAddress) {
    EXPECT_EQ(zqw_test::http_get(program.port(), "/bt_available").body, "{\"available\":true}");
    EXPECT_EQ(zqw_test::http_get(program.port(), "/scan").body,
              "{\"success\":true,\"devices\":[{\"name\":\"Desk Lamp\",\"address\":\"3C:71:BF:10:20:30\"},"
              "{\"name\":\"" + strapName + "\",\"address\":\"" + strapAddress + "\"}]}");
    expectCleanErrors(program);
}

}  // namespace bletest
