// The status snapshot sent by "/status" and every 50 ms by "/stream".
//
// Everything the text shows is copied in one go under `mutex`, so the
// snapshot is one consistent state; the text is written after the lock is
// released, so the session worker, the callbacks and the jobs wait only for
// the copy (a few kilobytes), not for the number formatting.
//
// The text is a function of the copy alone, and the copy changes at most at
// every tick of the session worker (50 a second), while under load thousands
// of requests a second ask for it. So the last copy and its text are kept,
// and a request whose copy equals the last one gets the same text without
// formatting it again.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "engine/session_clock.h"

namespace {

constexpr double sample_rate = 130.0;
constexpr int32_t cycles_target = 16;
constexpr double ecg_window_samples = 780;  // 6 s
constexpr double live_playout_delay = 52;   // 0.4 s behind the clock, so the trace moves smoothly

struct StatusView {
    std::string mode;
    bool running = false;
    std::string name_id, source_label, bt_status;
    int32_t n = 0;
    double total_samples = 0;
    double frac = 0;
    double cycle_seconds = 0;
    double hr = 0, zqw = 0;
    int32_t rr_count = 0;
    std::vector<double> ecg;
    std::vector<SeriesPoint> hr_series, zqw_series;
    double indur = 0, outdur = 0;
    std::string sex;
    int32_t age = 0;
    std::string tfr_status, saved_as, export_status;
    std::vector<Marker> markers;
};

// Equal views give equal texts. Numbers compare by their bits, so NaN equals
// NaN and 0 differs from -0 (which would print "-0"): equal means the same text.
bool same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same(const std::vector<SeriesPoint>& a, const std::vector<SeriesPoint>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SeriesPoint& p, const SeriesPoint& q) {
        return same(p.x, q.x) && same(p.y, q.y) && p.y_null == q.y_null;
    });
}

bool same(const std::vector<Marker>& a, const std::vector<Marker>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Marker& p, const Marker& q) {
        return p.sample_index == q.sample_index && p.key == q.key;
    });
}

bool same(const StatusView& a, const StatusView& b) {
    return a.mode == b.mode && a.running == b.running && a.name_id == b.name_id && a.source_label == b.source_label &&
           a.bt_status == b.bt_status && a.n == b.n && same(a.total_samples, b.total_samples) && same(a.frac, b.frac) &&
           same(a.cycle_seconds, b.cycle_seconds) && same(a.hr, b.hr) && same(a.zqw, b.zqw) &&
           a.rr_count == b.rr_count && same(a.indur, b.indur) && same(a.outdur, b.outdur) && a.sex == b.sex &&
           a.age == b.age && a.tfr_status == b.tfr_status && a.saved_as == b.saved_as &&
           a.export_status == b.export_status && same(a.ecg, b.ecg) && same(a.hr_series, b.hr_series) &&
           same(a.zqw_series, b.zqw_series) && same(a.markers, b.markers);
}

// The end of the ECG window: the replay position, or in a live session the
// clock 52 samples back, never past what has actually arrived.
double window_end(Engine& e, int32_t n, double now) {
    if (e.mode != "live") return n;
    double received = static_cast<double>(e.live_samples.size());
    if (!(e.live_t0 > 0)) return received;
    double a = std::trunc((now - e.live_t0) * sample_rate) - live_playout_delay;
    return std::max(0.0, std::min(a, received));
}

// The caller holds `mutex`.
StatusView capture(Engine& e, double now) {
    StatusView v;
    v.mode = e.mode;
    v.running = e.running.load();
    v.name_id = e.name_id;
    v.source_label = e.source_label;
    v.bt_status = e.bt_status;
    v.n = e.sample_count();
    v.cycle_seconds = e.cycle_seconds;
    double target = e.cycle_seconds * cycles_target * sample_rate;
    bool replay = e.mode == "replay";
    v.total_samples = replay ? e.replay_total : target;
    if (replay && e.replay_total != 0)
        v.frac = static_cast<double>(e.replay_pos) / e.replay_total;
    else
        v.frac = target == 0 ? 0 : std::min(v.n / target, 1.0);

    const std::vector<double>* buffer = replay ? &e.replay_samples : e.mode == "live" ? &e.live_samples : nullptr;
    if (buffer) {
        double end = std::min(window_end(e, v.n, now), static_cast<double>(buffer->size()));
        double start = std::max(0.0, end - ecg_window_samples);
        if (end > start) v.ecg.assign(buffer->begin() + static_cast<long>(start), buffer->begin() + static_cast<long>(end));
    }
    v.hr = e.hr;
    v.zqw = e.zqw;
    v.rr_count = e.rr_count;
    v.hr_series = e.hr_series;
    v.zqw_series = e.zqw_series;
    v.indur = e.indur;
    v.outdur = e.outdur;
    v.sex = e.sex;
    v.age = e.age;
    v.tfr_status = e.tfr_status;
    v.saved_as = e.saved_as;
    v.export_status = e.export_status;
    v.markers = e.markers;
    return v;
}

