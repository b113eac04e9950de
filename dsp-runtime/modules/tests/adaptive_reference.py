#!/usr/bin/python3
"""Adaptive filters and 16-bit allpasses against numpy and scipy.

Usage: adaptive_reference.py <path of the module harness library>

The NLMS filters, float and fract32, identify a random 16-tap FIR from white noise to a
misalignment below -40 dB; the allpasses equal scipy.signal.lfilter within their 16-bit memory's
quantisation; the frequency-domain NLMS pair identifies a per-bin complex FIR over the reference's
recent spectra (numpy spectra of noise), its two update orders agreeing within rounding.
"""
import sys
import unittest

import numpy as np
from scipy import signal

import module_reference as ref
import spectral_reference
from spectral_reference import fw

Q31 = 2.0 ** 31
TAPS, BLOCK = 16, 64


def misalignment_db(w, h):
    return 20 * np.log10(np.linalg.norm(w - h) / np.linalg.norm(h))


def unknown_system(seed=5):
    rng = np.random.default_rng(seed)
    h = rng.standard_normal(TAPS) * np.exp(-np.arange(TAPS) / 6.0)
    return 0.5 * h / np.abs(h).sum()


class TimeDomainNlms(spectral_reference.Test):
    def run_float(self, blocks, mu=0.5, seed=9):
        h = unknown_system()
        x = np.random.default_rng(seed).standard_normal(blocks * BLOCK).astype(np.float32) * np.float32(0.3)
        d = signal.lfilter(h, 1.0, x).astype(np.float32)
        layout = self.open({"d": (BLOCK, 1, False), "x": (BLOCK, 1, False), "y": (BLOCK, 1, False),
                            "e": (BLOCK, 1, False), "w": (TAPS, 1, False)},
                           [("nlms", 0xBEEF0D0C, ["d", "x"], ["y", "e", "w"], [TAPS, TAPS, fw(mu), 0])])
        errors, curve = [], []
        for b in range(blocks):
            layout.write("d", d[b * BLOCK:(b + 1) * BLOCK, None])
            layout.write("x", x[b * BLOCK:(b + 1) * BLOCK, None])
            layout.pump()
            errors.append(layout.read("e")[:, 0].copy())
            curve.append(misalignment_db(layout.read("w")[:, 0].astype(np.float64), h))
        return h, np.concatenate(errors), np.array(curve)

    def test_float_nlms_identifies_a_random_fir(self):
        _, _, curve = self.run_float(200)
        self.assertLess(curve[-1], -40.0)
        self.assertLess(curve[20], curve[0], "it converges from the start")

    def test_fract_nlms_identifies_a_random_fir(self):
        h = unknown_system()
        blocks = 300
        x = np.random.default_rng(3).standard_normal(blocks * BLOCK) * 0.2
        d = signal.lfilter(h, 1.0, x)
        xq, dq = (np.round(v * Q31).astype(np.int32) for v in (x, d))
        layout = self.open({"x": (BLOCK, 1, False), "d": (BLOCK, 1, False), "y": (BLOCK, 1, False),
                            "e": (BLOCK, 1, False)},
                           [("nlms", 0xBEEF0D0D, ["x", "d"], ["y", "e"], [TAPS, fw(0.5), 0, 0, 0, 0, 0, 0])])
        for b in range(blocks):
            layout.write("x", xq[b * BLOCK:(b + 1) * BLOCK, None])
            layout.write("d", dq[b * BLOCK:(b + 1) * BLOCK, None])
            layout.pump()
        w = layout.get("nlms", 8 + 9, TAPS, np.int32, pointer=True)[::-1] / Q31
        self.assertLess(misalignment_db(w, h), -40.0)


class Allpass16(spectral_reference.Test):
    def test_float_and_fract_allpasses_are_lfilter(self):
        delay, g, frames = 7, 0.6, 256
        x = np.random.default_rng(4).uniform(-0.4, 0.4, (frames, 2))
        b = np.zeros(delay + 1); b[0], b[delay] = -g, 1.0
        a = np.zeros(delay + 1); a[0], a[delay] = 1.0, -g
        want = signal.lfilter(b, a, x, axis=0)
        for class_id, words, dtype in ((0xBEEF0CB9, [10, delay, fw(g), 0], np.float32),
                                       (0xBEEF0CB8, [10, delay, fw(g), 0, 0, 0], np.int32)):
            layout = self.open({"x": (32, 2, False), "y": (32, 2, False)},
                               [("ap", class_id, ["x"], ["y"], words)])
            out = []
            for k in range(0, frames, 32):
                block = x[k:k + 32]
                layout.write("x", block.astype(np.float32) if dtype == np.float32
                             else np.round(block * Q31).astype(np.int32))
                layout.pump()
                y = layout.read("y", dtype).astype(np.float64)
                out.append(y if dtype == np.float32 else y / Q31)
            with self.subTest(class_id=hex(class_id)):
                np.testing.assert_allclose(np.concatenate(out), want, atol=4e-4)


def run_spectral(layout, x, d):
    """Block by block; answers the prediction and error spectra as complex arrays."""
    ys, es = [], []
    for xb, db in zip(x, d):
        layout.write("x", np.stack([xb.real, xb.imag], -1).astype(np.float32).reshape(-1, 1))
        layout.write("d", np.stack([db.real, db.imag], -1).astype(np.float32).reshape(-1, 1))
        layout.pump()
        y, e = (layout.read(w)[:, 0].astype(np.float64) for w in ("y", "e"))
        ys.append(y[0::2] + 1j * y[1::2])
        es.append(e[0::2] + 1j * e[1::2])
    return np.array(ys), np.array(es)


def spectral_problem(blocks=400, bins=33, taps=3, seed=11):
    """Reference spectra of noise frames and desired spectra through a per-bin complex FIR."""
    rng = np.random.default_rng(seed)
    frames = rng.standard_normal((blocks, 2 * (bins - 1)))
    x = np.fft.rfft(frames, axis=1) / np.sqrt(2 * (bins - 1))
    c = (rng.standard_normal((bins, taps)) + 1j * rng.standard_normal((bins, taps))) * 0.3
    d = np.zeros_like(x)
    for k in range(taps):
        d[k:] += c[:, k] * x[:blocks - k]
    return x, d


class SpectralNlms(spectral_reference.Test):
    def open_nlms(self, class_id, bins, history, taps):
        wire = (2 * bins, 1, True)
        return self.open({"x": wire, "d": wire, "y": wire, "e": wire},
                         [("fd", class_id, ["x", "d"], ["y", "e"], [history, taps, fw(0.5), fw(1e-6), 0])])

    def test_every_bin_identifies_its_fir_and_both_orders_agree(self):
        x, d = spectral_problem()
        results = {}
        for class_id in (0xBEEF0D2D, 0xBEEF0D60):
            results[class_id] = run_spectral(self.open_nlms(class_id, x.shape[1], 4, 3), x, d)
        _, e = results[0xBEEF0D2D]
        tail = slice(-50, None)
        residual_db = 10 * np.log10(np.sum(np.abs(e[tail]) ** 2) / np.sum(np.abs(d[tail]) ** 2))
        self.assertLess(residual_db, -40.0)
        y_now, y_deferred = results[0xBEEF0D2D][0], results[0xBEEF0D60][0]
        np.testing.assert_allclose(y_deferred, y_now, rtol=1e-4, atol=1e-5)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
