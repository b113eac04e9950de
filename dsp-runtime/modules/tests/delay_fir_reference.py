#!/usr/bin/python3
"""Delay lines, FIRs, multirate, routing, spectral and measurement classes against numpy and scipy.

Usage: delay_fir_reference.py <path of the module harness library>

A sliding window, a real FFT, its inverse and overlap-add on a ring reconstruct their input; the
partitioned convolution inside an overlap-save wrapper equals scipy.signal.fftconvolve; FIRs,
decimators and interpolators equal lfilter and upfirdn in each class's tap order; convolution,
correlation and the histogram equal numpy's.
"""
import sys
import unittest

import numpy as np
from scipy import signal

import module_reference as ref
import spectral_reference
from spectral_reference import fw

FLOAT_FIR, FRACT_FIR, DECIMATOR, INTERPOLATOR = 0xBEEF080F, 0xBEEF088E, 0xBEEF0CF8, 0xBEEF0CFA
SLIDING, RING_OLA, FRAME_RANGE, PARTITIONED = 0xBEEF0D1D, 0xBEEF0D16, 0xBEEF0CC7, 0xBEEF0D2A
REAL_FFT, INVERSE_FFT = 0xBEEF0CF5, 0xBEEF0D09
CONVOLVE, CORRELATE, HISTOGRAM, ANGLE, MAGNITUDE, UNWRAP = (
    0xBEEF0CDB, 0xBEEF0CDC, 0xBEEF0D06, 0xBEEF0CD0, 0xBEEF0CD3, 0xBEEF0D45)


class Test(spectral_reference.Test):
    def stream(self, layout, x, block, source="x", sink="y", sink_dtype=np.float32):
        """Pumps x (samples, channels) through block by block; answers the sink's blocks joined."""
        out = []
        for start in range(0, len(x), block):
            layout.write(source, x[start:start + block])
            layout.pump()
            out.append(layout.read(sink, sink_dtype).copy())
        return np.concatenate(out)


class Fir(Test):
    def test_float_fir_is_lfilter_in_host_order_across_repeated_sets(self):
        rng = np.random.default_rng(1)
        h = rng.uniform(-1, 1, 17).astype(np.float32)
        layout = self.open({"x": (32, 2), "y": (32, 2)}, [("fir", FLOAT_FIR, ["x"], ["y"], [17, 0])])
        self.assertEqual(layout.set("fir", 10, h, pointer=True), 0)
        for k in range(3):  # writes to another word run set again
            self.assertEqual(layout.set("fir", 9, np.array([k], np.uint32)), 0)
        x = rng.uniform(-1, 1, (256, 2)).astype(np.float32)
        y = self.stream(layout, x, 32)
        np.testing.assert_allclose(y, signal.lfilter(h.astype(np.float64), [1.0], x, axis=0), atol=2e-5)

    def test_fract_fir_meets_the_newest_sample_with_the_last_host_tap(self):
        rng = np.random.default_rng(2)
        h = rng.uniform(-0.4, 0.4, 9).astype(np.float32)
        layout = self.open({"x": (16, 1), "y": (16, 1)}, [("fir", FRACT_FIR, ["x"], ["y"], [9, 0, 0])])
        self.assertEqual(layout.set("fir", 11, h, pointer=True), 0)
        x = np.round(rng.uniform(-0.5, 0.5, (128, 1)) * 2 ** 31).astype(np.int32)
        y = self.stream(layout, x, 16, sink_dtype=np.int32).astype(np.float64) / 2 ** 31
        want = signal.lfilter(h[::-1].astype(np.float64), [1.0], x.astype(np.float64) / 2 ** 31, axis=0)
        np.testing.assert_allclose(y, want, atol=1e-6)

    def test_decimator_and_interpolator_are_upfirdn(self):
        rng = np.random.default_rng(3)
        d, n = 3, 24
        h = signal.firwin(n, 0.3).astype(np.float32)
        layout = self.open({"x": (48, 2), "y": (16, 2)},
                           [("dec", DECIMATOR, ["x"], ["y"], [d, n, 0, n + d - 1])])
        self.assertEqual(layout.set("dec", 12, h, pointer=True), 0)
        x = rng.uniform(-1, 1, (480, 2)).astype(np.float32)
        y = self.stream(layout, x, 48)
        want = signal.upfirdn(h.astype(np.float64), x.astype(np.float64), up=1, down=d, axis=0)[:len(y)]
        np.testing.assert_allclose(y, want, atol=2e-5)

        i, t = 2, 8
        h = signal.firwin(i * t, 0.5).astype(np.float32)
        layout = self.open({"x": (16, 2), "y": (32, 2)},
                           [("int", INTERPOLATOR, ["x"], ["y"], [i, i * t, t, 0, t * 2])])
        self.assertEqual(layout.set("int", 13, h, pointer=True), 0)
        x = rng.uniform(-1, 1, (160, 2)).astype(np.float32)
        y = self.stream(layout, x, 16)
        want = signal.upfirdn(h.astype(np.float64), x.astype(np.float64), up=i, down=1, axis=0)[:len(y)]
        np.testing.assert_allclose(y, want, atol=2e-5)


