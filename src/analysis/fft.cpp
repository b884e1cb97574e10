#include "analysis/fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <type_traits>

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

// The butterflies below must be inlined into their loops for the values to
// stay in registers; at -O2 the compiler would otherwise call them.
#define ALWAYS_INLINE inline __attribute__((always_inline))

ALWAYS_INLINE v2 load(const double* p) {
    v2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
ALWAYS_INLINE void store(double* p, v2 v) { std::memcpy(p, &v, sizeof v); }

template <typename T>
ALWAYS_INLINE T load_as(const double* p) {
    if constexpr (std::is_same_v<T, double>)
        return *p;
    else
        return load(p);
}

// The four complex values of one radix-4 butterfly, slot k standing at
// offset k*q of its block.
template <typename T>
struct Quad {
    T re[4], im[4];
};

// The factors w^j, w^2j, w^3j of butterfly j of a stage.
template <typename T>
struct Twiddles {
    T w1r, w1i, w2r, w2i, w3r, w3i;
};

// Twiddles are stored by pairs of butterflies, the six factors of j and
// j + 1 side by side in 12 doubles: one stream to read instead of six whose
// addresses would share cache sets.
inline size_t twiddle_slot(size_t j, size_t factor) { return 12 * (j / 2) + 2 * factor + (j & 1); }

template <typename T>
ALWAYS_INLINE Twiddles<T> twiddles_at(const double* w, size_t j) {
    if constexpr (std::is_same_v<T, double>) {
        const double* p = w + twiddle_slot(j, 0);
        return {p[0], p[2], p[4], p[6], p[8], p[10]};
    } else {
        const double* p = w + 6 * j;  // j even
        return {load(p), load(p + 2), load(p + 4), load(p + 6), load(p + 8), load(p + 10)};
    }
}

template <typename T>
ALWAYS_INLINE Quad<T> load_quad(const double* re, const double* im, size_t j, size_t q) {
    return {{load_as<T>(re + j), load_as<T>(re + j + q), load_as<T>(re + j + 2 * q), load_as<T>(re + j + 3 * q)},
            {load_as<T>(im + j), load_as<T>(im + j + q), load_as<T>(im + j + 2 * q), load_as<T>(im + j + 3 * q)}};
}

template <typename T>
ALWAYS_INLINE void store_quad(double* re, double* im, size_t j, size_t q, const Quad<T>& y) {
    store(re + j, y.re[0]), store(re + j + q, y.re[1]), store(re + j + 2 * q, y.re[2]), store(re + j + 3 * q, y.re[3]);
    store(im + j, y.im[0]), store(im + j + q, y.im[1]), store(im + j + 2 * q, y.im[2]), store(im + j + 3 * q, y.im[3]);
}

// Decimation in frequency: x0..x3 become y0, y2, y1, y3 in slots 0..3 (the
// order two radix-2 stages would leave), each times its twiddle.
template <typename T>
ALWAYS_INLINE Quad<T> dif4(const Quad<T>& x, const Twiddles<T>& w) {
    const T t0r = x.re[0] + x.re[2], t0i = x.im[0] + x.im[2], t1r = x.re[0] - x.re[2], t1i = x.im[0] - x.im[2];
    const T t2r = x.re[1] + x.re[3], t2i = x.im[1] + x.im[3], t3r = x.re[1] - x.re[3], t3i = x.im[1] - x.im[3];
    const T dr = t0r - t2r, di = t0i - t2i;
    const T er = t1r + t3i, ei = t1i - t3r;  // t1 - i t3
    const T gr = t1r - t3i, gi = t1i + t3r;  // t1 + i t3
    return {{t0r + t2r, dr * w.w2r - di * w.w2i, er * w.w1r - ei * w.w1i, gr * w.w3r - gi * w.w3i},
            {t0i + t2i, dr * w.w2i + di * w.w2r, er * w.w1i + ei * w.w1r, gr * w.w3i + gi * w.w3r}};
}

// The exact reverse of dif4 with conjugate twiddles and without the
// division by 4: decimation in time.
template <typename T>
ALWAYS_INLINE Quad<T> dit4(const Quad<T>& x, const Twiddles<T>& w) {
    const T y0r = x.re[0], y0i = x.im[0];
    const T y2r = x.re[1] * w.w2r + x.im[1] * w.w2i, y2i = x.im[1] * w.w2r - x.re[1] * w.w2i;
    const T y1r = x.re[2] * w.w1r + x.im[2] * w.w1i, y1i = x.im[2] * w.w1r - x.re[2] * w.w1i;
    const T y3r = x.re[3] * w.w3r + x.im[3] * w.w3i, y3i = x.im[3] * w.w3r - x.re[3] * w.w3i;
    const T ar = y0r + y2r, ai = y0i + y2i, br = y0r - y2r, bi = y0i - y2i;
    const T cr = y1r + y3r, ci = y1i + y3i, dr = y1r - y3r, di = y1i - y3i;
    return {{ar + cr, br - di, ar - cr, br + di}, {ai + ci, bi + dr, ai - ci, bi - dr}};  // b + i d, b - i d
}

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

FftPlan::FftPlan(size_t n, unsigned threads) : n_(n) {
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("FftPlan: size must be a power of two");
    size_t m = n;
    for (; m >= 4; m /= 4) {
        stages_.push_back({m, twiddles_.size()});
        twiddles_.resize(twiddles_.size() + 12 * ((m / 4 + 1) / 2));
    }
    final_radix2_ = (m == 2);
    // Every factor depends on its own angle only, so the table may be filled
    // in slices on several threads with the same values.
    auto fill = [this](size_t slice, size_t slices) {
        for (const Stage& stage : stages_) {
            const size_t q = stage.m / 4, pairs = (q + 1) / 2;
            double* w = twiddles_.data() + stage.twiddle;
            // Slices of whole twiddle pairs, so no two threads write one cache line's pair.
            const size_t from = 2 * (pairs * slice / slices), to = std::min(q, 2 * (pairs * (slice + 1) / slices));
            for (size_t j = from; j < to; ++j) {
                for (size_t k = 1; k <= 3; ++k) {
                    // Each factor from its own angle, exact integer k*j first: no
                    // error builds up along the stage.
                    const double angle = kTwoPi * static_cast<double>(k * j) / static_cast<double>(stage.m);
                    w[twiddle_slot(j, 2 * k - 2)] = std::cos(angle);
                    w[twiddle_slot(j, 2 * k - 1)] = -std::sin(angle);
                }
            }
        }
    };
    constexpr size_t per_thread = 1 << 16;  // smaller tables are not worth a thread
    const size_t slices = std::clamp<size_t>(n / per_thread, 1, std::max(threads, 1u));
    std::vector<std::thread> helpers;
    for (size_t s = 1; s < slices; ++s) {
        try {
            helpers.emplace_back(fill, s, slices);
        } catch (...) {
            fill(s, slices);  // no thread to spare: this slice here
        }
    }
    fill(0, slices);
    for (auto& t : helpers) t.join();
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
    for (size_t b = 0; b < len; b += m)
        for (size_t j = 0; j < q; j += 2)
            store_quad(re + b, im + b, j, q, dif4(load_quad<v2>(re + b, im + b, j, q), twiddles_at<v2>(w, j)));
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
    for (size_t b = 0; b < len; b += m)
        for (size_t j = 0; j < q; j += 2)
            store_quad(re + b, im + b, j, q, dit4(load_quad<v2>(re + b, im + b, j, q), twiddles_at<v2>(w, j)));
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

void FftPlan::inverse_bitrev_power(double* re, double* im, size_t begin, size_t count, float* out) const {
    const size_t n = n_, end = begin + count;
    if (n <= kBlock || stages_.empty()) {
        inverse_bitrev(re, im);
        for (size_t i = begin; i < end; ++i) out[i - begin] = static_cast<float>(re[i] * re[i] + im[i] * im[i]);
        return;
    }
    const size_t q = n / 4;
    for (size_t k = 0; k < 4; ++k) inverse_range(re + k * q, im + k * q, q, 1);
    // Last stage: butterfly j gives outputs j, j+q, j+2q, j+3q; only the
    // butterflies with at least one output in [begin, end) are computed.
    const double* w = twiddles_.data();
    size_t from[4], to[4];
    for (size_t k = 0; k < 4; ++k) {
        const size_t lo = k * q, hi = lo + q;
        from[k] = std::clamp(begin, lo, hi) - lo;
        to[k] = std::clamp(end, lo, hi) - lo;
    }
    // Two butterflies at a time (q is even); a pair is computed when either
    // of them has an output to keep.
    for (size_t j = 0; j < q; j += 2) {
        bool any = false;
        for (size_t k = 0; k < 4; ++k) any |= j + 1 >= from[k] && j < to[k];
        if (!any) {
            // Skip to the pair holding the next j that some output range
            // starts at; it lies beyond this pair, which has none.
            size_t next = q;
            for (size_t k = 0; k < 4; ++k)
                if (from[k] < to[k] && from[k] > j) next = std::min(next, from[k]);
            j = (next & ~size_t{1}) - 2;
            continue;
        }
        const Quad<v2> x = dit4(load_quad<v2>(re, im, j, q), twiddles_at<v2>(w, j));
        for (size_t k = 0; k < 4; ++k) {
            const v2 power = x.re[k] * x.re[k] + x.im[k] * x.im[k];
            for (size_t lane = 0; lane < 2; ++lane)
                if (j + lane >= from[k] && j + lane < to[k])
                    out[j + lane + k * q - begin] = static_cast<float>(power[lane]);
        }
    }
}

void FftPlan::forward_bitrev_centred(const double* in_re, const double* in_im, size_t half, double* out_re,
                                     double* out_im) const {
    const size_t n = n_;
    if (stages_.empty() || stages_[0].m != n || half >= n / 4 || n < 16) {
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
    // general stage on a zero-filled buffer. Two butterflies at a time
    // (q is a power of four from 4 up).
    const size_t q = n / 4;
    const double* w = twiddles_.data();
    for (size_t j = 0; j < q; j += 2) {
        Quad<v2> x{};
        for (size_t lane = 0; lane < 2; ++lane) {
            const size_t at = j + lane;
            if (at <= half) x.re[0][lane] = in_re[half + at], x.im[0][lane] = in_im[half + at];
            if (at + half >= q) x.re[3][lane] = in_re[at + half - q], x.im[3][lane] = in_im[at + half - q];
        }
        store_quad(out_re, out_im, j, q, dif4(x, twiddles_at<v2>(w, j)));
    }
    for (size_t k = 0; k < 4; ++k) forward_range(out_re + k * q, out_im + k * q, q, 1);
}
