// compute_tfr: refusals, the frequency grid and resonance row, the cycle
// bookkeeping, the colour scales, thread independence, and the fast
// transform path against the plain one built from the public pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/tfr.h"
#include "analysis/tfr_input.h"
#include "analysis/wavelet.h"
#include "tfr_cases.h"

namespace {

using tfr_cases::breathing_rr;
using tfr_cases::expect_same_bits;

// The trace is all zeros because these tests put the rhythm in through the RR list; what matters
// here is the length. The product is truncated, so 28.6 s at 4 Hz gives 114 samples.
std::vector<double> ecg_of(double seconds, double fs) { return std::vector<double>(size_t(seconds * fs), 0.0); }

// A refusal must look like an untouched result, with no sizes, scales or row left over from a
// half-finished run.
void expect_empty(const TfrResult& r) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.cols, 0);
    EXPECT_TRUE(r.power3.empty());
    EXPECT_TRUE(r.power10.empty());
    EXPECT_EQ(r.centre3, 0.0);
    EXPECT_EQ(r.half3, 0.0);
    EXPECT_EQ(r.centre10, 0.0);
    EXPECT_EQ(r.half10, 0.0);
    EXPECT_EQ(r.resonance_row, 0);
    EXPECT_TRUE(r.logpower.empty());
}

}  // namespace

TEST(ComputeTfr, RefusesWhatCannotBeAnalysed) {
    const std::vector<double> rr = breathing_rr(60, 0.1);
    struct Case {
        size_t samples;
        size_t rr_count;
        double P, fs;
        const char* why;
    };
    // Sizes sit right at the limits. A 16 s cycle is 2080 samples, so 2079 holds none. The
    // 260-sample case holds two whole 1 s cycles and the 200-sample one a whole cycle of 195, so
    // neither can be refused for lack of a cycle: both fall to the smoothing, which needs more
    // than 2 * 130 samples. A cycle of 0.005 s is 0.65 of a sample.
    const Case cases[] = {
        {2079, 100, 16.0, 130.0, "one sample short of a whole cycle"},
        {20000, 2, 16.0, 130.0, "two RR intervals"},
        {20000, 0, 16.0, 130.0, "no RR intervals"},
        {260, 100, 1.0, 130.0, "not more than two seconds: nothing to smooth with"},
        {200, 100, 1.5, 130.0, "short cycle, even shorter recording"},
        {20000, 100, 0.0, 130.0, "zero cycle length"},
        {20000, 100, -16.0, 130.0, "negative cycle length"},
        {20000, 100, std::nan(""), 130.0, "cycle length not a number"},
        {20000, 100, 0.005, 130.0, "cycle shorter than one sample"},
        {20000, 100, 16.0, 0.0, "no sample rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<double> ecg(c.samples, 0.0);
        const std::vector<double> some(rr.begin(), rr.begin() + c.rr_count);
        expect_empty(compute_tfr(ecg, some, c.P, c.fs));
    }
}

TEST(ComputeTfr, ResonanceRowIsTheNearestGridRow) {
    // The row depends on P only; a coarse sample rate keeps the runs small.
    struct Case {
        double P;
        int32_t row;
        const char* why;
    };
    // The row is (1/P - 0.02) / 0.0005, held to 0..319: 16 s gives 0.0425 / 0.0005 = 85. A 60 s
    // cycle is 0.0167 Hz, under the first row's 0.02, and a 4 s cycle is 0.25 Hz, over the last
    // row's 0.1795.
    const Case cases[] = {
        {16.0, 85, "0.0625 Hz"},
        {10.0, 160, "0.1000 Hz"},
        {60.0, 0, "below the grid"},
        {4.0, 319, "above the grid"},
        {14.3, 100, "0.0699 Hz lies nearer 0.0700 than 0.0695"},
    };
    const double fs = 4.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Two cycles, because one could be cut short by truncation: 14.3 s at 4 Hz is 57.2
        // samples, and 57 would not hold a whole cycle.
        const double seconds = 2.0 * c.P;
        const TfrResult r = compute_tfr(ecg_of(seconds, fs), breathing_rr(seconds, 0.1), c.P, fs);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.resonance_row, c.row);
    }
}

