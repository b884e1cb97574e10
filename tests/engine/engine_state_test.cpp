// Engine defaults, settings from request parameters, and the JSON text writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "test_support.h"

namespace {

// The status fields and sample queries are read before any setting or session is applied, so this
// pins the constructor's own values. The cycle of 16 is the 5 and 11 second periods added
// together.
TEST(EngineState, FreshEngineDefaults) {
    Engine e;
    EXPECT_EQ(e.mode, "idle");
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.indur, 5.0);
    EXPECT_EQ(e.outdur, 11.0);
    EXPECT_EQ(e.cycle_seconds, 16.0);
    EXPECT_EQ(e.sex, "M");
    EXPECT_EQ(e.age, 40);
    EXPECT_EQ(e.fs, 130.0);
    EXPECT_EQ(e.replay_speed, 2.0);
    // NaN stands for "no value yet". It compares unequal even to itself, so EXPECT_EQ could not
    // check it.
    EXPECT_TRUE(std::isnan(e.hr));
    EXPECT_TRUE(std::isnan(e.zqw));
    EXPECT_EQ(e.tfr_status, "idle");
    EXPECT_EQ(e.export_status, "idle");
    EXPECT_EQ(e.batch_status, "idle");
    EXPECT_EQ(e.sample_count(), 0);
    EXPECT_TRUE(e.ecg_snapshot().empty());
}

// Periods go through comma handling, number parsing, limiting to 0.05 to 30 and rounding to two
// decimals, and only then are they summed. With 1.005 for both, each becomes 1 and the cycle is 2,
// where summing the raw values would give 2.01.
TEST(EngineState, Settings) {
    struct Case {
        QueryParams params;
        double indur, outdur, cycle;
        const char* why;
    } cases[] = {
        {{{"indur", "3.333"}, {"outdur", "6.667"}}, 3.33, 6.67, 10, "two decimals, cycle from the rounded values"},
        {{{"indur", "4,5"}}, 4.5, 11, 15.5, "a comma is the decimal point"},
        {{{"indur", "0"}}, 0.05, 11, 11.05, "raised to 0.05"},
        {{{"indur", "-2"}}, 0.05, 11, 11.05, "negative raised to 0.05"},
        {{{"indur", "abc"}}, 5, 11, 16, "unreadable text gives the default"},
        {{}, 5, 11, 16, "absent keys give the defaults"},
        {{{"indur", "1.005"}}, 1, 11, 12, "1.005 * 100 lies just below 100.5"},
        {{{"indur", "2.005"}}, 2.01, 11, 13.01, "2.005 * 100 lies just above 200.5"},
        {{{"indur", "nan"}}, 0.05, 11, 11.05, "not a number counts as the lower bound"},
        {{{"indur", "2,5"}, {"outdur", "7,5"}}, 2.5, 7.5, 10, "the page's own example"},
        {{{"indur", "-3"}}, 0.05, 11, 11.05, "what the page's pill must show for -3"},
        {{{"indur", "1.005"}, {"outdur", "1.005"}}, 1, 1, 2, "each period is rounded before the sum"},
        {{{"indur", "30"}, {"outdur", "30.004"}}, 30, 30, 60, "the upper bound itself"},
        {{{"indur", "30.01"}}, 30, 11, 41, "above the upper bound counts as it"},
        {{{"indur", "inf"}}, 30, 11, 41, "infinity counts as the upper bound"},
        {{{"indur", "1e308"}, {"outdur", "-inf"}}, 30, 0.05, 30.05, "huge and minus infinity"},
    };
    for (auto& c : cases) {
        // A new engine for each row keeps one row's periods from passing as the defaults that the
        // next row expects.
        Engine e;
        e.apply_settings(c.params);
        // The comparison is exact, with no tolerance, so a period must be the very double its
        // literal denotes.
        EXPECT_EQ(e.indur, c.indur) << c.why;
        EXPECT_EQ(e.outdur, c.outdur) << c.why;
        EXPECT_EQ(e.cycle_seconds, c.cycle) << c.why;
    }
}

