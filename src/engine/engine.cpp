#include "engine/engine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// In- and out-periods: at least 0.05 s, at most `max_period_seconds`, two
// decimals. NaN compares false with everything, so it is caught explicitly
// and counts as the lower bound; an infinite or huge period counts as the
// upper one, so that every session has a cycle that can be shown, analysed
// and written into a file name.
double period_setting(QueryParams& params, const char* key, double fallback) {
    double v = parse_double_or(params[key], fallback);
    if (std::isnan(v) || v < 0.05) v = 0.05;
    if (v > max_period_seconds) v = max_period_seconds;
    return round2(v);
}

}  // namespace

Engine::Engine()
    : hr(std::numeric_limits<double>::quiet_NaN()),
      zqw(std::numeric_limits<double>::quiet_NaN()),
      status_cache(make_status_cache()) {}

Engine& engine() {
    static Engine instance;
    return instance;
}

void Engine::apply_settings(QueryParams& params) {
    auto name = params.find("name");
    name_id = name != params.end() ? name->second : std::string();
    indur = period_setting(params, "indur", 5.0);
    outdur = period_setting(params, "outdur", 11.0);
    cycle_seconds = round2(outdur + indur);
    const std::string& s = params["sex"];
    sex = (!s.empty() && (s[0] == 'F' || s[0] == 'f')) ? "F" : "M";
    // Truncation toward zero, as a C cast does. No one is older than
    // `max_age_years`; a value that is not a finite number is the default.
    // Below int32's range is clamped rather than left undefined.
    double a = parse_double_or(params["age"], 40.0);
    if (!std::isfinite(a)) a = 40.0;
    if (a > max_age_years) a = max_age_years;
    if (a <= -2147483648.0) a = -2147483648.0;
    age = static_cast<int32_t>(a);
    auto f = params.find("fs");
    if (f != params.end()) {
        double v = parse_double_or(f->second, 130.0);
        if (v >= min_import_rate && v <= max_import_rate) fs = v;
    }
}

void Engine::reset_session() {
    ++session_id;
    hr = std::numeric_limits<double>::quiet_NaN();
    zqw = std::numeric_limits<double>::quiet_NaN();
    rr_count = 0;
    hr_series.clear();
    zqw_series.clear();
    markers.clear();
    session_start = static_cast<int64_t>(std::time(nullptr));
    // A TFR job of the last session still computes: the page is told
    // "computing" until it ends (it publishes nothing into this session),
    // so that it starts no second analysis beside it.
    tfr_status = tfr_jobs > 0 ? "computing" : "idle";
    tfr_error.clear();
    tfr_waiting.clear();
    tfr_ready = false;
    tfr3.clear();
    tfr10.clear();
    saved_as.clear();
    // A running export keeps its status, and ends it when it is done: one
    // export runs at a time, also across sessions.
    if (export_status != "exporting") {
        export_status = "idle";
        export_result.clear();
        export_error.clear();
    }
}

std::vector<double> Engine::ecg_snapshot() {
    if (mode == "replay") return std::vector<double>(replay_samples.begin(), replay_samples.begin() + replay_pos);
    if (mode == "live") return live_samples;
    return {};
}

int32_t Engine::sample_count() {
    if (mode == "replay") return replay_pos;
    if (mode == "live") return static_cast<int32_t>(live_samples.size());
    return 0;
}

std::string Engine::recordings_dir() { return data_dir + "/recordings"; }
std::string Engine::sample_data_dir() { return data_dir + "/sample_data"; }
std::string Engine::exports_dir() { return data_dir + "/exports"; }

const char* const app_version = "1.0.0";

// to_chars in the general form with precision 6 writes what %g writes; whole
// numbers below 1e6 take the integer path, which is faster still. The status
// snapshot writes thousands of numbers 20 times a second per page.
void append_json_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    std::to_chars_result r;
    if (v == std::trunc(v) && std::fabs(v) < 1e6 && !(v == 0 && std::signbit(v)))
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

std::string json_number(double v) {
    std::string out;
    append_json_number(out, v);
    return out;
}

std::string json_quote(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}
