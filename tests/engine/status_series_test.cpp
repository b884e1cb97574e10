// The metrics pass and the thinning of its series for display.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/hr_series.h"
#include "analysis/rr.h"
#include "engine/engine.h"
#include "engine/metrics.h"
#include "engine/recording_readers.h"
#include "test_support.h"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

struct ThinCase {
    size_t length;
    size_t step;
    size_t points;
};

TEST(ThinForDisplay, StepAndLengthAtTheBoundaries) {
    const ThinCase cases[] = {
        {1, 1, 1},       {599, 1, 599},   {1199, 1, 1199},  // below 1200 everything is sent
        {1200, 2, 600},  {1250, 2, 625},  {1799, 2, 900},
        {1800, 3, 600},  {28000, 46, 609},
    };
    for (const ThinCase& c : cases) {
        std::vector<double> hr(c.length), score(c.length);
        for (size_t i = 0; i < c.length; ++i) hr[i] = 60 + static_cast<double>(i), score[i] = -static_cast<double>(i);
        DisplaySeries shown = thin_for_display(hr, score, 0);
        ASSERT_EQ(shown.hr.size(), c.points) << c.length;
        ASSERT_EQ(shown.score.size(), c.points) << c.length;
        for (size_t k = 0; k < c.points; ++k) {
            size_t i = k * c.step;
            ASSERT_EQ(shown.hr[k].y, hr[i]) << c.length << " point " << k;
            ASSERT_EQ(shown.score[k].y, score[i]) << c.length << " point " << k;
            // x is the grid time to one decimal, exactly as a decimal reads.
            ASSERT_EQ(shown.hr[k].x, std::round(static_cast<double>(i)) / 10) << c.length << " point " << k;
            ASSERT_EQ(shown.score[k].x, shown.hr[k].x);
            ASSERT_FALSE(shown.hr[k].y_null);
        }
    }
}

TEST(ThinForDisplay, ScoreGapsBecomeNullPoints) {
    std::vector<double> hr = {70, 71, nan, 73, 74};
    std::vector<double> score = {nan, 0.5, 0.25};  // shorter than the heart-rate series
    DisplaySeries shown = thin_for_display(hr, score, 0);
    ASSERT_EQ(shown.score.size(), 5u);
    const bool nulls[] = {true, false, false, true, true};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(shown.score[i].y_null, nulls[i]) << i;
    EXPECT_FALSE(shown.hr[2].y_null) << "heart-rate points are never marked null";
    EXPECT_TRUE(std::isnan(shown.hr[2].y));
}

TEST(ThinForDisplay, EmptyHeartRateGivesEmptySeries) {
    DisplaySeries shown = thin_for_display({}, {0.1, 0.2}, 1801);
    EXPECT_TRUE(shown.hr.empty());
    EXPECT_TRUE(shown.score.empty());
}

