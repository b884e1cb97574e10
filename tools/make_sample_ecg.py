#!/usr/bin/python3
"""Makes the two sample recordings and the truth tables that go with them.

The recordings imitate what the chest strap sends: one integer per line, in
microvolts, at 130 Hz, 33,434 samples (about 257 s). Each is built from a
beat model (P, Q, R, S and T waves as Gaussian bumps), a heart-rate process,
baseline wander, noise, a few premature ventricular beats and a few motion
bursts.

  Sample 1: slow paced breathing (5 s in, 11 s out); the RR intervals follow
            the breathing strongly (shorter while breathing in).
  Sample 2: electrodes reversed (the whole signal negated); irregular
            breathing, weaker and drifting coupling, more random variability.

Besides the recordings it writes, for each, the true R-peak positions
("sample,type": N sinus, E ectopic) and the motion-burst spans ("start,end",
both sample indices inclusive).

Usage: make_sample_ecg.py [OUT_DIR]
  With no argument the recordings go to Resources/sample_data/ and the tables
  to tests/fixtures/; with OUT_DIR all six files go into OUT_DIR.
The output depends only on the fixed seeds below.
"""
import math
import os
import sys

import numpy as np

FS = 130.0
N_SAMPLES = 33434


# --- the heartbeat model -------------------------------------------------

# Sinus beat: (amplitude in uV, centre relative to the R wave in s, width in s).
# The T wave's centre is scaled with the square root of the RR interval (a
# shorter QT at a higher rate).
SINUS_WAVES = {
    "P": (120.0, -0.200, 0.024),
    "Q": (-110.0, -0.032, 0.009),
    "R": (1.0, 0.0, 0.0105),   # amplitude given per beat
    "S": (-280.0, 0.030, 0.010),
    "T": (290.0, 0.260, 0.045),
}

# Premature ventricular beat: no P wave, a wide QRS of its own shape and a T
# wave of the opposite direction.
ECTOPIC_WAVES = [
    (1.0, 0.0, 0.020),        # broad R, amplitude given per beat
    (-420.0, 0.055, 0.018),   # deep, late S
    (-330.0, 0.300, 0.060),   # inverted T
]


def add_wave(signal, t_axis, amplitude, centre, width):
    """Adds one Gaussian bump, only over the samples it visibly reaches."""
    lo = max(0, int(math.floor((centre - 5 * width) * FS)))
    hi = min(len(signal), int(math.ceil((centre + 5 * width) * FS)) + 1)
    if hi <= lo:
        return
    t = t_axis[lo:hi]
    signal[lo:hi] += amplitude * np.exp(-0.5 * ((t - centre) / width) ** 2)


def add_sinus_beat(signal, t_axis, r_time, r_amp, rr, t_amp_scale):
    for name, (amp, offset, width) in SINUS_WAVES.items():
        if name == "R":
            amp = r_amp
        if name == "T":
            offset = offset * math.sqrt(rr)
            amp = amp * t_amp_scale
        add_wave(signal, t_axis, amp, r_time + offset, width)


def add_ectopic_beat(signal, t_axis, r_time, r_amp):
    for amp, offset, width in ECTOPIC_WAVES:
        if offset == 0.0:
            amp = r_amp
        add_wave(signal, t_axis, amp, r_time + offset, width)


# --- breathing and heart rate -------------------------------------------

def breath_volume(u, inhale, exhale):
    """Lung volume 0..1 at time u into a breath: a smooth rise while breathing
    in, then a smooth fall while breathing out."""
    if u < inhale:
        return 0.5 - 0.5 * math.cos(math.pi * u / inhale)
    return 0.5 + 0.5 * math.cos(math.pi * (u - inhale) / exhale)


def paced_lung_volume(t, inhale, exhale):
    return breath_volume(t % (inhale + exhale), inhale, exhale)


class IrregularBreathing:
    """Breaths of random length (8-20 s) with a random in/out split."""

    def __init__(self, rng, duration):
        self.starts = []
        self.inhales = []
        self.lengths = []
        t = -float(rng.uniform(0.0, 10.0))
        while t < duration + 30.0:
            length = float(rng.uniform(8.0, 20.0))
            self.starts.append(t)
            self.lengths.append(length)
            self.inhales.append(length * float(rng.uniform(0.3, 0.45)))
            t += length

    def volume(self, t):
        k = 0
        while k + 1 < len(self.starts) and self.starts[k + 1] <= t:
            k += 1
        inhale = self.inhales[k]
        return breath_volume(t - self.starts[k], inhale, self.lengths[k] - inhale)


