#include "analysis/fft.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Sub-transforms up to this many points (64 KiB of data) stay in the core's
// cache, so their remaining stages run one after another over the block
// instead of recursing further.
constexpr size_t kBlock = 4096;

// Two doubles processed as one value; the compiler maps it to the
// processor's two-lane vector registers, element-wise and exactly rounded
// like the scalar code.
typedef double v2 __attribute__((vector_size(16)));

inline v2 load(const double* p) {
    v2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, v2 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void fft_inplace(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    const double s = static_cast<double>(static_cast<int>(inverse) * 2 - 1);
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = s * (kTwoPi / static_cast<double>(len));
        const double step_re = std::cos(angle), step_im = std::sin(angle);
        const size_t half = len / 2;
        for (size_t i = 0; i < n; i += len) {
            double w_re = 1.0, w_im = 0.0;
            for (size_t j = 0; j < half; ++j) {
                // Written out: std::complex multiplication adds NaN recovery
                // that is slow and not part of the arithmetic.
                const std::complex<double> u = a[i + j];
                const std::complex<double> x = a[i + j + half];
                const double v_re = x.real() * w_re - x.imag() * w_im;
                const double v_im = x.real() * w_im + x.imag() * w_re;
                a[i + j] = {u.real() + v_re, u.imag() + v_im};
                a[i + j + half] = {u.real() - v_re, u.imag() - v_im};
                const double next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
    if (inverse) {
        const double dn = static_cast<double>(n);
        for (auto& c : a) c = {c.real() / dn, c.imag() / dn};
    }
}

FftPlan::FftPlan(size_t n) : n_(n) {
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("FftPlan: size must be a power of two");
    size_t m = n;
    for (; m >= 4; m /= 4) {
        const size_t q = m / 4;
        stages_.push_back({m, twiddles_.size()});
        twiddles_.resize(twiddles_.size() + 6 * q);
        double* w = twiddles_.data() + stages_.back().twiddle;
        for (size_t j = 0; j < q; ++j) {
            for (size_t k = 1; k <= 3; ++k) {
                // Each factor from its own angle, exact integer k*j first: no
                // error builds up along the stage.
                const double angle = kTwoPi * static_cast<double>(k * j) / static_cast<double>(m);
                w[(2 * k - 2) * q + j] = std::cos(angle);
                w[(2 * k - 1) * q + j] = -std::sin(angle);
            }
        }
    }
    final_radix2_ = (m == 2);
}

// Radix-4 decimation in frequency over every block of stage `stage` inside
// [0, len): x0..x3 at j, j+q, j+2q, j+3q become y0, y2, y1, y3 (the order two
// radix-2 stages would leave), each times its twiddle.
void FftPlan::forward_stage(double* re, double* im, size_t len, size_t stage) const {
    const size_t m = stages_[stage].m, q = m / 4;
    if (q == 1) {
        for (size_t b = 0; b < len; b += 4) {
            double* r = re + b;
            double* i = im + b;
            const double t0r = r[0] + r[2], t0i = i[0] + i[2], t1r = r[0] - r[2], t1i = i[0] - i[2];
            const double t2r = r[1] + r[3], t2i = i[1] + i[3], t3r = r[1] - r[3], t3i = i[1] - i[3];
            r[0] = t0r + t2r, i[0] = t0i + t2i;
            r[1] = t0r - t2r, i[1] = t0i - t2i;
            r[2] = t1r + t3i, i[2] = t1i - t3r;
            r[3] = t1r - t3i, i[3] = t1i + t3r;
        }
        return;
    }
    const double* w = twiddles_.data() + stages_[stage].twiddle;
    for (size_t b = 0; b < len; b += m) {
        double* r = re + b;
        double* i = im + b;
        for (size_t j = 0; j < q; j += 2) {
            const v2 x0r = load(r + j), x0i = load(i + j), x1r = load(r + j + q), x1i = load(i + j + q);
            const v2 x2r = load(r + j + 2 * q), x2i = load(i + j + 2 * q);
            const v2 x3r = load(r + j + 3 * q), x3i = load(i + j + 3 * q);
            const v2 t0r = x0r + x2r, t0i = x0i + x2i, t1r = x0r - x2r, t1i = x0i - x2i;
            const v2 t2r = x1r + x3r, t2i = x1i + x3i, t3r = x1r - x3r, t3i = x1i - x3i;
            const v2 dr = t0r - t2r, di = t0i - t2i;
            const v2 er = t1r + t3i, ei = t1i - t3r;  // t1 - i t3
            const v2 gr = t1r - t3i, gi = t1i + t3r;  // t1 + i t3
            const v2 w1r = load(w + j), w1i = load(w + q + j), w2r = load(w + 2 * q + j);
            const v2 w2i = load(w + 3 * q + j), w3r = load(w + 4 * q + j), w3i = load(w + 5 * q + j);
            store(r + j, t0r + t2r), store(i + j, t0i + t2i);
            store(r + j + q, dr * w2r - di * w2i), store(i + j + q, dr * w2i + di * w2r);
            store(r + j + 2 * q, er * w1r - ei * w1i), store(i + j + 2 * q, er * w1i + ei * w1r);
            store(r + j + 3 * q, gr * w3r - gi * w3i), store(i + j + 3 * q, gr * w3i + gi * w3r);
        }
    }
}

// The exact reverse of forward_stage with conjugate twiddles and without the
// division by 4: decimation in time.
void FftPlan::inverse_stage(double* re, double* im, size_t len, size_t stage) const {
    const size_t m = stages_[stage].m, q = m / 4;
    if (q == 1) {
        for (size_t b = 0; b < len; b += 4) {
            double* r = re + b;
            double* i = im + b;
            const double ar = r[0] + r[1], ai = i[0] + i[1], br = r[0] - r[1], bi = i[0] - i[1];
            const double cr = r[2] + r[3], ci = i[2] + i[3], dr = r[2] - r[3], di = i[2] - i[3];
            r[0] = ar + cr, i[0] = ai + ci;
            r[2] = ar - cr, i[2] = ai - ci;
            r[1] = br - di, i[1] = bi + dr;  // b + i d
            r[3] = br + di, i[3] = bi - dr;  // b - i d
        }
        return;
    }
    const double* w = twiddles_.data() + stages_[stage].twiddle;
    for (size_t b = 0; b < len; b += m) {
        double* r = re + b;
        double* i = im + b;
        for (size_t j = 0; j < q; j += 2) {
            const v2 w1r = load(w + j), w1i = load(w + q + j), w2r = load(w + 2 * q + j);
            const v2 w2i = load(w + 3 * q + j), w3r = load(w + 4 * q + j), w3i = load(w + 5 * q + j);
            const v2 y0r = load(r + j), y0i = load(i + j);
            const v2 x2r = load(r + j + q), x2i = load(i + j + q);
            const v2 x1r = load(r + j + 2 * q), x1i = load(i + j + 2 * q);
            const v2 x3r = load(r + j + 3 * q), x3i = load(i + j + 3 * q);
            const v2 y2r = x2r * w2r + x2i * w2i, y2i = x2i * w2r - x2r * w2i;
            const v2 y1r = x1r * w1r + x1i * w1i, y1i = x1i * w1r - x1r * w1i;
            const v2 y3r = x3r * w3r + x3i * w3i, y3i = x3i * w3r - x3r * w3i;
            const v2 ar = y0r + y2r, ai = y0i + y2i, br = y0r - y2r, bi = y0i - y2i;
            const v2 cr = y1r + y3r, ci = y1i + y3i, dr = y1r - y3r, di = y1i - y3i;
            store(r + j, ar + cr), store(i + j, ai + ci);
            store(r + j + q, br - di), store(i + j + q, bi + dr);
            store(r + j + 2 * q, ar - cr), store(i + j + 2 * q, ai - ci);
            store(r + j + 3 * q, br + di), store(i + j + 3 * q, bi - dr);
        }
    }
}

namespace {

void radix2_pairs(double* re, double* im, size_t len) {
    for (size_t b = 0; b < len; b += 2) {
        const double ur = re[b], ui = im[b], vr = re[b + 1], vi = im[b + 1];
        re[b] = ur + vr, im[b] = ui + vi;
        re[b + 1] = ur - vr, im[b + 1] = ui - vi;
    }
}

}  // namespace

// Depth first: the large stages stream the range once each, and every
// sub-transform that fits the cache is finished before the next one starts.
void FftPlan::forward_range(double* re, double* im, size_t m, size_t stage) const {
    if (m <= kBlock) {
        for (size_t s = stage; s < stages_.size(); ++s) forward_stage(re, im, m, s);
        if (final_radix2_) radix2_pairs(re, im, m);
        return;
    }
    forward_stage(re, im, m, stage);
    const size_t q = m / 4;
    for (size_t k = 0; k < 4; ++k) forward_range(re + k * q, im + k * q, q, stage + 1);
}

void FftPlan::inverse_range(double* re, double* im, size_t m, size_t stage) const {
    if (m <= kBlock) {
        if (final_radix2_) radix2_pairs(re, im, m);
        for (size_t s = stages_.size(); s-- > stage;) inverse_stage(re, im, m, s);
        return;
    }
    const size_t q = m / 4;
    for (size_t k = 0; k < 4; ++k) inverse_range(re + k * q, im + k * q, q, stage + 1);
    inverse_stage(re, im, m, stage);
}

void FftPlan::forward_bitrev(double* re, double* im) const { forward_range(re, im, n_, 0); }

void FftPlan::inverse_bitrev(double* re, double* im) const { inverse_range(re, im, n_, 0); }

void FftPlan::forward_bitrev_centred(const double* in_re, const double* in_im, size_t half, double* out_re,
                                     double* out_im) const {
    const size_t n = n_;
    if (stages_.empty() || stages_[0].m != n || half >= n / 4) {
        std::memset(out_re, 0, n * sizeof(double));
        std::memset(out_im, 0, n * sizeof(double));
        for (size_t k = 0; k <= 2 * half; ++k) {
            const size_t at = (k + n - half) % n;
            out_re[at] = in_re[k], out_im[at] = in_im[k];
        }
        forward_bitrev(out_re, out_im);
        return;
    }
    // The samples lie within a quarter of either end, so of the four inputs
    // of every first-stage butterfly only x0 (front) and x3 (back) can be
    // non-zero; the zeros are used as values, giving the same result as the
    // general stage on a zero-filled buffer.
    const size_t q = n / 4;
    const double* w = twiddles_.data();
    const double x1r = 0.0, x1i = 0.0, x2r = 0.0, x2i = 0.0;
    for (size_t j = 0; j < q; ++j) {
        const double x0r = j <= half ? in_re[half + j] : 0.0, x0i = j <= half ? in_im[half + j] : 0.0;
        const bool back = j + half >= q;
        const double x3r = back ? in_re[j + half - q] : 0.0, x3i = back ? in_im[j + half - q] : 0.0;
        const double t0r = x0r + x2r, t0i = x0i + x2i, t1r = x0r - x2r, t1i = x0i - x2i;
        const double t2r = x1r + x3r, t2i = x1i + x3i, t3r = x1r - x3r, t3i = x1i - x3i;
        const double dr = t0r - t2r, di = t0i - t2i;
        const double er = t1r + t3i, ei = t1i - t3r;
        const double gr = t1r - t3i, gi = t1i + t3r;
        const double w1r = w[j], w1i = w[q + j], w2r = w[2 * q + j];
        const double w2i = w[3 * q + j], w3r = w[4 * q + j], w3i = w[5 * q + j];
        out_re[j] = t0r + t2r, out_im[j] = t0i + t2i;
        out_re[j + q] = dr * w2r - di * w2i, out_im[j + q] = dr * w2i + di * w2r;
        out_re[j + 2 * q] = er * w1r - ei * w1i, out_im[j + 2 * q] = er * w1i + ei * w1r;
        out_re[j + 3 * q] = gr * w3r - gi * w3i, out_im[j + 3 * q] = gr * w3i + gi * w3r;
    }
    for (size_t k = 0; k < 4; ++k) forward_range(out_re + k * q, out_im + k * q, q, 1);
}
