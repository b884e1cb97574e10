#include "analysis/tfr_input.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "analysis/hr_series.h"
#include "analysis/numeric.h"
#include "analysis/peaks.h"
#include "analysis/slices.h"

using analysis_detail::to_int32;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSteadyLimitBpm = 12.0;  // above this spread spikes are left alone
constexpr double kSpikeProminence = 4.0;  // in standard deviations of the series

// Each beat's rate held from the sample after the previous R-peak up to and
// including its own; the last rate continues to the end.
std::vector<double> held_rates(int32_t N, const std::vector<double>& rr, double fs) {
    const size_t m = rr.size();
    std::vector<double> rate(m);
    std::vector<int32_t> pos(m);
    double s = 0.0;
    for (size_t i = 0; i < m; ++i) {
        rate[i] = 60.0 / rr[i];
        s += fs * rr[i];
        pos[i] = to_int32(s);
    }
    std::vector<double> x;
    x.reserve(static_cast<size_t>(N));
    size_t b = 0;
    for (int32_t j = 0; j < N; ++j) {
        if (b == m) {
            x.push_back(rate[m - 1]);
            continue;
        }
        x.push_back(rate[b]);
        if (j == pos[b]) ++b;
    }
    return x;
}

// Outputs [from, to) of the centred Hann-weighted average: y[k - L] for k
// in that range of positions in the padded series p.
void hann_range(const std::vector<double>& p, const std::vector<double>& w, double S, int32_t L, int32_t from,
                int32_t to, std::vector<double>& y) {
    const int32_t half = (L - 1) / 2;
    // Eight outputs at a time, each summed in the same order as alone: eight
    // independent sums keep the adders busy where one waits on its own latency.
    constexpr int32_t lanes = 8;
    int32_t k = from;
    for (; k + lanes <= to; k += lanes) {
        double acc[lanes] = {};
        const double* q0 = p.data() + (k + half - (L - 1));
        for (int32_t i = 0; i < L; ++i) {
            const double wv = w[L - 1 - i];
            for (int32_t j = 0; j < lanes; ++j) acc[j] += wv * q0[i + j];
        }
        for (int32_t j = 0; j < lanes; ++j) y[k - L + j] = acc[j] / S;
    }
    for (; k < to; ++k) {
        // q runs upward from k + half - (L - 1), so the weight index runs down.
        double acc = 0.0;
        const int32_t q0 = k + half - (L - 1);
        for (int32_t q = q0, wi = L - 1; wi >= 0; ++q, --wi) acc += w[wi] * p[q];
        y[k - L] = acc / S;
    }
}

// Centred Hann-weighted average of L points, the series mirrored about its
// first and last samples to fill the window at the ends. Needs N > L. Every
// output is its own sum, so the outputs may be split over threads.
std::vector<double> hann_smooth(const std::vector<double>& x, int32_t L, unsigned threads) {
    const int32_t N = static_cast<int32_t>(x.size());
    std::vector<double> p;
    p.reserve(static_cast<size_t>(N) + 2 * static_cast<size_t>(L));
    for (int32_t i = L; i >= 1; --i) p.push_back(x[i]);
    p.insert(p.end(), x.begin(), x.end());
    for (int32_t i = N - 2; i >= N - 1 - L; --i) p.push_back(x[i]);

    std::vector<double> w(static_cast<size_t>(L));
    double S = 0.0;
    for (int32_t i = 0; i < L; ++i) {
        w[i] = 0.5 - 0.5 * std::cos((static_cast<double>(i) * kTwoPi) / static_cast<double>(L - 1));
        S += w[i];
    }
    std::vector<double> y(static_cast<size_t>(N));
    // Slices of a million multiply-adds or more; the slice ends are whole
    // multiples of eight outputs, so each output is summed the same way. The
    // share is rounded up twice (to the whole division, then to eight) so
    // that the slices together always reach the last output.
    const int64_t work = static_cast<int64_t>(N) * L;
    const int64_t slices = std::clamp<int64_t>(work / (1 << 20), 1, std::max(threads, 1u));
    const int32_t share = static_cast<int32_t>((N + slices - 1) / slices);
    const int32_t per = (share + 7) / 8 * 8;
    analysis_detail::run_slices(static_cast<size_t>(slices), [&](size_t s) {
        const int32_t from = L + std::min(N, static_cast<int32_t>(s) * per);
        const int32_t to = L + std::min(N, static_cast<int32_t>(s + 1) * per);
        if (from < to) hann_range(p, w, S, L, from, to, y);
    });
    return y;
}

