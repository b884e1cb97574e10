// compute_tfr against an independent numpy implementation: the same
// per-sample heart rate (scipy's peak routines for the spike blanking), the
// same padding, wavelets placed as they are and convolved with numpy.fft.
// Run on the built-in sample recordings and on scipy's real ECG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/rr.h"
#include "analysis/tfr.h"
#include "analysis/tfr_input.h"
#include "oracle.h"
#include "recordings.h"
#include "test_support.h"

namespace {

// Input lines (read by the oracle prelude into `rows`): "N P fs", then the
// RR list. Defines the reference pieces.
const char* kReference = R"PY(
N, P, fs = rows[0]
N = int(N)
rr = rows[1]

def cycle_starts(N, P, fs):
    Q = P * fs
    n = max(1, int(np.floor(N / Q)))
    return [int(i * Q) for i in range(n + 1)]

def hr_series(N, rr, fs):
    rate = 60.0 / rr
    pos = [int(v) for v in np.cumsum(fs * rr)]
    x = np.empty(N)
    b = 0
    for j in range(N):
        if b == len(rr):
            x[j] = rate[-1]
            continue
        x[j] = rate[b]
        if j == pos[b]:
            b += 1
    L = int(fs + fs)
    half = (L - 1) // 2
    w = np.hanning(L)
    y = np.convolve(np.pad(x, L, mode='reflect'), w)[L + half:L + half + N] / w.sum()
    sd = y.std()
    if not sd <= 12.0:
        return y
    z = np.abs(y - y.mean()) / sd
    peaks = sg.find_peaks(z)[0]
    prom, left, right = sg.peak_prominences(z, peaks, wlen=5 * fs)
    out = y.copy()
    for p, lb, rb in zip(prom, left, right):
        if p >= 4.0 or np.isnan(p):
            out[max(lb, 1):rb] = np.nan
    good = ~np.isnan(out)
    idx = np.arange(N)
    return np.interp(idx, idx[good], out[good])

def padded(x, starts):
    n = len(starts) - 1
    head, tail = x[:starts[1]], x[starts[n - 1]:]
    A = [head[::-1] if r % 2 == 0 else head for r in range(50)]
    B = [tail[::-1] if r % 2 == 0 else tail for r in range(50)]
    return np.concatenate(A + [x] + B), 50 * len(head)

def morlet(fs, f, cycles):
    omega = 2 * np.pi * f
    sigma = cycles / omega
    limit = 5 * sigma
    run = np.concatenate([[0.0], np.cumsum(np.full(int(np.ceil(limit * fs)) + 3, 1.0 / fs))])
    t = run[:1 + np.count_nonzero(run[1:] < limit)]
    t = np.concatenate([-t[::-1], t[1:]])
    g = np.exp(-t * t / (2 * sigma * sigma))
    c = np.exp(-cycles * cycles / 2)
    psi = (np.cos(omega * t) - c) * g + 1j * np.sin(omega * t) * g
    return psi / np.sqrt(np.sum(np.abs(psi) ** 2) / 2)
)PY";

// Compares every row of the two matrices written by the test (float32,
// row-major) and prints: worst power3 and power10 error over each row's
// largest value, worst logpower error, resonance row, the four scales.
const char* kCompare = R"PY(
starts = cycle_starts(N, P, fs)
series, front = padded(hr_series(N, rr, fs), starts)
M = len(series)
nfft = 1
while nfft < M - 1 + len(morlet(fs, 0.02, 10.0)):
    nfft *= 2
