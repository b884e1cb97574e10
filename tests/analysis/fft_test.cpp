// The reference radix-2 transform against a direct DFT, and the planned
// transform against the reference, over sizes that take every code path
// (odd and even powers of two, cache blocks and the recursion above them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <random>
#include <vector>

#include "analysis/fft.h"

namespace {

using cvec = std::vector<std::complex<double>>;

cvec random_signal(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    cvec x(n);
    for (auto& c : x) c = {u(gen), u(gen)};
    return x;
}

cvec direct_dft(const cvec& x, double sign) {
    const size_t n = x.size();
    cvec out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<long double> acc = 0;
        for (size_t j = 0; j < n; ++j) {
            const long double a = sign * 2.0L * 3.14159265358979323846L * static_cast<long double>((j * k) % n) / n;
            acc += std::complex<long double>(x[j].real(), x[j].imag()) * std::polar(1.0L, a);
        }
        out[k] = {static_cast<double>(acc.real()), static_cast<double>(acc.imag())};
    }
    return out;
}

// An independent transform in extended precision with every twiddle from its
// own angle: the yardstick for sizes a direct DFT would take too long for.
cvec precise_fft(const cvec& x, double sign) {
    using lc = std::complex<long double>;
    const size_t n = x.size();
    std::vector<lc> a(x.begin(), x.end());
    std::vector<lc> tmp(n);
    for (size_t len = n; len >= 2; len /= 2) {
        // Stockham-style radix-2 decimation in frequency, natural order out.
        const size_t half = len / 2, blocks = n / len;
        for (size_t b = 0; b < blocks; ++b)
            for (size_t j = 0; j < half; ++j) {
                const lc w = std::polar(1.0L, sign * 2.0L * 3.14159265358979323846L * j / len);
                const lc u = a[b + j * blocks], v = a[b + (j + half) * blocks];
                tmp[b + 2 * j * blocks] = u + v;
                tmp[b + (2 * j + 1) * blocks] = (u - v) * w;
            }
        a.swap(tmp);
    }
    cvec out(n);
    for (size_t k = 0; k < n; ++k) out[k] = {static_cast<double>(a[k].real()), static_cast<double>(a[k].imag())};
    return out;
}

double max_abs_diff(const cvec& a, const cvec& b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

size_t bit_reverse(size_t i, size_t n) {
    size_t r = 0;
    for (size_t bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((i & bit) ? 1 : 0);
    return r;
}

}  // namespace

TEST(FftInplace, LengthOneIsUnchanged) {
    cvec a{{3.5, -2.0}};
    fft_inplace(a, false);
    EXPECT_EQ(a[0], std::complex<double>(3.5, -2.0));
    fft_inplace(a, true);
    EXPECT_EQ(a[0], std::complex<double>(3.5, -2.0));
}

TEST(FftInplace, ImpulseGivesAllOnes) {
    cvec a(16);
    a[0] = 1.0;
    fft_inplace(a, false);
    for (const auto& c : a) EXPECT_EQ(c, std::complex<double>(1.0, 0.0));
}

TEST(FftInplace, PositiveExponentToneLandsInItsBin) {
    // e^(+2 pi i j k0 / n) has all its energy at bin k0 under the forward sign.
    const size_t n = 64, k0 = 5;
    cvec a(n);
    for (size_t j = 0; j < n; ++j) a[j] = std::polar(1.0, 2.0 * M_PI * static_cast<double>(j * k0) / n);
    fft_inplace(a, false);
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(std::abs(a[k]), k == k0 ? double(n) : 0.0, 1e-11) << k;
}

TEST(FftInplace, MatchesDirectDftBothDirections) {
    for (size_t n : {2u, 4u, 8u, 32u, 128u}) {
        const cvec x = random_signal(n, 7 + n);
        cvec f = x;
        fft_inplace(f, false);
        EXPECT_LT(max_abs_diff(f, direct_dft(x, -1.0)), 1e-12 * n) << n;
        cvec inv = x;
        fft_inplace(inv, true);
        cvec expected = direct_dft(x, +1.0);
        for (auto& c : expected) c /= static_cast<double>(n);
        EXPECT_LT(max_abs_diff(inv, expected), 1e-13 * n) << n;
    }
}

TEST(FftInplace, RoundTripReturnsInput) {
    const cvec x = random_signal(1 << 12, 3);
    cvec a = x;
    fft_inplace(a, false);
    fft_inplace(a, true);
    // The twiddles advanced by multiplication drift by about n rounding steps.
    EXPECT_LT(max_abs_diff(a, x), 1e-15 * (1 << 12));
}

TEST(FftInplace, MatchesPreciseTransformAtLargeSize) {
    const cvec x = random_signal(1 << 15, 5);
    cvec a = x;
    fft_inplace(a, false);
    EXPECT_LT(max_abs_diff(a, precise_fft(x, -1.0)), 1e-15 * (1 << 15) * 10);
}

// Sizes 1 .. 2^15: every leaf shape (radix-2 last stage or not), blocks that
// fit the cache (up to 4096 points) and one and two recursion levels above.
class FftPlanSizes : public ::testing::TestWithParam<int> {};

TEST_P(FftPlanSizes, ForwardIsThePreciseTransformInBitReversedOrder) {
    const size_t n = size_t{1} << GetParam();
    const cvec x = random_signal(n, 11 + GetParam());
    const cvec ref = precise_fft(x, -1.0);
    std::vector<double> re(n), im(n);
    for (size_t i = 0; i < n; ++i) re[i] = x[i].real(), im[i] = x[i].imag();
    const FftPlan plan(n);
    ASSERT_EQ(plan.size(), n);
    plan.forward_bitrev(re.data(), im.data());
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const std::complex<double> want = ref[bit_reverse(i, n)];
        err = std::max(err, std::abs(std::complex<double>(re[i], im[i]) - want));
        scale = std::max(scale, std::abs(want));
    }
    // Twiddles from their own angles: the error grows with log2 n only.
    EXPECT_LT(err, 1e-16 * scale * (GetParam() + 1)) << n;
}

