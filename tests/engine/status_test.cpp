// The status snapshot on an Engine whose fields are set by hand.
#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/session_clock.h"

namespace {

// Sets the fields of an Engine by hand, takes one snapshot with status_json and compares its text
// with expected JSON. The first test checks the whole string; the later snapshot tests cut single
// values out with field, so the expected side is text and number formatting is tested along with
// the arithmetic. Sample buffers mostly hold their own index, which lets an array in the snapshot
// show exactly which window was taken. The last test needs no Engine: it holds the number writer
// against printf over fixed and random values.
const double nan = std::numeric_limits<double>::quiet_NaN();

// The raw text of one top-level value of the snapshot: from after "key": to
// the comma or brace that ends it (brackets and braces nest; the snapshot
// strings used here hold no brackets).
std::string field(const std::string& json, const std::string& key) {
    // The closing quote and colon belong to the search, so "hr" cannot match "hr_series". The
    // first match wins, which suits top-level keys only.
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "<missing>";
    // The 3 covers the two quotes around the key and the colon.
    size_t begin = at + key.size() + 3, i = begin;
    int depth = 0;
    bool in_string = false;
    for (; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            // Steps over the escaped character, so the \" inside a name does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 is the snapshot's own final brace, which ends the last
            // value; no comma follows that one.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    return json.substr(begin, i - begin);
}

// "[first,...,last-1]" for samples whose value is their index.
std::string index_array(int first, int end) {
    std::string s = "[";
    // With first equal to end the loop adds nothing and the result is "[]", the form expected for
    // an empty window.
    for (int i = first; i < end; ++i) s += (i > first ? "," : "") + std::to_string(i);
    return s + "]";
}

std::vector<double> counting(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(StatusJson, FreshEngineGivesTheWholeIdleObject) {
    Engine e;
    EXPECT_EQ(e.status_json(),
              "{\"mode\":\"idle\",\"running\":false,\"name_id\":\"\",\"source_label\":\"\",\"bt_status\":\"\","
              "\"elapsed\":0,\"total\":256,\"frac\":0,\"cycles_done\":0,\"cycles_target\":16,\"hr\":null,"
              "\"zqw\":null,\"rr_count\":0,\"ecg\":[],\"hr_series\":[],\"zqw_series\":[],\"indur\":5,"
              "\"outdur\":11,\"cycle_seconds\":16,\"expected_freq\":0.0625,\"sex\":\"M\",\"age\":40,"
              "\"tfr_status\":\"idle\",\"saved_as\":null,\"export_status\":\"idle\",\"markers\":[],"
              "\"app_version\":\"1.0.0\"}");
}

// One row of the window table. The last three members are text, compared with the raw JSON.
struct WindowCase {
    const char* why;
    const char* mode;
    int samples;          // buffer length; sample i holds the value i
    double seconds_ago;   // live: first samples arrived this long ago (0 = none yet)
    int replay_pos;
    int first, end;       // expected window [first, end)
    const char* elapsed;
    const char* total;
    const char* frac;
};

class StatusWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StatusWindow, EcgWindowAndProgress) {
    const WindowCase& c = GetParam();
    Engine e;
    e.mode = c.mode;
    // Idle rows take the else branch too, so both buffers are filled and the mode alone must keep
    // the window empty.
    if (e.mode == "replay") {
        e.replay_samples = counting(c.samples);
        e.replay_total = c.samples;
        e.replay_pos = c.replay_pos;
    } else {
        e.live_samples = counting(c.samples);
        // Samples in the other buffer must never leak into the window.
        e.replay_samples = std::vector<double>(5000, -7);
        // A position of 1000 would put 780 values of -7 in the window if the replay buffer were
        // read in another mode.
        e.replay_pos = 1000;
        e.replay_total = 5000;
    }
    // Set just before the snapshot because the clock keeps running: one sample lasts about 7.7 ms,
    // so a long pause here would move the expected end.
    if (c.seconds_ago > 0) e.live_t0 = steady_seconds() - c.seconds_ago;
    std::string json = e.status_json();
    EXPECT_EQ(field(json, "ecg"), index_array(c.first, c.end)) << c.why;
    EXPECT_EQ(field(json, "elapsed"), c.elapsed) << c.why;
    EXPECT_EQ(field(json, "total"), c.total) << c.why;
    EXPECT_EQ(field(json, "frac"), c.frac) << c.why;
}

// In live rows "elapsed" counts received samples while the window end follows the clock: 700
// samples give 700 / 130 = 5.4 s although the trace stops at 598. The end is held between 0 and
// the number received: 0.3 s gives 39 - 52 = -13, so 0, and 400 s gives 51948, so 40000. An empty
// recording must give a frac of 0, not 0 / 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWindow,
    ::testing::Values(
        // 5 s x 130 - 52 = 598: the window start is 0, so fewer than 780 values.
        WindowCase{"live, 5 s after the first samples, 700 received", "live", 700, 5.0, 0, 0, 598, "5.4", "256",
                   "0.021"},
        WindowCase{"live before any sample", "live", 0, 0, 0, 0, 0, "0", "256", "0"},
        WindowCase{"live, samples stopped arriving: the end stays at what was received", "live", 300, 5.0, 0, 0, 300,
                   "2.3", "256", "0.009"},
        WindowCase{"live, within the playout delay: nothing to show yet", "live", 100, 0.3, 0, 0, 0, "0.8", "256",
                   "0.003"},
        WindowCase{"live, long session past 16 cycles: 780 values, frac stays 1", "live", 40000, 400.0, 0, 39220,
                   40000, "307.7", "256", "1"},
        // 100 s x 130 - 52 = 12948, although 20000 samples have arrived.
        WindowCase{"live, more received than the clock has reached", "live", 20000, 100.0, 0, 12168, 12948, "153.8",
                   "256", "0.601"},
        WindowCase{"replay: the window ends at the position", "replay", 2000, 0, 1000, 220, 1000, "7.7", "15.4",
                   "0.5"},
        WindowCase{"replay early: window from 0", "replay", 2000, 0, 400, 0, 400, "3.1", "15.4", "0.2"},
        WindowCase{"replay after a seek to the start", "replay", 2000, 0, 0, 0, 0, "0", "15.4", "0"},
        WindowCase{"replay at the end", "replay", 2000, 0, 2000, 1220, 2000, "15.4", "15.4", "1"},
        WindowCase{"replay of an empty recording", "replay", 0, 0, 0, 0, 0, "0", "0", "0"},
        WindowCase{"idle shows nothing even with buffers filled", "idle", 900, 5.0, 0, 0, 0, "0", "256", "0"}));

TEST(StatusJson, LiveWindowFollowsTheClockWhileSamplesArriveInBatches) {
    // The link delivers samples several at a time; the trace must advance with
    // the clock, not jump with each batch.
    Engine e;
    e.mode = "live";
    e.live_samples = counting(2000);
    e.live_t0 = steady_seconds() - 10.0;  // 1300 - 52 = 1248 samples due
    std::string ecg = field(e.status_json(), "ecg");
    // 2000 samples have been received, so the clock and not the buffer sets the end; the window is
    // 468 to 1247.
    EXPECT_EQ(ecg, index_array(1248 - 780, 1248));
}

TEST(StatusJson, RoundingOfEachField) {
    Engine e;
    e.mode = "replay";
    // Samples are rounded to one decimal and then written with six significant digits, so 1234.56
    // becomes 1234.6 but 123456.7 becomes 123457.
    e.replay_samples = {1.25, -1.25, 0.04, 1234.56, 123456.7, nan};
    e.replay_total = 6;
    e.replay_pos = 6;
    e.hr = 72.25;
    e.zqw = -0.0005;
    e.rr_count = 17;
    e.indur = 3.33;
    e.outdur = 6.67;
    e.cycle_seconds = 10;
    // The middle point is NaN with its null flag unset and must still print null, since JSON has
    // no NaN.
    e.hr_series = {{0, 72.123456789, false}, {0.5, nan, false}, {1.2, 1e6, false}};
    e.zqw_series = {{0, nan, true}, {0.5, 0.25, false}};
    // Positions are in samples and print as seconds: 65 / 130 = 0.5. The marker at 1300 is listed
    // although the recording has only 6 samples.
    e.markers = {{130, 1}, {1300, 2}, {65, 9}};
    e.name_id = "A \"quoted\"\nname";
    e.saved_as = "S01_on5_off11_F40_T.csv";
    std::string json = e.status_json();
    EXPECT_EQ(field(json, "ecg"), "[1.3,-1.3,0,1234.6,123457,null]");
    EXPECT_EQ(field(json, "hr"), "72.3");
    EXPECT_EQ(field(json, "zqw"), "-0.001");  // halves go away from zero
    EXPECT_EQ(field(json, "rr_count"), "17");
    EXPECT_EQ(field(json, "hr_series"), "[{\"x\":0,\"y\":72.1235},{\"x\":0.5,\"y\":null},{\"x\":1.2,\"y\":1e+06}]");
    EXPECT_EQ(field(json, "zqw_series"), "[{\"x\":0,\"y\":null},{\"x\":0.5,\"y\":0.25}]");
    EXPECT_EQ(field(json, "markers"), "[{\"t\":1,\"k\":1},{\"t\":10,\"k\":2},{\"t\":0.5,\"k\":9}]");
    EXPECT_EQ(field(json, "indur"), "3.33");
    EXPECT_EQ(field(json, "cycle_seconds"), "10");
    EXPECT_EQ(field(json, "expected_freq"), "0.1");
    EXPECT_EQ(field(json, "cycles_done"), "0");
    EXPECT_EQ(field(json, "name_id"), "\"A \\\"quoted\\\"\\nname\"");
    EXPECT_EQ(field(json, "saved_as"), "\"S01_on5_off11_F40_T.csv\"");
    // The search starts at "ecg" because the name, which comes earlier, holds a space of its own.
    EXPECT_EQ(json.find(' ', json.find("\"ecg\"")), std::string::npos) << "no spaces outside strings";
}

// The total is 16 cycles, and cycles_done is samples / (130 x cycle). For the 3 s row that gives
// 48 s, 2.56 cycles and a frac of 7.692 / 48 = 0.1603.
TEST(StatusJson, CyclesAndFrequencyFollowTheCycleLength) {
    struct Case {
        double cycle;
        int32_t received;
        const char* total;
        const char* cycles_done;
        const char* expected_freq;
        const char* frac;
    } cases[] = {
        {16, 4160, "256", "2", "0.0625", "0.125"},   // two whole 16 s cycles
        {10, 1300, "160", "1", "0.1", "0.0625"},
        {3, 1000, "48", "2.56", "0.3333", "0.1603"},  // 1000 / 390 = 2.564...
    };
    for (const Case& c : cases) {
        Engine e;
        e.mode = "live";
        e.cycle_seconds = c.cycle;
        // Only the count matters here, so the samples are zeros and live_t0 is left alone.
        e.live_samples.assign(c.received, 0.0);
        std::string json = e.status_json();
        EXPECT_EQ(field(json, "total"), c.total) << c.cycle;
        EXPECT_EQ(field(json, "cycles_done"), c.cycles_done) << c.cycle;
        EXPECT_EQ(field(json, "expected_freq"), c.expected_freq) << c.cycle;
        EXPECT_EQ(field(json, "frac"), c.frac) << c.cycle;
    }
}

// The fixed values sit around the points where %g changes form: 999999 prints in full but 1e6 as
// 1e+06, and 1e-4 prints as 0.0001 but 1e-5 as 1e-05.
TEST(AppendJsonNumber, WritesWhatPrintfGWrites) {
    // The fast number writer must never differ from printf's %g, the
    // six-significant-digit form every JSON number of the program uses.
    std::vector<double> values = {0.0, -0.0, 1, -1, 0.1, 0.3, 16, 0.0625, 999999, 1e6, -1e6, 999999.5, 123456.7,
                                  1e-4, 9.99999e-5, 1e-5, 1e300, -1e-300, 5e-324, 2147483648.0, 1e15, 0.5, -2.5,
                                  72.123456789, nan, std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> ecg(-5000, 5000);
    for (int i = 0; i < 20000; ++i) {
        values.push_back(std::round(ecg(gen) * 10) / 10);  // ECG samples as the snapshot rounds them
        // Scales by powers of two from -60 to 59. The cast comes before the subtraction because
        // the generator's result is unsigned and would wrap below zero.
        values.push_back(std::ldexp(ecg(gen), static_cast<int>(gen() % 120) - 60));
        // Random bit patterns reach doubles of any magnitude, as well as NaNs. memcpy reads the
        // bits as a double without breaking the aliasing rules.
        uint64_t bits = gen();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        values.push_back(any);
    }
    for (double v : values) {
        // Starting with a bracket shows that the writer appends and leaves the existing text in
        // place.
        std::string out = "[";
        append_json_number(out, v);
        char want[64];
        std::snprintf(want, sizeof want, "%g", v);
        // printf writes nan or inf for non-finite values, which JSON does not allow, so null is
        // expected there.
        ASSERT_EQ(out, std::string("[") + (std::isfinite(v) ? want : "null")) << v;
        ASSERT_EQ(json_number(v), out.substr(1)) << v;
    }
}

}  // namespace