spectrum = np.fft.fft(series, nfft)
grid = np.round(0.02 + 0.0005 * np.arange(320), 4)
res = int(np.argmin(np.abs(grid - round(1.0 / P, 4))))
worst = {}
scales = []
for name, cycles in (('power3', 3.0), ('power10', 10.0)):
    got = np.fromfile(PATHS[name], dtype=np.float32).reshape(320, N)
    worst[name] = 0.0
    for r in range(320):
        psi = morlet(fs, grid[r], cycles)
        off = (len(psi) - 1) // 2
        conv = np.fft.ifft(np.fft.fft(psi, nfft) * spectrum)[off + front:off + front + N]
        want = (conv.real ** 2 + conv.imag ** 2).astype(np.float32).astype(np.float64)
        worst[name] = max(worst[name], np.max(np.abs(got[r] - want)) / np.max(want))
        if r == res:
            scales.append((want.mean(), want.std()))
            if cycles == 10.0:
                ln = np.log(np.maximum(1e-30, want))
                lp = [ln[a:b].mean() for a, b in zip(starts[:-1], starts[1:])]
emit([worst['power3'], worst['power10']])
emit(lp)
emit([res, 2 * scales[0][0], 2 * scales[0][1], scales[1][0], 1.5 * scales[1][1]])
)PY";

// The first line becomes rows[0] and the second rows[1] in kReference, so the order N, P, fs and
// the split into two lines must match its unpacking.
std::string header_lines(int32_t N, double P, double fs, const std::vector<double>& rr) {
    return oracle::line(std::vector<double>{double(N), P, fs}) + oracle::line(rr);
}

// Writes bare float32 values with no header, row after row, because kCompare reads the file with
// np.fromfile and reshapes it to 320 by N. The stream closes on return, so the file is complete
// before Python opens it.
void write_floats(const std::string& path, const PowerMatrix& v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Runs the C++ analysis once, hands its two matrices to Python as files and the inputs as text,
// and lets Python recompute everything from N, P, fs and the RR list. The large matrices are
// compared on the Python side; the short results come back and are compared here.
void expect_matches_numpy(const std::vector<double>& ecg, double P) {
    const double fs = 130.0;
    ASSERT_GT(ecg.size(), 10000u) << "recording missing";
    const std::vector<double> rr = ecg_to_rr(ecg, fs, 300);
    // compute_tfr refuses a list of two intervals, so a failed beat detection is reported here and
    // not as a puzzling !ok below.
    ASSERT_GE(rr.size(), 3u);
    const TfrResult r = compute_tfr(ecg, rr, P, fs);
    ASSERT_TRUE(r.ok);

    // Has to stay alive until oracle::run returns, since the script opens the files by path.
    zqw_test::TempDir dir;
    write_floats(dir.file("power3.f32"), r.power3);
    write_floats(dir.file("power10.f32"), r.power10);
    // PATHS is defined between the two script parts because kCompare looks up PATHS['power3'] and
    // PATHS['power10'] as it runs.
    const std::string paths = "PATHS = {'power3': '" + dir.file("power3.f32") + "', 'power10': '" +
                              dir.file("power10.f32") + "'}\n";
    const auto out =
        oracle::run(std::string(kReference) + paths + kCompare, header_lines(int32_t(ecg.size()), P, fs, rr));
    // One entry per emit in kCompare: the two matrix errors, the logpower of each cycle, then the
    // resonance row with the four scale values.
    ASSERT_EQ(out.size(), 3u);

    // Measured against the row's largest value, not point by point, because power can come close
    // to zero within a row and a pointwise ratio would blow up there.
    EXPECT_LT(out[0][0], 1e-5) << "power3 against each row's largest value";
    EXPECT_LT(out[0][1], 1e-5) << "power10 against each row's largest value";
    ASSERT_EQ(out[1].size(), r.logpower.size());
    for (size_t i = 0; i < r.logpower.size(); ++i) EXPECT_NEAR(r.logpower[i], out[1][i], 1e-6) << "cycle " << i;
    EXPECT_EQ(r.resonance_row, int32_t(out[2][0]));
    // Expected values arrive as twice the mean and twice the deviation of the 3-cycle row, then
    // the mean and 1.5 deviations of the 10-cycle row. Tolerances scale with each value, and the
    // deviations get ten times more room than the means.
    EXPECT_NEAR(r.centre3, out[2][1], 1e-6 * out[2][1]);
    EXPECT_NEAR(r.half3, out[2][2], 1e-5 * out[2][2]);
    EXPECT_NEAR(r.centre10, out[2][3], 1e-6 * out[2][3]);
    EXPECT_NEAR(r.half10, out[2][4], 1e-5 * out[2][4]);
    // Printed on passing runs too, so a slow drift towards the 1e-5 limit can be noticed before it
    // fails.
    std::printf("worst error over row maximum: power3 %.3g, power10 %.3g\n", out[0][0], out[0][1]);
}

}  // namespace