double rounded(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

// The text of json_number, written straight into `out`. A snapshot holds
// some 2,500 numbers and is rebuilt for every event of every stream, so the
// general form of std::to_chars with precision 6 (defined to print exactly
// as printf's %g does) replaces snprintf, and whole numbers, which most ECG
// samples are, take the integer path.
namespace {

class JsonObject {
public:
    explicit JsonObject(size_t reserve) { out_.reserve(reserve); }
    std::string& key(const char* name) {
        out_ += out_.empty() ? "{\"" : ",\"";
        out_ += name;
        out_ += "\":";
        return out_;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    std::string out_;
};

void append_series(std::string& out, const std::vector<SeriesPoint>& points, bool may_be_null) {
    out += '[';
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) out += ',';
        out += "{\"x\":";
        append_json_number(out, points[i].x);
        out += ",\"y\":";
        if (may_be_null && points[i].y_null)
            out += "null";
        else
            append_json_number(out, points[i].y);
        out += '}';
    }
    out += ']';
}

std::string format(const StatusView& v) {
    JsonObject o(64 + v.ecg.size() * 8 + (v.hr_series.size() + v.zqw_series.size()) * 24 + v.markers.size() * 16);
    o.key("mode") += json_quote(v.mode);
    o.key("running") += v.running ? "true" : "false";
    o.key("name_id") += json_quote(v.name_id);
    o.key("source_label") += json_quote(v.source_label);
    o.key("bt_status") += json_quote(v.bt_status);
    o.key("elapsed") += json_number(rounded(v.n / sample_rate, 10));
    o.key("total") += json_number(rounded(v.total_samples / sample_rate, 10));
    o.key("frac") += json_number(rounded(v.frac, 10000));
    o.key("cycles_done") += json_number(rounded(v.n / (v.cycle_seconds * sample_rate), 100));
    o.key("cycles_target") += std::to_string(cycles_target);
    o.key("hr") += std::isnan(v.hr) ? "null" : json_number(rounded(v.hr, 10));
    o.key("zqw") += std::isnan(v.zqw) ? "null" : json_number(rounded(v.zqw, 1000));
    o.key("rr_count") += std::to_string(v.rr_count);
    std::string& ecg = o.key("ecg");
    ecg += '[';
    for (size_t i = 0; i < v.ecg.size(); ++i) {
        if (i) ecg += ',';
        append_json_number(ecg, rounded(v.ecg[i], 10));
    }
    ecg += ']';
    append_series(o.key("hr_series"), v.hr_series, false);
    append_series(o.key("zqw_series"), v.zqw_series, true);
    o.key("indur") += json_number(v.indur);
    o.key("outdur") += json_number(v.outdur);
    o.key("cycle_seconds") += json_number(v.cycle_seconds);
    o.key("expected_freq") += json_number(v.cycle_seconds == 0 ? 0 : rounded(1 / v.cycle_seconds, 10000));
    o.key("sex") += json_quote(v.sex);
    o.key("age") += std::to_string(v.age);
    o.key("tfr_status") += json_quote(v.tfr_status);
    o.key("saved_as") += v.saved_as.empty() ? "null" : json_quote(v.saved_as);
    o.key("export_status") += json_quote(v.export_status);
    std::string& marks = o.key("markers");
    marks += '[';
    for (size_t i = 0; i < v.markers.size(); ++i) {
        if (i) marks += ',';
        marks += "{\"t\":";
        append_json_number(marks, rounded(v.markers[i].sample_index / sample_rate, 10));
        marks += ",\"k\":" + std::to_string(v.markers[i].key) + "}";
    }
    marks += ']';
    o.key("app_version") += json_quote(app_version);
    return o.finish();
}

}  // namespace

// The last snapshot formatted and its text. Locking: `captures` is counted
// under Engine::mutex, as each copy is taken; `last` is read and replaced
// under `mutex`, which is taken with no other lock held and only for that.
// A kept entry never changes, so it is compared and copied outside the lock:
// with hundreds of requests waiting, a lock held any longer than that lines
// them all up behind whichever thread the scheduler has just paused.
struct StatusCache {
    struct Entry {
        uint64_t capture = 0;  // the number of the copy
        StatusView view;
        std::string text;
    };
    uint64_t captures = 0;
    std::mutex mutex;
    std::shared_ptr<const Entry> last;
};

std::shared_ptr<StatusCache> make_status_cache() { return std::make_shared<StatusCache>(); }

std::string Engine::status_json() {
    auto fresh = std::make_shared<StatusCache::Entry>();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        fresh->view = capture(*this, steady_seconds());
        fresh->capture = ++status_cache->captures;
    }
    StatusCache& cache = *status_cache;
    std::shared_ptr<const StatusCache::Entry> last;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        last = cache.last;
    }
    if (last && same(fresh->view, last->view)) return last->text;
    fresh->text = format(fresh->view);
    {
        // A copy older than the kept one (its request was overtaken while it
        // formatted) does not replace the newer one.
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.last || cache.last->capture < fresh->capture) cache.last = fresh;
    }
    return fresh->text;
}
