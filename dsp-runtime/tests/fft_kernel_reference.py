#!/usr/bin/python3
"""The FFT, complex, spectral, circular-buffer, delay and generator kernels against numpy/scipy.

Usage: fft_kernel_reference.py <path of the kernels' C-interface library>

FftFloat and RealFftPostProcess are held to a relative RMS error of 2e-6 against the float64
transform (the single-precision twiddle recurrence drifts to about 1e-6 at N = 4096). The
fixed-point transform, run as bit reversal then FftFractScaled, must give the float64 DFT divided
by 2^E with an SNR of at least 140 dB and no word off by more than 16 x log2 N units. The
complex kernels follow numpy's complex arithmetic, arctan2, sin, cos, unwrap, convolve and
correlate('full'); the circular, delay and multi-tap kernels numpy modular gathers; the generators
numpy.sin and cos and the shapes of scipy.signal.sawtooth and square.
"""
import ctypes
import sys
import unittest

import numpy as np
from scipy import signal

LIB = None
I32, VP = ctypes.c_int32, ctypes.c_void_p


def load(path):
    lib = ctypes.CDLL(path)
    for name, args, res in (("FftFractBitReverse", [VP, I32], None), ("FftFractScaled", [VP, I32], ctypes.c_int16),
                            ("FftFloat", [VP, I32, I32], None), ("RealFftPostProcess", [VP, I32, I32], None)):
        fn = getattr(lib, "qwk_" + name)
        fn.argtypes, fn.restype = args, res
    strided1 = [VP, I32, VP, I32, I32]
    for name in ("VecCplxAbs", "VecCplxAbsSquared", "VecCplxAbsFract", "VecCosPoly", "VecSinPoly",
                 "VecUnwrapPhase"):
        getattr(lib, "qwk_" + name).argtypes = strided1
    lib.qwk_VecCplxMul.argtypes = [VP, I32, VP, I32, VP, I32, I32]
    lib.qwk_VecCplxMulReal.argtypes = [VP, I32, VP, I32, VP, I32, I32]
    lib.qwk_VecCplxAngle.argtypes = [VP, I32, VP, I32, VP, VP, I32]
    lib.qwk_VecPolarToCplx.argtypes = [VP, I32, VP, I32, VP, I32]
    lib.qwk_SinFract.argtypes, lib.qwk_SinFract.restype = [I32], I32
    lib.qwk_CplxMulSplitCircular.argtypes = [VP] * 6 + [I32] * 4
    for name in ("VecConvolveRange", "VecCorrelateRange"):
        getattr(lib, "qwk_" + name).argtypes = [VP, I32, I32, VP, I32, I32, VP, I32, I32, I32]
    for name in ("CircWrite", "CircRead", "CircAccumulateFract", "CircWriteFract16"):
        getattr(lib, "qwk_" + name).argtypes = [VP, I32, VP, I32, VP, I32, I32]
    lib.qwk_DelayLine16.argtypes = [VP, I32, VP, VP, VP, VP, I32]
    lib.qwk_MultiTapDelay.argtypes = [VP, VP, VP, I32, I32, I32, I32, VP]
    lib.qwk_MultiTapDelay16Fract.argtypes = [VP, VP, VP, I32, I32, I32, I32, VP, I32]
    lib.qwk_MultiTapDelay16Fract.restype = I32
    F32 = ctypes.c_float
    lib.qwk_GenSine.argtypes, lib.qwk_GenSine.restype = [VP, VP, VP, I32, F32, F32], F32
    lib.qwk_GenSineFract.argtypes = [VP, VP, VP, I32, I32, I32]
    lib.qwk_GenSineQuadrature.argtypes = [VP, VP, VP, I32, F32, F32, I32]
    lib.qwk_GenSquare.argtypes = [VP, VP, I32, F32]
    lib.qwk_GenTriangle.argtypes = [VP, VP, I32, F32]
    lib.qwk_GenSawtooth.argtypes, lib.qwk_GenSawtooth.restype = [VP, I32, F32, F32], F32
    return lib


def ptr(a):
    return a.ctypes.data_as(VP)


def rel_rms(got, want):
    return np.sqrt(np.mean(np.abs(got - want) ** 2) / np.mean(np.abs(want) ** 2))


def bit_reverse_permutation(n):
    bits = n.bit_length() - 1
    return np.array([int(format(k, f"0{bits}b")[::-1], 2) for k in range(n)])


