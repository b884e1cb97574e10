#include "analysis/fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "analysis/slices.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Sub-transforms up to this many points (64 KiB of data) stay in the core's
// cache, so their remaining stages run one after another over the block
// instead of recursing further.
constexpr size_t kBlock = 4096;

// Two or four doubles processed as one value; the compiler maps them to the
// processor's vector registers (SSE2, or AVX where the processor has it),
// element-wise and exactly rounded like the scalar code. Every lane does the
// same additions and multiplications in the same order whatever the width,
// so both widths give the same bits.
typedef double v2 __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));

// Four-lane values are passed only between inlined functions of the AVX
// kernels below; the ABI note about them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename T>
constexpr size_t kLanes = sizeof(T) / sizeof(double);

// The butterflies below must be inlined into their loops for the values to
// stay in registers; at -O2 the compiler would otherwise call them.
#define ALWAYS_INLINE inline __attribute__((always_inline))

template <typename T>
ALWAYS_INLINE T load_as(const double* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
ALWAYS_INLINE void store(double* p, T v) {
    std::memcpy(p, &v, sizeof v);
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

// Twiddles are stored by groups of four butterflies, the six factors of j
// to j + 3 side by side in 24 doubles: one stream to read instead of six
// whose addresses would share cache sets, and the factors of two or four
// consecutive butterflies are one vector load each.
constexpr size_t kTwiddleGroup = 4;
inline size_t twiddle_slot(size_t j, size_t factor) {
    return 6 * kTwiddleGroup * (j / kTwiddleGroup) + kTwiddleGroup * factor + j % kTwiddleGroup;
}
inline size_t twiddle_doubles(size_t q) { return 6 * kTwiddleGroup * ((q + kTwiddleGroup - 1) / kTwiddleGroup); }

// j a multiple of the lane count.
template <typename T>
ALWAYS_INLINE Twiddles<T> twiddles_at(const double* w, size_t j) {
    const double* p = w + twiddle_slot(j, 0);
    constexpr size_t g = kTwiddleGroup;
    return {load_as<T>(p), load_as<T>(p + g), load_as<T>(p + 2 * g), load_as<T>(p + 3 * g), load_as<T>(p + 4 * g),
            load_as<T>(p + 5 * g)};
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

// dif4 and dit4 of a stage whose twiddles are all 1 (m = 4): the same
// additions, no multiplications.
template <typename T>
ALWAYS_INLINE Quad<T> dif4_plain(const Quad<T>& x) {
    const T t0r = x.re[0] + x.re[2], t0i = x.im[0] + x.im[2], t1r = x.re[0] - x.re[2], t1i = x.im[0] - x.im[2];
    const T t2r = x.re[1] + x.re[3], t2i = x.im[1] + x.im[3], t3r = x.re[1] - x.re[3], t3i = x.im[1] - x.im[3];
    return {{t0r + t2r, t0r - t2r, t1r + t3i, t1r - t3i}, {t0i + t2i, t0i - t2i, t1i - t3r, t1i + t3r}};
}

template <typename T>
ALWAYS_INLINE Quad<T> dit4_plain(const Quad<T>& x) {
    const T ar = x.re[0] + x.re[1], ai = x.im[0] + x.im[1], br = x.re[0] - x.re[1], bi = x.im[0] - x.im[1];
    const T cr = x.re[2] + x.re[3], ci = x.im[2] + x.im[3], dr = x.re[2] - x.re[3], di = x.im[2] - x.im[3];
    return {{ar + cr, br - di, ar - cr, br + di}, {ai + ci, bi + dr, ai - ci, bi - dr}};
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

namespace {

// One radix-4 stage of sub-transform length m over every block inside
// [0, len), decimation in frequency (forward) or in time (inverse); m/4 a
// multiple of the lane count (the stage of m = 8 has two butterflies per
// block and takes the two-lane kernel).
template <typename T, bool Forward>
ALWAYS_INLINE void stage_blocks(double* re, double* im, size_t len, size_t m, const double* w) {
    const size_t q = m / 4;
    for (size_t b = 0; b < len; b += m)
        for (size_t j = 0; j < q; j += kLanes<T>) {
            const Quad<T> x = load_quad<T>(re + b, im + b, j, q);
            store_quad(re + b, im + b, j, q, Forward ? dif4(x, twiddles_at<T>(w, j)) : dit4(x, twiddles_at<T>(w, j)));
        }
}

// A block of m points that is zero outside [0, half] and [m - half, m)
// (2*half + 1 < m): the zeros are not stored, and a radix-4 stage computes
// only the butterflies j of [0, ends.front) and [ends.back, q) (q = m/4),
// which have a non-zero input. Their outputs leave each quarter of the block
// in the same form, zero outside [0, half] and [q - half, q).
struct SparseEnds {
    size_t front, back;
};
inline SparseEnds sparse_ends(size_t q, size_t half) {
    const size_t front = std::min(q, half + 1);
    return {front, half >= q ? q : std::max(front, q - half)};
}

// Calls f(j) for the first butterfly j of every group of L that holds a
// butterfly with a non-zero input, each group once.
template <size_t L, class F>
ALWAYS_INLINE void for_sparse_groups(size_t q, size_t half, const F& f) {
    const SparseEnds e = sparse_ends(q, half);
    size_t j = 0;
    for (; j < e.front; j += L) f(j);
    for (j = std::max(j, e.back / L * L); j < q; j += L) f(j);
}

// The L values at e0 .. e0 + L - 1 of such a block, zero where nothing is stored.
template <typename T>
ALWAYS_INLINE T load_stored(const double* p, size_t e0, size_t half, size_t m) {
    constexpr size_t L = kLanes<T>;
    if (e0 + L - 1 <= half || e0 >= m - half) return load_as<T>(p + e0);
    T v{};
    if (e0 > half && e0 + L - 1 < m - half) return v;
    for (size_t lane = 0; lane < L; ++lane)
        if (e0 + lane <= half || e0 + lane >= m - half) v[lane] = p[e0 + lane];
    return v;
}

// A forward stage of such a block, in place. The zeros are used as values,
// giving the same result as the general stage on the zero-filled block (up
// to the sign of zero results, which no later addition or product can turn
// into a different non-zero value).
template <typename T>
ALWAYS_INLINE void sparse_stage(double* re, double* im, size_t m, size_t half, const double* w) {
    const size_t q = m / 4;
    for_sparse_groups<kLanes<T>>(q, half, [&](size_t j) {
        Quad<T> x;
        for (size_t k = 0; k < 4; ++k)
            x.re[k] = load_stored<T>(re, j + k * q, half, m), x.im[k] = load_stored<T>(im, j + k * q, half, m);
        store_quad(re, im, j, q, dif4(x, twiddles_at<T>(w, j)));
    });
}

// The first stage of a forward transform of 2*half + 1 samples centred on
// index 0 of an n-point buffer (half < q = n/4): of the four inputs of a
// butterfly only x0 (front) and x3 (back) can be non-zero. Only butterflies
// with a non-zero input are computed, which leaves each quarter of the
// output zero outside [0, half] and [q - half, q), unstored, as above.
template <typename T>
ALWAYS_INLINE void centred_first_stage(const double* in_re, const double* in_im, size_t half, size_t q,
                                       const double* w, double* out_re, double* out_im) {
    constexpr size_t L = kLanes<T>;
    for_sparse_groups<L>(q, half, [&](size_t j) {
        Quad<T> x{};
        if (j + L - 1 <= half) {
            x.re[0] = load_as<T>(in_re + half + j), x.im[0] = load_as<T>(in_im + half + j);
        } else if (j <= half) {
            for (size_t lane = 0; lane < L && j + lane <= half; ++lane)
                x.re[0][lane] = in_re[half + j + lane], x.im[0][lane] = in_im[half + j + lane];
        }
        if (j + half >= q) {
            x.re[3] = load_as<T>(in_re + j + half - q), x.im[3] = load_as<T>(in_im + j + half - q);
        } else if (j + L - 1 + half >= q) {
            for (size_t lane = 0; lane < L; ++lane)
                if (j + lane + half >= q)
                    x.re[3][lane] = in_re[j + lane + half - q], x.im[3][lane] = in_im[j + lane + half - q];
        }
        store_quad(out_re, out_im, j, q, dif4(x, twiddles_at<T>(w, j)));
    });
}

// The last stage of an inverse transform of n = 4q points, kept as squared
// magnitudes of the outputs [begin, end): butterfly j gives outputs j, j+q,
// j+2q, j+3q, and from[k] .. to[k] are the j whose output k*q + j is kept.
// A group of butterflies is computed when any of them has an output to keep.
template <typename T>
ALWAYS_INLINE void power_last_stage(const double* re, const double* im, size_t q, const double* w,
                                    const size_t* from, const size_t* to, size_t begin, float* out) {
    constexpr size_t L = kLanes<T>;
    for (size_t j = 0; j < q; j += L) {
        bool any = false;
        for (size_t k = 0; k < 4; ++k) any |= j + L - 1 >= from[k] && j < to[k];
        if (!any) {
            // Skip to the group holding the next j that some output range
            // starts at; it lies beyond this group, which has none.
            size_t next = q;
            for (size_t k = 0; k < 4; ++k)
                if (from[k] < to[k] && from[k] > j) next = std::min(next, from[k]);
            j = (next & ~(L - 1)) - L;
            continue;
        }
        const Quad<T> x = dit4(load_quad<T>(re, im, j, q), twiddles_at<T>(w, j));
        for (size_t k = 0; k < 4; ++k) {
            const T power = x.re[k] * x.re[k] + x.im[k] * x.im[k];
            float* o = out + j + k * q - begin;
            if (j >= from[k] && j + L <= to[k]) {
                for (size_t lane = 0; lane < L; ++lane) o[lane] = static_cast<float>(power[lane]);
            } else {
                for (size_t lane = 0; lane < L; ++lane)
                    if (j + lane >= from[k] && j + lane < to[k]) o[lane] = static_cast<float>(power[lane]);
            }
        }
    }
}

// re = s_re·x and im = s_im·x over [0, len); x may be re or im.
template <typename T>
ALWAYS_INLINE void product_block(const double* s_re, const double* s_im, const double* x, double* re, double* im,
                                 size_t len) {
    size_t k = 0;
    for (; k + kLanes<T> <= len; k += kLanes<T>) {
        const T v = load_as<T>(x + k);
        store(re + k, load_as<T>(s_re + k) * v);
        store(im + k, load_as<T>(s_im + k) * v);
    }
    for (; k < len; ++k) {
        const double v = x[k];
        re[k] = s_re[k] * v, im[k] = s_im[k] * v;
    }
}

// The kernels for both vector widths. The four-lane ones are compiled for
// AVX and called only where the processor has it (FftPlan::avx_). They are
// left out of the Windows build: GCC there cannot keep 32-byte stack slots
// aligned, and spilled four-lane values would fault.
#if defined(__x86_64__) && !defined(_WIN32)
#define ZQW_FFT_AVX 1
#define ZQW_AVX __attribute__((target("avx")))
#else
#define ZQW_FFT_AVX 0
#define ZQW_AVX
#endif

struct Kernels {
    void (*dif)(double*, double*, size_t, size_t, const double*);
    void (*dit)(double*, double*, size_t, size_t, const double*);
    void (*centred)(const double*, const double*, size_t, size_t, const double*, double*, double*);
    void (*power)(const double*, const double*, size_t, const double*, const size_t*, const size_t*, size_t,
                  float*);
    void (*product)(const double*, const double*, const double*, double*, double*, size_t);
    void (*sparse)(double*, double*, size_t, size_t, const double*);
    // The stages of m = 16 and m = 4 together, where the width allows it
    // (null: one after the other).
    void (*dif_last_two)(double*, double*, size_t, const double*);
    void (*dit_first_two)(double*, double*, size_t, const double*);
};

// The entry points of one vector width, compiled with the given target
// attribute (empty for the two-lane baseline).
#define ZQW_WIDTH_KERNELS(Name, T, ATTR)                                                                             \
    struct Name {                                                                                                    \
        ATTR static void dif(double* re, double* im, size_t len, size_t m, const double* w) {                        \
            stage_blocks<T, true>(re, im, len, m, w);                                                                \
        }                                                                                                            \
        ATTR static void dit(double* re, double* im, size_t len, size_t m, const double* w) {                        \
            stage_blocks<T, false>(re, im, len, m, w);                                                               \
        }                                                                                                            \
        ATTR static void centred(const double* in_re, const double* in_im, size_t half, size_t q, const double* w,   \
                                 double* out_re, double* out_im) {                                                   \
            centred_first_stage<T>(in_re, in_im, half, q, w, out_re, out_im);                                        \
        }                                                                                                            \
        ATTR static void power(const double* re, const double* im, size_t q, const double* w, const size_t* from,    \
                               const size_t* to, size_t begin, float* out) {                                         \
            power_last_stage<T>(re, im, q, w, from, to, begin, out);                                                 \
        }                                                                                                            \
        ATTR static void product(const double* s_re, const double* s_im, const double* x, double* re, double* im,    \
                                 size_t len) {                                                                       \
            product_block<T>(s_re, s_im, x, re, im, len);                                                            \
        }                                                                                                            \
        ATTR static void sparse(double* re, double* im, size_t m, size_t half, const double* w) {                    \
            sparse_stage<T>(re, im, m, half, w);                                                                     \
        }                                                                                                            \
    };

ZQW_WIDTH_KERNELS(TwoLanes, v2, )
constexpr Kernels kTwoLanes{TwoLanes::dif,     TwoLanes::dit,    TwoLanes::centred, TwoLanes::power,
                            TwoLanes::product, TwoLanes::sparse, nullptr,           nullptr};

#if ZQW_FFT_AVX
// The last two forward stages (m = 16, then m = 4) of every 16-point block
// in [0, len), in registers: the m = 16 butterflies have their four j as
// lanes, a transpose makes each 4-point block of the m = 4 stage one lane,
// and a second transpose puts the values back in place. The arithmetic per
// value is that of the two stages one after the other.
ZQW_AVX ALWAYS_INLINE void transpose4(v4* v) {
    const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
    const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(t0, t2, 0x20), v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2] = _mm256_permute2f128_pd(t0, t2, 0x31), v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

ZQW_AVX void dif_last_two_avx(double* re, double* im, size_t len, const double* w16) {
    const Twiddles<v4> w = twiddles_at<v4>(w16, 0);
    for (size_t b = 0; b < len; b += 16) {
        Quad<v4> y = dif4(load_quad<v4>(re + b, im + b, 0, 4), w);
        transpose4(y.re), transpose4(y.im);
        y = dif4_plain(y);
        transpose4(y.re), transpose4(y.im);
        store_quad(re + b, im + b, 0, 4, y);
    }
}

// The first two inverse stages (m = 4, then m = 16): the reverse of the above.
ZQW_AVX void dit_first_two_avx(double* re, double* im, size_t len, const double* w16) {
    const Twiddles<v4> w = twiddles_at<v4>(w16, 0);
    for (size_t b = 0; b < len; b += 16) {
        Quad<v4> x = load_quad<v4>(re + b, im + b, 0, 4);
        transpose4(x.re), transpose4(x.im);
        x = dit4_plain(x);
        transpose4(x.re), transpose4(x.im);
        store_quad(re + b, im + b, 0, 4, dit4(x, w));
    }
}

ZQW_WIDTH_KERNELS(FourLanes, v4, ZQW_AVX)
constexpr Kernels kFourLanes{FourLanes::dif,     FourLanes::dit,    FourLanes::centred, FourLanes::power,
                             FourLanes::product, FourLanes::sparse, dif_last_two_avx,   dit_first_two_avx};

bool processor_has_avx() { return __builtin_cpu_supports("avx"); }
#else
constexpr Kernels kFourLanes = kTwoLanes;
bool processor_has_avx() { return false; }
#endif

const Kernels& kernels(bool avx) { return avx ? kFourLanes : kTwoLanes; }

}  // namespace

FftPlan::FftPlan(size_t n, unsigned threads, bool allow_avx) : n_(n), avx_(allow_avx && processor_has_avx()) {
    if (n == 0 || (n & (n - 1)) != 0) throw std::invalid_argument("FftPlan: size must be a power of two");
    size_t m = n, table = 0;
    for (; m >= 4; m /= 4) {
        stages_.push_back({m, table});
        table += twiddle_doubles(m / 4);
    }
    final_radix2_ = (m == 2);
    twiddles_.resize(table);  // every slot is written below, unused ones as zeros
    // Every factor depends on its own angle only, so the table may be filled
    // in slices on several threads with the same values.
    auto fill = [this](size_t slice, size_t slices) {
        for (const Stage& stage : stages_) {
            const size_t q = stage.m / 4, groups = (q + kTwiddleGroup - 1) / kTwiddleGroup;
            double* w = twiddles_.data() + stage.twiddle;
            // Slices of whole twiddle groups, so no two threads write one group.
            const size_t from = kTwiddleGroup * (groups * slice / slices),
                         to = std::min(q, kTwiddleGroup * (groups * (slice + 1) / slices));
            // The slots past q in a stage's last group (stages of q < 4) are never read.
            if (to == q)
                for (size_t j = q; j % kTwiddleGroup != 0; ++j)
                    for (size_t f = 0; f < 6; ++f) w[twiddle_slot(j, f)] = 0.0;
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
    analysis_detail::run_slices(slices, [&](size_t s) { fill(s, slices); });
}

// Radix-4 decimation in frequency over every block of stage `stage` inside
// [0, len): x0..x3 at j, j+q, j+2q, j+3q become y0, y2, y1, y3 (the order two
// radix-2 stages would leave), each times its twiddle.
void FftPlan::forward_stage(double* re, double* im, size_t len, size_t stage) const {
    const size_t m = stages_[stage].m, q = m / 4;
    if (q == 1) {
        // Every twiddle is 1: the plain butterfly, one block at a time.
        for (size_t b = 0; b < len; b += 4)
            store_quad(re + b, im + b, 0, 1, dif4_plain(load_quad<double>(re + b, im + b, 0, 1)));
        return;
    }
    kernels(avx_ && q >= 4).dif(re, im, len, m, twiddles_.data() + stages_[stage].twiddle);
}

// The exact reverse of forward_stage with conjugate twiddles and without the
// division by 4: decimation in time.
void FftPlan::inverse_stage(double* re, double* im, size_t len, size_t stage) const {
    const size_t m = stages_[stage].m, q = m / 4;
    if (q == 1) {
        for (size_t b = 0; b < len; b += 4)
            store_quad(re + b, im + b, 0, 1, dit4_plain(load_quad<double>(re + b, im + b, 0, 1)));
        return;
    }
    kernels(avx_ && q >= 4).dit(re, im, len, m, twiddles_.data() + stages_[stage].twiddle);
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

// The m = 16 and m = 4 stages run in one pass where the transform ends with
// them, they lie at or after `stage` and the vector width has the kernels.
bool FftPlan::fuses_last_two(size_t stage) const {
    const size_t count = stages_.size();
    return kernels(avx_).dif_last_two && count >= 2 && count - 2 >= stage && stages_[count - 1].m == 4;
}

// Depth first: the large stages stream the range once each, and every
// sub-transform that fits the cache is finished before the next one starts.
void FftPlan::forward_range(double* re, double* im, size_t m, size_t stage) const {
    if (m <= kBlock) {
        const size_t count = stages_.size();
        const bool fused = fuses_last_two(stage);
        for (size_t s = stage; s < (fused ? count - 2 : count); ++s) forward_stage(re, im, m, s);
        if (fused) kernels(avx_).dif_last_two(re, im, m, twiddles_.data() + stages_[count - 2].twiddle);
        if (final_radix2_) radix2_pairs(re, im, m);
        return;
    }
    forward_stage(re, im, m, stage);
    const size_t q = m / 4;
    for (size_t k = 0; k < 4; ++k) forward_range(re + k * q, im + k * q, q, stage + 1);
}

void FftPlan::inverse_range(double* re, double* im, size_t m, size_t stage, const Product* product,
                            size_t at) const {
    if (m <= kBlock) {
        if (product) kernels(avx_).product(product->s_re + at, product->s_im + at, product->x + at, re, im, m);
        if (final_radix2_) radix2_pairs(re, im, m);
        size_t s = stages_.size();
        if (fuses_last_two(stage)) {
            kernels(avx_).dit_first_two(re, im, m, twiddles_.data() + stages_[s - 2].twiddle);
            s -= 2;
        }
        while (s-- > stage) inverse_stage(re, im, m, s);
        return;
    }
    const size_t q = m / 4;
    for (size_t k = 0; k < 4; ++k) inverse_range(re + k * q, im + k * q, q, stage + 1, product, at + k * q);
    inverse_stage(re, im, m, stage);
}

void FftPlan::forward_bitrev(double* re, double* im) const { forward_range(re, im, n_, 0); }

void FftPlan::inverse_bitrev(double* re, double* im) const { inverse_range(re, im, n_, 0, nullptr, 0); }

void FftPlan::inverse_bitrev_power(double* re, double* im, size_t begin, size_t count, float* out) const {
    inverse_power(re, im, nullptr, begin, count, out);
}

void FftPlan::inverse_bitrev_power_of_product(const double* s_re, const double* s_im, const double* x, double* re,
                                              double* im, size_t begin, size_t count, float* out) const {
    const Product product{s_re, s_im, x};
    inverse_power(re, im, &product, begin, count, out);
}

void FftPlan::inverse_power(double* re, double* im, const Product* product, size_t begin, size_t count,
                            float* out) const {
    const size_t n = n_, end = begin + count;
    if (n <= kBlock || stages_.empty()) {
        inverse_range(re, im, n, 0, product, 0);
        for (size_t i = begin; i < end; ++i) out[i - begin] = static_cast<float>(re[i] * re[i] + im[i] * im[i]);
        return;
    }
    const size_t q = n / 4;
    for (size_t k = 0; k < 4; ++k) inverse_range(re + k * q, im + k * q, q, 1, product, k * q);
    // Last stage: butterfly j gives outputs j, j+q, j+2q, j+3q; only the
    // butterflies with at least one output in [begin, end) are computed.
    size_t from[4], to[4];
    for (size_t k = 0; k < 4; ++k) {
        const size_t lo = k * q, hi = lo + q;
        from[k] = std::clamp(begin, lo, hi) - lo;
        to[k] = std::clamp(end, lo, hi) - lo;
    }
    kernels(avx_).power(re, im, q, twiddles_.data(), from, to, begin, out);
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
    // The samples lie within a quarter of either end (q is a power of four
    // from 4 up).
    const size_t q = n / 4;
    kernels(avx_).centred(in_re, in_im, half, q, twiddles_.data(), out_re, out_im);
    for (size_t k = 0; k < 4; ++k) forward_sparse(out_re + k * q, out_im + k * q, q, 1, half);
}

// A block of m points that is zero outside [0, half] and [m - half, m), the
// zeros unstored: sparse stages while the zeros are a gap, then the general
// transform once the non-zero values fill the block (or it fits the cache,
// where the gap is filled in first).
void FftPlan::forward_sparse(double* re, double* im, size_t m, size_t stage, size_t half) const {
    if (2 * half + 1 >= m) {
        forward_range(re, im, m, stage);
        return;
    }
    if (m <= kBlock) {
        std::fill(re + half + 1, re + m - half, 0.0);
        std::fill(im + half + 1, im + m - half, 0.0);
        forward_range(re, im, m, stage);
        return;
    }
    kernels(avx_).sparse(re, im, m, half, twiddles_.data() + stages_[stage].twiddle);
    const size_t q = m / 4;
    for (size_t k = 0; k < 4; ++k) forward_sparse(re + k * q, im + k * q, q, stage + 1, half);
}
