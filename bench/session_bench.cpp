// The status snapshot with a 60-minute session loaded (its own time and how
// long it keeps the Engine mutex from the worker and the callbacks), and ten
// "/stream" clients during a replay at speed 8 (gaps between events while
// metrics passes run).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/metrics.h"
#include "engine/recording_readers.h"
#include "engine/session_clock.h"
#include "server/assets.h"
#include "server/http.h"
#include "server/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int minutes = 60;
constexpr size_t session_samples = static_cast<size_t>(minutes) * 60 * 130;

// Sample 1 repeated to a full hour: a realistic ECG, not a synthetic ramp.
std::vector<double> hour_of_ecg() {
    const std::string* text = embedded_asset("Sample 1.txt");
    std::vector<double> one = parse_ecg_text(text ? *text : std::string("0\n"));
    std::vector<double> ecg;
    ecg.reserve(session_samples);
    while (ecg.size() < session_samples) ecg.insert(ecg.end(), one.begin(), one.end());
    ecg.resize(session_samples);
    return ecg;
}

// An Engine as it looks an hour into a live session: full buffer, thinned
// series of the whole hour, a marker a minute.
void load_hour(Engine& e, bool live) {
    std::vector<double> ecg = hour_of_ecg();
    std::vector<double> hr(session_samples / 13), score(session_samples / 13);
    for (size_t i = 0; i < hr.size(); ++i) {
        hr[i] = 60 + 10 * std::sin(static_cast<double>(i) * 0.00392699);
        score[i] = i < 320 ? std::nan("") : std::cos(static_cast<double>(i) * 0.001);
    }
    DisplaySeries shown = thin_for_display(hr, score, chart_window_points(16.0));
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    e.mode = live ? "live" : "replay";
    if (live) {
        e.live_samples = ecg;
        e.live_t0 = steady_seconds() - minutes * 60.0;
    } else {
        e.replay_samples = ecg;
        e.replay_total = static_cast<int32_t>(ecg.size());
        e.replay_pos = e.replay_total - 1000;
    }
    e.hr = hr.back();
    e.zqw = score.back();
    e.rr_count = 4300;
    e.hr_series = shown.hr;
    e.zqw_series = shown.score;
    for (int m = 0; m < minutes; ++m) e.markers.push_back({m * 7800, 1 + m % 9});
}

void BM_StatusJsonHourSession(benchmark::State& state) {
    Engine e;
    load_hour(e, state.range(0) == 1);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string s = e.status_json();
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
    state.SetLabel(state.range(0) == 1 ? "live" : "replay");
}
BENCHMARK(BM_StatusJsonHourSession)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// How long the Engine mutex is held by the snapshot: reader threads build
// snapshots without pause while this thread, like the session worker, takes
// the mutex for a moment every 0.1 ms; the wait it sees is bounded by the
// hold time (times the readers queued ahead of it, plus any preemption of a
// reader while it holds the lock on a loaded machine).
void BM_StatusJsonMutexHold(benchmark::State& state) {
    Engine e;
    load_hour(e, true);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < state.range(0); ++i)
        readers.emplace_back([&] {
            while (!done.load()) benchmark::DoNotOptimize(e.status_json());
        });
    std::vector<double> waits;
    for (auto _ : state) {
        auto t0 = Clock::now();
        { std::lock_guard<std::recursive_mutex> lock(e.mutex); }
        waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done.store(true);
    for (auto& t : readers) t.join();
    std::sort(waits.begin(), waits.end());
    state.counters["wait_p50_us"] = waits[waits.size() / 2];
    state.counters["wait_p99_us"] = waits[waits.size() * 99 / 100];
    state.counters["wait_p999_us"] = waits[waits.size() * 999 / 1000];
    state.counters["wait_max_us"] = waits.back();
}
BENCHMARK(BM_StatusJsonMutexHold)->Arg(1)->Arg(4)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// One metrics pass over the whole hour: what the stream must not wait for.
void BM_MetricsPassHour(benchmark::State& state) {
    Engine e;
    load_hour(e, true);
    for (auto _ : state) e.update_metrics();
    std::lock_guard<std::recursive_mutex> lock(e.mutex);
    state.counters["rr_count"] = e.rr_count;
}
BENCHMARK(BM_MetricsPassHour)->Iterations(3)->Unit(benchmark::kMillisecond);

// The program itself, in this process, on a temporary HOME.
int start_server() {
    static int port = [] {
        std::string home = "/tmp/zqw_session_bench_" + std::to_string(::getpid());
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("BROWSER", "true", 1);
        ::unsetenv("ZQW_BASE");
        ::unsetenv("ZQW_DATA");
        std::thread([] {
            static char name[] = "zqw_live";
            static char first_port[] = "8600";
            char* argv[] = {name, first_port, nullptr};
            run_program(2, argv);
        }).detach();
        while (server_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An hour-long recording beside the samples, for the heavy case.
        std::vector<double> ecg = hour_of_ecg();
        std::ofstream out(engine().recordings_dir() + "/hour.txt");
        for (double v : ecg) out << v << '\n';
        return server_port;
    }();
    return port;
}

int connect_to(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string get(int port, const std::string& target) {
    int s = connect_to(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(s);
    return reply;
}

struct StreamStats {
    size_t events = 0;
    double max_gap_ms = 0;
};

// Reads one "/stream" for `seconds` and notes when each whole event arrived.
StreamStats read_stream(int port, double seconds) {
    StreamStats st;
    int s = connect_to(port);
    if (s < 0) return st;
    std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string pending;
    char buf[65536];
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto last = Clock::now();
    bool first = true;
    while (Clock::now() < end) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = pending.find("\n\n")) != std::string::npos;) {
            pending.erase(0, at + 2);
            auto now = Clock::now();
            if (!first) st.max_gap_ms = std::max(st.max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
            first = false;
            last = now;
            ++st.events;
        }
    }
    ::close(s);
    return st;
}

// Ten page clients during a replay at speed 8. Arg 0: Sample 1 from its
// start (the usual case); arg 1: an hour-long recording seeked to 90 %, so
// that every metrics pass works through about 54 minutes of ECG.
void BM_StreamTenClientsReplaySpeed8(benchmark::State& state) {
    int port = start_server();
    const bool heavy = state.range(0) == 1;
    const double seconds = 15;
    std::vector<StreamStats> stats(10);
    for (auto _ : state) {
        get(port, heavy ? "/start_replay?dir=saved&file=hour.txt&speed=8" : "/start_replay?file=Sample%201.txt&speed=8");
        if (heavy) get(port, "/seek?frac=0.9");
        std::vector<std::thread> clients;
        for (size_t i = 0; i < stats.size(); ++i) clients.emplace_back([&, i] { stats[i] = read_stream(port, seconds); });
        for (auto& t : clients) t.join();
        get(port, "/stop");
    }
    double worst = 0, fewest = 1e9, total = 0;
    for (const StreamStats& s : stats) {
        worst = std::max(worst, s.max_gap_ms);
        fewest = std::min(fewest, static_cast<double>(s.events));
        total += static_cast<double>(s.events);
    }
    state.counters["max_gap_ms"] = worst;
    state.counters["events_per_s_min_client"] = fewest / seconds;
    state.counters["events_per_s_mean_client"] = total / stats.size() / seconds;
    std::lock_guard<std::recursive_mutex> lock(engine().mutex);
    state.counters["rr_count_at_end"] = engine().rr_count;
    state.SetLabel(heavy ? "hour-long recording from 90 %" : "Sample 1 from the start");
}
BENCHMARK(BM_StreamTenClientsReplaySpeed8)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
