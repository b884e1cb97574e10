#!/usr/bin/python3
"""The metrics pass written with numpy and scipy: RR intervals from the ECG,
the heart-rate series on the 0.1 s grid and the live coupling score.

It is the peer that bench/analysis_bench.cpp measures the C++ analysis against
in the same run, and an independent cross-check for the analysis tests, so it
keeps the same rules (thresholds, grid, window) but uses scipy's and numpy's
own routines wherever one exists.

    analysis_peer.py bench FILE REPEATS   FILE: raw float64 samples at 130 Hz;
                                          prints the seconds of each pass
"""
import sys
import time
import warnings

import numpy as np
import scipy.signal as sg

ECG_BANDPASS_SOS = np.array([
    [0.2466890928716257, 0.0, -0.2466890928716257, 1.0, 0.8000796958750661, 0.19522466797987365],
    [1.0, 0.0, -1.0, 1.0, 1.1379793484327494, 0.6038492898384823],
    [1.0, 0.0, -1.0, 1.0, -1.5616015099547143, 0.6175958376867865],
    [1.0, 0.0, -1.0, 1.0, -1.7886122465967813, 0.843498386699437],
])


def round_half_away(v):
    # np.round rounds halves to even; the grid rounds them away from zero.
    r = np.floor(np.abs(v))
    r += (np.abs(v) - r) >= 0.5
    return np.copysign(r, v)


def grid_10hz(n, fs):
    """Running time 0, 0.1, 0.2 ... by repeated addition while below n/fs - 1e-12."""
    lim = n / fs - 1e-12
    if not lim > 0:
        return np.empty(0)
    steps = int(lim / 0.1) + 3
    t = np.concatenate(([0.0], np.cumsum(np.full(steps, 0.1))))  # sequential sum
    count = 1 + int(np.count_nonzero(t[1:] < lim))
    return round_half_away(t[:count] * 10) / 10


def find_r_peaks(x, n, fs, min_dist):
    peaks, _ = sg.find_peaks(x, distance=min_dist)
    prom = sg.peak_prominences(x, peaks, wlen=0.25 * fs)[0]
    threshold = 4.0 * np.std(x) + np.mean(x)
    clear = prom > threshold
    if np.count_nonzero(clear) >= int(np.ceil(n / (fs * 3.0))):
        kept = peaks[clear]
    else:
        med = np.median(prom)
        mad = np.median(np.abs(prom - med))
        z = np.abs((prom - med) * 0.6745 / mad)
        kept = peaks[(z > 3.0) & (z < 7.0)]
    h = x[kept]
    q = (h - np.mean(h)) / np.std(h)
    return kept[(q >= -7.0) & (q < 7.0)]


def ecg_r_peaks(ecg, fs=130.0, max_bpm=300):
    y = sg.sosfiltfilt(ECG_BANDPASS_SOS, ecg)
    min_dist = np.floor(fs * 60.0 / max_bpm)
    pos = find_r_peaks(y, len(ecg), fs, min_dist)
    neg = find_r_peaks(-y, len(ecg), fs, min_dist)

    def plausible(p):
        d = np.diff(p) / fs
        return np.count_nonzero((d >= 0.33) & (d <= 1.5))

    return pos if plausible(neg) <= plausible(pos) else neg


def correct_rr_outliers(rr):
    rr = np.asarray(rr, dtype=np.float64)
    s = rr[(rr > 0.2) & (rr < 2.0)]
    if len(s) == 0:
        return rr.copy()
    med = np.median(s)
    mad = np.median(np.abs(s - med))
    if mad == 0:
        return rr.copy()
    threshold = 3.0 if np.var(s) > 0.01 else 5.0
    out = np.abs((rr - med) * 0.6745 / mad) > threshold
    if not out.any() or out.all():
        return rr.copy()
    idx = np.arange(len(rr))
    fixed = rr.copy()
    fixed[out] = np.interp(idx[out], idx[~out], rr[~out])
    return fixed


def ecg_to_rr(ecg, fs=130.0, max_bpm=300):
    rr = np.diff(ecg_r_peaks(ecg, fs, max_bpm)) / fs
    return correct_rr_outliers(rr) if len(rr) else rr


def fill_nan_gaps(v):
    bad = np.isnan(v)
    if bad.all():
        return
    idx = np.arange(len(v))
    v[bad] = np.interp(idx[bad], idx[~bad], v[~bad])


