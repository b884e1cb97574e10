// Live and replay sessions: starting, stopping, seeking, the session worker
// that advances the replay clock and paces the metrics jobs, and the two
// callbacks through which the Bluetooth link delivers samples and status.
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "ble/ble_manager.h"
#include "engine/engine.h"
#include "engine/markers.h"
#include "engine/recording_readers.h"
#include "engine/session_clock.h"

namespace {

constexpr double sample_rate = 130.0;
constexpr double default_speed = 2.0;
constexpr auto tick = std::chrono::milliseconds(20);
constexpr double metrics_interval_s = 1.0;

// A replay speed must be a positive finite factor. Zero, negative, NaN and
// infinite speeds would freeze the clock, run it backwards or turn the
// position into NaN; they play at the default speed instead, as a request
// without "speed" does.
double replay_speed_from(const std::string& text) {
    double speed = parse_double_or(text, default_speed);
    return std::isfinite(speed) && speed > 0 ? speed : default_speed;
}

// Samples played, truncated toward zero and kept within 0..total. The test is
// done in double precision so that a position past the int32 range (a replay
// left running for a very long time) still lands on the end.
int32_t replay_position(double samples_played, int32_t total) {
    if (!(samples_played > 0)) return 0;  // also NaN
    if (samples_played >= static_cast<double>(total)) return total;
    return static_cast<int32_t>(samples_played);
}

void pause_briefly(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The caller holds `session_control`, and the previous worker has been
// joined. A thread that cannot be made leaves the session not running and
// fails the request, rather than report a session that never plays.
// Counts a start as waiting for the previous session while it lives.
class StartWaiting {
public:
    explicit StartWaiting(Engine& e) : e_(e) { e_.starts_waiting.fetch_add(1); }
    ~StartWaiting() { e_.starts_waiting.fetch_sub(1); }
    StartWaiting(const StartWaiting&) = delete;
    StartWaiting& operator=(const StartWaiting&) = delete;

private:
    Engine& e_;
};

void launch_worker(Engine& e) {
    try {
        e.worker = std::thread(&Engine::worker_loop, &e);
    } catch (const std::system_error&) {
        std::lock_guard<std::recursive_mutex> lock(e.mutex);
        e.running.exchange(false);
        throw;
    }
}

}  // namespace

void Engine::start_live(const std::string& address, QueryParams& params) {
    std::unique_lock<std::mutex> control(session_control, std::defer_lock);
    {
        StartWaiting waiting(*this);
        control.lock();
        stop_session();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        apply_settings(params);
        mode = "live";
        live_samples.clear();
        live_t0 = 0;
        bt_status = "Starting…";
        auto device = params.find("device");
        source_label = "Live — " + (device != params.end() && !device->second.empty() ? device->second : address);
        reset_session();
        running.exchange(true);
        stop_requested.exchange(false);
    }
    // The link calls back under its own callback mutex and then takes
    // `mutex`, so `mutex` must not be held here.
    if (ble) {
        ble->connect(
            address, [this](const std::vector<double>& samples) { on_live_ecg(samples); },
            [this](const std::string& text) { on_link_status(text); });
    }
    launch_worker(*this);
}

bool Engine::start_replay(const std::string& path, QueryParams& params) {
    return start_replay_when(path, params, std::nullopt) == ReplayStart::started;
}

Engine::ReplayStart Engine::start_replay_over(const std::string& path, QueryParams& params, uint64_t seen_session) {
    return start_replay_when(path, params, seen_session);
}

Engine::ReplayStart Engine::start_replay_when(const std::string& path, QueryParams& params,
                                              std::optional<uint64_t> seen_session) {
    // One read decides both the answer and what plays: a file replaced
    // between a check and a second read could otherwise play as nothing.
    std::string text;
    if (!read_file(path, text)) return ReplayStart::unreadable;
    std::vector<double> samples = parse_ecg_text(text);
    std::vector<Marker> stored_markers = load_markers_for(path);
    std::unique_lock<std::mutex> control(session_control, std::defer_lock);
    {
        StartWaiting waiting(*this);
        control.lock();
        // Starts are serialised by `session_control`, so no session can
        // begin between this test and the reset below.
        if (seen_session && session_id.load() != *seen_session) return ReplayStart::superseded;
        stop_session();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        apply_settings(params);
        mode = "replay";
        replay_samples = std::move(samples);
        replay_total = static_cast<int32_t>(replay_samples.size());
        replay_pos = 0;
        replay_speed = replay_speed_from(params["speed"]);
        replay_offset = 0;
        auto label = params.find("label");
        if (label != params.end()) {
            source_label = label->second;
        } else {
            size_t slash = path.rfind('/');
            source_label = slash == std::string::npos ? path : path.substr(slash + 1);
        }
        reset_session();
        markers = std::move(stored_markers);
        running.exchange(true);
        stop_requested.exchange(false);
    }
    launch_worker(*this);
    return ReplayStart::started;
}

void Engine::stop() {
    std::lock_guard<std::mutex> control(session_control);
    stop_session();
}

void Engine::stop_session() {
    bool was_live;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        was_live = mode == "live";
        stop_requested.exchange(true);
    }
    if (was_live) {
        if (ble) ble->stop();
        // The link is gone: its last text ("Streaming ECG…") no longer holds.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        bt_status.clear();
    }
    // No lock while joining or waiting: the worker and the metrics job take `mutex`.
    if (worker.joinable()) worker.join();
    for (int i = 0; i < 200 && analysis_busy.load(); ++i) pause_briefly(10);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    running.exchange(false);
}

