// One metrics pass as the live session runs it every second: RR intervals from
// the whole ECG, the heart-rate series and the coupling score (P = 16 s,
// C = 2, step 0.1 s), on 10- and 60-minute recordings made by repeating the
// first sample recording. The numpy/scipy peer (analysis_peer.py) runs the
// same pipeline on the same samples in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/hr_series.h"
#include "analysis/live_score.h"
#include "analysis/rr.h"

namespace {

const std::filesystem::path kBenchDir = std::filesystem::path(__FILE__).parent_path();

std::vector<double> recording_of_minutes(int minutes) {
    std::ifstream in(kBenchDir / "../Resources/sample_data/Sample 1.txt", std::ios::binary);
    std::vector<double> base;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l != "\r") base.push_back(std::stod(l));
    if (base.empty()) throw std::runtime_error("sample recording not found");
    const size_t n = static_cast<size_t>(minutes) * 60 * 130;
    std::vector<double> ecg(n);
    for (size_t i = 0; i < n; ++i) ecg[i] = base[i % base.size()];
    return ecg;
}

size_t metrics_pass(const std::vector<double>& ecg) {
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    const std::vector<double> hr = hr_series_10hz(ecg, rr, 130.0);
    const std::vector<double> z = live_score_series(rr, static_cast<int32_t>(ecg.size()), 16.0, 130.0, 2, 0.1);
    return rr.size() + hr.size() + z.size();
}

void BM_MetricsPass(benchmark::State& state) {
    const std::vector<double> ecg = recording_of_minutes(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(metrics_pass(ecg));
    state.counters["samples"] = static_cast<double>(ecg.size());
}
BENCHMARK(BM_MetricsPass)->Arg(10)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

// The three stages on their own, to see where the time goes.
void BM_EcgToRr(benchmark::State& state) {
    const std::vector<double> ecg = recording_of_minutes(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ecg_to_rr(ecg, 130.0, 300));
}
BENCHMARK(BM_EcgToRr)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_HrSeries(benchmark::State& state) {
    const std::vector<double> ecg = recording_of_minutes(static_cast<int>(state.range(0)));
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    for (auto _ : state) benchmark::DoNotOptimize(hr_series_10hz(ecg, rr, 130.0));
}
BENCHMARK(BM_HrSeries)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_LiveScore(benchmark::State& state) {
    const std::vector<double> ecg = recording_of_minutes(static_cast<int>(state.range(0)));
    const std::vector<double> rr = ecg_to_rr(ecg, 130.0, 300);
    const auto n = static_cast<int32_t>(ecg.size());
    for (auto _ : state) benchmark::DoNotOptimize(live_score_series(rr, n, 16.0, 130.0, 2, 0.1));
}
BENCHMARK(BM_LiveScore)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The peer times its own passes (interpreter start and file reading left
// out); each of them is reported as one iteration. The C++ pass is timed as
// often beside it, and "speedup" is the ratio of the two medians.
void BM_PeerMetricsPass(benchmark::State& state) {
    const std::vector<double> ecg = recording_of_minutes(static_cast<int>(state.range(0)));
    const int repeats = static_cast<int>(state.max_iterations);
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("zqw_analysis_bench_" + std::to_string(getpid()) + ".f64");
    {
        std::ofstream out(data, std::ios::binary);
        out.write(reinterpret_cast<const char*>(ecg.data()), static_cast<std::streamsize>(ecg.size() * sizeof(double)));
    }
    const std::string command = "/usr/bin/python3 '" + (kBenchDir / "analysis_peer.py").string() + "' bench '" +
                                data.string() + "' " + std::to_string(repeats);
    std::vector<double> peer;
    if (FILE* p = popen(command.c_str(), "r")) {
        double seconds;
        while (std::fscanf(p, "%lf", &seconds) == 1) peer.push_back(seconds);
        pclose(p);
    }
    std::filesystem::remove(data);
    if (static_cast<int>(peer.size()) != repeats) {
        state.SkipWithError("the numpy/scipy peer did not run");
        return;
    }

    std::vector<double> native;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(metrics_pass(ecg));
        native.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }

    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(peer[i++]);
    state.counters["cpp_ms"] = median_of(native) * 1e3;
    state.counters["speedup"] = median_of(peer) / median_of(native);
}
BENCHMARK(BM_PeerMetricsPass)->Arg(10)->Arg(60)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