class FractionalDelay(Test):
    def test_whole_and_half_sample_delays_match_scipy_group_delay(self):
        for delay in (20.0, 25.5):
            layout = self.open({"x": (64, 1), "y": (64, 1), "s": (64, 1)},
                               [("fd", 0xBEEF0D03, ["x"], ["y"], [fw(delay)], ["s"])])
            # The inner modules follow the compound's id row by row, named "<compound>/<row>".
            self.assertEqual(layout.id("fd/2"), layout.id("fd") + 2)
            self.assertEqual(int(layout.get("fd/2", 8)[0]), 42)
            impulse = np.zeros((512, 1), np.int32)
            impulse[0] = 2 ** 30
            h = self.stream(layout, impulse, 64, sink_dtype=np.int32)[:, 0] / 2.0 ** 30
            _, gd = signal.group_delay((h, [1.0]), w=[0.01, 0.1])
            np.testing.assert_allclose(gd, delay, atol=1e-3, err_msg=str(delay))


class Spectral(Test):
    H = 64

    def test_sliding_window_fft_inverse_and_overlap_add_reconstruct_the_input(self):
        h, n = self.H, 2 * self.H
        layout = self.open({
            "x": (h, 1), "frame": (n, 1), "bins": (n + 2, 1, True), "back": (n + 2, 1), "cut": (n, 1),
            "y": (h, 1), "s": (2 * n + 2, 1),
        }, [
            ("window", SLIDING, ["x"], ["frame"], [0, h, 0]),
            ("fft", REAL_FFT, ["frame"], ["bins"], [], ["s"]),
            ("ifft", INVERSE_FFT, ["bins"], ["back"], [], ["s"]),
            ("cutter", FRAME_RANGE, ["back"], ["cut"], [0, n - 1]),
            ("ola", RING_OLA, ["cut"], ["y"], [0, n, 0]),
        ], heap_words=1 << 20)
        x = np.random.default_rng(4).uniform(-1, 1, (h * 20, 1)).astype(np.float32)
        y = self.stream(layout, x, h)
        # Every sample lies in two frames of an unwindowed analysis: 2 x, one hop late.
        np.testing.assert_allclose(y[h:], 2 * x[:-h], atol=1e-5)

    def test_partitioned_convolution_in_overlap_save_equals_fftconvolve(self):
        h, n, p = self.H, 2 * self.H, 3
        k = n // 2 + 1
        rng = np.random.default_rng(5)
        taps = rng.uniform(-1, 1, p * h)
        segments = np.fft.rfft(taps.reshape(p, h), n=n, axis=1).ravel()
        coefficients = np.concatenate([segments.real, segments.imag]).astype(np.float32)
        layout = self.open({
            "x": (h, 1), "frame": (n, 1), "bins": (n + 2, 1, True), "product": (n + 2, 1, True),
            "back": (n + 2, 1), "y": (h, 1), "s": (2 * n + 2, 1),
        }, [
            ("window", SLIDING, ["x"], ["frame"], [0, h, 0]),
            ("fft", REAL_FFT, ["frame"], ["bins"], [], ["s"]),
            ("conv", PARTITIONED, ["bins"], ["product"], [p, 0]),
            ("ifft", INVERSE_FFT, ["product"], ["back"], [], ["s"]),
            ("save", FRAME_RANGE, ["back"], ["y"], [h, n - 1]),
        ], heap_words=1 << 20)
        self.assertEqual(2 * p * k, len(coefficients))
        self.assertEqual(layout.set("conv", 11, coefficients, pointer=True), 0)
        x = rng.uniform(-1, 1, (h * 16, 1)).astype(np.float32)
        y = self.stream(layout, x, h)
        want = signal.fftconvolve(x[:, 0].astype(np.float64), taps)[:len(y)]
        np.testing.assert_allclose(y[:, 0], want, atol=1e-4)

    def test_points_and_ranges_match_numpy(self):
        rng = np.random.default_rng(6)
        b = 16
        layout = self.open({
            "z": (2 * b, 1, True), "angle": (b, 1), "abs": (b, 1), "phase": (b, 1), "unwrapped": (b, 1),
            "a": (b, 2), "c": (b, 2), "conv": (2 * b - 1, 2), "corr": (2 * b - 1, 2),
        }, [
            ("to_angle", ANGLE, ["z"], ["angle"], []),
            ("to_abs", MAGNITUDE, ["z"], ["abs"], []),
            ("to_unwrapped", UNWRAP, ["phase"], ["unwrapped"], []),
            ("convolve", CONVOLVE, ["a", "c"], ["conv"], [0, 0, 2 * b - 1]),
            ("correlate", CORRELATE, ["a", "c"], ["corr"], [0, 0, 2 * b - 1]),
        ])
        z = (rng.uniform(-1, 1, b) + 1j * rng.uniform(-1, 1, b)).astype(np.complex64)
        phase = np.cumsum(rng.uniform(0, 3, b)).astype(np.float32)
        wrapped = np.angle(np.exp(1j * phase)).astype(np.float32)
        a, c = rng.uniform(-1, 1, (b, 2)).astype(np.float32), rng.uniform(-1, 1, (b, 2)).astype(np.float32)
        layout.write("z", z.view(np.float32))
        layout.write("phase", wrapped)
        layout.write("a", a)
        layout.write("c", c)
        layout.pump()
        np.testing.assert_allclose(layout.read("angle")[:, 0], np.angle(z), atol=1e-6)
        np.testing.assert_allclose(layout.read("abs")[:, 0], np.abs(z), rtol=1e-6)
        np.testing.assert_allclose(layout.read("unwrapped")[:, 0], np.unwrap(wrapped), atol=1e-4)
        for ch in range(2):
            np.testing.assert_allclose(layout.read("conv")[:, ch], np.convolve(a[:, ch], c[:, ch]), atol=1e-5)
            np.testing.assert_allclose(layout.read("corr")[:, ch],
                                       np.correlate(a[:, ch], c[:, ch], "full"), atol=1e-5)


class Measurement(Test):
    def test_histogram_matches_numpy_with_centred_bins(self):
        m, w, k = -1.0, 0.25, 9
        layout = self.open({"x": (64, 2), "counts": (k, 1)},
                           [("hist", HISTOGRAM, ["x"], ["counts"], [k, fw(m), fw(w), 0, 0, 0, 0])])
        x = np.random.default_rng(7).normal(0, 0.6, (640, 2)).astype(np.float32)
        self.stream(layout, x, 64, sink="counts", sink_dtype=np.int32)
        edges = m + (np.arange(k + 1) - 0.5) * w
        want, _ = np.histogram(x, bins=edges)
        np.testing.assert_array_equal(layout.read("counts", np.int32)[:, 0], want)
        self.assertEqual(int(layout.get("hist", 8 + 5)[0]), int(np.sum(x < edges[0])))
        self.assertEqual(int(layout.get("hist", 8 + 6)[0]), int(np.sum(x >= edges[-1])))


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main()
