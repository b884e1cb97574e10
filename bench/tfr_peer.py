#!/usr/bin/python3
"""The time-frequency analysis in numpy and scipy.fft, the peer that
bench/tfr_bench.cpp times compute_tfr against.

Usage: tfr_peer.py INPUT [WORKERS]. INPUT holds "N P fs" on its first line
and the RR intervals (seconds) on its second. Prints the seconds the
analysis took (reading the input and starting Python excluded). WORKERS is
passed to scipy.fft (-1: all cores); the transforms of a batch of rows run
as one call so that scipy can spread them over the workers.
"""
import sys
import time

import numpy as np
import scipy.fft as sfft
import scipy.signal as sg

BATCH = 8  # rows per scipy.fft call (16 transforms)


def cycle_starts(N, P, fs):
    Q = P * fs
    n = max(1, int(np.floor(N / Q)))
    return (np.arange(n + 1) * Q).astype(np.int64)


def hr_series(N, rr, fs):
    rate = 60.0 / rr
    pos = np.trunc(np.cumsum(fs * rr)).astype(np.int64)
    # Sample j carries the rate of the first beat whose R-peak is at or after it.
    beat = np.minimum(np.searchsorted(pos, np.arange(N), side='left'), len(rr) - 1)
    x = rate[beat]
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


def morlet(fs, f, cycles):
    omega = 2 * np.pi * f
    sigma = cycles / omega
    t = np.arange(int(np.ceil(5 * sigma * fs))) / fs
    t = np.concatenate([-t[:0:-1], t])
    g = np.exp(-t * t / (2 * sigma * sigma))
    psi = (np.cos(omega * t) - np.exp(-cycles * cycles / 2)) * g + 1j * np.sin(omega * t) * g
    return psi / np.sqrt(np.sum(np.abs(psi) ** 2) / 2)


def tfr(N, rr, P, fs, workers):
    starts = cycle_starts(N, P, fs)
    x = hr_series(N, rr, fs)
    head, tail = x[:starts[1]], x[starts[-2]:]
    front = 50 * len(head)
    series = np.concatenate([head[::-1], head] * 25 + [x] + [tail[::-1], tail] * 25)
    nfft = 1
    while nfft < len(series) - 1 + len(morlet(fs, 0.02, 10.0)):
        nfft *= 2
    spectrum = sfft.fft(series, nfft, workers=workers)
    grid = np.round(0.02 + 0.0005 * np.arange(320), 4)
    power = {3.0: np.empty((320, N), np.float32), 10.0: np.empty((320, N), np.float32)}
    for r0 in range(0, 320, BATCH):
        jobs = [(r, c) for r in range(r0, min(320, r0 + BATCH)) for c in (3.0, 10.0)]
        W = np.zeros((len(jobs), nfft), np.complex128)
        offs = []
        for k, (r, c) in enumerate(jobs):
            psi = morlet(fs, grid[r], c)
            W[k, :len(psi)] = psi
            offs.append((len(psi) - 1) // 2)
        W = sfft.fft(W, axis=1, workers=workers, overwrite_x=True)
        W *= spectrum
        W = sfft.ifft(W, axis=1, workers=workers, overwrite_x=True)
        for k, (r, c) in enumerate(jobs):
            v = W[k, offs[k] + front:offs[k] + front + N]
            power[c][r] = v.real ** 2 + v.imag ** 2
    res = int(np.argmin(np.abs(grid - round(1.0 / P, 4))))
    ln = np.log(np.maximum(1e-30, power[10.0][res].astype(np.float64)))
    logpower = [ln[a:b].mean() for a, b in zip(starts[:-1], starts[1:])]
    return power, logpower


def main():
    lines = open(sys.argv[1]).read().split('\n')
    N, P, fs = [float(v) for v in lines[0].split()]
    rr = np.array([float(v) for v in lines[1].split()])
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else -1
    t0 = time.perf_counter()
    tfr(int(N), rr, P, fs, workers)
    print(time.perf_counter() - t0)


if __name__ == '__main__':
    main()
