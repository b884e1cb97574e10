#include "analysis/tfr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/fft.h"
#include "analysis/start_line.h"
#include "analysis/tfr_input.h"
#include "analysis/wavelet.h"

using analysis_detail::touch_pages;

namespace {

constexpr int32_t kRows = 320;
constexpr double kLowestHz = 0.02;
constexpr double kStepHz = 0.0005;
constexpr double kLogFloor = 1e-30;

// 0.0200, 0.0205, .. 0.1795 Hz: the running sum rounded to four decimals.
std::vector<double> frequency_grid() {
    std::vector<double> grid;
    for (double f = kLowestHz; f < 0.179999999999; f += kStepHz) grid.push_back(std::round(f * 10000.0) / 10000.0);
    return grid;
}

// The first of the rows nearest 1/P rounded to four decimals.
int32_t nearest_row(const std::vector<double>& grid, double P) {
    const double target = std::round((1.0 / P) * 10000.0) / 10000.0;
    double best = 1e9;
    int32_t row = 0;
    for (size_t r = 0; r < grid.size(); ++r) {
        const double d = std::fabs(grid[r] - target);
        if (d < best) best = d, row = static_cast<int32_t>(r);
    }
    return row;
}

// What every row reads: the transform and the padded series' spectrum in
// bit-reversed order, already divided by the transform length (a power of
// two, so the division is exact and the inverse transform needs none).
struct SharedSpectrum {
    std::optional<FftPlan> plan;
    std::vector<double, UninitialisedAllocator<double>> re, im;
};

// One worker's buffers, sized once. Both wavelets of a row are transformed
// together: each is its own conjugate mirror about its centre, so placed
// centred on index 0 its spectrum is real, and the 3-cycle one in the real
// and the 10-cycle one in the imaginary part come apart again as the real
// and imaginary parts of a single transform.
class RowWorker {
public:
    // Built on the thread that uses it, so that its pages are first touched
    // there and not one worker's after another on the calling thread.
    RowWorker(size_t nfft, size_t longest_half) : n_(nfft), storage_(3 * (nfft + kStagger)) {
        for (auto* v : {&half3_re_, &half3_im_, &half10_re_, &half10_im_}) v->reserve(longest_half);
        both_re_.reserve(2 * longest_half);
        both_im_.reserve(2 * longest_half);
    }

    // Maps the work buffers' pages ahead of the first row.
    void touch() { touch_pages(storage_.data(), storage_.size()); }

    void run(const SharedSpectrum& s, double fs, double f, size_t front, size_t cols, float* row3, float* row10) {
        morlet_right_half(fs, f, 3.0, true, half3_re_, half3_im_);
        morlet_right_half(fs, f, 10.0, true, half10_re_, half10_im_);
        const size_t half = std::max(half3_re_.size(), half10_re_.size()) - 1;
        both_re_.assign(2 * half + 1, 0.0);
        both_im_.assign(2 * half + 1, 0.0);
        place(half3_re_, half3_im_, half, false);
        place(half10_re_, half10_im_, half, true);
        // a = 3-cycle spectrum, b = 10-cycle spectrum. Three buffers serve
        // both products: each is formed where its inputs are no longer needed.
        const size_t n = n_;
        double* a = storage_.data();
        double* b = a + n + kStagger;
        double* c = b + n + kStagger;
        s.plan->forward_bitrev_centred(both_re_.data(), both_im_.data(), half, a, b);
        // 10-cycle: (S_re + i S_im)·b into c (real) and b (imaginary); then
        // 3-cycle: (S_re + i S_im)·a into a and c.
        s.plan->inverse_bitrev_power_of_product(s.re.data(), s.im.data(), b, c, b, front, cols, row10);
        s.plan->inverse_bitrev_power_of_product(s.re.data(), s.im.data(), a, a, c, front, cols, row3);
    }

private:
    // Adds the wavelet to both_, centred on index `half`: the right half as
    // given, the left half its conjugate mirror; times i for the imaginary
    // channel.
    void place(const std::vector<double>& re, const std::vector<double>& im, size_t half, bool times_i) {
        for (size_t k = 0; k < re.size(); ++k) {
            put(half + k, re[k], im[k], times_i);
            if (k > 0) put(half - k, re[k], -im[k], times_i);
        }
    }
    void put(size_t at, double re, double im, bool times_i) {
        if (times_i) {
            both_re_[at] -= im;
            both_im_[at] += re;
        } else {
            both_re_[at] += re;
            both_im_[at] += im;
        }
    }