// An fs that is absent or outside 20 to 20000 keeps the current rate, while one that is present
// but empty sets 130. The name behaves differently: leaving it out clears it.
TEST(EngineState, SexAgeNameAndSampleRate) {
    struct Case {
        QueryParams params;
        std::string sex;
        // The two ends differ: 1e30 is cut to 120, but -1e30 goes down to the lowest int.
        // Infinities do not go to a bound as they do for the periods; they give 40.
        int age;
        double fs;
        const char* why;
    } cases[] = {
        {{{"sex", "female"}}, "F", 40, 77, "begins with f"},
        {{{"sex", "F"}}, "F", 40, 77, "F"},
        {{{"sex", "m"}}, "M", 40, 77, "m"},
        {{{"sex", "x"}}, "M", 40, 77, "anything else is M"},
        {{{"sex", ""}}, "M", 40, 77, "empty is M"},
        {{{"age", "39.9"}}, "M", 39, 77, "truncated toward zero"},
        {{{"age", "-3"}}, "M", -3, 77, "no range check"},
        {{{"age", ""}}, "M", 40, 77, "empty gives 40"},
        {{{"age", "1e30"}}, "M", 120, 77, "no one is older than 120"},
        {{{"age", "250"}}, "M", 120, 77, "above the upper bound counts as it"},
        {{{"age", "120.9"}}, "M", 120, 77, "the upper bound itself"},
        {{{"age", "inf"}}, "M", 40, 77, "not a finite number gives 40"},
        {{{"age", "-inf"}}, "M", 40, 77, "not a finite number gives 40"},
        {{{"age", "-1e30"}}, "M", -2147483647 - 1, 77, "below int32 is clamped"},
        {{{"fs", "19.99"}}, "M", 40, 77, "below 20 leaves fs"},
        {{{"fs", "20000.5"}}, "M", 40, 77, "above 20000 leaves fs"},
        {{{"fs", "20"}}, "M", 40, 20, "20 is taken"},
        {{{"fs", "20000"}}, "M", 40, 20000, "20000 is taken"},
        {{{"fs", ""}}, "M", 40, 130, "present but empty sets 130"},
        {{{"fs", "1000"}}, "M", 40, 1000, "a usual rate"},
    };
    for (auto& c : cases) {
        Engine e;
        e.fs = 77;  // shows whether fs was left alone
        e.apply_settings(c.params);
        EXPECT_EQ(e.sex, c.sex) << c.why;
        EXPECT_EQ(e.age, c.age) << c.why;
        EXPECT_EQ(e.fs, c.fs) << c.why;
    }
    // Both calls use the same engine, so the second one has a name to clear.
    Engine e;
    QueryParams named{{"name", "Anna"}};
    e.apply_settings(named);
    EXPECT_EQ(e.name_id, "Anna");
    QueryParams unnamed;
    e.apply_settings(unnamed);
    EXPECT_EQ(e.name_id, "") << "a start without a name clears it";
}

TEST(EngineState, SnapshotFollowsReplayPosition) {
    Engine e;
    e.mode = "replay";
    e.replay_samples = {1, 2, 3, 4, 5};
    e.replay_total = 5;
    // Three of the five samples count as played, so the count and the snapshot must both stop
    // there and leave out 4 and 5.
    e.replay_pos = 3;
    EXPECT_EQ(e.sample_count(), 3);
    EXPECT_EQ(e.ecg_snapshot(), (std::vector<double>{1, 2, 3}));
    // The replay fields stay filled, so getting 2 samples here shows that the mode alone picks the
    // source.
    e.mode = "live";
    e.live_samples = {7, 8};
    EXPECT_EQ(e.sample_count(), 2);
    EXPECT_EQ(e.ecg_snapshot(), (std::vector<double>{7, 8}));
}

TEST(EngineState, ResetClearsSessionOutputsOnly) {
    Engine e;
    e.hr = 60;
    // The first number is the sample index, the second the marker's own number.
    e.markers.push_back({10, 3});
    e.tfr_status = "done";
    e.saved_as = "x.csv";
    e.batch_status = "done";
    e.indur = 4;
    e.reset_session();
    EXPECT_TRUE(std::isnan(e.hr));
    EXPECT_TRUE(e.markers.empty());
    EXPECT_EQ(e.tfr_status, "idle");
    EXPECT_EQ(e.saved_as, "");
    // The batch status and the breathing periods outlive a session, so a reset must leave them as
    // they were set above.
    EXPECT_EQ(e.batch_status, "done");
    EXPECT_EQ(e.indur, 4);
    EXPECT_GT(e.session_start, 0);
}