void Engine::seek(double frac) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (mode != "replay" || replay_total <= 0) return;
    double f = frac > 0 ? frac : 0;  // NaN compares false and gives 0
    f = std::min(f, 1.0);
    replay_offset = replay_total / sample_rate * f;
    replay_t0 = steady_seconds();
    replay_pos = replay_position(replay_offset * sample_rate, replay_total);
}

void Engine::worker_loop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        replay_t0 = steady_seconds();
        if (mode != "replay") replay_offset = 0;
    }
    double last_metrics_start = 0;  // the first tick always starts a job
    for (;;) {
        std::string current_mode;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (stop_requested.load()) return;
            current_mode = mode;
            if (current_mode == "replay") {
                double played = ((steady_seconds() - replay_t0) * replay_speed + replay_offset) * sample_rate;
                replay_pos = replay_position(played, replay_total);
            }
        }
        double t = steady_seconds();
        if (t - last_metrics_start >= metrics_interval_s && !analysis_busy.exchange(true)) {
            try {
                std::thread(&Engine::analysis_worker, this).detach();
                last_metrics_start = t;
            } catch (const std::system_error&) {
                analysis_busy.exchange(false);  // try again on a later tick
            }
        }
        if (current_mode == "replay") {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (replay_pos >= replay_total) break;
        }
        std::this_thread::sleep_for(tick);
    }
    // Replay end. A job started on an earlier, shorter snapshot may still be
    // running; if it published after this pass, the final results would no
    // longer cover the whole recording. So wait for it and hold the guard
    // for the final pass. A stop that arrives meanwhile waits for the pass
    // (the job ends on its own), so the results always describe the whole
    // recording; only a new start, whose session replaces them, cuts it short.
    bool guard_taken = true;
    while (analysis_busy.exchange(true)) {
        if (starts_waiting.load() > 0) {
            guard_taken = false;
            break;
        }
        pause_briefly(5);
    }
    if (guard_taken) {
        try {
            update_metrics();
        } catch (...) {
            // Like any metrics failure: the previous results stay.
        }
        analysis_busy.exchange(false);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    running.exchange(false);
}

void Engine::analysis_worker() {
    try {
        update_metrics();
    } catch (...) {
        // A failed pass leaves the previous results in place.
    }
    analysis_busy.exchange(false);
}

void Engine::on_live_ecg(const std::vector<double>& samples) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (live_samples.empty() && !samples.empty()) live_t0 = steady_seconds();
    live_samples.insert(live_samples.end(), samples.begin(), samples.end());
}

void Engine::on_link_status(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    bt_status = text;
}
