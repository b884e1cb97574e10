#pragma once
// Discrete Fourier transforms of power-of-two length.
#include <complex>
#include <cstddef>
#include <vector>

#include "analysis/uninitialised_allocator.h"

// Iterative radix-2 transform in place; the length must be a power of two.
// Forward: X_k = sum_j x_j e^(-2 pi i jk/n).
// Inverse: x_j = (1/n) sum_k X_k e^(+2 pi i jk/n).
void fft_inplace(std::vector<std::complex<double>>& a, bool inverse);

// A transform of one power-of-two size whose twiddle factors are computed
// once (each directly from its angle), for convolutions that run many
// transforms of the same size. Data are split into a real and an imaginary
// array of size() doubles each. The forward transform leaves the spectrum in
// bit-reversed order and the inverse takes it in that order, so a pointwise
// product in between needs no reordering. The plan is read-only after
// construction and may be shared by threads.
class FftPlan {
public:
    // n a power of two, at least 1. The twiddle table is filled on up to
    // `threads` threads; the plan is the same for any number. The transforms
    // use four-lane vectors where the processor has AVX, unless allow_avx is
    // false; the results are the same bits either way.
    explicit FftPlan(size_t n, unsigned threads = 1, bool allow_avx = true);

    size_t size() const { return n_; }

    // Natural order in, bit-reversed order out; sign -1 in the exponent.
    void forward_bitrev(double* re, double* im) const;

    // Forward transform of a sequence of 2*half + 1 samples centred on index 0
    // of a circular buffer: sample k goes to index (k - half) mod n, the rest
    // is zero. Writes the bit-reversed spectrum to out_re/out_im without
    // touching the zeros first. Needs 2*half + 1 <= n.
    void forward_bitrev_centred(const double* in_re, const double* in_im, size_t half, double* out_re,
                                double* out_im) const;

    // Bit-reversed order in, natural order out; sign +1 in the exponent and
    // no division by n (the caller scales).
    void inverse_bitrev(double* re, double* im) const;

    // The same inverse, kept only as squared magnitudes of the outputs
    // begin .. begin + count - 1 (out[i] for output begin + i, converted to
    // float). The last stage computes only the butterflies with outputs
    // that are kept, and
    // re/im are left in an unspecified state.
    void inverse_bitrev_power(double* re, double* im, size_t begin, size_t count, float* out) const;

    // inverse_bitrev_power of the product (s_re + i s_im)·x of a spectrum and
    // a real sequence (all in bit-reversed order): re[k] = s_re[k]·x[k] and
    // im[k] = s_im[k]·x[k] are formed block by block as the transform reaches
    // them, while the block is in cache. x may be re or im.
    void inverse_bitrev_power_of_product(const double* s_re, const double* s_im, const double* x, double* re,
                                         double* im, size_t begin, size_t count, float* out) const;

private:
    struct Stage {
        size_t m;        // sub-transform length of this stage
        size_t twiddle;  // offset of its radix-4 twiddles in twiddles_
    };
    void forward_range(double* re, double* im, size_t m, size_t stage) const;
    void forward_sparse(double* re, double* im, size_t m, size_t stage, size_t half) const;
    // The factors of a product to be formed before an inverse transform,
    // offset to the range being transformed.
    struct Product {
        const double* s_re;
        const double* s_im;
        const double* x;
    };
    void inverse_range(double* re, double* im, size_t m, size_t stage, const Product* product, size_t at) const;
    void inverse_power(double* re, double* im, const Product* product, size_t begin, size_t count, float* out) const;
    void forward_stage(double* re, double* im, size_t len, size_t stage) const;
    void inverse_stage(double* re, double* im, size_t len, size_t stage) const;
    bool fuses_last_two(size_t stage) const;

    size_t n_;
    bool avx_;
    std::vector<Stage> stages_;     // radix-4 stages from n down; a final radix-2 stage when log2 n is odd
    bool final_radix2_ = false;
    // Per radix-4 stage of length m: w^j, w^2j, w^3j for j < m/4, by fours.
    std::vector<double, UninitialisedAllocator<double>> twiddles_;
};