// JSON has no NaN or infinity, so these become null. Other values get six significant digits:
// 123456.7 becomes 123457, and 1e6, which needs a seventh digit, switches to exponent form.
TEST(JsonText, Numbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {std::nan(""), "null"}, {inf, "null"},     {-inf, "null"},   {16, "16"},         {0.0625, "0.0625"},
        {1e6, "1e+06"},         {0.00001, "1e-05"}, {-0.0, "-0"},    {0.1 + 0.2, "0.3"}, {130, "130"},
        {123456.7, "123457"},   {0.0001, "0.0001"}, {-72.25, "-72.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.want);
}

TEST(JsonText, NumbersMatchPrintfAndReadBackAsJson) {
    // Values around every place where the written form changes: whole numbers
    // near one million, six-digit rounding carries, the 1e-4 exponent edge,
    // halves, and a spread of magnitudes of both signs.
    std::vector<double> values = {999999, 999999.4, 999999.5, 1e6 - 0.5, 1e6 + 1, -999999, 123456.5, 9.999995,
                                  9.9999949, 0.0001, 0.000099999, 0.00009999995, 2.5, -2.5, 1e21, 5e-324,
                                  1.7976931348623157e308, 4503599627370497.0, -0.0, 0.0};
    // Adds 25 exponents times 6 factors times 2 signs, 300 values, to the 20 listed above.
    for (int e = -12; e <= 12; ++e)
        for (double m : {1.0, 1.5, 3.14159265, 7.0000005, 9.99999, 123.456789})
            for (double sign : {1.0, -1.0}) values.push_back(sign * m * std::pow(10.0, e));
    std::string input, doc = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        char hex[64];
        // Hexadecimal floating-point text is exact, so Python rebuilds the same double and any
        // difference comes from json_number.
        std::snprintf(hex, sizeof hex, "%a", values[i]);
        input += std::string(hex) + " " + json_number(values[i]) + "\n";
        doc += (i ? "," : "") + json_number(values[i]);
    }
    // The array holds no newline and is sent after the last value line, so the script can split on
    // newlines and pop it off the end.
    doc += "]";
    // Python formats each value with C's %g and parses the whole list as JSON.
    auto r = zqw_test::run_python(
        "import json,sys\n"
        "lines = sys.stdin.read().split('\\n')\n"
        "doc = lines.pop()\n"
        "nums = json.loads(doc)\n"
        "for line, parsed in zip(lines, nums):\n"
        "    h, text = line.split(' ')\n"
        "    v = float.fromhex(h)\n"
        "    if text != '%g' % v or parsed != float('%g' % v): print(h, text, '%g' % v)\n"
        "print(len(lines), len(nums))\n",
        input + doc);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Each mismatch prints a line before the counts, so comparing the whole output catches it.
    // Both counts are needed because zip stops silently at the shorter list.
    EXPECT_EQ(r.out, std::to_string(values.size()) + " " + std::to_string(values.size()) + "\n");
}

TEST(JsonText, StringsReadBackByARealJsonParser) {
    // The explicit length keeps the text from ending at its first NUL. The 14 bytes also take in
    // the literal's terminating NUL, so this string ends in a zero byte that must survive too.
    const std::string texts[] = {"", "quote \" backslash \\ newline \n tab \t", "Live — Polar \xe2\x9d\xa4",
                                 std::string("nul\0bell\x07 cr\r", 14), "a/b"};
    std::string doc = "[";
    for (size_t i = 0; i < std::size(texts); ++i) doc += (i ? "," : "") + json_quote(texts[i]);
    doc += "]";
    // Python decodes the JSON and writes each string back as UTF-8 bytes in hex.
    auto r = zqw_test::run_python(
        "import json,sys\n"
        "for s in json.loads(sys.stdin.buffer.read().decode('utf-8')): print(s.encode('utf-8').hex())\n",
        doc);
    ASSERT_EQ(r.exit_code, 0) << doc;
    std::string want;
    // Hex keeps newlines and NULs inside a text from disturbing the one-line-per-string output;
    // the empty text gives an empty line.
    for (const auto& t : texts) {
        static const char hex[] = "0123456789abcdef";
        // The byte must be unsigned: where char is signed, 0xe2 would be negative and index before
        // the table. Here it gives e, then 2.
        for (unsigned char c : t) {
            want += hex[c >> 4];
            want += hex[c & 15];
        }
        want += "\n";
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(json_quote(""), "\"\"");
    // A parser reads an escaped and a plain slash alike, so only comparing the raw text can tell
    // which one was written.
    EXPECT_EQ(json_quote("a/b\x01"), "\"a/b\\u0001\"") << "no escaping of '/', control bytes as \\u";
}

}  // namespace
