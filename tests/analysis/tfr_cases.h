#pragma once
// Inputs and checks shared by the time-frequency tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/tfr.h"

namespace tfr_cases {

// RR intervals of a heart rate swinging around 65 bpm at `swing_hz`, with a
// little beat-to-beat jitter, covering `seconds` of recording.
inline std::vector<double> breathing_rr(double seconds, double swing_hz, double amplitude_bpm = 6.0,
                                        unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> jitter(0.0, 0.005);
    std::vector<double> rr;
    for (double t = 0.0; t < seconds + 2.0;) {
        const double bpm = 65.0 + amplitude_bpm * std::sin(2.0 * M_PI * swing_hz * t);
        rr.push_back(60.0 / bpm + jitter(gen));
        t += rr.back();
    }
    return rr;
}

// The whole result, bit for bit.
inline void expect_same_bits(const TfrResult& many, const TfrResult& one) {
    ASSERT_TRUE(many.ok);
    ASSERT_EQ(many.power3.size(), one.power3.size());
    ASSERT_EQ(many.power10.size(), one.power10.size());
    EXPECT_EQ(0, std::memcmp(many.power3.data(), one.power3.data(), one.power3.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(many.power10.data(), one.power10.data(), one.power10.size() * sizeof(float)));
    ASSERT_EQ(many.logpower.size(), one.logpower.size());
    EXPECT_EQ(0, std::memcmp(many.logpower.data(), one.logpower.data(), one.logpower.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(&many.centre3, &one.centre3, sizeof(double)));
    EXPECT_EQ(0, std::memcmp(&many.half3, &one.half3, sizeof(double)));
    EXPECT_EQ(0, std::memcmp(&many.centre10, &one.centre10, sizeof(double)));
    EXPECT_EQ(0, std::memcmp(&many.half10, &one.half10, sizeof(double)));
    EXPECT_EQ(many.resonance_row, one.resonance_row);
}

}  // namespace tfr_cases