class FloatFft(unittest.TestCase):
    def test_complex_forward_and_inverse(self):
        rng = np.random.default_rng(1)
        for n in [1 << k for k in range(0, 13)]:
            x = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex64)
            data = x.view(np.float32).copy()
            LIB.qwk_FftFloat(ptr(data), n, 1)
            self.assertLessEqual(rel_rms(data.view(np.complex64), np.fft.fft(x.astype(np.complex128))), 2e-6, n)
            LIB.qwk_FftFloat(ptr(data), n, -1)
            self.assertLessEqual(rel_rms(data.view(np.complex64), x), 2e-6, n)

    def test_real_packed_spectrum_and_back(self):
        rng = np.random.default_rng(2)
        for n in [1 << k for k in range(2, 14)]:
            x = rng.uniform(-1, 1, n).astype(np.float32)
            data = x.copy()
            LIB.qwk_RealFftPostProcess(ptr(data), n, 1)
            want = np.fft.rfft(x.astype(np.float64))
            packed = data.view(np.complex64).astype(np.complex128).copy()
            self.assertAlmostEqual(packed[0].real, want[0].real, delta=1e-4 * np.sqrt(n))
            self.assertAlmostEqual(packed[0].imag, want[-1].real, delta=1e-4 * np.sqrt(n))
            got = np.concatenate(([want[0]], packed[1:], [want[-1]]))
            self.assertLessEqual(rel_rms(got, want), 2e-6, n)
            LIB.qwk_RealFftPostProcess(ptr(data), n, -1)
            self.assertLessEqual(rel_rms(data, x), 2e-6, n)


class FractFft(unittest.TestCase):
    def test_bit_reversal_is_the_permutation(self):
        for n in [1 << k for k in range(2, 11)]:
            data = np.arange(2 * n, dtype=np.int32)
            LIB.qwk_FftFractBitReverse(ptr(data), 2 * n)
            perm = bit_reverse_permutation(n)
            np.testing.assert_array_equal(data.reshape(n, 2)[:, 0], 2 * perm, err_msg=str(n))
            np.testing.assert_array_equal(data.reshape(n, 2)[:, 1], 2 * perm + 1, err_msg=str(n))

    def test_full_scale_random_against_the_dft(self):
        rng = np.random.default_rng(3)
        for n in [1 << k for k in range(2, 11)]:
            for trial in range(3):
                words = rng.integers(-2**31, 2**31, 2 * n, dtype=np.int64).astype(np.int32)
                x = words[0::2].astype(np.float64) + 1j * words[1::2].astype(np.float64)
                data = words.copy()
                LIB.qwk_FftFractBitReverse(ptr(data), 2 * n)
                exponent = LIB.qwk_FftFractScaled(ptr(data), n)
                want = np.fft.fft(x) / 2.0**exponent
                got = data[0::2].astype(np.float64) + 1j * data[1::2].astype(np.float64)
                err = np.concatenate(((got - want).real, (got - want).imag))
                snr = 10 * np.log10(np.sum(np.abs(want) ** 2) / np.sum(err ** 2))
                self.assertGreaterEqual(snr, 140.0, (n, trial))
                self.assertLessEqual(np.max(np.abs(err)), 16 * np.log2(n), (n, trial))


def cplx(rng, n):
    return (rng.uniform(-4, 4, n) + 1j * rng.uniform(-4, 4, n)).astype(np.complex64)