TEST(TfrOracle, HeartRateSeriesMatchesNumpy) {
    // The 0.4 s and 1.6 s beats add up to two normal ones, so the list lasts 62 s and ends level
    // with the 62 * 130 samples asked for below.
    std::vector<double> spike(30, 1.0);
    spike.push_back(0.4);
    spike.push_back(1.6);
    spike.insert(spike.end(), 30, 1.0);
    std::vector<double> unsteady(40, 1.0);
    // Lasts 40 + 2 + 20 + 26.668 = 88.668 s, while its case asks for 100 s, so the last 11 s or so
    // also check that the final rate is held.
    for (double v : {0.25, 0.25, 1.5}) unsteady.push_back(v);
    unsteady.insert(unsteady.end(), 20, 1.0);
    unsteady.insert(unsteady.end(), 40, 0.6667);
    std::vector<double> swing;
    // Swings between 60 and 70 bpm at 0.1 Hz. The comma moves t on by the beat just added, so the
    // list passes 200 s and more than covers the 190 s used.
    for (double t = 0; t < 200;) swing.push_back(60.0 / (65.0 + 5.0 * std::sin(0.2 * M_PI * t))), t += swing.back();
    struct Case {
        std::vector<double> rr;
        int32_t N;
        const char* why;
    };
    // In the three-beat case the beats end at 2.95 s, about sample 383 of 8000; nearly the whole
    // series is the held last rate.
    const Case cases[] = {
        {spike, 62 * 130, "steady with a lone spike: blanked and bridged"},
        {unsteady, 100 * 130, "unsteady: the spike stays"},
        {swing, 190 * 130, "breathing swing: nothing blanked"},
        {{0.9, 1.1, 0.95}, 8000, "beats end long before the recording"},
        {ecg_to_rr(recordings::scipy_ecg_130hz(), 130.0, 300), 39000, "a real ECG's RR list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<double> mine = hr_series_for_tfr(c.N, c.rr, 130.0);
        ASSERT_EQ(mine.size(), size_t(c.N));
        // Needs only the reference definitions and one emit. The 16.0 merely fills the P slot of
        // the header, as hr_series does not use the cycle length.
        const auto out =
            oracle::run(std::string(kReference) + "emit(hr_series(N, rr, fs))\n", header_lines(c.N, 16.0, 130.0, c.rr));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), mine.size());
        double worst = 0.0;
        // Keeps the largest absolute difference in bpm, so one assertion covers the series instead
        // of one per sample.
        for (size_t j = 0; j < mine.size(); ++j) worst = std::max(worst, std::fabs(mine[j] - out[0][j]));
        EXPECT_LT(worst, 1e-9);
    }
}

TEST(TfrOracle, Sample1) { expect_matches_numpy(recordings::read_sample_recording(1), 16.0); }

// A 10 s cycle gives windows of 1300 samples and a resonance at 0.1 Hz, row 160, where the 16 s
// runs have 2080 samples and row 85.
TEST(TfrOracle, Sample2) { expect_matches_numpy(recordings::read_sample_recording(2), 10.0); }

TEST(TfrOracle, ScipyEcgResampled) { expect_matches_numpy(recordings::scipy_ecg_130hz(), 16.0); }
