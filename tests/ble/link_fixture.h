#pragma once
// Shared by the link tests: a WinBle on a simulated radio with compressed
// time, callbacks that record what the link delivers, and the log file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_sim_radio.h"
#include "ble/ble_text.h"
#include "ble/win_ble.h"
#include "test_support.h"

namespace bletest {

using namespace std::chrono_literals;

// Stands in for the Engine: the callbacks take `mutex`, as the Engine's take
// its own, so that lock-order faults show under the thread sanitizer.
class Recorder {
public:
    SampleCallback samples() {
        return [this](const std::vector<double>& batch) {
            std::lock_guard<std::mutex> lock(mutex);
            received.insert(received.end(), batch.begin(), batch.end());
            ++batches;
            changed.notify_all();
        };
    }
    StatusCallback statuses() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(text);
            changed.notify_all();
        };
    }
    bool waitForStatus(const std::string& text, std::chrono::milliseconds timeout = 120s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& t : texts)
                if (t == text) return true;
            return false;
        });
    }
    bool waitForSamples(size_t count, std::chrono::milliseconds timeout = 120s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return received.size() >= count; });
    }
    std::vector<std::string> statusTexts() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::vector<double> sampleValues() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    int sampleBatches() {
        std::lock_guard<std::mutex> lock(mutex);
        return batches;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<double> received;
    int batches = 0;
};

// The two hints that name the place where this system pairs devices.
inline std::string deviceNotFoundText() {
    return std::string("Device not found. Try scanning again, or pair the H10 in ") + bluetoothSettingsPlace() +
           " first.";
}
inline std::string unreachableText(const std::string& last) {
    return "Could not reach the Polar ECG service (" + last + "). Moisten the strap, keep it close, and in " +
           bluetoothSettingsPlace() + " pair the H10, then try again.";
}

// The texts of a strap that does not stream.
inline std::string refusedText(const std::string& status) {
    return "The strap refused to start ECG (" + status + "). Pair the H10 in " + std::string(bluetoothSettingsPlace()) +
           ", then try again.";
}
inline std::string noEcgText() {
    return std::string("No ECG from the strap. Moisten the strap, keep it close, and pair the H10 in ") +
           bluetoothSettingsPlace() + ", then try again.";
}

// "HH:MM:SS  [BLE] " and then the text.
inline bool isStampedLogLine(const std::string& line) {
    const std::string form = "99:99:99  [BLE] ";
    if (line.size() < form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
    return true;
}

// Every duration of the radio and of the link's waits runs this much faster.
constexpr double timeScale = 20.0;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home.path() + "/Documents/ZQW-Live");
        ::setenv("USERPROFILE", home.path().c_str(), 1);
        sim = std::make_shared<SimRadio>();
        sim->setTimeScale(timeScale);
        link = std::make_unique<WinBle>(sim);
    }
    void TearDown() override {
        sim->setBlockingHook(nullptr);
        link->stop();
        EXPECT_TRUE(link->waitForConnectThreads(20s)) << "a connection thread did not end";
        sim->shutdown();
        link.reset();
        ::unsetenv("USERPROFILE");
    }

    void connectStrap(Recorder& to) { link->connect(strapText, to.samples(), to.statuses()); }

    // The texts of the log lines so far, after checking each line's form.
    std::vector<std::string> logTexts() {
        std::string bytes = zqw_test::read_text(home.path() + "/Documents/ZQW-Live/zqw_log.txt");
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string line = bytes.substr(start, end - start);
            EXPECT_TRUE(isStampedLogLine(line)) << "log line \"" << line << "\"";
            lines.push_back(line.size() >= 16 ? line.substr(16) : line);
        }
        EXPECT_EQ(start, bytes.size()) << "the log ends with a line that has no CR LF";
        return lines;
    }

    const std::string strapText = "E4:2F:1A:B2:C3:D4";
    zqw_test::TempDir home;
    // Members, so that they outlive every callback the link may still make
    // until TearDown has stopped it.
    Recorder recorder;
    Recorder later;
    std::shared_ptr<SimRadio> sim;
    std::unique_ptr<WinBle> link;
};

}  // namespace bletest