// A long session: the chart's window (the last 180 s, or 6 cycles) keeps
// every 0.1 s point, however long the session; before it the series is
// thinned as always. Without the whole window an 86-minute session drew 21
// points 8.6 s apart, and a 37-hour one none at all.
TEST(ThinForDisplay, TheChartWindowKeepsEveryPointAtAnySessionLength) {
    struct Case {
        size_t length;   // grid points of the session
        double cycle;    // breathing cycle, s
        size_t window;   // points kept whole at the end
    };
    const Case cases[] = {
        {1250, 16, 1250},            // shorter than the window: everything
        {1801, 16, 1801},            // exactly the window
        {51600, 16, 1801},           // 86 minutes
        {1332000, 16, 1801},         // 37 hours
        {51600, 40, 2401},           // 6 cycles of 40 s are longer than 180 s
        {51600, 1e308, 3601},        // no cycle is longer than 60 s
    };
    for (const Case& c : cases) {
        std::vector<double> hr(c.length), score(c.length);
        for (size_t i = 0; i < c.length; ++i) hr[i] = 60 + static_cast<double>(i % 1000), score[i] = i % 7 ? 0.5 : nan;
        ASSERT_EQ(chart_window_points(c.cycle), std::max<size_t>(1801, c.window)) << c.cycle;
        DisplaySeries shown = thin_for_display(hr, score, chart_window_points(c.cycle));
        ASSERT_EQ(shown.hr.size(), shown.score.size());
        const size_t from = c.length - c.window;
        const size_t step = std::max<size_t>(1, c.length / 600);
        const size_t thinned = (from + step - 1) / step;
        ASSERT_EQ(shown.hr.size(), thinned + c.window) << c.length;
        ASSERT_LE(thinned, 600u) << c.length;
        for (size_t k = 0; k < shown.hr.size(); ++k) {
            const size_t i = k < thinned ? k * step : from + (k - thinned);
            ASSERT_EQ(shown.hr[k].x, std::round(static_cast<double>(i)) / 10) << c.length << " point " << k;
            ASSERT_EQ(shown.hr[k].y, hr[i]) << c.length << " point " << k;
            ASSERT_EQ(shown.score[k].y_null, std::isnan(score[i])) << c.length << " point " << k;
            if (k) {
                ASSERT_LT(shown.hr[k - 1].x, shown.hr[k].x) << c.length << " point " << k;
            }
        }
        // The chart's last 180 s hold all 1801 grid times.
        const double last = shown.hr.back().x;
        size_t in_chart = 0;
        for (const SeriesPoint& p : shown.hr) in_chart += p.x >= last - 180;
        ASSERT_EQ(in_chart, std::min<size_t>(c.length, 1801)) << c.length;
    }
}

std::vector<double> sample_one() {
    std::string text;
    EXPECT_TRUE(read_file(zqw_test::source_dir() + "/Resources/sample_data/Sample 1.txt", text));
    return parse_ecg_text(text);
}

TEST(UpdateMetrics, TooShortLeavesEverythingAlone) {
    Engine e;
    e.mode = "live";
    e.live_samples = sample_one();
    e.live_samples.resize(389);
    e.update_metrics();
    EXPECT_TRUE(std::isnan(e.hr));
    EXPECT_EQ(e.rr_count, 0);
    EXPECT_TRUE(e.hr_series.empty());
}

TEST(UpdateMetrics, FlatSignalHasNoBeatsAndKeepsThePreviousResults) {
    Engine e;
    e.mode = "live";
    e.live_samples.assign(2000, 0.0);
    e.hr = 61;
    e.rr_count = 5;
    e.hr_series = {{0, 61, false}};
    e.update_metrics();
    EXPECT_EQ(e.hr, 61);
    EXPECT_EQ(e.rr_count, 5);
    EXPECT_EQ(e.hr_series.size(), 1u);
}

TEST(UpdateMetrics, PublishesTheAnalysisOfThePlayedPart) {
    std::vector<double> ecg = sample_one();
    ASSERT_GT(ecg.size(), 20000u);
    Engine e;
    e.mode = "replay";
    e.replay_samples = ecg;
    e.replay_total = static_cast<int32_t>(ecg.size());
    e.replay_pos = 16240;  // 124.9 s: a 1250-point grid, all inside the chart's 180 s
    e.update_metrics();

    std::vector<double> played(ecg.begin(), ecg.begin() + 16240);
    std::vector<double> rr = ecg_to_rr(played, 130.0, 300);
    std::vector<double> hr = hr_series_10hz(played, rr, 130.0);
    ASSERT_EQ(hr.size(), 1250u);
    EXPECT_EQ(e.rr_count, static_cast<int32_t>(rr.size()));
    EXPECT_EQ(e.hr, hr.back());
    ASSERT_EQ(e.hr_series.size(), 1250u);
    EXPECT_EQ(e.hr_series.back().x, 124.9);
    EXPECT_EQ(e.hr_series.back().y, hr[1249]);
    ASSERT_EQ(e.zqw_series.size(), 1250u);
    // Two 16 s cycles exist, so the score is a number by the end and "zqw"
    // is the last score that is one.
    EXPECT_FALSE(std::isnan(e.zqw));
    EXPECT_TRUE(e.zqw_series.front().y_null) << "no score before two whole cycles";
}

}  // namespace
