// Morlet wavelets and the frequency-domain convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "analysis/fft.h"
#include "analysis/wavelet.h"

namespace {

// One parameter set shared by the shape test and the right-half test; `why` goes into
// SCOPED_TRACE, so a failure names the row that caused it.
struct WaveletCase {
    double fs, f, cycles;
    size_t length;  // 0: not pinned
    const char* why;
};

// The pinned lengths follow from a support of five sigma on each side, with sigma = cycles / (2 pi
// f). For the first row sigma is about 79.58 s, so five sigma at 130 Hz reach 51725 whole samples
// each way, and 2 * 51725 + 1 = 103451. The second row has 1728 each way, hence 3457.
const WaveletCase kWavelets[] = {
    {130.0, 0.02, 10.0, 103451, "the widest wavelet of the analysis"},
    {130.0, 0.1795, 3.0, 3457, "the narrowest wavelet of the analysis"},
    {130.0, 0.0625, 10.0, 0, "resonance frequency of a 16 s cycle"},
    {10.0, 1.0, 3.0, 0, "coarse sampling"},
    {130.0, 0.1, 0.01, 0, "a support shorter than one sample interval"},
};

}  // namespace

TEST(MorletWavelet, ShapeNormAndSymmetry) {
    for (const WaveletCase& c : kWavelets) {
        SCOPED_TRACE(c.why);
        const auto w = morlet_wavelet(c.fs, c.f, c.cycles, true);
        // An odd length guarantees a single centre sample, which `mid` and the mirror comparison
        // below depend on.
        ASSERT_EQ(w.size() % 2, 1u);
        if (c.length) {
            EXPECT_EQ(w.size(), c.length);
        }
        // The half length counts the centre sample, so doubling it counts the centre twice and one
        // is taken off: 1729 gives 3457.
        EXPECT_EQ(static_cast<size_t>(2 * morlet_half_length(c.fs, c.f, c.cycles) - 1), w.size());
        double energy = 0.0;
        for (const auto& s : w) energy += std::norm(s);
        // The samples are divided by sqrt(sum / 2), where sum is their energy before scaling, so
        // the scaled energy is 2 and not 1.
        EXPECT_NEAR(energy, 2.0, 1e-12);
        const size_t mid = (w.size() - 1) / 2;
        // Mirror samples are exact conjugates: the axis is mirrored, not recomputed.
        for (size_t i = 0; i < w.size(); ++i) {
            ASSERT_EQ(w[i].real(), w[w.size() - 1 - i].real()) << i;
            ASSERT_EQ(w[i].imag(), -w[w.size() - 1 - i].imag()) << i;
        }
        // The centre is (1 - c) / norm, real and positive.
        const double c_term = std::exp(-c.cycles * c.cycles / 2.0);
        // The norm is summed again here from the formula, so the centre is checked against a value
        // that does not come from the wavelet under test.
        double norm = 0.0;
        {
            const double omega = 2.0 * M_PI * c.f, sigma = c.cycles / omega;
            for (size_t i = 0; i < w.size(); ++i) {
                const double t = (double(i) - double(mid)) / c.fs;
                const double g = std::exp(-t * t / (2.0 * sigma * sigma));
                norm += std::pow((std::cos(omega * t) - c_term) * g, 2) + std::pow(std::sin(omega * t) * g, 2);
            }
            norm = std::sqrt(norm * 0.5);
        }
        EXPECT_EQ(w[mid].imag(), 0.0);
        EXPECT_GT(w[mid].real(), 0.0);
        // The tolerance is relative because the centre can be tiny: with 0.01 cycles, 1 - c_term
        // is only about 5e-5, and a fixed tolerance would say little about it.
        EXPECT_NEAR(w[mid].real(), (1.0 - c_term) / norm, 1e-9 * w[mid].real());
    }
}

TEST(MorletWavelet, ValuesFollowTheFormula) {
    // Independent evaluation at t = (i - centre)/fs (the running sum differs
    // from i/fs only by rounding).
    const double fs = 130.0, f = 0.1, cycles = 3.0;
    const auto w = morlet_wavelet(fs, f, cycles, true);
    const double omega = 2.0 * M_PI * f, sigma = cycles / omega, c = std::exp(-cycles * cycles / 2.0);
    // This centre also serves the uncorrected wavelet below, since the correction changes the
    // values but not the length.
    const size_t mid = (w.size() - 1) / 2;
    std::vector<std::complex<double>> ref;
    double energy = 0.0;
    for (size_t i = 0; i < w.size(); ++i) {
        const double t = (double(i) - double(mid)) / fs;
        const double g = std::exp(-t * t / (2 * sigma * sigma));
        ref.emplace_back((std::cos(omega * t) - c) * g, std::sin(omega * t) * g);
        energy += std::norm(ref.back());
    }
    // The reference is scaled only here, because its energy is not known until the first loop has
    // visited each sample.
    for (size_t i = 0; i < w.size(); ++i) EXPECT_LT(std::abs(w[i] - ref[i] / std::sqrt(energy / 2)), 1e-12) << i;
    // Without the correction the centre is 1/norm and the real part has no offset.
    const auto plain = morlet_wavelet(fs, f, cycles, false);
    double e2 = 0.0;
    for (size_t i = 0; i < plain.size(); ++i) {
        const double t = (double(i) - double(mid)) / fs;
        // With no offset, cos^2 + sin^2 = 1, so a sample's energy is just the squared Gaussian,
        // exp(-t^2 / sigma^2).
        e2 += std::exp(-t * t / (sigma * sigma));
    }
    EXPECT_NEAR(plain[mid].real(), 1.0 / std::sqrt(e2 / 2), 1e-12);
}

