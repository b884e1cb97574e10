// Band-pass filter: agreement with scipy.signal, the filter's response, and
// the edge handling of short, constant, empty and non-finite inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "analysis/filter.h"
#include "oracle.h"
#include "recordings.h"

namespace {

std::string table_line() {
    std::vector<double> t;
    for (const SosSection& s : ecg_bandpass_sos) t.insert(t.end(), {s.b0, s.b1, s.b2, 1.0, s.a1, s.a2});
    return oracle::line(t);
}

// Largest |a - b| relative to the reference's largest magnitude; NaN in the
// same places counts as equal.
double relative_error(const std::vector<double>& a, const std::vector<double>& b) {
    double scale = 0, err = 0;
    for (double v : b)
        if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::isnan(a[i]) != std::isnan(b[i])) return INFINITY;
        err = std::max(err, std::fabs(a[i] - b[i]));
    }
    return scale > 0 ? err / scale : err;
}

// Filters every signal and compares it with the scipy expression `call`
// evaluated with `sos` (the table) and `x` (the signal).
void expect_like_scipy(const std::vector<std::vector<double>>& signals, const std::string& call) {
    std::string input = table_line();
    for (const auto& x : signals) input += oracle::line(x);
    const auto expected = oracle::run(
        "sos = rows[0].reshape(-1, 6)\n"
        "for x in rows[1:]:\n"
        "    emit(" + call + ")\n",
        input);
    ASSERT_EQ(expected.size(), signals.size());
    for (size_t k = 0; k < signals.size(); ++k) {
        const std::vector<double> y = sosfiltfilt(ecg_bandpass_sos, signals[k]);
        ASSERT_EQ(y.size(), signals[k].size());
        EXPECT_LE(relative_error(y, expected[k]), 1e-9) << "signal " << k << ", length " << y.size();
    }
}

std::vector<double> sine(double freq, double seconds, double fs = 130.0) {
    std::vector<double> x(static_cast<size_t>(seconds * fs));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * freq * static_cast<double>(i) / fs);
    return x;
}

TEST(SosFiltFilt, MatchesScipyOnVariedSignals) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> white(2000), walk(3000), offset(500);
    for (double& v : white) v = noise(rng);
    double level = 0;
    for (double& v : walk) v = level += noise(rng);
    for (size_t i = 0; i < offset.size(); ++i) offset[i] = 1e6 + 50 * std::sin(0.3 * static_cast<double>(i));
    std::vector<double> with_nan = white;
    with_nan[700] = NAN;  // spreads over the whole output through both passes
    const std::vector<std::vector<double>> signals = {
        white, walk, offset, with_nan, recordings::read_sample_recording(1), recordings::read_sample_recording(2)};
    expect_like_scipy(signals, "sg.sosfiltfilt(sos, x)");
}

// Inputs of up to 27 samples are extended by n - 1 samples at each end, longer
// ones by 27; scipy is told the same pad length.
TEST(SosFiltFilt, MatchesScipyPadLengthForEveryShortLength) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::vector<double>> signals;
    for (int n = 1; n <= 40; ++n) {
        std::vector<double> x(static_cast<size_t>(n));
        for (double& v : x) v = u(rng);
        signals.push_back(x);
    }
    expect_like_scipy(signals, "sg.sosfiltfilt(sos, x, padlen=min(27, len(x) - 1))");
}

TEST(SosFiltZi, MatchesScipyAndIsZeroAfterTheFirstSection) {
    std::vector<double> z1, z2;
    sosfilt_zi(ecg_bandpass_sos, z1, z2);
    ASSERT_EQ(z1.size(), 4u);
    ASSERT_EQ(z2.size(), 4u);
    const auto expected = oracle::run("emit(sg.sosfilt_zi(rows[0].reshape(-1, 6)).ravel())\n", table_line());
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].size(), 8u);
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_NEAR(z1[s], expected[0][2 * s], 1e-12) << s;
        EXPECT_NEAR(z2[s], expected[0][2 * s + 1], 1e-12) << s;
    }
    // The first section blocks DC, so nothing reaches the later ones.
    EXPECT_NEAR(z1[0], -ecg_bandpass_sos[0].b0, 1e-12);
    for (size_t s = 1; s < 4; ++s) EXPECT_EQ(z1[s], 0.0);
}

