// Address text, GATT status names and the log file's place and form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "ble/ble_log.h"
#include "ble/ble_text.h"
#include "link_fixture.h"

namespace {

// The first field fills the top byte of the 48-bit address, and fields never reached stay 0, so
// "AA:BB" becomes 0xAABB00000000. Bad text raises no error: parsing keeps what it has read so far,
// which means a result of 0 can stand for either empty text or an all-zero address.
TEST(ParseBluetoothAddress, ReadsUpToSixFieldsMostSignificantFirst) {
    struct Case {
        const char* text;
        uint64_t address;
        const char* why;
    } cases[] = {
        {"E4:2F:1A:B2:C3:D4", 0xE42F1AB2C3D4, "the usual form"},
        {"e4:2f:1a:b2:c3:d4", 0xE42F1AB2C3D4, "lower-case digits"},
        {"AA:BB", 0xAABB00000000, "missing fields count as 0"},
        {"1AB:2:3:4:5:6", 0xAB0203040506, "a field above FF keeps its low byte"},
        {"123456789ABCDEF12:0:0:0:0:1", 0x120000000001, "a very long field cannot overflow"},
        {"1:2:3:4:5:6:7", 0x010203040506, "a seventh field is not read"},
        {"", 0, "nothing"},
        {"zz:11", 0, "reading stops at the first field without digits"},
        {"11-22:33", 0x110000000000, "reading stops at a wrong separator"},
        {"0x1f:2", 0x1F0200000000, "a 0x prefix is allowed, as in %x"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBluetoothAddress(c.text), c.address) << c.text << ": " << c.why;
}

TEST(FormatBluetoothAddress, SixUpperCaseBytesAndBack) {
    EXPECT_EQ(formatBluetoothAddress(0xE42F1AB2C3D4), "E4:2F:1A:B2:C3:D4");
    EXPECT_EQ(formatBluetoothAddress(0x000000000A0B), "00:00:00:00:0A:0B");
    EXPECT_EQ(formatBluetoothAddress(0xFFFF123456789ABC), "12:34:56:78:9A:BC") << "only the low 48 bits";
    // Zero, a mixed value and all ones go through both functions, so padding, byte order and the
    // full 48-bit range must agree between them.
    for (uint64_t a : {uint64_t(0), uint64_t(0x0102030405F0), uint64_t(0xFFFFFFFFFFFF)})
        EXPECT_EQ(parseBluetoothAddress(formatBluetoothAddress(a)), a);
}

TEST(GattStatusText, NamesEveryStatus) {
    using blePlatform::GattStatus;
    EXPECT_EQ(gattStatusText(GattStatus::Success), "Success");
    EXPECT_EQ(gattStatusText(GattStatus::Unreachable), "Unreachable");
    EXPECT_EQ(gattStatusText(GattStatus::ProtocolError), "ProtocolError");
    EXPECT_EQ(gattStatusText(GattStatus::AccessDenied), "AccessDenied");
    // 7 matches none of the named statuses, so this exercises the fallback text.
    EXPECT_EQ(gattStatusText(GattStatus(7)), "Unknown");
}

// The path function takes the environment lookup as an argument, so these rows are tested without
// touching the process's own variables.
TEST(BleLogPath, PrefersUserProfileThenHomeThenCurrentFolder) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* path;
    } cases[] = {
        {{{"USERPROFILE", "/p"}, {"HOME", "/h"}}, "/p/Documents/ZQW-Live/zqw_log.txt"},
        {{{"HOME", "/h"}}, "/h/Documents/ZQW-Live/zqw_log.txt"},
        {{}, "./Documents/ZQW-Live/zqw_log.txt"},
    };
    for (const Case& c : cases) {
        // Like the real getenv, it returns null for an unset variable. The pointer refers to a
        // string inside the row's map, which outlives the call.
        auto getenv = [&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(bleLogPath(getenv), c.path);
    }
}

// The log goes to the profile folder even where the data folder would be
// elsewhere, one "HH:MM:SS  [BLE] text" line at a time, ended by CR LF.
TEST(BleLog, AppendsStampedLinesEndedByCrLf) {
    // Both variables point to separate folders that are ready for a log, so the file's absence
    // under `home` at the end shows a choice and not a failed write.
    zqw_test::TempDir profile, home;
    // The folder has to exist before the first call, since bleLog does not create it and would
    // drop the line.
    std::filesystem::create_directories(profile.path() + "/Documents/ZQW-Live");
    std::filesystem::create_directories(home.path() + "/Documents/ZQW-Live");
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    bleLog("first");
    bleLog("second line");
    std::string bytes = zqw_test::read_text(profile.path() + "/Documents/ZQW-Live/zqw_log.txt");
    // Each line starts with 16 bytes: 8 for the time, 2 spaces, 5 for "[BLE]" and 1 space. With
    // "first" and CR LF the first line takes 16 + 5 + 2 = 23 bytes, so the second starts at 23 and
    // its text at 23 + 16 = 39.
    ASSERT_EQ(bytes.size(), 16 + 5 + 2 + 16 + 11 + 2) << bytes;
    EXPECT_TRUE(bletest::isStampedLogLine(bytes.substr(0, 23)));
    EXPECT_EQ(bytes.substr(16, 7), "first\r\n");
    EXPECT_TRUE(bletest::isStampedLogLine(bytes.substr(23)));
    EXPECT_EQ(bytes.substr(39), "second line\r\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/Documents/ZQW-Live/zqw_log.txt"));
    ::unsetenv("USERPROFILE");
}

// Logging to a missing folder must neither fail the caller nor leave anything behind.
TEST(BleLog, WithoutTheFolderTheLineIsLostAndNothingIsCreated) {
    zqw_test::TempDir profile;
    ::setenv("USERPROFILE", profile.path().c_str(), 1);
    bleLog("nowhere to go");
    // Checking the topmost folder of the path is enough: creating any deeper part would have
    // created this one too.
    EXPECT_FALSE(std::filesystem::exists(profile.path() + "/Documents"));
    ::unsetenv("USERPROFILE");
}

}  // namespace
