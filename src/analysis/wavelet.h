#pragma once
// Complex Morlet wavelets and the power of a series convolved with one.
#include <complex>
#include <cstdint>
#include <vector>

// Wavelet of `cycles` cycles at centre frequency f Hz sampled at fs Hz, on a
// time axis of 2m - 1 samples symmetric about its centre (index m - 1),
// reaching to 5 standard deviations of its Gaussian. With `correction` the
// admissibility term exp(-cycles^2/2) is subtracted from the cosine. Scaled
// so that the squared magnitudes sum to 2. Empty when cycles is 0.
std::vector<std::complex<double>> morlet_wavelet(double fs, double f, double cycles, bool correction);

// Number of samples m of the wavelet's half axis (centre included): the full
// wavelet has 2m - 1 samples, or none when m is 0.
int32_t morlet_half_length(double fs, double f, double cycles);

// The centre and right half of the same wavelet (m samples, the centre
// first), normalised over the whole axis exactly as morlet_wavelet does. The
// left half is the complex conjugate mirror of it.
void morlet_right_half(double fs, double f, double cycles, bool correction, std::vector<double>& re,
                       std::vector<double>& im);

// |series * wavelet|^2 at the first n_out series samples, the wavelet
// centred on each sample, computed through transforms of nfft points
// (a power of two, at least n_out + wavelet length - 1). spectrum is the
// forward transform of the zero-padded series.
std::vector<double> wavelet_power(const std::vector<std::complex<double>>& spectrum, int32_t n_out,
                                  const std::vector<std::complex<double>>& wavelet, int32_t nfft);
