#pragma once
// A private D-Bus daemon with the fake BlueZ of fake_bluez.py on it, for the
// tests of the BlueZ platform. Both processes are killed and reaped when the
// object goes, however the test ends, and die with the test program if it
// is killed itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_platform_bluez.h"
#include "test_support.h"

namespace bletest {

// BlueZ's time limits for the tests: short, so that the failures that wait
// for one come quickly.
inline blePlatform::BluezLimits shortBluezLimits() {
    using namespace std::chrono_literals;
    blePlatform::BluezLimits limits;
    limits.call = 2000ms;
    limits.probe = 2000ms;
    limits.connect = 2000ms;
    limits.servicesResolved = 300ms;
    limits.discover = 1000ms;
    return limits;
}

class FakeBluez {
public:
    // Starts the daemon and, unless `scenario` is empty, the fake BlueZ with
    // that scenario; ready() says whether both came up.
    explicit FakeBluez(const std::string& scenario = "normal") {
        socket = dir.file("bus");
        daemon = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                       {}, dir.file("daemon.out"));
        up = waitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10));
        if (up && !scenario.empty()) {
            fake = spawn({"/usr/bin/python3", zqw_test::source_dir() + "/tests/ble/fake_bluez.py", "--scenario", scenario,
                          "--events", dir.file("events.txt")},
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + address()}, dir.file("fake.out"));
            up = waitForEvent("ready", std::chrono::seconds(20));
        }
    }
    ~FakeBluez() {
        end(fake);
        end(daemon);
    }
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    bool ready() const { return up; }
    std::string address() const { return "unix:path=" + socket; }
    std::string busEnv() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address(); }
    std::string eventsPath() const { return dir.file("events.txt"); }
    // What the fake said about itself, for failure messages.
    std::string fakeOutput() const { return zqw_test::read_text(dir.file("fake.out")); }

    void dropLink() { ::kill(fake, SIGUSR1); }
    // SIGUSR2: the late adapter comes, held calls are answered.
    void signal(int number) { ::kill(fake, number); }
    void killFake() { end(fake); }
    void killBus() { end(daemon); }

    // The lines of the fake's event file so far.
    std::vector<std::string> events() const {
        std::vector<std::string> lines;
        std::istringstream in(zqw_test::read_text(dir.file("events.txt")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool hasEvent(const std::string& start) const {
        for (const auto& line : events())
            if (line.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    bool waitForEvent(const std::string& start, std::chrono::milliseconds limit) const {
        return waitUntil([&] { return hasEvent(start); }, limit);
    }

    static constexpr const char* strapAddress = "E4:2F:1A:0A:1B:2C";
    static constexpr const char* strapName = "Polar H10 0A1B2C3D";
    static constexpr const char* strapPath = "/org/bluez/hci0/dev_E4_2F_1A_0A_1B_2C";
    static constexpr const char* dataPath = "/org/bluez/hci0/dev_E4_2F_1A_0A_1B_2C/service0010/char0014";
    static constexpr const char* controlPath = "/org/bluez/hci0/dev_E4_2F_1A_0A_1B_2C/service0010/char0011";

private:
    template <class Ready>
    static bool waitUntil(Ready ready, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& output) {
        env.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    zqw_test::TempDir dir;
    std::string socket;
    pid_t daemon = -1;
    pid_t fake = -1;
    bool up = false;
};

}  // namespace bletest