class ComplexKernels(unittest.TestCase):
    def test_products_and_magnitudes(self):
        rng = np.random.default_rng(4)
        n = 37
        a, b = cplx(rng, n), cplx(rng, n)
        dst = np.zeros(3 * n, np.complex64)  # every third point: dstStride 6
        LIB.qwk_VecCplxMul(ptr(a), 2, ptr(b), 2, ptr(dst), 6, n)
        np.testing.assert_allclose(dst[::3], a.astype(np.complex128) * b, rtol=1e-6, atol=1e-5)
        self.assertTrue(np.all(dst[1::3] == 0) and np.all(dst[2::3] == 0))
        r = rng.uniform(-2, 2, n).astype(np.float32)
        out = np.zeros(n, np.complex64)
        LIB.qwk_VecCplxMulReal(ptr(r), 1, ptr(a), 2, ptr(out), 2, n)
        np.testing.assert_array_equal(out, (a * r).astype(np.complex64))
        mag = np.zeros(n, np.float32)
        LIB.qwk_VecCplxAbs(ptr(a), 2, ptr(mag), 1, n)
        np.testing.assert_allclose(mag, np.abs(a.astype(np.complex128)), rtol=2e-7)
        LIB.qwk_VecCplxAbsSquared(ptr(a), 2, ptr(mag), 1, n)
        np.testing.assert_allclose(mag, np.abs(a.astype(np.complex128)) ** 2, rtol=4e-7)
        words = rng.integers(-2**31, 2**31, 2 * n, dtype=np.int64).astype(np.int32)
        fract = np.zeros(n, np.int32)
        LIB.qwk_VecCplxAbsFract(ptr(words), 2, ptr(fract), 1, n)
        want = np.minimum(np.hypot(words[0::2] / 2.0**31, words[1::2] / 2.0**31), 1.0)
        np.testing.assert_allclose(fract / 2.0**31, want, atol=2e-5)

    def test_angle_sine_cosine_and_polar(self):
        rng = np.random.default_rng(5)
        n = 4001
        y = rng.uniform(-3, 3, n).astype(np.float32)
        x = rng.uniform(-3, 3, n).astype(np.float32)
        angle, scratch = np.zeros(n, np.float32), np.zeros(2 * n, np.float32)
        LIB.qwk_VecCplxAngle(ptr(y), 1, ptr(x), 1, ptr(angle), ptr(scratch), n)
        want = np.arctan2(y.astype(np.float64), x.astype(np.float64))
        diff = np.abs(angle - want)
        self.assertLessEqual(np.max(np.minimum(diff, 2 * np.pi - diff)), 2e-5)
        t = np.linspace(-np.pi, np.pi, n).astype(np.float32)
        out = np.zeros(n, np.float32)
        LIB.qwk_VecSinPoly(ptr(t), 1, ptr(out), 1, n)
        np.testing.assert_allclose(out, np.sin(t.astype(np.float64)), atol=3e-6)
        LIB.qwk_VecCosPoly(ptr(t), 1, ptr(out), 1, n)
        np.testing.assert_allclose(out, np.cos(t.astype(np.float64)), atol=3e-6)
        mag = rng.uniform(0, 2, n).astype(np.float32)
        polar = np.zeros(n, np.complex64)
        LIB.qwk_VecPolarToCplx(ptr(mag), 1, ptr(t), 1, ptr(polar), n)
        np.testing.assert_allclose(polar, mag * np.exp(1j * t.astype(np.float64)), atol=1e-5)
        words = np.linspace(-2**31, 2**31 - 1, 20001).astype(np.int64)
        got = np.array([LIB.qwk_SinFract(int(w)) for w in words], dtype=np.float64)
        self.assertLessEqual(np.max(np.abs(got / 2.0**31 - np.sin(words / 2.0**30))), 3e-5)

    def test_unwrap(self):
        rng = np.random.default_rng(6)
        phase = np.cumsum(rng.uniform(-3, 3, 500))
        wrapped = np.angle(np.exp(1j * phase)).astype(np.float32)
        out = np.zeros_like(wrapped)
        LIB.qwk_VecUnwrapPhase(ptr(wrapped), 1, ptr(out), 1, wrapped.size)
        np.testing.assert_allclose(out, np.unwrap(wrapped.astype(np.float64)), atol=1e-3)

    def test_range_convolution_and_correlation(self):
        rng = np.random.default_rng(7)
        for al, bl in ((1, 1), (7, 3), (3, 7), (50, 13)):
            a = rng.uniform(-1, 1, al).astype(np.float32)
            b = rng.uniform(-1, 1, bl).astype(np.float32)
            for fn, ref in ((LIB.qwk_VecConvolveRange, np.convolve), (LIB.qwk_VecCorrelateRange, np.correlate)):
                full = ref(a.astype(np.float64), b.astype(np.float64), "full") if ref is np.correlate else \
                    ref(a.astype(np.float64), b.astype(np.float64))
                for start, count in ((0, al + bl - 1), (-1, 3), (-5, 2), (2, al + bl + 4)):
                    dst = np.full(count + 1, 99.0, np.float32)
                    fn(ptr(a), 1, al, ptr(b), 1, bl, ptr(dst), 1, count, start)
                    for slot in range(count + 1):
                        i = start + slot
                        if slot < count and i < al + bl - 1:
                            want = full[i] if i >= 0 else 0.0
                            self.assertAlmostEqual(dst[slot], want, delta=1e-5, msg=(fn, al, bl, start, slot))
                        else:
                            self.assertEqual(dst[slot], 99.0, (fn, al, bl, start, slot))

    def test_partitioned_multiply_accumulate(self):
        rng = np.random.default_rng(8)
        bins, parts = 9, 4
        length = bins * parts
        hist = cplx(rng, length)
        coef = cplx(rng, length)
        hr, hi = hist.real.copy(), hist.imag.copy()
        cr, ci = coef.real.copy(), coef.imag.copy()
        for index in (0, bins, 3 * bins):
            want = sum(hist.astype(np.complex128)[(index + p * bins) % length:][:bins] * coef[p * bins:(p + 1) * bins]
                       for p in range(parts))
            outr, outi = np.zeros(bins, np.float32), np.zeros(bins, np.float32)
            LIB.qwk_CplxMulSplitCircular(ptr(hr), ptr(hi), ptr(cr), ptr(ci), ptr(outr), ptr(outi), length, parts,
                                         index, bins)
            np.testing.assert_allclose(outr + 1j * outi, want, atol=2e-5)