TEST(SosFilt, OnePassFollowsTheTransposedDirectForm) {
    // y[i] = 0.5 x[i] + 0.25 x[i-1] - 0.5 y[i-1]: impulse response by hand.
    const std::vector<SosSection> sos = {{0.5, 0.25, 0.0, 0.5, 0.0}};
    std::vector<double> y(10, 99.0);  // shrunk and overwritten
    sosfilt(sos, {1, 0, 0, 0}, y, {0.0}, {0.0});
    EXPECT_EQ(y, (std::vector<double>{0.5, 0.0, 0.0, 0.0}));

    const std::vector<double> state = {2.0};
    sosfilt(sos, {0, 0}, y, state, {0.0});  // starts from z1 = 2: y0 = 2, y1 = -1
    EXPECT_EQ(y, (std::vector<double>{2.0, -1.0}));
    EXPECT_EQ(state[0], 2.0);  // the caller's state is not touched

    sosfilt({}, {3, 4}, y, {}, {});  // no sections: a copy
    EXPECT_EQ(y, (std::vector<double>{3, 4}));
}

// The filtering written out plainly: the per-sample recurrences on a copy,
// and the backward pass as reverse, filter, reverse. The library filters in
// place and walks the backward pass from the end; it must agree to the bit.
void plain_sosfilt(const std::vector<SosSection>& sos, const std::vector<double>& x, std::vector<double>& y,
                   std::vector<double> z1, std::vector<double> z2) {
    y.assign(x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
        double v = x[i];
        for (size_t s = 0; s < sos.size(); ++s) {
            const SosSection& c = sos[s];
            const double w = c.b0 * v + z1[s];
            z1[s] = (c.b1 * v - c.a1 * w) + z2[s];
            z2[s] = c.b2 * v - c.a2 * w;
            v = w;
        }
        y[i] = v;
    }
}

