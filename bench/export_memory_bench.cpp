// The peak memory of an export of a 60-minute session (save, ECG and
// heart-rate text, EDF+, the time-frequency analysis, images, logpower CSV
// and PDF report), beside the figure the jobs' memory check asks for. Run
// it on its own (--benchmark_filter), so that the process's peak is this
// export's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/memory_check.h"
#include "engine/recording_readers.h"
#include "server/assets.h"

namespace {

constexpr size_t hour_samples = 60 * 60 * 130;

// Sample 1 repeated to a full hour: a realistic ECG, not a synthetic ramp.
std::vector<double> hour_of_ecg() {
    const std::string* text = embedded_asset("Sample 1.txt");
    std::vector<double> one = parse_ecg_text(text ? *text : std::string("0\n"));
    std::vector<double> ecg;
    ecg.reserve(hour_samples);
    while (ecg.size() < hour_samples) ecg.insert(ecg.end(), one.begin(), one.end());
    ecg.resize(hour_samples);
    return ecg;
}

double peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;  // kB on Linux
}

void BM_ExportHourPeakMemory(benchmark::State& state) {
    const std::string data = (std::filesystem::temp_directory_path() / "zqw-export-memory-bench").string();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data + "/recordings");
    static Engine e;
    const double before = peak_resident_bytes();
    for (auto _ : state) {
        {
            std::lock_guard<std::recursive_mutex> lock(e.mutex);
            e.data_dir = data;
            e.mode = "replay";
            e.name_id = "hour";
            e.replay_samples = hour_of_ecg();
            e.replay_total = static_cast<int32_t>(e.replay_samples.size());
            e.replay_pos = e.replay_total;
            e.reset_session();
        }
        e.start_export();
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> lock(e.mutex);
                if (e.export_status != "exporting") break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        if (e.export_status != "done") state.SkipWithError(("export ended " + e.export_error).c_str());
    }
    state.counters["peak_MB"] = peak_resident_bytes() / 1e6;
    state.counters["peak_before_MB"] = before / 1e6;
    state.counters["check_asks_MB"] = static_cast<double>(tfr_memory_needed(hour_samples)) / 1e6;
    state.counters["matrices_MB"] = static_cast<double>(hour_samples) * 320 * 4 * 2 / 1e6;
    std::filesystem::remove_all(data);
}
BENCHMARK(BM_ExportHourPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