def smooth_random_walk(rng, n, step_sd, pull):
    """A mean-reverting random walk (first-order autoregressive process)."""
    out = np.zeros(n)
    value = 0.0
    steps = rng.standard_normal(n) * step_sd
    for i in range(n):
        value = value * (1.0 - pull) + steps[i]
        out[i] = value
    return out


# --- one recording ------------------------------------------------------

class Recording:
    def __init__(self, seed, negate, mean_rr, rsa_ms, rsa_drift, rr_noise_ms,
                 r_amp, breathing, ectopic_times, artefacts):
        self.rng = np.random.default_rng(seed)
        self.negate = negate
        self.mean_rr = mean_rr
        self.rsa = rsa_ms / 1000.0
        self.rsa_drift = rsa_drift
        self.rr_noise = rr_noise_ms / 1000.0
        self.r_amp = r_amp
        self.breathing = breathing
        self.ectopic_times = ectopic_times
        self.artefacts = artefacts  # (start s, length s, strength)

    def build(self):
        rng = self.rng
        duration = N_SAMPLES / FS
        t_axis = np.arange(N_SAMPLES) / FS
        signal = np.zeros(N_SAMPLES)

        beats = self.beat_times(duration)
        for r_time, kind, rr in beats:
            volume = self.breathing(r_time)
            if kind == "N":
                # The R amplitude rises and falls a little with breathing
                # (the heart's axis moves) and from beat to beat.
                amp = self.r_amp * (1.0 + 0.06 * (volume - 0.5)
                                    + 0.025 * float(rng.standard_normal()))
                add_sinus_beat(signal, t_axis, r_time, amp, rr,
                               1.0 + 0.05 * float(rng.standard_normal()))
            else:
                amp = self.r_amp * float(rng.uniform(1.15, 1.35))
                add_ectopic_beat(signal, t_axis, r_time, amp)

        signal += self.baseline(t_axis)
        signal += self.noise(t_axis)
        spans = self.add_artefacts(signal, t_axis)

        if self.negate:
            signal = -signal
        samples = np.rint(signal).astype(np.int64)
        peaks = self.locate_peaks(samples, beats)
        return samples, peaks, spans

    def beat_times(self, duration):
        """Sinus beats driven by breathing, with ectopic beats inserted.

        An ectopic beat comes early (60-70 % of the running RR) and the next
        sinus beat keeps the sinus rhythm, so the interval around the ectopic
        beat adds up to two sinus intervals (a full compensatory pause)."""
        rng = self.rng
        beats = []
        t = float(rng.uniform(0.3, 0.7))
        ectopic = list(self.ectopic_times)
        wander = 0.0
        phase_gain = 1.0
        while t < duration - 0.3:
            volume = self.breathing(t - 0.4)  # the heart lags breathing a little
            wander = 0.9 * wander + float(rng.standard_normal()) * self.rr_noise
            phase_gain = (1.0 - self.rsa_drift) * phase_gain + self.rsa_drift * float(rng.uniform(0.2, 1.6))
            rr = self.mean_rr - self.rsa * phase_gain * (2.0 * volume - 1.0) + wander
            if ectopic and t >= ectopic[0]:
                ectopic.pop(0)
                early = rr * float(rng.uniform(0.60, 0.70))
                beats.append((t, "N", rr))
                beats.append((t + early, "E", early))
                t += 2.0 * rr
                continue
            beats.append((t, "N", rr))
            t += rr
        return [b for b in beats if 0.15 < b[0] < duration - 0.15]

    def baseline(self, t_axis):
        rng = self.rng
        volume = np.array([self.breathing(t) for t in t_axis])
        breathing_sway = 120.0 * (volume - 0.5)
        # slow electrode drift, then low-passed so that it wanders gently
        drift = smooth_random_walk(rng, N_SAMPLES, 2.5, 0.0015)
        kernel = np.hanning(131)
        kernel /= kernel.sum()
        drift = np.convolve(drift, kernel, mode="same")
        return breathing_sway + drift + 40.0

    def noise(self, t_axis):
        rng = self.rng
        white = rng.standard_normal(N_SAMPLES) * 7.0
        # muscle noise: short-correlated, amplitude slowly varying
        muscle = smooth_random_walk(rng, N_SAMPLES, 6.0, 0.6)
        level = 0.6 + 0.4 * np.sin(2.0 * math.pi * t_axis / 73.0 + float(rng.uniform(0, 6.28)))
        mains = 3.0 * np.sin(2.0 * math.pi * 50.0 * t_axis)
        return white + muscle * level + mains

    def add_artefacts(self, signal, t_axis):
        """Motion bursts: electrode shifts (smoothed steps and swings) with
        broadband rubbing noise, inside a short window."""
        rng = self.rng
        spans = []
        for start_s, length_s, strength in self.artefacts:
            start = int(round(start_s * FS))
            length = int(round(length_s * FS))
            end = min(start + length, N_SAMPLES) - 1
            n = end - start + 1
            u = np.arange(n) / (n - 1)
            envelope = np.sin(math.pi * u) ** 0.5
            burst = np.zeros(n)
            # a few electrode jerks: smoothed jumps of random size
            for _ in range(int(rng.integers(2, 5))):
                at = int(rng.integers(2, n - 2))
                size = float(rng.uniform(-1.0, 1.0)) * 900.0 * strength
                burst += size / (1.0 + np.exp(-(np.arange(n) - at) / 1.5))
            burst -= np.linspace(burst[0], burst[-1], n)  # settle back where it began
            swing_hz = float(rng.uniform(1.5, 4.0))
            burst += 350.0 * strength * np.sin(2.0 * math.pi * swing_hz * u * length_s
                                               + float(rng.uniform(0, 6.28)))
            burst += rng.standard_normal(n) * 110.0 * strength
            signal[start:end + 1] += burst * envelope
            spans.append((start, end))
        return spans

    def locate_peaks(self, samples, beats):
        """The sample at which each beat's R wave reaches its extreme in the
        integer recording (the detector's target)."""
        sign = -1 if self.negate else 1
        peaks = []
        for r_time, kind, _ in beats:
            centre = int(round(r_time * FS))
            reach = 2 if kind == "N" else 3
            lo = max(1, centre - reach)
            hi = min(N_SAMPLES - 2, centre + reach)
            window = sign * samples[lo:hi + 1]
            peaks.append((lo + int(np.argmax(window)), kind))
        return peaks


