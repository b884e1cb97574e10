// compute_tfr at the strap's rate over thread counts that split the
// heart-rate smoothing unevenly: whole analyses of 130 Hz recordings, too
// slow for the sanitizer builds (labelled "slow").
#include <gtest/gtest.h>

#include <vector>

#include "analysis/tfr.h"
#include "tfr_cases.h"

using tfr_cases::breathing_rr;
using tfr_cases::expect_same_bits;

// At the strap's rate, lengths whose heart-rate smoothing splits unevenly
// over the given thread counts: the whole result is still the one thread's.
TEST(ComputeTfr, UnevenSplitsAt130HzDoNotChangeOneBit) {
    const double fs = 130.0;
    struct Case {
        size_t samples;
        std::vector<unsigned> threads;
    };
    const Case cases[] = {{8081, {2u, 16u}}, {33434, {3u, 7u}}};
    for (const Case& c : cases) {
        const std::vector<double> ecg(c.samples, 0.0), rr = breathing_rr(double(c.samples) / fs, 0.0625, 8.0, 3);
        const TfrResult one = compute_tfr(ecg, rr, 16.0, fs, 1);
        ASSERT_TRUE(one.ok);
        for (unsigned threads : c.threads) {
            SCOPED_TRACE(testing::Message() << c.samples << " samples, " << threads << " threads");
            expect_same_bits(compute_tfr(ecg, rr, 16.0, fs, threads), one);
        }
    }
}