    // The transforms read each buffer at power-of-two distances; buffers
    // that also lie a power of two apart compete for the same cache sets and
    // run the transforms some 1.5 times slower. A stagger of 8 KiB and 7
    // cache lines between them avoids that.
    static constexpr size_t kStagger = 1080;
    size_t n_;
    // The three work buffers, staggered. Left unfilled: the forward
    // transform writes all of a and b and the products all of c before
    // anything reads them, and the stagger gaps are never read.
    std::vector<double, UninitialisedAllocator<double>> storage_;
    std::vector<double> half3_re_, half3_im_, half10_re_, half10_im_, both_re_, both_im_;
};

// Maps the pages of both matrices, a large page of each at a time, for
// threads with nothing else to do before the rows begin. The last 32 MiB of
// each are left to the rows: the preparation's own buffers are still in use
// while the touching runs, and so the process never holds more memory than
// at the end.
class MatrixToucher {
public:
    MatrixToucher(float* m3, float* m10, size_t floats)
        : m_{m3, m10}, floats_(floats > kLeft ? floats - kLeft : 0) {}

    // Touches the next chunk; false when all are done.
    bool touch_next() {
        const size_t c = next_.fetch_add(1, std::memory_order_relaxed);
        const size_t at = c / 2 * kChunk;
        if (at >= floats_) return false;
        touch_pages(m_[c % 2] + at, std::min(kChunk, floats_ - at));
        return true;
    }

private:
    static constexpr size_t kChunk = (size_t(2) << 20) / sizeof(float);
    static constexpr size_t kLeft = (size_t(32) << 20) / sizeof(float);
    float* m_[2];
    size_t floats_;
    std::atomic<size_t> next_{0};
};

// Mean and standard deviation of one row in a single pass.
void row_scale(const float* row, size_t cols, double& mean, double& sd) {
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < cols; ++j) {
        const double v = row[j];
        s1 += v;
        s2 += v * v;
    }
    const double dn = static_cast<double>(cols);
    mean = s1 / dn;
    sd = std::sqrt(s2 / dn - mean * mean);
}

}  // namespace

std::vector<double> logpower_per_cycle(const float* row, int32_t cols, const std::vector<int32_t>& starts) {
    std::vector<double> ln(static_cast<size_t>(std::max(cols, 0)));
    for (size_t j = 0; j < ln.size(); ++j) {
        const double p = row[j];
        ln[j] = std::isnan(p) ? p : std::log(std::max(kLogFloor, p));
    }
    std::vector<double> out;
    const int32_t N = static_cast<int32_t>(ln.size());
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const int32_t a = std::clamp(starts[i], 0, N), b = std::clamp(starts[i + 1], 0, N);
        double sum = 0.0;
        int32_t count = 0;
        for (int32_t j = a; j < b; ++j)
            if (!std::isnan(ln[j])) sum += ln[j], ++count;
        out.push_back(count > 0 ? sum / count : std::nan(""));
    }
    return out;
}

TfrResult compute_tfr(const std::vector<double>& ecg, const std::vector<double>& rr, double P, double fs) {
    return compute_tfr(ecg, rr, P, fs, 0);
}

