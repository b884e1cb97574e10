#pragma once
// The one session object of the program: settings, the current live or replay
// session, the last live metrics, markers, and the status of the background jobs.
//
// Locking: `mutex` guards every non-atomic field. It is recursive so that
// Engine operations may call each other with it held. Lock order across the
// program: the Bluetooth link's mutex, then its callback mutex, then this one;
// the Engine never calls into the link while holding `mutex`.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis_turns.h"
#include "engine/markers.h"
#include "engine/query_params.h"

class BleManager;

// Upper bounds of the session settings (larger values count as the bound).
constexpr double max_period_seconds = 30.0;
constexpr int32_t max_age_years = 120;
// The import sample rates that are taken, in Hz, both ends included.
constexpr double min_import_rate = 20.0;
constexpr double max_import_rate = 20000.0;
struct TfrJob;
struct ExportJob;
struct BatchJob;
struct StatusCache;
std::shared_ptr<StatusCache> make_status_cache();

// One point of a displayed series (heart rate or coupling score).
struct SeriesPoint {
    double x = 0;        // seconds from the start, on the 0.1 s grid
    double y = 0;        // bpm, or coupling score
    bool y_null = false; // y is NaN (coupling-score points only)
};

class Engine {
public:
    Engine();

    std::recursive_mutex mutex;
    std::string data_dir;
    BleManager* ble = nullptr;  // not owned

    std::string mode = "idle";  // "idle", "live" or "replay"
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    std::thread worker;
    // Serialises session starts and stops (two tabs may press start at once),
    // so a new worker is never stored while the previous one is joinable.
    // Taken before everything else: this lock, then the link's locks, then `mutex`.
    std::mutex session_control;

    std::string name_id;
    std::string source_label;
    std::string bt_status;
    double indur = 5.0;
    double outdur = 11.0;
    double cycle_seconds = 16.0;
    std::string sex = "M";
    int32_t age = 40;
    double fs = 130.0;

    std::vector<double> replay_samples;
    std::vector<double> live_samples;
    int32_t replay_pos = 0;
    int32_t replay_total = 0;
    double replay_speed = 2.0;
    double replay_t0 = 0;
    double replay_offset = 0;
    double live_t0 = 0;

    // Which session the outputs below describe: every session reset moves it
    // on. A job copies it when it starts and publishes only while it is
    // unchanged, so a result never lands in a later session.
    // Written under `mutex` (by `reset_session`); atomic so that a request
    // can note it as it arrives, before its body is read, without the lock.
    std::atomic<uint64_t> session_id{0};
    // A start is waiting for the previous session to end: the only thing
    // that may cut a replay's final pass short.
    std::atomic<int> starts_waiting{0};

    std::atomic<bool> analysis_busy{false};
    double hr;
    double zqw;
    int32_t rr_count = 0;
    std::vector<SeriesPoint> hr_series;
    std::vector<SeriesPoint> zqw_series;
    std::vector<Marker> markers;
    int64_t session_start = 0;

    std::string tfr_status = "idle";
    std::string tfr_error;
    std::string saved_as;
    std::string export_status = "idle";
    std::string export_result;
    std::string export_error;
    std::string tfr3;
    std::string tfr10;
    bool tfr_ready = false;

    // One time-frequency analysis at a time, over the TFR, export and
    // batch jobs; the others wait for their turn.
    AnalysisTurns analysis_turns;
    // TFR jobs started and not yet ended, of any session: while there are
    // any, a session start leaves tfr_status "computing".
    int32_t tfr_jobs = 0;
    // What this session's TFR job, or the running export, shows while it
    // waits for its turn; empty otherwise.
    std::string tfr_waiting;
    std::string export_waiting;

    std::atomic<bool> batch_running{false};
    std::string batch_status = "idle";
    int32_t batch_total = 0;
    int32_t batch_done = 0;
    std::string batch_msg;
    std::string batch_result;

    // Settings and per-session state (the caller holds `mutex`).
    void apply_settings(QueryParams& params);
    void reset_session();
    std::vector<double> ecg_snapshot();
    int32_t sample_count();
    std::string recordings_dir();
    std::string sample_data_dir();
    std::string exports_dir();

    // Sessions.
    void start_live(const std::string& address, QueryParams& params);
    // Reads the file once, before anything else; false (and nothing changed)
    // when it cannot be read.
    bool start_replay(const std::string& path, QueryParams& params);
    // The same, but only when no session has started since `seen_session`
    // (a `session_id` noted earlier): an import whose upload took a while
    // must not end a session the user started meanwhile.
    enum class ReplayStart { started, unreadable, superseded };
    ReplayStart start_replay_over(const std::string& path, QueryParams& params, uint64_t seen_session);
    void stop();
    void seek(double frac);
    void worker_loop();
    void analysis_worker();
    void on_live_ecg(const std::vector<double>& samples);
    void on_link_status(const std::string& text);
    ReplayStart start_replay_when(const std::string& path, QueryParams& params, std::optional<uint64_t> seen_session);
    // The body of `stop`; the caller holds `session_control`.
    void stop_session();

    // Live metrics and the status snapshot.
    void update_metrics();
    std::string status_json();
    // The last snapshot and its text, shared by the requests until the
    // state changes (status.cpp).
    std::shared_ptr<StatusCache> status_cache;

    // Saving the current recording; returns the reply JSON.
    std::string save();

    // The TFR job: copies the session's ECG and settings and computes on a
    // detached thread of its own; publishes tfr_status, tfr3 and tfr10.
    void start_tfr();
    void tfr_worker(TfrJob& job);

    // The export job: saves the session and writes its export folder on a
    // detached thread; publishes export_status, export_result, export_error.
    void start_export();
    void export_worker(ExportJob& job);

    // The batch job: turns a folder of recordings into per-person reports
    // and logpower CSVs on a detached thread; at most one runs at a time.
    void start_batch(const std::string& folder, bool single, std::string name);
    void batch_worker(BatchJob& job);
};

// The process's one Engine.
Engine& engine();

// The program's version, shown in the banner and sent in the status snapshot.
extern const char* const app_version;

// JSON text written by hand: six significant digits as printf's %g gives
// them, null for NaN and infinity.
std::string json_number(double v);
// The same text appended to `out`, without a temporary string.
void append_json_number(std::string& out, double v);
// A JSON string literal, quotes included; bytes >= 0x80 pass through unchanged.
std::string json_quote(const std::string& s);