// Zero cycles make sigma zero. The half length is then 0 and the wavelet empty, so the 2 * half -
// 1 relation holds only for nonempty wavelets.
TEST(MorletWavelet, ZeroCyclesIsEmpty) {
    EXPECT_TRUE(morlet_wavelet(130.0, 0.05, 0.0, true).empty());
    EXPECT_EQ(morlet_half_length(130.0, 0.05, 0.0), 0);
}

// The right half starts at the centre: element k equals full-wavelet sample mid + k, giving mid +
// 1 values. The comparison is exact, so both functions must keep doing the same arithmetic in the
// same order; an equivalent but reordered formula could fail here.
TEST(MorletWavelet, RightHalfIsBitIdenticalToFullWavelet) {
    for (const WaveletCase& c : kWavelets) {
        SCOPED_TRACE(c.why);
        for (bool correction : {true, false}) {
            const auto w = morlet_wavelet(c.fs, c.f, c.cycles, correction);
            std::vector<double> re, im;
            morlet_right_half(c.fs, c.f, c.cycles, correction, re, im);
            const size_t mid = (w.size() - 1) / 2;
            ASSERT_EQ(re.size(), mid + 1);
            for (size_t k = 0; k <= mid; ++k) {
                ASSERT_EQ(re[k], w[mid + k].real()) << k;
                ASSERT_EQ(im[k], w[mid + k].imag()) << k;
            }
        }
    }
}

namespace {

// Pads x with zeros up to nfft and transforms it in place. x must not be longer than nfft, as the
// copy has no bounds check. The padding is what keeps the circular convolution from wrapping its
// tail onto the first results.
std::vector<std::complex<double>> spectrum_of(const std::vector<double>& x, size_t nfft) {
    std::vector<std::complex<double>> s(nfft);
    for (size_t i = 0; i < x.size(); ++i) s[i] = x[i];
    fft_inplace(s, false);
    return s;
}

}  // namespace

TEST(WaveletPower, IsTheCentredLinearConvolution) {
    // result[j] = |sum_k x_k psi_(j-k+off)|^2, summed directly.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(50);
    for (double& v : x) v = u(gen);
    const auto psi = morlet_wavelet(10.0, 1.0, 3.0, true);  // 29 samples
    // Shifting by the centre index lines psi's middle up with x[j]: for k = j, idx is exactly
    // `off`. The 50 results therefore sit on the input samples, without the wavelet's delay.
    const int32_t off = static_cast<int32_t>((psi.size() - 1) / 2);
    const int32_t nfft = 128;  // >= 50 + 29 - 1
    const auto p = wavelet_power(spectrum_of(x, nfft), 50, psi, nfft);
    ASSERT_EQ(p.size(), 50u);
    for (int32_t j = 0; j < 50; ++j) {
        std::complex<double> acc = 0.0;
        for (int32_t k = 0; k < 50; ++k) {
            const int32_t idx = j - k + off;
            if (idx >= 0 && idx < static_cast<int32_t>(psi.size())) acc += x[k] * psi[idx];
        }
        // The bound is absolute for small powers and relative for large ones, so rounding passes
        // at either scale.
        EXPECT_NEAR(p[j], std::norm(acc), 1e-12 * (1 + std::norm(acc))) << j;
    }
}

TEST(WaveletPower, SineShowsAtItsFrequencyOnly) {
    const double fs = 10.0, f = 0.5;
    // The wavelet at 0.5 Hz has 319 samples, so the full convolution needs 2000 + 318 = 2318
    // points; 2048 would wrap, 4096 does not.
    const int32_t n = 2000, nfft = 4096;
    std::vector<double> x(n);
    for (int32_t i = 0; i < n; ++i) x[i] = std::sin(2 * M_PI * f * i / fs);
    const auto spec = spectrum_of(x, nfft);
    const auto on = wavelet_power(spec, n, morlet_wavelet(fs, f, 10.0, true), nfft);
    const auto off = wavelet_power(spec, n, morlet_wavelet(fs, 2.0, 10.0, true), nfft);
    // Away from the ends (wavelet half-length 5 sigma = 159 samples) the
    // power is flat; four times the frequency away it is negligible.
    double lo = 1e300, hi = 0.0;
    // The 200 samples skipped at each end exceed the wavelet's reach of 159, so no value compared
    // here is affected by the signal's edges.
    for (int32_t j = 200; j < n - 200; ++j) lo = std::min(lo, on[j]), hi = std::max(hi, on[j]);
    EXPECT_GT(lo, 0.0);
    EXPECT_LT((hi - lo) / hi, 1e-3);
    for (int32_t j = 200; j < n - 200; ++j) EXPECT_LT(off[j], 1e-6 * hi) << j;
}

TEST(WaveletPower, EmptyWaveletGivesZerosAndBadSizesNothing) {
    const auto spec = spectrum_of(std::vector<double>(8, 1.0), 16);
    // An empty wavelet is valid input and yields one zero per sample, while sizes that do not fit
    // yield an empty vector; callers can tell the two apart by length.
    EXPECT_EQ(wavelet_power(spec, 8, {}, 16), std::vector<double>(8, 0.0));
    const auto psi = morlet_wavelet(10.0, 1.0, 3.0, true);  // 29 samples: 8 + 28 > 16
    EXPECT_TRUE(wavelet_power(spec, 8, psi, 16).empty());
    // This wavelet is short enough for 32 points, so the rejection comes from the spectrum, which
    // has only 16 entries.
    EXPECT_TRUE(wavelet_power(spec, 8, morlet_wavelet(10.0, 1.0, 0.3, true), 32).empty());  // spectrum too short
}