TfrResult compute_tfr(const std::vector<double>& ecg, const std::vector<double>& rr, double P, double fs,
                      unsigned threads) {
    TfrResult result;
    const double cycle = std::trunc(fs * P);
    const double N_d = static_cast<double>(ecg.size());
    // A cycle of less than one sample, a non-finite cycle length or a sample
    // count beyond int32 cannot be cut into windows; a series of no more
    // than two seconds cannot be smoothed.
    if (!(fs > 0.0) || !(cycle >= 1.0) || !std::isfinite(cycle) || ecg.size() > 2147483647u) return result;
    if (N_d < cycle || rr.size() < 3 || N_d <= fs + fs) return result;
    const int32_t N = static_cast<int32_t>(ecg.size());
    const std::vector<int32_t> starts = cycle_starts(N, P, fs);
    unsigned workers = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    workers = std::min<unsigned>(workers, kRows);
    const std::vector<double> grid = frequency_grid();
    const int32_t resonance = nearest_row(grid, P);
    const size_t longest_half = static_cast<size_t>(morlet_half_length(fs, kLowestHz, 10.0));

    // Not zero-filled: every element is written by the row that owns it.
    // Mapping a gigabyte of pages costs the system more than the transforms
    // that fill it, so the helper threads start now and map the matrices and
    // their own buffers while this thread prepares the spectrum.
    const size_t cols = static_cast<size_t>(N);
    result.power3.resize(static_cast<size_t>(kRows) * cols);
    result.power10.resize(static_cast<size_t>(kRows) * cols);
    MatrixToucher toucher(result.power3.data(), result.power10.data(), result.power3.size());
    analysis_detail::StartLine line;
    SharedSpectrum spectrum;
    size_t nfft = 0, front = 0;

    std::atomic<int32_t> next_row{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;  // guards `failure` only
    const auto fail = [&] {
        next_row = kRows;
        const std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
    };
    double mean3 = 0.0, sd3 = 0.0, mean10 = 0.0, sd10 = 0.0;
    const auto rows = [&](RowWorker& w) {
        for (int32_t r; (r = next_row.fetch_add(1)) < kRows;) {
            const size_t at = static_cast<size_t>(r) * cols;
            w.run(spectrum, fs, grid[r], front, cols, result.power3.data() + at, result.power10.data() + at);
            if (r != resonance) continue;
            // The resonance row's scales and logpower, while the others still compute.
            row_scale(result.power3.data() + at, cols, mean3, sd3);
            row_scale(result.power10.data() + at, cols, mean10, sd10);
            result.logpower = logpower_per_cycle(result.power10.data() + at, N, starts);
        }
    };
    const auto helper = [&] {
        std::optional<RowWorker> w;
        try {
            while (!line.opening()) {
                if (!w && line.size() != 0) {
                    w.emplace(line.size(), longest_half);
                    w->touch();
                } else if (!toucher.touch_next()) {
                    if (w) break;
                    line.wait_for_size();
                }
            }
        } catch (...) {
            fail();
        }
        if (!line.arrive()) return;
        try {
            if (!w) w.emplace(nfft, longest_half);
            rows(*w);
        } catch (...) {
            fail();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(helper);
        } catch (...) {
            break;  // fewer threads give the same result, only later
        }
    }
    const auto call_off = [&] {
        line.start(pool.size(), true);
        for (auto& th : pool) th.join();
    };

    try {
        std::vector<double> x = hr_series_for_tfr(N, rr, fs, workers);
        if (x.size() != ecg.size()) {
            call_off();
            return TfrResult{};
        }
        PaddedSeries padded = pad_mirror_cycles(x, starts, P, fs);
        x = {};  // the padded copy is all that is read from here on
        const size_t M = padded.values.size();
        front = static_cast<size_t>(padded.front);
        const size_t need = M - 1 + (2 * longest_half - 1);
        nfft = 1;
        while (nfft < need) nfft *= 2;
        line.publish_size(nfft);

        spectrum.plan.emplace(nfft, workers);
        spectrum.re.resize(nfft);
        spectrum.im.resize(nfft);
        std::fill(std::copy(padded.values.begin(), padded.values.end(), spectrum.re.begin()), spectrum.re.end(),
                  0.0);
        std::fill(spectrum.im.begin(), spectrum.im.end(), 0.0);
        padded.values = {};
        spectrum.plan->forward_bitrev(spectrum.re.data(), spectrum.im.data());
        const double inv_n = 1.0 / static_cast<double>(nfft);
        for (size_t k = 0; k < nfft; ++k) spectrum.re[k] *= inv_n, spectrum.im[k] *= inv_n;
    } catch (...) {
        call_off();
        throw;
    }

    line.start(pool.size(), false);
    try {
        RowWorker w(nfft, longest_half);
        rows(w);
    } catch (...) {
        fail();
    }
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);

    result.rows = kRows;
    result.cols = N;
    result.resonance_row = resonance;
    result.centre3 = mean3 + mean3;
    result.half3 = sd3 + sd3;
    result.centre10 = mean10;
    result.half10 = sd10 * 1.5;
    result.ok = true;
    return result;
}