std::vector<double> plain_sosfiltfilt(const std::vector<SosSection>& sos, const std::vector<double>& x) {
    const size_t n = x.size(), pad = n > 6 * sos.size() + 3 ? 6 * sos.size() + 3 : n - 1;
    std::vector<double> e;
    for (size_t k = pad; k >= 1; --k) e.push_back((x[0] + x[0]) - x[k]);
    e.insert(e.end(), x.begin(), x.end());
    for (size_t k = 1; k <= pad; ++k) e.push_back((x[n - 1] + x[n - 1]) - x[n - 1 - k]);
    std::vector<double> zi1, zi2;
    sosfilt_zi(sos, zi1, zi2);
    auto times = [](std::vector<double> z, double by) {
        for (double& v : z) v *= by;
        return z;
    };
    std::vector<double> y, y2;
    plain_sosfilt(sos, e, y, times(zi1, e[0]), times(zi2, e[0]));
    std::reverse(y.begin(), y.end());
    plain_sosfilt(sos, y, y2, times(zi1, y[0]), times(zi2, y[0]));
    std::reverse(y2.begin(), y2.end());
    return std::vector<double>(y2.begin() + static_cast<std::ptrdiff_t>(pad),
                               y2.begin() + static_cast<std::ptrdiff_t>(pad + n));
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Every cascade length the library has its own code for (none, one to four
// sections) and the general one, over signals long and short.
TEST(SosFiltFilt, SameBitsAsThePlainReverseFilterReverse) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<SosSection>> cascades = {ecg_bandpass_sos, {}};
    for (size_t sections : {1u, 2u, 3u, 4u, 5u, 7u}) {
        std::vector<SosSection> sos;
        for (size_t s = 0; s < sections; ++s)
            sos.push_back({noise(rng), noise(rng), noise(rng), 0.4 * noise(rng), 0.2 * noise(rng)});
        cascades.push_back(sos);
    }
    std::vector<std::vector<double>> signals = {recordings::read_sample_recording(1), {3.25}, {1, -2}};
    for (size_t n : {27u, 28u, 500u}) {
        std::vector<double> x(n);
        for (double& v : x) v = noise(rng);
        signals.push_back(x);
    }
    for (size_t c = 0; c < cascades.size(); ++c) {
        for (const auto& x : signals) {
            ASSERT_TRUE(same_bits(sosfiltfilt(cascades[c], x), plain_sosfiltfilt(cascades[c], x)))
                << cascades[c].size() << " sections, " << x.size() << " samples";
            std::vector<double> z1(cascades[c].size()), z2(cascades[c].size());
            for (double& v : z1) v = noise(rng);
            for (double& v : z2) v = noise(rng);
            std::vector<double> want, got, in_place = x;
            plain_sosfilt(cascades[c], x, want, z1, z2);
            sosfilt(cascades[c], x, got, z1, z2);
            sosfilt(cascades[c], in_place, in_place, z1, z2);
            ASSERT_TRUE(same_bits(got, want)) << cascades[c].size() << " sections, " << x.size() << " samples";
            ASSERT_TRUE(same_bits(in_place, want)) << "in place, " << cascades[c].size() << " sections";
        }
    }
}

struct ToneCase {
    double freq;
    double gain;      // expected amplitude ratio after both passes
    double tolerance;
};

class Response : public testing::TestWithParam<ToneCase> {};

// Amplitude over the middle of a 10 s tone, away from the first and last second.
TEST_P(Response, ToneAmplitudeAfterBothPasses) {
    const std::vector<double> x = sine(GetParam().freq, 10.0);
    const std::vector<double> y = sosfiltfilt(ecg_bandpass_sos, x);
    double in = 0, out = 0;
    for (size_t i = 130; i + 130 < x.size(); ++i) {
        in = std::max(in, std::fabs(x[i]));
        out = std::max(out, std::fabs(y[i]));
    }
    EXPECT_NEAR(out / in, GetParam().gain, GetParam().tolerance) << GetParam().freq << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Tones, Response,
                         testing::Values(ToneCase{20.0, 1.0, 1e-5},    // pass band
                                         ToneCase{5.0, 0.5, 2e-3},     // lower -3 dB edge, squared
                                         ToneCase{49.0, 0.5, 2e-3},    // upper edge
                                         ToneCase{1.0, 0.0, 1e-5}));  // baseline wander: > 100 dB down

TEST(SosFiltFilt, PassBandToneIsNotShifted) {
    const std::vector<double> x = sine(20.0, 10.0);
    const std::vector<double> y = sosfiltfilt(ecg_bandpass_sos, x);
    for (size_t i = 130; i + 130 < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << i;
}

TEST(SosFiltFilt, ConstantAndSingleSampleGiveZero) {
    for (size_t n : {1u, 2u, 27u, 28u, 1000u}) {
        for (double level : {0.0, -3.5, 2.0e4}) {
            const std::vector<double> y = sosfiltfilt(ecg_bandpass_sos, std::vector<double>(n, level));
            ASSERT_EQ(y.size(), n);
            for (double v : y) EXPECT_NEAR(v, 0.0, 1e-9 * std::max(1.0, std::fabs(level))) << n << " x " << level;
        }
    }
}

TEST(SosFiltFilt, EmptyInputThrowsLengthError) {
    EXPECT_THROW(sosfiltfilt(ecg_bandpass_sos, {}), std::length_error);
}

TEST(SosFiltFilt, InfiniteSampleGivesNaNNotACrash) {
    std::vector<double> x(200, 1.0);
    x[100] = INFINITY;
    const std::vector<double> y = sosfiltfilt(ecg_bandpass_sos, x);
    ASSERT_EQ(y.size(), x.size());
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_TRUE(std::isnan(y[199]));
}

}  // namespace