def sample_one():
    return Recording(
        seed=20240101, negate=False, mean_rr=0.90, rsa_ms=80.0, rsa_drift=0.0,
        rr_noise_ms=4.0, r_amp=1280.0,
        breathing=lambda t: paced_lung_volume(t, 5.0, 11.0),
        ectopic_times=[41.3, 118.0, 187.6, 230.2],
        artefacts=[(63.4, 1.1, 1.0), (151.7, 0.8, 0.8), (214.9, 1.3, 1.1)])


def sample_two():
    breathing_rng = np.random.default_rng(20240202)
    irregular = IrregularBreathing(breathing_rng, N_SAMPLES / FS)
    return Recording(
        seed=20240203, negate=True, mean_rr=0.84, rsa_ms=28.0, rsa_drift=0.05,
        rr_noise_ms=11.0, r_amp=1120.0,
        breathing=irregular.volume,
        ectopic_times=[27.5, 96.4, 160.1, 201.8, 244.0],
        artefacts=[(34.2, 0.9, 0.9), (88.8, 1.2, 1.0), (139.5, 0.7, 0.8), (222.3, 1.0, 1.2)])


def write_lines(path, lines):
    with open(path, "w", newline="\n") as f:
        f.write("".join(line + "\n" for line in lines))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    if len(sys.argv) > 1:
        data_dir = fixture_dir = sys.argv[1]
    else:
        data_dir = os.path.join(root, "Resources", "sample_data")
        fixture_dir = os.path.join(root, "tests", "fixtures")
    os.makedirs(data_dir, exist_ok=True)
    os.makedirs(fixture_dir, exist_ok=True)
    for number, recording in ((1, sample_one()), (2, sample_two())):
        samples, peaks, spans = recording.build()
        write_lines(os.path.join(data_dir, "Sample %d.txt" % number), [str(int(v)) for v in samples])
        write_lines(os.path.join(fixture_dir, "sample%d_r_peaks.csv" % number),
                    ["sample,type"] + ["%d,%s" % p for p in peaks])
        write_lines(os.path.join(fixture_dir, "sample%d_artefacts.csv" % number),
                    ["start,end"] + ["%d,%d" % s for s in spans])


if __name__ == "__main__":
    main()