def hr_series_10hz(n, rr, fs=130.0):
    rr = np.asarray(rr, dtype=np.float64)
    grid = grid_10hz(n, fs)
    if len(rr) == 0 or len(grid) == 0:
        return np.empty(0)
    bt = np.concatenate(([0.0], np.cumsum(rr)))
    hr = 60.0 / rr
    hr = np.append(hr, (hr[-1] - hr[-2]) + hr[-1] if len(hr) >= 2 else hr[-1])
    x = np.interp(grid, bt, hr)
    m = len(x)
    if m >= 11:
        padded = np.pad(x, 10, mode='reflect')
    else:  # too short to reflect: the reflected index is clamped into x
        q = np.abs(np.arange(-10, m + 10))
        q = np.where(q > m - 1, 2 * (m - 1) - q, q)
        padded = x[np.clip(q, 0, m - 1)]
    w = 0.5 - np.cos(np.arange(10) * 6.283185307179586 / 9.0) * 0.5
    s = (np.convolve(padded, w, mode='same') / w.sum())[10:10 + m]

    sd = np.std(s)
    if not sd > 0:
        return s
    z = np.abs(s - np.mean(s)) / sd
    peaks, _ = sg.find_peaks(z)
    prom, left, right = sg.peak_prominences(z, peaks, wlen=50.0)
    y = s.copy()
    for p, lb, rb in zip(prom, left, right):
        if p >= 4.0 or np.isnan(p):
            y[max(lb, 1):rb] = np.nan
    fill_nan_gaps(y)
    return y


def live_score_series(rr, n, p, fs=130.0, c=2, step=0.1, chunk=2048):
    rr = np.asarray(rr, dtype=np.float64)
    grid = grid_10hz(n, fs)
    if len(rr) < 2 or len(grid) == 0 or c * p > grid[-1]:
        return np.empty(0)
    ms = 1000.0 * rr
    beats = np.cumsum(ms) / 1000.0
    x = np.interp(grid, beats, ms)
    x[(grid < beats[0]) | (grid > beats[-1])] = np.nan
    w = (1.0 / p) * 6.283185307179586
    a, cs = np.sin(w * grid), np.cos(w * grid)
    window = int(p / step) * c
    valid_x = ~np.isnan(x)
    if not valid_x.any():
        return np.empty(0)
    first = int(np.argmax(valid_x))

    g = len(grid)
    score = np.full(g, np.nan)
    if window >= g or window < 1:
        return score
    xv = np.lib.stride_tricks.sliding_window_view(x, window)
    av = np.lib.stride_tricks.sliding_window_view(a, window)
    cv = np.lib.stride_tricks.sliding_window_view(cs, window)
    offsets = np.arange(window)
    with np.errstate(all='ignore'):
        for start in range(0, g - window, chunk):  # row r scores k = r + window
            rows = slice(start, min(start + chunk, g - window))
            inside = (np.arange(rows.start, rows.stop)[:, None] + offsets) >= first
            X, A, C = xv[rows], av[rows], cv[rows]
            good = inside & ~np.isnan(X)
            mx = np.where(good, X, 0.0).sum(1) / good.sum(1)
            count = inside.sum(1)
            da = np.where(inside, A - (np.where(inside, A, 0.0).sum(1) / count)[:, None], 0.0)
            dc = np.where(inside, C - (np.where(inside, C, 0.0).sum(1) / count)[:, None], 0.0)
            dx = np.where(good, X - mx[:, None], 0.0)
            sxx = (dx * dx).sum(1)
            r_a = (da * dx).sum(1) / np.sqrt((da * da).sum(1) * sxx)
            r_c = (dc * dx).sum(1) / np.sqrt((dc * dc).sum(1) * sxx)
            r = np.sqrt(r_c * r_c + r_a * r_a)
            score[rows.start + window:rows.stop + window] = np.where(r <= 0.6, r / 0.6 - 1.0, (r - 0.6) / 0.4)
    return score


def metrics_pass(ecg):
    rr = ecg_to_rr(ecg, 130.0, 300)
    hr = hr_series_10hz(len(ecg), rr, 130.0)
    z = live_score_series(rr, len(ecg), 16.0, 130.0, 2, 0.1)
    return rr, hr, z


def main(argv):
    warnings.simplefilter('ignore')
    if len(argv) == 4 and argv[1] == 'bench':
        ecg = np.fromfile(argv[2], dtype=np.float64)
        for _ in range(int(argv[3])):
            t0 = time.perf_counter()
            metrics_pass(ecg)
            print(time.perf_counter() - t0, flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
