/*
 * Samples complex Morlet wavelets and convolves a series with one through the FFT. half_axis fixes
 * the time points and shape the constants; both wavelet builders draw on the two, so the full
 * wavelet and its right half agree in length and scale. wavelet_power takes a finished wavelet and
 * the series' forward transform, multiplies the spectra, transforms back and squares the
 * magnitudes.
 */
#include "analysis/wavelet.h"

#include <algorithm>
#include <cmath>

#include "analysis/fft.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// The half axis t_0 = 0, t_1, .. as running sums of 1/fs while below 5 sigma.
std::vector<double> half_axis(double fs, double f, double cycles) {
    const double omega = kTwoPi * f;
    const double sigma = cycles / omega;
    const double limit = 5.0 * sigma;
    const double dt = 1.0 / fs;
    std::vector<double> t;
    double run = 0.0;
    // A limit of zero, from zero cycles, gives an empty axis. With fs 4, f 0.25 and 6 cycles,
    // sigma is about 3.82 and the limit about 19.1, so t runs from 0 to 19.0 in 77 samples.
    if (limit > 0.0) {
        do {
            t.push_back(run);
            run += dt;
        } while (limit > run);
    }
    return t;
}

struct MorletShape {
    double omega, two_sigma_sq, c;
};

MorletShape shape(double f, double cycles, bool correction) {
    const double omega = kTwoPi * f;
    const double sigma = cycles / omega;
    // pfs comes to cycles / 2 whatever f is, so the term is exp(-cycles^2 / 2): 6 cycles give
    // exp(-18), about 1.5e-8.
    const double pfs = kPi * f * sigma;
    return {omega, (sigma + sigma) * sigma, correction ? std::exp(-2.0 * (pfs * pfs)) : 0.0};
}

}  // namespace

int32_t morlet_half_length(double fs, double f, double cycles) {
    return static_cast<int32_t>(half_axis(fs, f, cycles).size());
}

std::vector<std::complex<double>> morlet_wavelet(double fs, double f, double cycles, bool correction) {
    const std::vector<double> half = half_axis(fs, f, cycles);
    const size_t m = half.size();
    if (m == 0) return {};
    std::vector<double> t;
    t.reserve(2 * m - 1);
    for (size_t k = m; k-- > 0;) t.push_back(-half[k]);
    // Starts at 1 because the loop above already added the centre.
    for (size_t k = 1; k < m; ++k) t.push_back(half[k]);

    const MorletShape s = shape(f, cycles, correction);
    std::vector<std::complex<double>> psi;
    psi.reserve(t.size());
    double energy = 0.0;
    for (double tk : t) {
        const double g = std::exp(-(tk * tk) / s.two_sigma_sq);
        const double re = (std::cos(s.omega * tk) - s.c) * g;
        const double im = std::sin(s.omega * tk) * g;
        psi.emplace_back(re, im);
        energy += re * re + im * im;
    }
    // Dividing by sqrt(energy / 2) brings the sum of squared magnitudes to 2.
    const double norm = std::sqrt(energy) * std::sqrt(0.5);
    for (auto& p : psi) p = {p.real() / norm, p.imag() / norm};
    return psi;
}

void morlet_right_half(double fs, double f, double cycles, bool correction, std::vector<double>& re,
                       std::vector<double>& im) {
    const std::vector<double> half = half_axis(fs, f, cycles);
    const size_t m = half.size();
    re.resize(m);
    im.resize(m);
    if (m == 0) return;
    const MorletShape s = shape(f, cycles, correction);
    for (size_t k = 0; k < m; ++k) {
        const double tk = half[k];
        const double g = std::exp(-(tk * tk) / s.two_sigma_sq);
        re[k] = (std::cos(s.omega * tk) - s.c) * g;
        im[k] = std::sin(s.omega * tk) * g;
    }
    // The energy is summed along the whole axis, left end first, as the full
    // wavelet sums it.
    double energy = 0.0;
    // Mirrored samples have equal squares, so the right half stands in for the left; the second
    // loop starts at 1 to count the centre once.
    for (size_t k = m; k-- > 0;) energy += re[k] * re[k] + im[k] * im[k];
    for (size_t k = 1; k < m; ++k) energy += re[k] * re[k] + im[k] * im[k];
    const double norm = std::sqrt(energy) * std::sqrt(0.5);
    for (size_t k = 0; k < m; ++k) re[k] /= norm, im[k] /= norm;
}

std::vector<double> wavelet_power(const std::vector<std::complex<double>>& spectrum, int32_t n_out,
                                  const std::vector<std::complex<double>>& wavelet, int32_t nfft) {
    if (wavelet.empty()) return std::vector<double>(static_cast<size_t>(std::max(n_out, 0)), 0.0);
    // The whole linear convolution must fit in nfft, or its tail would wrap round onto its start:
    // 1000 outputs and 153 wavelet samples need 1152 points.
    if (n_out < 0 || nfft < 1 || spectrum.size() != static_cast<size_t>(nfft) ||
        static_cast<size_t>(n_out) + wavelet.size() - 1 > static_cast<size_t>(nfft))
        return {};
    std::vector<std::complex<double>> w(static_cast<size_t>(nfft));
    for (size_t k = 0; k < wavelet.size(); ++k) w[k] = wavelet[k];
    fft_inplace(w, false);
    for (size_t k = 0; k < w.size(); ++k) {
        const double a = w[k].real(), b = w[k].imag();
        const double c = spectrum[k].real(), d = spectrum[k].imag();
        w[k] = {a * c - b * d, a * d + b * c};
    }
    fft_inplace(w, true);
    // The index of the wavelet's centre: skipping that many samples lines output j up with the
    // wavelet centred on series sample j.
    const size_t off = (wavelet.size() - 1) / 2;
    std::vector<double> power(static_cast<size_t>(n_out));
    for (size_t j = 0; j < power.size(); ++j) {
        const std::complex<double> v = w[j + off];
        power[j] = v.real() * v.real() + v.imag() * v.imag();
    }
    return power;
}
