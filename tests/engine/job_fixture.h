#pragma once
// The Engine of a job test, with a temporary data folder, and what such
// tests share: recordings cut from the samples, waiting for a job's end,
// the files a job left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/recording_readers.h"
#include "test_support.h"

namespace zqw_test {

// `seconds` of the first sample, repeated as often as it takes.
inline std::vector<double> sample_seconds(size_t seconds) {
    const std::vector<double> sample = parse_ecg_text(read_text(source_dir() + "/Resources/sample_data/Sample 1.txt"));
    std::vector<double> ecg(seconds * 130);
    for (size_t i = 0; i < ecg.size(); ++i) ecg[i] = sample[i % sample.size()];
    return ecg;
}

// The first minute of the first sample: long enough for the analysis and
// the report, short enough to analyse quickly.
inline std::vector<double> one_minute() { return sample_seconds(60); }

inline std::string raw_text(const std::vector<double>& ecg) {
    std::string text;
    for (double v : ecg) text += std::to_string(static_cast<int>(v)) + "\n";
    return text;
}

inline bool wait_for(const std::function<bool()>& done, double seconds = 600) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every file below `folder`, by its path relative to it, with its bytes.
inline std::map<std::string, std::string> files_below(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_text(it->path());
    return files;
}

struct JobTest : ::testing::Test {
    TempDir data;
    Engine e;
    JobTest() { use_data_dir(data.path()); }
    ~JobTest() override {
        wait_for([&] { return field(e.export_status) != "exporting" && field(e.tfr_status) != "computing"; });
        wait_for([&] { return !e.batch_running.load(); });
        override_available_memory(std::nullopt);
        override_address_space_limit(std::nullopt);
    }
    void use_data_dir(const std::string& dir) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.data_dir = dir;
        std::filesystem::create_directories(e.recordings_dir());
    }
    std::string field(const std::string& f) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        return f;
    }
    // A replay named S01 that has played all of `ecg`, with no worker.
    void played(std::vector<double> ecg) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.mode = "replay";
        e.name_id = "S01";
        e.replay_samples = std::move(ecg);
        e.replay_total = static_cast<int32_t>(e.replay_samples.size());
        e.replay_pos = e.replay_total;
        e.session_start = 1700000000;
        e.markers = {{1625, 3}};
    }
    void export_and_wait() {
        e.start_export();
        ASSERT_TRUE(wait_for([&] { return field(e.export_status) != "exporting"; }));
    }
    void run_batch(const std::string& folder) {
        e.start_batch(folder, false, "");
        ASSERT_TRUE(wait_for([&] { return !e.batch_running.load(); }));
    }
    // The person's folder with one recording of a minute.
    void person(const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(folder + "/" + name);
        write_text(folder + "/" + name + "/" + name + "-rec.txt", raw_text(one_minute()));
    }
};

}  // namespace zqw_test
