// compute_tfr on 10-, 60- and 120-minute recordings at a 16 s breathing
// cycle, with 8 threads, one thread and all cores, and the numpy/scipy.fft peer
// (bench/tfr_peer.py) on the same 10-minute input in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/tfr.h"

namespace {

constexpr double kFs = 130.0;
constexpr double kCycle = 16.0;

// A heart rate swinging around 65 bpm with the breathing, plus jitter.
std::vector<double> breathing_rr(double seconds) {
    std::vector<double> rr;
    unsigned state = 12345;
    for (double t = 0.0; t < seconds + 2.0;) {
        state = state * 1103515245u + 12345u;
        const double jitter = ((state >> 8) % 1000) / 1000.0 * 0.02 - 0.01;
        rr.push_back(60.0 / (65.0 + 6.0 * std::sin(2.0 * M_PI * t / kCycle)) + jitter);
        t += rr.back();
    }
    return rr;
}

void BM_ComputeTfr(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const std::vector<double> ecg(static_cast<size_t>(seconds * kFs), 0.0);
    const std::vector<double> rr = breathing_rr(seconds);
    for (auto _ : state) {
        // The call alone: handing the matrices back to the system afterwards
        // (a quarter to half a second at 60 minutes) is the caller's.
        const auto t0 = std::chrono::steady_clock::now();
        TfrResult r = compute_tfr(ecg, rr, kCycle, kFs, threads);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r.ok) state.SkipWithError("compute_tfr refused the input");
        benchmark::DoNotOptimize(r.power10.data());
    }
}

// The peer's own measurement of its computation (Python start-up and input
// reading left out), reported as the iteration time.
void BM_NumpyPeer(benchmark::State& state) {
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    const std::string here = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
    char name[] = "/tmp/zqw_tfr_peer_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        state.SkipWithError("no temporary file for the peer's input");
        return;
    }
    close(fd);
    const std::string input = name;
    {
        std::ofstream out(input);
        out.precision(17);
        out << static_cast<long>(seconds * kFs) << ' ' << kCycle << ' ' << kFs << '\n';
        for (double v : breathing_rr(seconds)) out << v << ' ';
        out << '\n';
    }
    const std::string command =
        "/usr/bin/python3 '" + here + "/tfr_peer.py' " + input + " " + std::to_string(state.range(1));
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double took = -1.0;
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &took) != 1) took = -1.0;
        if (pipe != nullptr) pclose(pipe);
        if (took < 0) {
            state.SkipWithError("peer failed");
            break;
        }
        state.SetIterationTime(took);
    }
    std::remove(input.c_str());
}

}  // namespace

// Arguments: minutes, threads (0 = all cores). Wall time is what counts: the
// calling thread waits for the workers most of the time.
BENCHMARK(BM_ComputeTfr)
    ->ArgsProduct({{10, 60, 120}, {8, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeTfr)->Args({10, 0})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeTfr)->Args({60, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Arguments: minutes, scipy.fft workers (-1 = all cores).
BENCHMARK(BM_NumpyPeer)->Args({10, -1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyPeer)->Args({10, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
