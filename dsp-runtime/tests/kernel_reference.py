#!/usr/bin/python3
"""The vector kernels against numpy/scipy references.

Usage: kernel_reference.py <path of the kernels' C-interface library>

Fract32 results and plain copies, fills and scales must match bit for bit; glides are compared
with scipy's one-pole filter and with a per-step float32 model to float rounding.
"""
import ctypes
import math
import sys
import unittest

import numpy as np
from scipy import signal

LIB = None
F32P = ctypes.POINTER(ctypes.c_float)
I32P = ctypes.POINTER(ctypes.c_int32)
I32, I16, U32, F32 = ctypes.c_int32, ctypes.c_int16, ctypes.c_uint32, ctypes.c_float
VP = ctypes.c_void_p
INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1


def load(path):
    lib = ctypes.CDLL(path)
    sig = {
        "qwk_VecCopy": (None, [VP, I32, VP, I32, I32]),
        "qwk_VecCopy2Ch": (None, [VP, I32, VP, I32, I32]),
        "qwk_VecFill": (None, [VP, I32, I32, F32]),
        "qwk_VecFillWord": (None, [VP, I32, U32, I32]),
        "qwk_VecScale": (None, [VP, I32, VP, I32, F32, I32]),
        "qwk_VecScaleFract": (None, [VP, I32, VP, I32, I32, I16, I32]),
        "qwk_VecMac": (None, [VP, I32, VP, I32, F32, I32]),
        "qwk_VecScaleSmooth": (None, [VP, I32, VP, I32, F32, F32, F32P, I32]),
        "qwk_VecScaleSmoothFract": (None, [VP, I32, VP, I32, I32P, I32, I16, I32, I32]),
        "qwk_VecScaleSmoothInterleaved": (None, [VP, VP, I32, F32P, F32, F32, I32]),
        "qwk_ScaleSmoothSegments": (None, [VP, VP, I32, F32P, F32, VP, I32, I32]),
        "qwk_ScaleSmoothPerChannelFract": (None, [VP, VP, I32, I32P, I32, I16, I32, I32]),
        "qwk_VecRampToTarget": (None, [VP, F32P, I32, F32, F32]),
        "qwk_TimeConstantToCoeff": (F32, [I32, F32, F32]),
        "qwk_FloatToFract32": (I32, [F32]),
        "qwk_Q31Mul": (I32, [I32, I32]),
        "qwk_PostShift": (I32, [I32, I32]),
    }
    for name, (res, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def ptr(a):
    return a.ctypes.data


# ---- fract32 reference arithmetic (Python integers, exact) ----

def q31(a, b):
    p = (int(a) * int(b)) >> 31
    return min(p, INT32_MAX)


def saturate(v):
    return max(INT32_MIN, min(INT32_MAX, v))


def post_shift(y, s):
    if s > 0:
        return saturate(y << s)
    if s < 0:
        return y >> min(-s, 31)
    return y


def float_to_fract32(x):
    x = np.float32(x)
    if x < -1:
        return INT32_MIN
    if x >= 1:
        return INT32_MAX
    y = x * np.float32(2.0 ** 31)
    y = y + np.float32(0.5) if y > 0 else y - np.float32(0.5)
    return int(np.trunc(np.float64(y)))


def glide_model(g, target, coeff, n):
    """Per-step float32 glide: g = fma(g, 1 - c, c * T), rounded to float32 once per step."""
    k = np.float32(coeff) * np.float32(target)
    d = np.float32(1) - np.float32(coeff)
    out = np.empty(n, dtype=np.float32)
    g = np.float32(g)
    for i in range(n):
        g = np.float32(float(g) * float(d) + float(k))  # the product is exact in double
        out[i] = g
    return out


def glide_lfilter(g, target, coeff, n):
    c = float(coeff)
    return signal.lfilter([c], [1.0, -(1.0 - c)], np.full(n, float(target)), zi=[(1.0 - c) * float(g)])[0]


class Kernels(unittest.TestCase):
    rng = np.random.default_rng(20240612)

    def floats(self, n, scale=1.0):
        return (self.rng.standard_normal(n) * scale).astype(np.float32)

    def fracts(self, n):
        v = self.rng.integers(INT32_MIN, INT32_MAX, n, endpoint=True, dtype=np.int64)
        v[:4] = [INT32_MIN, INT32_MAX, 0, -1]
        return v.astype(np.int32)

    # ---- copies and fills ----

    def test_copy_and_fill_with_strides(self):
        for n, ss, ds in [(1000, 1, 1), (37, 3, 2), (5, 2, 5), (3, 1, 1)]:
            src = self.rng.integers(0, 2 ** 32, n * ss, dtype=np.uint64).astype(np.uint32)
            dst = np.zeros(n * ds + 3, dtype=np.uint32)
            LIB.qwk_VecCopy(ptr(src), ss, ptr(dst), ds, n)
            np.testing.assert_array_equal(dst[: n * ds : ds], src[: n * ss : ss])
            self.assertEqual(int(np.count_nonzero(dst)), int(np.count_nonzero(src[: n * ss : ss])))

            fill = np.zeros(n * ds + 3, dtype=np.float32)
            LIB.qwk_VecFill(ptr(fill), ds, n, 0.3)
            expected = np.zeros_like(fill)
            expected[: n * ds : ds] = np.float32(0.3)
            np.testing.assert_array_equal(fill, expected)

            words = np.zeros(n * ds + 3, dtype=np.uint32)
            LIB.qwk_VecFillWord(ptr(words), ds, 0x80000001, n)
            self.assertEqual(int(np.count_nonzero(words == 0x80000001)), n)

        src = np.arange(20, dtype=np.uint32)
        dst = np.zeros(20, dtype=np.uint32)
        LIB.qwk_VecCopy2Ch(ptr(src), 4, ptr(dst), 2, 5)
        np.testing.assert_array_equal(dst[0:10:2], src[0:20:4])
        np.testing.assert_array_equal(dst[1:10:2], src[1:20:4])

    # ---- plain scaling ----

    def test_scale_matches_numpy_float32_exactly(self):
        for n, ss, ds in [(1027, 1, 1), (300, 2, 3)]:
            src = self.floats(n * ss, 10.0)
            dst = np.zeros(n * ds, dtype=np.float32)
            LIB.qwk_VecScale(ptr(src), ss, ptr(dst), ds, np.float32(0.7071), n)
            np.testing.assert_array_equal(dst[::ds], src[::ss][:n] * np.float32(0.7071))
        inplace = self.floats(64)
        expected = inplace * np.float32(-3.5)
        LIB.qwk_VecScale(ptr(inplace), 1, ptr(inplace), 1, -3.5, 64)
        np.testing.assert_array_equal(inplace, expected)

    def test_mac_is_one_fused_rounding(self):
        src, acc = self.floats(1000), self.floats(1000)
        expected = (src.astype(np.float64) * np.float64(np.float32(0.3)) + acc.astype(np.float64)).astype(np.float32)
        LIB.qwk_VecMac(ptr(src), 1, ptr(acc), 1, np.float32(0.3), 1000)
        np.testing.assert_array_max_ulp(acc, expected, maxulp=1)

    # ---- fract32 rules, bit for bit ----

    def test_fract32_product_and_post_shift(self):
        a, b = self.fracts(400), self.fracts(400)
        for x, y in zip(a, b):
            self.assertEqual(LIB.qwk_Q31Mul(int(x), int(y)), q31(x, y))
        for y in self.fracts(50):
            for s in (-40, -31, -5, -1, 0, 1, 3, 17, 31, 32, 200):
                self.assertEqual(LIB.qwk_PostShift(int(y), s), post_shift(int(y), s), (int(y), s))

    def test_scale_fract_matches_the_rules(self):
        src = self.fracts(500)
        for gain, shift in [(INT32_MIN, 0), (0x40000000, 2), (0x7FFFFFFF, -1), (-0x12345678, 5), (0x5A5A5A5A, -33)]:
            dst = np.zeros_like(src)
            LIB.qwk_VecScaleFract(ptr(src), 1, ptr(dst), 1, gain, shift, len(src))
            expected = [post_shift(q31(x, gain), shift) for x in src]
            self.assertEqual(dst.tolist(), expected, (gain, shift))

    def test_float_to_fract32_rounds_half_away_from_zero(self):
        values = np.concatenate([
            np.array([1.0, -1.0, 0.5, -0.25, 0.0, 2.0 ** -32, -(2.0 ** -32), 3 * 2.0 ** -32, 0.99999994, -2, 7],
                     dtype=np.float32),
            self.floats(500, 0.6)])
        for x in values:
            self.assertEqual(LIB.qwk_FloatToFract32(float(x)), float_to_fract32(x), float(x))

    def test_fract_glide_matches_the_integer_model(self):
        n = 300
        src = self.fracts(n)
        for g0, target, shift, coeff in [(0, 0x40000000, 0, 0x01000000), (INT32_MAX, INT32_MIN, 2, 0x7FFFFFFF),
                                         (-5, 0x7FFFFFFF, -3, 0x00100000)]:
            dst = np.zeros_like(src)
            state = ctypes.c_int32(g0)
            LIB.qwk_VecScaleSmoothFract(ptr(src), 1, ptr(dst), 1, ctypes.byref(state), target, shift, coeff, n)
            k, d, g, expected = q31(target, coeff), INT32_MAX - coeff, g0, []
            for x in src:
                g = saturate(k + q31(g, d))
                expected.append(post_shift(q31(x, g), shift))
            self.assertEqual(dst.tolist(), expected)
            self.assertEqual(state.value, g)

    def test_per_channel_fract_glide_shares_one_trajectory(self):
        channels, frames = 3, 40
        src = self.fracts(channels * frames)
        dst = np.zeros_like(src)
        state = ctypes.c_int32(0x100)
        LIB.qwk_ScaleSmoothPerChannelFract(ptr(src), ptr(dst), channels, ctypes.byref(state), 0x60000000, 1,
                                           0x04000000, frames)
        k, d = q31(0x60000000, 0x04000000), INT32_MAX - 0x04000000
        for ch in range(channels):
            g = 0x100
            for f in range(frames):
                g = saturate(k + q31(g, d))
                self.assertEqual(int(dst[f * channels + ch]), post_shift(q31(src[f * channels + ch], g), 1))
        self.assertEqual(state.value, g)

    # ---- float glides ----

    def glide(self, g0, target, coeff, n):
        ones = np.ones(n, dtype=np.float32)
        out = np.zeros(n, dtype=np.float32)
        state = ctypes.c_float(g0)
        LIB.qwk_VecScaleSmooth(ptr(ones), 1, ptr(out), 1, target, coeff, ctypes.byref(state), n)
        return out, np.float32(state.value)

    def test_float_glide_follows_the_one_pole_filter(self):
        for g0, target, coeff in [(0.0, 1.0, 0.0020811558), (1.0, 0.25, 0.05), (-0.5, 2.0, 0.3)]:
            gains, state = self.glide(g0, target, coeff, 2000)
            np.testing.assert_allclose(gains, glide_lfilter(g0, target, np.float32(coeff), 2000), rtol=2e-5,
                                       atol=1e-6)
            np.testing.assert_array_max_ulp(gains, glide_model(g0, target, coeff, 2000), maxulp=2)
            self.assertEqual(state, gains[-1])

    def test_float_glide_scales_strided_samples(self):
        n = 200
        src = self.floats(2 * n)
        dst = np.zeros(3 * n, dtype=np.float32)
        state = ctypes.c_float(0.2)
        LIB.qwk_VecScaleSmooth(ptr(src), 2, ptr(dst), 3, 0.9, 0.01, ctypes.byref(state), n)
        np.testing.assert_array_max_ulp(dst[::3], src[::2] * glide_model(0.2, 0.9, 0.01, n), maxulp=3)

    def test_interleaved_glide_advances_once_per_frame(self):
        frames = 500
        gains = {}
        for channels in (1, 2, 3):
            src = np.ones(channels * frames, dtype=np.float32)
            dst = np.zeros_like(src)
            state = ctypes.c_float(0.0)
            LIB.qwk_VecScaleSmoothInterleaved(ptr(src), ptr(dst), channels, ctypes.byref(state), 1.0, 0.01, frames)
            frame = dst.reshape(frames, channels)
            for ch in range(channels):
                np.testing.assert_array_equal(frame[:, ch], frame[:, 0])
            gains[channels] = frame[:, 0]
        np.testing.assert_allclose(gains[2], glide_lfilter(0.0, 1.0, np.float32(0.01), frames), rtol=2e-5, atol=1e-6)
        np.testing.assert_array_max_ulp(gains[2], gains[3], maxulp=2)
        np.testing.assert_array_max_ulp(gains[1], gains[2], maxulp=2)

    def test_segments_glide_toward_each_target_in_turn(self):
        channels, frames, segments = 2, 12, 4
        targets = np.array([1.0, 0.0, 0.5, 0.5], dtype=np.float32)
        src = np.ones(channels * frames, dtype=np.float32)
        dst = np.zeros_like(src)
        state = ctypes.c_float(0.0)
        LIB.qwk_ScaleSmoothSegments(ptr(src), ptr(dst), channels, ctypes.byref(state), 0.5, ptr(targets), segments,
                                    frames)
        expected, g = [], np.float32(0.0)
        for t in targets:
            seg = glide_model(g, t, 0.5, frames // segments)
            expected.extend(seg)
            g = seg[-1]
        np.testing.assert_array_max_ulp(dst[::channels], np.array(expected, dtype=np.float32), maxulp=2)

    def test_ramp_writes_the_glide_itself(self):
        out = np.zeros(1000, dtype=np.float32)
        state = ctypes.c_float(3.0)
        LIB.qwk_VecRampToTarget(ptr(out), ctypes.byref(state), 1000, -1.0, 0.004)
        # Rounding of 1000 float32 steps from 3.0 adds up to a few units of 1e-6 near zero.
        np.testing.assert_allclose(out, glide_lfilter(3.0, -1.0, np.float32(0.004), 1000), rtol=2e-5, atol=1e-5)
        np.testing.assert_array_max_ulp(out, glide_model(3.0, -1.0, 0.004, 1000), maxulp=2)
        self.assertEqual(np.float32(state.value), out[-1])

    # ---- time constants ----

    def test_time_constant_matches_float32_arithmetic(self):
        cases = [(1, 0.0, 48000.0), (1, 0.002, 48000.0), (1, 10.0, 48000.0), (1, 0.5, 48000.0), (768, 50.0, 48000.0),
                 (32, 1000.0, 16000.0), (1, 3.0, 44100.0), (4, -1.0, 48000.0)]
        for n, tau, fs in cases:
            got = np.float32(LIB.qwk_TimeConstantToCoeff(n, tau, fs))
            n32, tau32, fs32 = np.float32(n), np.float32(tau), np.float32(fs)
            if tau32 * fs32 < n32 * np.float32(100):
                self.assertEqual(got, np.float32(1.0))
                continue
            x = np.float32(-1000) / ((fs32 / n32) * tau32)
            # A correctly rounded expf, as the kernel uses.
            exact = np.float32(1) - np.float32(math.exp(float(x)))
            self.assertEqual(got, exact, (n, tau, fs))
            # numpy's own float32 exp may be one unit off in the last place.
            self.assertLessEqual(abs(float(got) - float(np.float32(1) - np.exp(x))), 6e-8)


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