TEST_P(FftPlanSizes, InverseUndoesForwardTimesN) {
    const size_t n = size_t{1} << GetParam();
    const cvec x = random_signal(n, 23 + GetParam());
    std::vector<double> re(n), im(n);
    for (size_t i = 0; i < n; ++i) re[i] = x[i].real(), im[i] = x[i].imag();
    const FftPlan plan(n);
    plan.forward_bitrev(re.data(), im.data());
    plan.inverse_bitrev(re.data(), im.data());
    double err = 0.0;
    for (size_t i = 0; i < n; ++i)
        err = std::max(err, std::abs(std::complex<double>(re[i], im[i]) / double(n) - x[i]));
    EXPECT_LT(err, 1e-15 * (GetParam() + 1)) << n;
}

TEST_P(FftPlanSizes, InverseIsThePositiveExponentTransform) {
    // Fed a bit-reversed spectrum, the inverse gives the +i transform, unscaled.
    const size_t n = size_t{1} << GetParam();
    const cvec spectrum = random_signal(n, 31 + GetParam());
    const cvec ref = precise_fft(spectrum, +1.0);
    std::vector<double> re(n), im(n);
    for (size_t i = 0; i < n; ++i) {
        re[i] = spectrum[bit_reverse(i, n)].real();
        im[i] = spectrum[bit_reverse(i, n)].imag();
    }
    FftPlan(n).inverse_bitrev(re.data(), im.data());
    double err = 0.0;
    for (size_t i = 0; i < n; ++i) err = std::max(err, std::abs(std::complex<double>(re[i], im[i]) - ref[i]));
    EXPECT_LT(err, 1e-16 * std::sqrt(double(n)) * 4 * (GetParam() + 1)) << n;
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftPlanSizes, ::testing::Range(0, 16));

TEST(FftPlan, RefusesNonPowerOfTwo) {
    EXPECT_THROW(FftPlan(0), std::invalid_argument);
    EXPECT_THROW(FftPlan(12), std::invalid_argument);
}

