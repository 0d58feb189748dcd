#!/usr/bin/python3
"""Compares the C++ log-mel features with an independent numpy reference.

The reference works in float64 with numpy's real FFT (no DFT tables), builds
the Slaney mel filterbank from the mel-scale formulas, and follows the feature
recipe: reflect padding by 200 (clamped for short inputs), T = N // 160 frames
plus one extra frame that only takes part in the maximum, clip at 1e-10,
log10, clip at max - 8, (x + 4) / 4, at most 120 000 frames.

Inputs: real speech (pocketsphinx test recordings, 16 kHz), speech synthesised
with espeak-ng at test time (resampled to 16 kHz with sox), and the edge cases
(short inputs, silence, the frame cap).

Usage: mel_reference_test.py --dump <features_mel_dump> --work <dir>
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest
import wave

import numpy as np

SR = 16000
N_FFT = 400
HOP = 160
N_MELS = 128
MAX_FRAMES = 120000
# Absolute tolerance on the rescaled log-mel values.
TOLERANCE = 1e-4
# The C++ side computes the DFT in float32 (as intended: float32 tables and
# products). Its rounding error is relative to the whole frame, so a band whose
# energy lies 6 or more decades below the frame's strongest bins (deep in the
# noise floor, a few tenths above the clipping floor in rescaled units) carries
# a log error of up to ~2e-4. numpy's own float32 product of the same tables
# shows the same error against float64 there; it is not a summation-order
# effect. Values within DEEP_BAND (rescaled units) of the clipping floor are
# therefore held to DEEP_TOLERANCE; all others to TOLERANCE.
DEEP_BAND = 0.5
DEEP_TOLERANCE = 5e-4

ARGS = None


# --------------------------------------------------------------------------
# Reference


def slaney_hz_from_mel(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0                # Hz per mel in the linear part
    min_log_mel = 1000.0 / f_sp      # 15 mel at 1000 Hz
    log_step = np.log(6.4) / 27.0
    linear = mel * f_sp
    logpart = 1000.0 * np.exp(log_step * (mel - min_log_mel))
    return np.where(mel >= min_log_mel, logpart, linear)


def slaney_mel_from_hz(hz):
    hz = float(hz)
    f_sp = 200.0 / 3.0
    if hz < 1000.0:
        return hz / f_sp
    return 15.0 + np.log(hz / 1000.0) / (np.log(6.4) / 27.0)


def mel_filterbank():
    """[128, 201] Slaney-normalised triangular filters, 0 .. 8000 Hz."""
    fft_freqs = np.linspace(0.0, SR / 2, N_FFT // 2 + 1)
    mel_max = slaney_mel_from_hz(SR / 2)
    mel_points = np.linspace(0.0, mel_max, N_MELS + 2)
    hz_points = slaney_hz_from_mel(mel_points)
    widths = np.diff(hz_points)
    # ramps[i, k] = hz_points[i] - fft_freqs[k]
    ramps = hz_points[:, None] - fft_freqs[None, :]
    rising = -ramps[:-2] / widths[:-1, None]
    falling = ramps[2:] / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    enorm = 2.0 / (hz_points[2:] - hz_points[:-2])
    return weights * enorm[:, None]


FILTERS = mel_filterbank()


def pad_signal(x):
    n = len(x)
    if n >= N_FFT // 2 + 1:
        return np.pad(x, N_FFT // 2, mode="reflect")
    # Short signals: the mirror index is clamped into the signal.
    left_idx = np.minimum(n - 1, np.arange(N_FFT // 2, 0, -1))
    right_idx = np.maximum(0, n - 2 - np.arange(N_FFT // 2))
    return np.concatenate([x[left_idx], x, x[right_idx]])


def reference_logmel(samples):
    """Returns [128, T] float64."""
    x = np.asarray(samples, dtype=np.float64)
    n = len(x)
    if n < HOP:
        return np.zeros((N_MELS, 0))
    padded = pad_signal(x)
    t = n // HOP
    n_frames = t + 1
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
    logmel = np.empty((n_frames, N_MELS))
    chunk = 8192
    for start in range(0, n_frames, chunk):
        stop = min(n_frames, start + chunk)
        idx = (np.arange(start, stop) * HOP)[:, None] + np.arange(N_FFT)[None, :]
        spectrum = np.fft.rfft(padded[idx] * window, axis=1)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        logmel[start:stop] = np.log10(np.maximum(power @ FILTERS.T, 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    logmel = (logmel + 4.0) / 4.0
    logmel = logmel[:t][:MAX_FRAMES]
    return logmel.T


# --------------------------------------------------------------------------
# Running the C++ side


def run_dump(name, samples, mode="raw"):
    src = os.path.join(ARGS.work, name + ".f32")
    dst = os.path.join(ARGS.work, name + "." + mode + ".bin")
    np.asarray(samples, dtype=np.float32).tofile(src)
    subprocess.run([ARGS.dump, src, dst, mode], check=True)
    with open(dst, "rb") as f:
        bins, frames = np.frombuffer(f.read(8), dtype=np.int32)
        values = np.fromfile(f, dtype=np.float32)
    os.remove(src)
    os.remove(dst)
    assert values.size == bins * frames, (values.size, bins, frames)
    return values.reshape(bins, frames)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2, path
        assert w.getframerate() == SR, (path, w.getframerate())
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def espeak_speech(text, name):
    raw = os.path.join(ARGS.work, name + ".espeak.wav")
    out = os.path.join(ARGS.work, name + ".16k.wav")
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", str(SR), "-c", "1", "-b", "16", out], check=True)
    samples = read_wav(out)
    os.remove(raw)
    os.remove(out)
    return samples


POCKETSPHINX = "/usr/share/pocketsphinx/test/data"


# --------------------------------------------------------------------------
# Tests


class MelReferenceTest(unittest.TestCase):
    def assertMatches(self, name, samples, mode="raw"):
        got = run_dump(name, samples, mode)
        want = reference_logmel(samples)
        self.assertEqual(got.shape, want.shape, name)
        if want.size:
            err = np.abs(got.astype(np.float64) - want)
            deep = want < want.min() + DEEP_BAND
            excess = err - np.where(deep, DEEP_TOLERANCE, TOLERANCE)
            worst = np.unravel_index(np.argmax(excess), err.shape)
            print(f"  {name}: shape {got.shape}, max |diff| {err[~deep].max(initial=0):.3g}, "
                  f"near the floor {err[deep].max(initial=0):.3g}", file=sys.stderr)
            self.assertLessEqual(
                excess.max(), 0.0,
                f"{name}: |diff| {err[worst]:.3g} at band {worst[0]} frame {worst[1]} "
                f"(got {got[worst]:.6f}, want {want[worst]:.6f})")
        return got, want

    def test_pocketsphinx_recordings(self):
        paths = [os.path.join(POCKETSPHINX, "cards", "001.wav"),
                 os.path.join(POCKETSPHINX, "cards", "003.wav")]
        libri = os.path.join(POCKETSPHINX, "librivox")
        paths += sorted(os.path.join(libri, f) for f in os.listdir(libri) if f.endswith(".wav"))
        for path in paths:
            with self.subTest(path=path):
                samples = read_wav(path)
                self.assertGreater(len(samples), SR)
                self.assertMatches(os.path.basename(path), samples)

    def test_streaming_segment_length(self):
        # The longest segment of a streaming pass: 13.5 s of real speech,
        # through both the host-array and the tensor form.
        libri = os.path.join(POCKETSPHINX, "librivox")
        speech = np.concatenate([read_wav(os.path.join(libri, f))
                                 for f in sorted(os.listdir(libri)) if f.endswith(".wav")])
        segment = speech[:216000]
        self.assertEqual(len(segment), 216000)
        raw, want = self.assertMatches("segment", segment, "raw")
        self.assertEqual(raw.shape, (128, 1350))
        tensor, _ = self.assertMatches("segment", segment, "tensor")
        np.testing.assert_array_equal(raw, tensor)

    def test_espeak_speech(self):
        texts = ["The quick brown fox jumps over the lazy dog.",
                 "Please dictate this sentence into the text field, then press return."]
        for i, text in enumerate(texts):
            with self.subTest(text=text):
                samples = espeak_speech(text, f"espeak{i}")
                self.assertGreater(len(samples), SR)
                self.assertMatches(f"espeak{i}", samples)

    def test_lengths_around_frame_edges(self):
        rng = np.random.default_rng(7)
        cases = {159: 0, 160: 1, 161: 1, 319: 1, 320: 2, 16000: 100, 16159: 100}
        for n, frames in cases.items():
            with self.subTest(n=n):
                samples = rng.standard_normal(n).astype(np.float32) * 0.1
                got, _ = self.assertMatches(f"len{n}", samples)
                self.assertEqual(got.shape, (128, frames))

    def test_short_inputs_clamp_the_padding(self):
        # Below 201 samples the mirrored index leaves the signal and is clamped.
        rng = np.random.default_rng(11)
        for n in (160, 170, 199, 200, 201, 202, 399, 400):
            with self.subTest(n=n):
                samples = rng.uniform(-0.5, 0.5, n).astype(np.float32)
                self.assertMatches(f"short{n}", samples)

    def test_silence_is_minus_one_and_a_half(self):
        got, _ = self.assertMatches("silence", np.zeros(32000, dtype=np.float32))
        self.assertEqual(got.shape, (128, 200))
        np.testing.assert_allclose(got, -1.5, rtol=0, atol=1e-6)

    def test_dropped_last_frame_sets_the_maximum(self):
        # 16 159 samples: the last kept frame reads up to sample 16 039, so a
        # loud click after it only reaches the discarded frame, yet it still
        # sets the clipping floor for every kept frame.
        rng = np.random.default_rng(3)
        samples = (rng.standard_normal(16159) * 1e-3).astype(np.float32)
        samples[16040:] = rng.uniform(-1, 1, 119).astype(np.float32) * 100.0
        got, want = self.assertMatches("click", samples)
        self.assertEqual(got.shape, (128, 100))
        floor = (want.min())
        self.assertGreater(np.mean(np.isclose(want, floor)), 0.5)

    def test_twenty_minute_cap(self):
        # 19 200 160 samples are 120 001 frames; only the first 120 000 stay.
        rng = np.random.default_rng(5)
        n = 19200160
        t = np.arange(n, dtype=np.float64) / SR
        samples = (0.05 * np.sin(2 * np.pi * 440.0 * t)
                   + 0.01 * rng.standard_normal(n)).astype(np.float32)
        got, _ = self.assertMatches("cap", samples)
        self.assertEqual(got.shape, (128, MAX_FRAMES))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print(f"missing tool: {tool}", file=sys.stderr)
            return 1
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
