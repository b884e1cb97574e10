// The name that chooses the system's radio is the system's own: "winrt"
// names the Windows Runtime radio on Windows only, so on Linux it is an
// unknown value, and the complaint lists Linux's values.
#include <gtest/gtest.h>

#include "ble/ble_platform.h"
#include "program_checks.h"

namespace {

using namespace zqw_test;
using namespace bletest;

TEST(SystemRadioName, IsBluezOnLinux) { EXPECT_STREQ(blePlatform::systemPlatformName(), "bluez"); }

TEST(SystemRadioName, WinrtIsUnknownOnLinux) {
    TempDir nowhere;
    ServerProcess program({}, {"ZQW_BLE=winrt", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + nowhere.file("bus")});
    ASSERT_TRUE(program.wait_ready()) << program.errors();
    EXPECT_EQ(http_get(program.port(), "/bt_available").body, "{\"available\":false}");
    EXPECT_NE(program.errors().find("[ble] unknown ZQW_BLE value \"winrt\" (bluez, sim or none): no Bluetooth adapter\n"),
              std::string::npos)
        << program.errors();
    expectCleanErrors(program);
}

}  // namespace