// A centred sequence placed by hand into a zero buffer and transformed must
// give exactly what the centred entry point gives, both when the samples fit
// within a quarter of each end (the shortcut) and when they do not.
TEST(FftPlan, CentredPlacementEqualsZeroFilledBuffer) {
    struct Case {
        int log2n;
        size_t half;
    };
    // 2^16 and 2^18 points: blocks above the cache size whose zeros are a
    // gap for one or more stages after the first, a gap that closes inside a
    // vector, and one that closes only in the cache-sized blocks.
    for (const Case c : {Case{14, 0}, Case{14, 100}, Case{14, 4095}, Case{14, 4096}, Case{14, 8191}, Case{10, 200},
                         Case{14, 1}, Case{4, 2}, Case{3, 1}, Case{2, 1}, Case{16, 1}, Case{16, 1000},
                         Case{16, 2049}, Case{16, 5000}, Case{16, 8190}, Case{16, 16383}, Case{18, 3},
                         Case{18, 7001}, Case{18, 20000}, Case{18, 65535}}) {
        const size_t n = size_t{1} << c.log2n;
        const cvec seq = random_signal(2 * c.half + 1, 41 + c.half);
        std::vector<double> in_re, in_im;
        for (const auto& s : seq) in_re.push_back(s.real()), in_im.push_back(s.imag());
        std::vector<double> re(n, 0.0), im(n, 0.0);
        for (size_t k = 0; k < seq.size(); ++k) {
            const size_t at = (k + n - c.half) % n;
            re[at] = seq[k].real(), im[at] = seq[k].imag();
        }
        const FftPlan plan(n);
        plan.forward_bitrev(re.data(), im.data());
        std::vector<double> out_re(n, 7.0), out_im(n, 7.0);
        plan.forward_bitrev_centred(in_re.data(), in_im.data(), c.half, out_re.data(), out_im.data());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out_re[i], re[i]) << "n " << n << " half " << c.half << " at " << i;
            ASSERT_EQ(out_im[i], im[i]) << "n " << n << " half " << c.half << " at " << i;
        }
    }
}

// The inverse that keeps only squared magnitudes of an output range must
// give exactly the full inverse's values there, for ranges inside one
// quarter, across quarters, wider than a quarter, at both ends, and on
// sizes small enough to skip the shortcut.
TEST(FftPlan, InversePowerEqualsFullInverseOnItsRange) {
    struct Case {
        int log2n;
        size_t begin, count;
    };
    for (const Case c : {Case{14, 0, 1}, Case{14, 100, 3000}, Case{14, 3000, 3000}, Case{14, 4000, 9000},
                         Case{14, 0, 16384}, Case{14, 16000, 384}, Case{15, 5000, 20000}, Case{12, 10, 1000},
                         Case{14, 4095, 2}, Case{14, 4097, 3}, Case{15, 8191, 1}, Case{1, 0, 2}}) {
        const size_t n = size_t{1} << c.log2n;
        const cvec x = random_signal(n, 51 + c.begin);
        std::vector<double> re(n), im(n);
        for (size_t i = 0; i < n; ++i) re[i] = x[i].real(), im[i] = x[i].imag();
        std::vector<double> re2 = re, im2 = im;
        const FftPlan plan(n);
        plan.inverse_bitrev(re.data(), im.data());
        std::vector<float> got(c.count, -1.0f);
        plan.inverse_bitrev_power(re2.data(), im2.data(), c.begin, c.count, got.data());
        for (size_t i = 0; i < c.count; ++i) {
            const size_t at = c.begin + i;
            ASSERT_EQ(got[i], static_cast<float>(re[at] * re[at] + im[at] * im[at]))
                << "n " << n << " begin " << c.begin << " at " << at;
        }
    }
}