// In a steady series, isolated spikes (prominence of the z-score at least 4)
// are cut out from their left base up to their right base and bridged.
std::vector<double> blank_spikes(const std::vector<double>& y, double fs) {
    const double sd = stddev(y);
    if (!(sd <= kSteadyLimitBpm)) return y;
    const double m = mean(y);
    std::vector<double> z(y.size());
    for (size_t j = 0; j < y.size(); ++j) z[j] = std::fabs(y[j] - m) / sd;
    const std::vector<int32_t> peaks = find_local_maxima(z);
    const std::vector<PeakProminence> prom = peak_prominences(z, peaks, 5.0 * fs);
    std::vector<double> out = y;
    for (const PeakProminence& p : prom) {
        if (!(p.prominence >= kSpikeProminence) && !std::isnan(p.prominence)) continue;
        const int32_t lb = p.left_base == 0 ? 1 : p.left_base;
        for (int32_t i = lb; i < p.right_base; ++i) out[i] = std::nan("");
    }
    fill_nan_gaps(out);
    return out;
}

}  // namespace

std::vector<int32_t> cycle_starts(int32_t N, double P, double fs) {
    const double Q = P * fs;
    const int32_t n = std::max<int32_t>(1, to_int32(std::floor(static_cast<double>(N) / Q)));
    std::vector<int32_t> starts;
    starts.reserve(static_cast<size_t>(n) + 1);
    for (int32_t i = 0; i <= n; ++i) starts.push_back(to_int32(static_cast<double>(i) * Q));
    return starts;
}

std::vector<double> hr_series_for_tfr(int32_t N, const std::vector<double>& rr, double fs, unsigned threads) {
    const int32_t L = to_int32(fs + fs);
    if (rr.empty() || L < 2 || N <= L) return {};
    return blank_spikes(hann_smooth(held_rates(N, rr, fs), L, threads), fs);
}

PaddedSeries pad_mirror_cycles(const std::vector<double>& x, const std::vector<int32_t>& starts, double /*P*/,
                               double /*fs*/) {
    const size_t N = x.size();
    if (starts.size() < 2 || starts[1] < 0 || static_cast<size_t>(starts[1]) > N) return {};
    const size_t n = starts.size() - 1;
    if (starts[n - 1] < 0 || static_cast<size_t>(starts[n - 1]) > N) return {};
    const auto head_begin = x.begin(), head_end = x.begin() + starts[1];
    const auto tail_begin = x.begin() + starts[n - 1], tail_end = x.end();
    const size_t head = static_cast<size_t>(starts[1]), tail = N - static_cast<size_t>(starts[n - 1]);

    std::vector<double> A, B;
    A.reserve(50 * head);
    B.reserve(50 * tail);
    for (int r = 0; r < 50; ++r) {
        if (r % 2 == 0) {
            A.insert(A.end(), std::make_reverse_iterator(head_end), std::make_reverse_iterator(head_begin));
            B.insert(B.end(), std::make_reverse_iterator(tail_end), std::make_reverse_iterator(tail_begin));
        } else {
            A.insert(A.end(), head_begin, head_end);
            B.insert(B.end(), tail_begin, tail_end);
        }
    }
    PaddedSeries out;
    out.front = static_cast<int32_t>(A.size());
    out.values = std::move(A);
    out.values.insert(out.values.end(), x.begin(), x.end());
    out.values.insert(out.values.end(), B.begin(), B.end());
    return out;
}