TEST(ComputeTfr, ShapeAndCycleCount) {
    // fs 4 Hz, P 16 s: 64 samples per cycle.
    struct Case {
        size_t samples;
        size_t cycles;
        const char* why;
    };
    // 160 / 64 is 2.5 and 1000 / 64 is 15.6, so the counts round down to 2 and 15.
    const Case cases[] = {
        {64, 1, "exactly one cycle"},
        {160, 2, "two and a half cycles: the half is in the matrices only"},
        {1000, 15, "many cycles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const TfrResult r = compute_tfr(std::vector<double>(c.samples, 0.0), breathing_rr(300, 0.0625), 16.0, 4.0);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.rows, 320);
        EXPECT_EQ(r.cols, int32_t(c.samples));
        // The matrices keep a column for every sample, incomplete cycle included, while logpower
        // has one value per whole cycle.
        EXPECT_EQ(r.power3.size(), 320 * c.samples);
        EXPECT_EQ(r.power10.size(), 320 * c.samples);
        EXPECT_EQ(r.logpower.size(), c.cycles);
        for (double v : r.logpower) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(ComputeTfr, SwingShowsAtItsFrequencyRow) {
    // A heart rate swinging at a grid frequency peaks in that row of the
    // 10-cycle matrix in mid-recording; the row numbers pin the grid.
    struct Case {
        double swing_hz;
        int32_t row;
    };
    // Expected rows follow from the 0.0005 Hz step above 0.02 Hz: 0.03 Hz is 20 steps up and 0.15
    // Hz is 260.
    for (const Case c : {Case{0.1, 160}, Case{0.0625, 85}, Case{0.03, 20}, Case{0.15, 260}}) {
        SCOPED_TRACE(c.swing_hz);
        const double fs = 10.0, seconds = 600.0;
        const TfrResult r = compute_tfr(ecg_of(seconds, fs), breathing_rr(seconds, c.swing_hz, 6.0, 3), 16.0, fs);
        ASSERT_TRUE(r.ok);
        // Column 3000 of 6000 lies 300 s from either end, away from the joints with the mirrored
        // padding.
        const size_t mid = size_t(r.cols / 2);
        int32_t best = 0;
        for (int32_t row = 1; row < r.rows; ++row)
            if (r.power10[size_t(row) * r.cols + mid] > r.power10[size_t(best) * r.cols + mid]) best = row;
        // One row of slack is 0.0005 Hz, leaving room for the beat jitter to tip the maximum to a
        // neighbour.
        EXPECT_NEAR(best, c.row, 1);
    }
}

TEST(ComputeTfr, ColourScalesComeFromTheResonanceRow) {
    const double fs = 10.0;
    const TfrResult r = compute_tfr(ecg_of(300, fs), breathing_rr(300, 0.0625), 16.0, fs);
    ASSERT_TRUE(r.ok);
    // Recomputes mean and deviation from the stored floats in long double, dividing by the number
    // of columns and not by one less, so the scales must use the population deviation too.
    const auto stats = [&](const PowerMatrix& m, long double& mean, long double& sd) {
        long double s = 0;
        const size_t at = size_t(r.resonance_row) * r.cols;
        for (int32_t j = 0; j < r.cols; ++j) s += m[at + j];
        mean = s / r.cols;
        long double v = 0;
        for (int32_t j = 0; j < r.cols; ++j) v += (m[at + j] - mean) * (m[at + j] - mean);
        sd = std::sqrt(v / r.cols);
    };
    long double m3, s3, m10, s10;
    stats(r.power3, m3, s3);
    stats(r.power10, m10, s10);
    EXPECT_NEAR(r.centre3, double(2 * m3), 1e-9 * double(m3));
    EXPECT_NEAR(r.half3, double(2 * s3), 1e-6 * double(s3));
    EXPECT_NEAR(r.centre10, double(m10), 1e-9 * double(m10));
    EXPECT_NEAR(r.half10, double(1.5L * s10), 1e-6 * double(s10));
}

TEST(LogpowerPerCycle, FloorNanAndWindows) {
    const float nan = std::nanf("");
    // Two values at or under the floor, two with logarithms 0 and 1, two NaN, then 4 and 2. Each
    // window below picks the neighbours it needs.
    const float row[] = {0.0f, 1e-31f, 1.0f, float(M_E), nan, nan, 4.0f, 2.0f};
    const double floor_ln = std::log(1e-30);
    struct Case {
        std::vector<int32_t> starts;
        std::vector<double> want;
        const char* why;
    };
    // In {0, 4, 8} the first mean is (2 * floor_ln + 0 + 1) / 4; the second skips both NaN and
    // divides ln 4 + ln 2 = ln 8 by the two values left, not by four. {6, 12} also divides by two,
    // since the row ends at 8. A lone start bounds no window and gives an empty result.
    const Case cases[] = {
        {{0, 2}, {floor_ln}, "zero and below 1e-30 both count as 1e-30"},
        {{2, 4}, {0.5}, "mean of ln 1 and ln e"},
        {{4, 6}, {std::nan("")}, "only NaN: no value"},
        {{4, 7}, {std::log(4.0)}, "NaN powers are left out of the mean"},
        {{0, 4, 8}, {(2 * floor_ln + 1.0) / 4, std::log(8.0) / 2}, "consecutive windows"},
        {{6, 12}, {std::log(8.0) / 2}, "window clipped at the end"},
        {{8, 12}, {std::nan("")}, "window wholly beyond the end"},
        {{0}, {}, "no whole cycle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<double> got = logpower_per_cycle(row, 8, c.starts);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN compares unequal to everything, itself included, so EXPECT_NEAR could not
            // confirm an expected NaN.
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(got[i]));
            else
                EXPECT_NEAR(got[i], c.want[i], 1e-6);
        }
    }
}

TEST(ComputeTfr, ThreadCountDoesNotChangeOneBit) {
    const double fs = 32.0;
    const std::vector<double> ecg = ecg_of(200, fs), rr = breathing_rr(200, 0.0625, 8.0, 9);
    // The single-thread run is the yardstick; comparing bits instead of values also catches a
    // split that merely changes the order of additions.
    const TfrResult one = compute_tfr(ecg, rr, 16.0, fs, 1);
    ASSERT_TRUE(one.ok);
    for (unsigned threads : {3u, 0u, 40u}) {  // 40: more helpers than cores, racing to the start
        SCOPED_TRACE(threads);
        expect_same_bits(compute_tfr(ecg, rr, 16.0, fs, threads), one);
    }
}

// The analysis assembled from the plain pieces exactly as described, with
// the radix-2 transform and one wavelet_power call per row and width. The
// fast path may differ only by rounding.
TEST(ComputeTfr, AgreesWithThePlainComputation) {
    // 4000 samples in 25 cycles of 160. Fifty copies of a 160-sample cycle on each side make front
    // 8000 and M 20000.
    const double fs = 10.0, P = 16.0;
    const std::vector<double> ecg = ecg_of(400, fs), rr = breathing_rr(400, 0.0625, 8.0, 4);
    const TfrResult fast = compute_tfr(ecg, rr, P, fs);
    ASSERT_TRUE(fast.ok);

    const int32_t N = int32_t(ecg.size());
    const std::vector<int32_t> starts = cycle_starts(N, P, fs);
    const PaddedSeries padded = pad_mirror_cycles(hr_series_for_tfr(N, rr, fs), starts, P, fs);
    const size_t M = padded.values.size();
    // The lowest frequency with the most cycles has the longest wavelet, so a transform sized for
    // it fits every row. A shorter one would let the end of the convolution wrap round onto its
    // start.
    const size_t need = M - 1 + morlet_wavelet(fs, 0.02, 10.0, true).size();
    size_t nfft = 1;
    while (nfft < need) nfft *= 2;
    std::vector<std::complex<double>> spectrum(nfft);
    // Entries from M on stay zero, which is the padding that keeps the circular convolution from
    // wrapping.
    for (size_t i = 0; i < M; ++i) spectrum[i] = padded.values[i];
    fft_inplace(spectrum, false);

    std::vector<float> ln_row(size_t(N), 0.0f);
    for (int32_t r = 0; r < 320; ++r) {
        // Rounding to four decimals puts f on the grid value itself, free of the error in 0.0005 *
        // r; even a tiny shift in f would alter the wavelet.
        const double f = std::round((0.02 + 0.0005 * r) * 10000.0) / 10000.0;
        for (const double cycles : {3.0, 10.0}) {
            const PowerMatrix& m = cycles == 3.0 ? fast.power3 : fast.power10;
            const std::vector<double> p =
                wavelet_power(spectrum, int32_t(M), morlet_wavelet(fs, f, cycles, true), int32_t(nfft));
            double mx = 0.0;
            // p is indexed over the padded series, so recording sample j sits at front + j. The
            // peak is taken over the recording alone.
            for (int32_t j = 0; j < N; ++j) mx = std::max(mx, p[padded.front + j]);
            for (int32_t j = 0; j < N; ++j) {
                const double want = p[padded.front + j], got = m[size_t(r) * N + j];
                // The relative term governs ordinary values. Near zero it would shrink to nothing,
                // so 1e-10 of the row's peak allows for transform rounding, which scales with the
                // large values.
                ASSERT_NEAR(got, want, 1e-6 * want + 1e-10 * mx) << "row " << r << " cycles " << cycles << " j " << j;
            }
            // Narrowed to float because logpower_per_cycle reads floats, as the matrices store
            // them. The row comes from the fast result, and the check after the loop confirms that
            // it is 85, the row of 1/16 Hz.
            if (cycles == 10.0 && r == fast.resonance_row)
                for (int32_t j = 0; j < N; ++j) ln_row[j] = float(p[padded.front + j]);
        }
    }
    EXPECT_EQ(fast.resonance_row, 85);
    const std::vector<double> want_lp = logpower_per_cycle(ln_row.data(), N, starts);
    ASSERT_EQ(fast.logpower.size(), want_lp.size());
    for (size_t i = 0; i < want_lp.size(); ++i) EXPECT_NEAR(fast.logpower[i], want_lp[i], 1e-6) << i;
}
