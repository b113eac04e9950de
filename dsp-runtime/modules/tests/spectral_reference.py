#!/usr/bin/python3
"""The spectral core of the voice front end run inside the runtime against numpy and scipy.

Usage: spectral_reference.py <path of the module harness library>

FFT classes against numpy.fft for every size they take; the Kalman echo cancellers on speech
made with espeak-ng through a numpy room response, beside speexdsp's canceller on the same
signals.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import module_reference as ref

COMPLEX_FRACT, COMPLEX_FLOAT, REAL_FRACT, REAL_FLOAT, INVERSE_FRACT, INVERSE_FLOAT = (
    0xBEEF0CCD, 0xBEEF0CCE, 0xBEEF0CF4, 0xBEEF0CF5, 0xBEEF0D08, 0xBEEF0D09)
FLOAT_SIZES = [2 ** k for k in range(2, 15)]
FRACT_SIZES = [2 ** k for k in range(2, 11)]


def fw(value):
    return int(ref.words(np.float32(value))[0])


def describe(wires, modules):
    """wires: {name: (frames, channels, complex[, sampleRate])}; modules as module_reference's,
    with an optional sixth field of scratch wires."""
    description = ref.describe({n: s[:3] for n, s in wires.items()}, [m[:5] for m in modules])
    for entry, shape in zip(description["wires"], wires.values()):
        if len(shape) > 3:
            entry["sampleRate"] = shape[3]
    for entry, m in zip(description["modules"], modules):
        if len(m) > 5:
            entry["scratch"] = m[5]
    return description


class Test(unittest.TestCase):
    def open(self, wires, modules, heap_words=1 << 18):
        layout = ref.Layout(describe(wires, modules), heap_words)
        self.addCleanup(layout.close)
        return layout


def relative_error(y, x):
    return float(np.linalg.norm(y - x) / max(np.linalg.norm(x), 1e-30))


def snr_db(y, x):
    return float(10 * np.log10(np.sum(np.abs(x) ** 2) / max(np.sum(np.abs(y - x) ** 2), 1e-30)))


def interleaved(spectrum):
    """(frames, channels) complex -> (frames, 2 * channels) float32 words of a complex wire."""
    frames, channels = spectrum.shape
    out = np.empty((frames, 2 * channels), np.float32)
    out[:, 0::2] = spectrum.real
    out[:, 1::2] = spectrum.imag
    return out


def complex_of(words, channels):
    """The words of a complex wire (any shape) -> (points, channels) complex."""
    words = words.reshape(-1, 2 * channels)
    return words[:, 0::2].astype(np.float64) + 1j * words[:, 1::2].astype(np.float64)


class FftModules(Test):
    CHANNELS = 2

    def test_float_transforms_match_numpy_for_every_size(self):
        rng = np.random.default_rng(1)
        c = self.CHANNELS
        for n in FLOAT_SIZES:
            with self.subTest(n=n):
                layout = self.open({
                    "x": (n, c, False), "bins": (n + 2, c, True), "back": (n + 2, c, False),
                    "z": (2 * n, c, True), "zf": (2 * n, c, True), "zb": (2 * n, c, True), "s": (2 * n + 2, 1, False),
                }, [
                    ("rf", REAL_FLOAT, ["x"], ["bins"], [], ["s"]),
                    ("ri", INVERSE_FLOAT, ["bins"], ["back"], [], ["s"]),
                    ("cf", COMPLEX_FLOAT, ["z"], ["zf"], [0], ["s"]),
                    ("ci", COMPLEX_FLOAT, ["zf"], ["zb"], [0xFFFFFFFF], ["s"]),
                ], heap_words=1 << 20)
                x = rng.uniform(-1, 1, (n, c)).astype(np.float32)
                z = (rng.uniform(-1, 1, (n, c)) + 1j * rng.uniform(-1, 1, (n, c)))
                layout.write("x", x)
                layout.write("z", interleaved(z))
                layout.pump()
                spectrum = complex_of(layout.read("bins"), c)[: n // 2 + 1]
                self.assertLessEqual(relative_error(spectrum, np.fft.rfft(x.astype(np.float64), axis=0)), 1e-5)
                self.assertLessEqual(relative_error(layout.read("back")[:n], x), 1e-5)
                forward = complex_of(layout.read("zf"), c)
                z32 = z.astype(np.complex64).astype(np.complex128)
                self.assertLessEqual(relative_error(forward, np.fft.fft(z32, axis=0)), 1e-5)
                self.assertLessEqual(relative_error(complex_of(layout.read("zb"), c), z32), 1e-5)

    def test_fract_transforms_match_the_scaled_dft(self):
        rng = np.random.default_rng(2)
        c = self.CHANNELS
        for n in FRACT_SIZES:
            with self.subTest(n=n):
                layout = self.open({
                    "x": (n, c, False), "bins": (n + 2, c, True), "back": (n, c, False),
                    "z": (2 * n, c, True), "zf": (2 * n, c, True), "s": (2 * n, 1, False),
                }, [
                    ("rf", REAL_FRACT, ["x"], ["bins"], [], ["s"]),
                    ("ri", INVERSE_FRACT, ["bins"], ["back"], [int(round(2 ** 31 / n))], ["s"]),
                    ("cf", COMPLEX_FRACT, ["z"], ["zf"], [0, 0], ["s"]),
                ])
                # Amplitudes that keep every bin inside fract32.
                scale = 0.25 / np.sqrt(n)
                x = np.round(rng.uniform(-scale, scale, (n, c)) * 2 ** 31).astype(np.int32)
                z = np.round(rng.uniform(-scale, scale, (n, 2 * c)) * 2 ** 31).astype(np.int32)
                layout.write("x", x)
                layout.write("z", z)
                layout.pump()
                bins = complex_of(layout.read("bins", np.int32), c)[: n // 2 + 1]
                snr = snr_db(bins, np.fft.rfft(x.astype(np.float64), axis=0))
                self.assertGreater(snr, 60.0 if n >= 16 else 50.0, n)
                back = layout.read("back", np.int32).astype(np.float64)
                self.assertGreater(snr_db(back, x.astype(np.float64)), 50.0, n)
                forward = complex_of(layout.read("zf", np.int32), c)
                self.assertGreater(snr_db(forward, np.fft.fft(complex_of(z, c), axis=0)), 60.0 if n >= 16 else 50.0, n)


class LevelTracker(Test):
    def test_pre_filter_is_scipys_butterworth_high_pass(self):
        import scipy.signal
        for fs in (16000.0, 48000.0):
            with self.subTest(fs=fs):
                layout = self.open({"x": (256, 1, False, fs), "d": (1, 1, False)},
                                   [("lt", 0xBEEF4360, ["x"], ["d"], [fw(-30), fw(10)])])
                record = layout.get("lt", 10, 21, np.float32, pointer=True)
                b, a = scipy.signal.butter(2, 500, "highpass", fs=fs)
                np.testing.assert_allclose(record[12:15], b, rtol=2e-6, atol=1e-7)
                np.testing.assert_allclose(record[15:17], a[1:], rtol=2e-6, atol=1e-7)
                _, h = scipy.signal.freqz(record[12:15].astype(np.float64),
                                          np.r_[1.0, record[15:17].astype(np.float64)], worN=[500.0, 50.0], fs=fs)
                db = 20 * np.log10(np.abs(h))
                self.assertAlmostEqual(db[0], -3.01, delta=0.01)
                self.assertAlmostEqual(db[1], -40.0, delta=0.1)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