class CircularKernels(unittest.TestCase):
    def test_write_read_accumulate_follow_modular_indices(self):
        rng = np.random.default_rng(9)
        length = 13
        for step in (1, -1, 5, -7, 13, -13):
            for start in (0, 12, 6):
                n = 29
                idx = (start + step * np.arange(n)) % length
                src = rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32)
                buf = np.zeros(length, np.int32)
                index = ctypes.c_int32(start)
                LIB.qwk_CircWrite(ptr(buf), length, ctypes.byref(index), step, ptr(src), 1, n)
                want = np.zeros(length, np.int32)
                for k in range(n):
                    want[idx[k]] = src[k]
                np.testing.assert_array_equal(buf, want, str((step, start)))
                self.assertEqual(index.value, (start + step * n) % length)
                out = np.zeros(n, np.int32)
                index = ctypes.c_int32(start)
                LIB.qwk_CircRead(ptr(buf), length, ctypes.byref(index), step, ptr(out), 1, n)
                np.testing.assert_array_equal(out, buf[idx])
                acc = np.zeros(length, np.int32)
                index = ctypes.c_int32(start)
                LIB.qwk_CircAccumulateFract(ptr(acc), length, ctypes.byref(index), step, ptr(src), 1, n)
                model = np.zeros(length, np.int64)
                for k in range(n):
                    model[idx[k]] = np.clip(model[idx[k]] + src[k], -2**31, 2**31 - 1)
                np.testing.assert_array_equal(acc, model)
                buf16 = np.zeros(length, np.int16)
                index = ctypes.c_int32(start)
                LIB.qwk_CircWriteFract16(ptr(buf16), length, ctypes.byref(index), step, ptr(src), 1, n)
                want16 = np.zeros(length, np.int64)
                for k in range(n):
                    total = int(src[k]) + 0x8000
                    want16[idx[k]] = 0x7FFF if total > 0x7FFFFFFE else total >> 16
                np.testing.assert_array_equal(buf16, want16)

    def test_delay_line_is_a_quantised_delay(self):
        rng = np.random.default_rng(10)
        length, delay, n = 37, 11, 100
        x = rng.uniform(-1, 1, n).astype(np.float32)
        buf = np.zeros(length, np.int16)
        w, r = ctypes.c_int32(delay), ctypes.c_int32(0)
        out = np.zeros(n, np.float32)
        for block in range(0, n, 7):  # blocks of 7, not a divisor of the length
            m = min(7, n - block)
            LIB.qwk_DelayLine16(ptr(buf), length, ctypes.byref(w), ctypes.byref(r), ptr(x[block:]), ptr(out[block:]), m)
        q = x * np.float32(32768)
        stored = np.where(q >= 32768, 32767, np.trunc(np.maximum(q, np.float32(-32768)) + np.float32(0.5)))
        want = np.concatenate((np.zeros(delay), stored[:n - delay] * np.float32(3.0518509e-5))).astype(np.float32)
        np.testing.assert_array_equal(out, want)

    def test_multi_tap_gathers_past_samples(self):
        rng = np.random.default_rng(11)
        length = 64
        buf = rng.uniform(-1, 1, length).astype(np.float32)
        delays = np.array([0, 1, 5, 17, 30, 41, 63, 2], np.int32)
        gains = rng.uniform(-1, 1, 8).astype(np.float32)
        for n, start in ((8, 0), (16, 60), (13, 59), (5, 3), (1, 63)):
            dst = np.full(n + 3, 7.0, np.float32)
            LIB.qwk_MultiTapDelay(ptr(delays), ptr(dst), ptr(gains), 8, n, start, length, ptr(buf))
            pos = (start + np.arange(n)[:, None] - delays[None, :]) % length
            want = (buf[pos].astype(np.float64) * gains[None, :]).sum(axis=1)
            np.testing.assert_allclose(dst[:n], want, atol=1e-5)
            np.testing.assert_array_equal(dst[n:], 7.0)
        buf16 = rng.integers(-32768, 32768, length).astype(np.int16)
        gains16 = rng.integers(-32768, 32768, 8).astype(np.int16)
        dst = np.zeros(13, np.int32)
        end = LIB.qwk_MultiTapDelay16Fract(ptr(delays), ptr(dst), ptr(gains16), 8, 13, 59, length, ptr(buf16), -2)
        self.assertEqual(end, (59 + 13) % length)
        pos = (59 + np.arange(13)[:, None] - delays[None, :]) % length
        acc = (buf16[pos].astype(np.int64) * gains16[None, :].astype(np.int64) * 2).sum(axis=1) >> 2
        np.testing.assert_array_equal(dst, np.clip(acc, -2**31, 2**31 - 1))