namespace {

std::vector<double> random_reals(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = u(gen);
    return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// The four-lane (AVX) kernels must give exactly the two-lane results in
// every entry point: whole transforms of every size, the centred forward
// with lengths that end inside a vector, and the kept power with ranges
// whose ends fall inside a vector. On a processor without AVX both plans
// use the two-lane kernels and the test compares them with themselves.
TEST(FftPlan, FourLaneKernelsGiveTheTwoLaneBits) {
    for (int log2n = 0; log2n <= 16; ++log2n) {
        const size_t n = size_t{1} << log2n;
        const FftPlan wide(n, 1, true), narrow(n, 1, false);
        std::vector<double> re = random_reals(n, 3 + log2n), im = random_reals(n, 300 + log2n);
        std::vector<double> re2 = re, im2 = im;
        wide.forward_bitrev(re.data(), im.data());
        narrow.forward_bitrev(re2.data(), im2.data());
        ASSERT_TRUE(same_bits(re, re2) && same_bits(im, im2)) << "forward, n " << n;
        wide.inverse_bitrev(re.data(), im.data());
        narrow.inverse_bitrev(re2.data(), im2.data());
        ASSERT_TRUE(same_bits(re, re2) && same_bits(im, im2)) << "inverse, n " << n;
    }
    for (const int log2n : {14, 17}) {
        const size_t n = size_t{1} << log2n;
        const FftPlan wide(n, 1, true), narrow(n, 1, false);
        for (const size_t half : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{1022}, size_t{1023}, size_t{4093},
                                  size_t{6001}}) {
            const std::vector<double> in_re = random_reals(2 * half + 1, 7), in_im = random_reals(2 * half + 1, 8);
            std::vector<double> a(n), b(n), c(n), d(n);
            wide.forward_bitrev_centred(in_re.data(), in_im.data(), half, a.data(), b.data());
            narrow.forward_bitrev_centred(in_re.data(), in_im.data(), half, c.data(), d.data());
            ASSERT_TRUE(same_bits(a, c) && same_bits(b, d)) << "centred, n " << n << " half " << half;
        }
    }
    const size_t n = size_t{1} << 14;
    const FftPlan wide(n, 1, true), narrow(n, 1, false);
    for (const auto& [begin, count] : {std::pair<size_t, size_t>{1, 5}, {4093, 7}, {4098, 4093}, {3, 16381}}) {
        const std::vector<double> re = random_reals(n, 9), im = random_reals(n, 10);
        std::vector<double> re1 = re, im1 = im, re2 = re, im2 = im;
        std::vector<float> p1(count, -1.0f), p2(count, -2.0f);
        wide.inverse_bitrev_power(re1.data(), im1.data(), begin, count, p1.data());
        narrow.inverse_bitrev_power(re2.data(), im2.data(), begin, count, p2.data());
        ASSERT_EQ(std::memcmp(p1.data(), p2.data(), count * sizeof(float)), 0) << "power, begin " << begin;
    }
}

// The product formed inside the inverse must give exactly what forming it
// first and then transforming gives, with the real factor in a buffer of its
// own or shared with either output.
TEST(FftPlan, PowerOfProductEqualsProductThenPower) {
    for (const int log2n : {3, 12, 15, 16}) {
        const size_t n = size_t{1} << log2n, begin = n / 5, count = n / 2 + 3;
        const FftPlan plan(n);
        const std::vector<double> s_re = random_reals(n, 21), s_im = random_reals(n, 22), x = random_reals(n, 23);
        std::vector<double> re(n), im(n);
        for (size_t k = 0; k < n; ++k) re[k] = s_re[k] * x[k], im[k] = s_im[k] * x[k];
        std::vector<float> want(count), got(count);
        plan.inverse_bitrev_power(re.data(), im.data(), begin, count, want.data());
        for (int alias = 0; alias < 3; ++alias) {
            std::vector<double> own = x, a(n), b(n);
            const double* factor = own.data();
            if (alias == 1) a = x, factor = a.data();
            if (alias == 2) b = x, factor = b.data();
            std::fill(got.begin(), got.end(), -1.0f);
            plan.inverse_bitrev_power_of_product(s_re.data(), s_im.data(), factor, a.data(), b.data(), begin, count,
                                                 got.data());
            ASSERT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0)
                << "n " << n << " alias " << alias;
        }
    }
}

// The twiddle table is filled in slices of whole groups over the given
// threads; sizes and counts where the groups do not divide evenly among the
// slices still give the one-thread plan's transform bit for bit.
TEST(FftPlan, TwiddleTableSameForAnyThreadCount) {
    for (const size_t n : {size_t(1) << 17, size_t(1) << 18, size_t(1) << 19, size_t(1) << 20}) {
        const cvec x = random_signal(n, 7);
        std::vector<double> re0(n), im0(n);
        for (size_t i = 0; i < n; ++i) re0[i] = x[i].real(), im0[i] = x[i].imag();
        FftPlan(n, 1).forward_bitrev(re0.data(), im0.data());
        for (const unsigned threads : {2u, 3u, 5u, 7u, 8u, 15u, 16u, 64u}) {
            std::vector<double> re(n), im(n);
            for (size_t i = 0; i < n; ++i) re[i] = x[i].real(), im[i] = x[i].imag();
            FftPlan(n, threads).forward_bitrev(re.data(), im.data());
            EXPECT_EQ(0, std::memcmp(re.data(), re0.data(), n * sizeof(double))) << n << " points, " << threads;
            EXPECT_EQ(0, std::memcmp(im.data(), im0.data(), n * sizeof(double))) << n << " points, " << threads;
        }
    }
}