class Generators(unittest.TestCase):
    FS, N = 48000.0, 4800

    def test_sines_follow_numpy(self):
        f = 440.0
        inc = np.float32(2 * np.pi * f / self.FS)
        phase, increment = ctypes.c_float(0), ctypes.c_float(inc)
        out = np.zeros(self.N, np.float32)
        for block in range(0, self.N, 480):  # continues across blocks
            LIB.qwk_GenSine(ptr(out[block:]), ctypes.byref(phase), ctypes.byref(increment), 480, inc, 0.0)
        t = np.arange(self.N)
        np.testing.assert_allclose(out, np.sin(2 * np.pi * f * t / self.FS), atol=2e-4)
        fract = np.zeros(self.N, np.int32)
        p, i = ctypes.c_int32(0), ctypes.c_int32(int(round(2 * np.pi * f / self.FS * 2**28)))
        # Full glide: the truncating Q31 products settle the increment one unit below the target.
        target = i.value
        LIB.qwk_GenSineFract(ptr(fract), ctypes.byref(p), ctypes.byref(i), target, 0x7FFFFFFF, self.N)
        phase_q28 = np.where(t == 0, 0, target + (t - 1) * (target - 1))
        np.testing.assert_allclose(fract / 2.0**31, np.sin(phase_q28 / 2.0**28), atol=5e-5)
        w = 2 * np.pi * f / self.FS
        x, y = ctypes.c_float(1), ctypes.c_float(0)
        pairs = np.zeros(2 * self.N, np.float32)
        LIB.qwk_GenSineQuadrature(ptr(pairs), ctypes.byref(x), ctypes.byref(y), 2, np.cos(w), np.sin(w), self.N)
        np.testing.assert_allclose(pairs[0::2], np.cos(w * t), atol=1e-4)
        np.testing.assert_allclose(pairs[1::2], np.sin(w * t), atol=1e-4)

    def test_shapes_follow_scipy(self):
        f = 375.0  # a whole number of samples per period keeps the edges off sample instants
        t = np.arange(self.N) / self.FS
        saw = np.zeros(self.N, np.float32)
        half = f / self.FS  # half a step in: phase 1.0, where the wrap is still to come, is never hit
        LIB.qwk_GenSawtooth(ptr(saw), self.N, -1.0 + half, 2 * f / self.FS)
        np.testing.assert_allclose(saw, signal.sawtooth(2 * np.pi * f * t + np.pi * half), atol=1e-3)
        square = np.zeros(self.N, np.float32)
        phase = ctypes.c_float(np.float32(np.pi / 128))  # half a sample in: no sample on an edge
        LIB.qwk_GenSquare(ptr(square), ctypes.byref(phase), self.N, 2 * np.pi * f / self.FS)
        np.testing.assert_array_equal(square, signal.square(2 * np.pi * f * t + np.pi / 128))
        tri = np.zeros(self.N, np.float32)
        phase = ctypes.c_float(-2.0)
        LIB.qwk_GenTriangle(ptr(tri), ctypes.byref(phase), self.N, 4 * f / self.FS)
        np.testing.assert_allclose(tri, signal.sawtooth(2 * np.pi * f * t, 0.5) * -1, atol=1e-3)


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
