#!/usr/bin/python3
"""The arithmetic, conversion, curve and mixing kernels against numpy/scipy references.

Usage: arithmetic_kernel_reference.py <path of the kernels' C-interface library>

Float kernels with one rounding per element must equal numpy float32 bit for bit; fused forms
equal the exact result rounded once (fma32 below). Fract32 and int32 forms equal exact
Python-integer models. Decibel, level and curve kernels are held to their stated accuracy.
"""
import ctypes
import math
import sys
import unittest

import numpy as np
from scipy import interpolate

# The fract32 rules as exact Python-integer models, shared with the common kernels' reference.
from kernel_reference import INT32_MAX, INT32_MIN, float_to_fract32, post_shift, q31, saturate

LIB = None
F32P = ctypes.POINTER(ctypes.c_float)
I32P = ctypes.POINTER(ctypes.c_int32)
I32, I16, F32, VP = ctypes.c_int32, ctypes.c_int16, ctypes.c_float, ctypes.c_void_p


def load(path):
    lib = ctypes.CDLL(path)
    strided1 = [VP, I32, VP, I32, I32]
    strided2 = [VP, I32, VP, I32, VP, I32, I32]
    sig = {name: strided1 for name in ("VecAbs", "VecAbsFract", "VecReciprocal", "VecSqrtAbs", "VecSqrtFract",
                                       "VecFloatToFract", "VecFractToFloat", "VecFloatToInt", "VecIntToFloat",
                                       "VecLog10Fract")}
    sig.update({name: strided2 for name in ("VecAdd", "VecAddFract", "VecAddInt", "VecSub", "VecSubFract", "VecMul",
                                            "VecMulFract")})
    sig.update({name: [VP, VP, I32] for name in ("VecDb20", "VecDb20Approx", "VecUndb20", "VecUndb20Approx",
                                                 "VecPow2Fract")})
    sig.update({name: [VP, VP, VP, VP, I32] for name in ("VecMidSide", "VecMidSideFract", "VecMidSideInt")})
    sig.update({
        "VecSubInt": [VP, VP, VP, I32],
        "VecAddConst": [VP, I32, VP, I32, F32, I32],
        "VecMulShiftFract": [VP, I32, VP, I32, VP, I32, I16, I32],
        "VecDivide": [VP, VP, VP, I32],
        "VecReciprocalFract": [VP, I32, VP, I32, I32, I32],
        "VecShiftFract": [VP, I32, VP, I32, I32, I32],
        "VecClamp": [VP, VP, I32, F32, F32],
        "VecClampInt": [VP, VP, I32, I32, I32],
        "VecLog2Fract": [VP, VP, I32, I32, I32],
        "VecPolynomial": [VP, I32, VP, I32, I32, VP, I32],
        "VecPolynomialFract": [VP, I32, VP, I32, I32, VP, I32, I32],
        "PiecewiseCubic": [VP, VP, I32, VP, VP, I32],
        "PiecewiseHermite": [VP, VP, I32, VP, VP, I32],
        "PiecewiseFract": [VP, VP, I32, VP, VP, I32],
        "VecSoftClip": [VP, VP, I32, F32, F32],
        "VecSoftClipFract": [VP, I32, I32, VP, I32],
        "VecMacFract": [VP, I32, VP, I32, I32, I16, I32],
        "VecMacSmooth": [VP, I32, VP, I32, F32, F32, F32P, I32],
        "VecMacSmoothFract": [VP, I32, VP, I32, I32P, I32, I16, I32, I32],
        "VecMacSmoothInterleaved": [VP, VP, I32, F32P, F32, F32, I32],
        "VecMacStereoGains": [VP, I32, VP, I32, F32, F32, I32],
        "VecWeightedSum": [VP, VP, VP, I32, F32, F32],
        "VecMulAdd": [VP, I32, VP, I32, VP, I32, VP, I32, I32],
        "VecMulAddFract": [VP, I32, VP, I32, VP, I32, VP, I32, I32],
        "VecScaleOffset": [VP, I32, VP, I32, F32, F32, I32],
        "VecScaleOffsetFract": [VP, I32, VP, I32, I32, I32, I32, I32],
        "VecScaleOffsetInt": [VP, I32, VP, I32, I32, I32, I32],
        "MatrixMix": [VP, I32, VP, I32, VP, I32],
        "MatrixMixFract": [VP, I32, VP, I32, VP, I32, I32],
    })
    for name, args in sig.items():
        fn = getattr(lib, "qwk_" + name)
        fn.restype = None
        fn.argtypes = args
    lib.qwk_FractReciprocal.restype = I32
    lib.qwk_FractReciprocal.argtypes = [I32]
    return lib


def call(name, *args):
    getattr(LIB, "qwk_" + name)(*[a.ctypes.data if isinstance(a, np.ndarray) else a for a in args])


def f32(x):
    return np.asarray(x, dtype=np.float32)


def fma32(a, b, c):
    """a x b + c rounded once to float32 (a, b, c float32 values; the product is exact in
    float64, and a double rounding at a float32 midpoint is undone with the exact error)."""
    a, b, c = (np.asarray(v, dtype=np.float32).astype(np.float64) for v in (a, b, c))
    p = a * b
    s = p + c
    bb = s - p
    err = (p - (s - bb)) + (c - bb)
    r = s.astype(np.float32)
    d = s - r.astype(np.float64)
    with np.errstate(invalid="ignore"):
        neighbour = np.nextafter(r, np.where(d > 0, np.float32(np.inf), np.float32(-np.inf))).astype(np.float64)
        midpoint = (d != 0) & (2 * d == neighbour - r.astype(np.float64))
        beyond = midpoint & (np.sign(err) == np.sign(d)) & (err != 0)
    return np.where(beyond, neighbour.astype(np.float32), r)


# ---- more exact integer models ----

def wrap(v):
    return (int(v) + 2 ** 31) % 2 ** 32 - 2 ** 31


def trunc_saturated(y):
    y = float(y)
    if math.isnan(y):
        return 0
    if y >= 2.0 ** 31:
        return INT32_MAX
    if y <= -(2.0 ** 31):
        return INT32_MIN
    return int(y)


def redundant_sign_bits(x):
    x = int(x)
    return 31 if x in (0, -1) else 31 - (x if x > 0 else ~x).bit_length()


def ulp_distance(a, b):
    """Units in the last place between two float32 arrays of the same sign."""
    ia = np.asarray(a, dtype=np.float32).view(np.int32).astype(np.int64)
    ib = np.asarray(b, dtype=np.float32).view(np.int32).astype(np.int64)
    return np.abs(ia - ib)


class Base(unittest.TestCase):
    rng = np.random.default_rng(20261214)

    def floats(self, n, scale=1.0):
        return f32(self.rng.standard_normal(n) * scale)

    def fracts(self, n):
        v = self.rng.integers(INT32_MIN, INT32_MAX, n, endpoint=True, dtype=np.int64)
        v[:6] = [INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1]
        return v.astype(np.int32)

    def levels(self, n):
        """Non-negative fract32 words spread over every octave."""
        v = (2.0 ** self.rng.uniform(0, 31, n)).astype(np.int64)
        v[:4] = [0, 1, INT32_MAX, 0x40000000]
        return np.minimum(v, INT32_MAX).astype(np.int32)


class ElementWise(Base):
    def test_float_arithmetic_equals_numpy_float32(self):
        for n, sa, sb, sd in [(1031, 1, 1, 1), (257, 2, 3, 1), (64, 1, 1, 2), (3, 1, 1, 1)]:
            a, b = self.floats(n * sa, 10), self.floats(n * sb, 10)
            x, y = a[::sa][:n], b[::sb][:n]
            for name, expected in [("VecAdd", x + y), ("VecSub", x - y), ("VecMul", x * y)]:
                dst = np.zeros(n * sd, dtype=np.float32)
                call(name, a, sa, b, sb, dst, sd, n)
                np.testing.assert_array_equal(dst[::sd], expected, name)
            for name, expected in [("VecAbs", np.abs(x)), ("VecReciprocal", np.float32(1) / x),
                                   ("VecSqrtAbs", np.sqrt(np.abs(x)))]:
                dst = np.zeros(n * sd, dtype=np.float32)
                call(name, a, sa, dst, sd, n)
                np.testing.assert_array_equal(dst[::sd], expected, name)
            dst = np.zeros(n * sd, dtype=np.float32)
            call("VecAddConst", a, sa, dst, sd, np.float32(0.3), n)
            np.testing.assert_array_equal(dst[::sd], x + np.float32(0.3))

    def test_abs_keeps_nan_and_clears_the_sign_bit(self):
        x = f32([np.nan, -np.nan, -0.0, -np.inf])
        call("VecAbs", x, 1, x, 1, 4)
        self.assertEqual(x.view(np.uint32).tolist()[2:], [0, 0x7F800000])
        self.assertTrue(np.isnan(x[:2]).all())
        self.assertFalse((x.view(np.uint32) & 0x80000000).any())

    def test_divide_equals_numpy_and_gives_zero_for_zero_divisors(self):
        n = 1003
        num, den = self.floats(n, 5), self.floats(n, 5)
        den[::7] = 0.0
        den[3::7] = -0.0
        out = np.zeros(n, dtype=np.float32)
        call("VecDivide", num, den, out, n)
        with np.errstate(divide="ignore", invalid="ignore"):
            expected = np.where(den == 0, np.float32(0), num / den)
        np.testing.assert_array_equal(out, expected)
        inplace = num.copy()
        call("VecDivide", inplace, den, inplace, n)
        np.testing.assert_array_equal(inplace, expected)

    def test_mid_side_and_clamp(self):
        n = 515
        left, right = self.floats(n, 3), self.floats(n, 3)
        mid, side = np.zeros(n, dtype=np.float32), np.zeros(n, dtype=np.float32)
        call("VecMidSide", left, right, mid, side, n)
        np.testing.assert_array_equal(mid, (left + right) * np.float32(0.5))
        np.testing.assert_array_equal(side, (left - right) * np.float32(0.5))
        out = np.zeros(n, dtype=np.float32)
        call("VecClamp", left, out, n, np.float32(-1.5), np.float32(2.0))
        np.testing.assert_array_equal(out, np.minimum(np.maximum(left, np.float32(-1.5)), np.float32(2.0)))

    def test_fract_and_int_arithmetic_equal_integer_models(self):
        n = 600
        a, b = self.fracts(n), self.fracts(n)
        b[6:12] = [1, -1, INT32_MIN, INT32_MAX, 0, 1]
        ai, bi = [int(v) for v in a], [int(v) for v in b]
        models = {
            "VecAddFract": [saturate(x + y) for x, y in zip(ai, bi)],
            "VecAddInt": [wrap(x + y) for x, y in zip(ai, bi)],
            "VecSubFract": [saturate(x - y) for x, y in zip(ai, bi)],
            "VecMulFract": [q31(x, y) for x, y in zip(ai, bi)],
        }
        for name, expected in models.items():
            dst = np.zeros(n, dtype=np.int32)
            call(name, a, 1, b, 1, dst, 1, n)
            self.assertEqual(dst.tolist(), expected, name)
        dst = np.zeros(n, dtype=np.int32)
        call("VecSubInt", a, b, dst, n)
        self.assertEqual(dst.tolist(), [wrap(x - y) for x, y in zip(ai, bi)])
        dst = np.zeros(n, dtype=np.int32)
        call("VecAbsFract", a, 1, dst, 1, n)
        self.assertEqual(dst.tolist(), [INT32_MAX if x == INT32_MIN else abs(x) for x in ai])
        for shift in (-40, -31, -3, 0, 1, 5, 31, 32767, -32768):
            call("VecMulShiftFract", a, 1, b, 1, dst, 1, shift, n)
            self.assertEqual(dst.tolist(), [post_shift(q31(x, y), shift) for x, y in zip(ai, bi)], shift)
        mid, side = np.zeros(n, dtype=np.int32), np.zeros(n, dtype=np.int32)
        call("VecMidSideFract", a, b, mid, side, n)
        self.assertEqual(mid.tolist(), [(x >> 1) + (y >> 1) for x, y in zip(ai, bi)])
        self.assertEqual(side.tolist(), [(x >> 1) - (y >> 1) for x, y in zip(ai, bi)])
        call("VecMidSideInt", a, b, mid, side, n)
        self.assertEqual(mid.tolist(), [int(wrap(x + y) / 2) for x, y in zip(ai, bi)])
        self.assertEqual(side.tolist(), [int(wrap(x - y) / 2) for x, y in zip(ai, bi)])
        call("VecClampInt", a, dst, -0x10000000, 0x30000000, n)
        self.assertEqual(dst.tolist(), [min(max(x, -0x10000000), 0x30000000) for x in ai])

    def test_shift_fract_saturates_with_an_inclusive_bound(self):
        x = self.fracts(400)
        x[6:10] = [0x3FFFFFFF, -0x40000000, 0x3FFFFFFE, -3]
        for s in (-40, -32, -1, 0, 1, 2, 7, 30, 31, 32, 45):
            dst = np.zeros_like(x)
            call("VecShiftFract", x, 1, dst, 1, s, len(x))
            for v, got in zip(x.tolist(), dst.tolist()):
                if s < 0:
                    expected = v >> min(-s, 31)
                elif v == 0:
                    expected = 0
                else:
                    hi = INT32_MAX >> s if s < 32 else 0
                    lo = INT32_MIN >> s if s < 32 else -1
                    expected = INT32_MAX if v >= hi else INT32_MIN if v <= lo else v << s
                self.assertEqual(got, expected, (v, s))

    def test_reciprocal_fract_matches_its_model_and_the_true_reciprocal(self):
        x = self.fracts(2000)
        for q in (-2, 0, 1, 2, 5, 31):
            dst = np.zeros_like(x)
            call("VecReciprocalFract", x, 1, dst, 1, q, len(x))
            for v, got in zip(x.tolist(), dst.tolist()):
                if v == 0:
                    expected = INT32_MAX
                elif v == -1:
                    expected = INT32_MIN
                else:
                    k = redundant_sign_bits(v)
                    m = wrap(v << k)
                    y = trunc_saturated((np.float32(2.0 ** 30) / np.float32(m)) * np.float32(2.0 ** 31))
                    s = k + 1 - q
                    expected = post_shift(y, s)
                    true = saturate(int((2.0 ** 31 / v) * 2.0 ** (31 - q)))
                    self.assertLessEqual(abs(got - true), max(abs(true) * 1.2e-7, 2) + abs(got) * 2 ** -23, (v, q))
                self.assertEqual(got, expected, (v, q))

    def test_fract_reciprocal_seed_and_newton_steps(self):
        worst = 0
        for x in list(range(0x40000000, 0x7FFFFFFF, 0x7FFF1)) + [0x40000000, 0x7FFFFFFF, 0x5FFFFFFF]:
            r = LIB.qwk_FractReciprocal(x)
            worst = max(worst, abs(r * x - 2 ** 61) / x)
        # The truncating fixed-point steps leave r within about ten units of 2^61 / x.
        self.assertLessEqual(worst, 12)

    def test_sqrt_fract_against_the_integer_root(self):
        x = np.concatenate([self.levels(3000), np.arange(0, 64, dtype=np.int32),
                            np.array([INT32_MAX, 0x40000000, 0x10000000, 0x3FFFFFFF], dtype=np.int32)])
        dst = np.zeros_like(x)
        call("VecSqrtFract", x, 1, dst, 1, len(x))
        for v, got in zip(x.tolist(), dst.tolist()):
            root = math.isqrt(v << 31)
            self.assertLessEqual(abs(got - root), 5e-6 * root + 2, v)

    def test_float_conversions(self):
        x = np.concatenate([self.floats(2000, 0.7), self.floats(500, 3e9),
                            f32([1.0, -1.0, 0.5, -1e-10, np.nan, 2.5, -2.5, -0.4, 0.49999997, -0.49999997,
                                 3e9, -3e9, 2 ** 31, -2 ** 31, np.inf, -np.inf, 1e-45])])
        n = len(x)
        fract, integer = np.zeros(n, dtype=np.int32), np.zeros(n, dtype=np.int32)
        call("VecFloatToFract", x, 1, fract, 1, n)
        call("VecFloatToInt", x, 1, integer, 1, n)
        for v, gf, gi in zip(x, fract.tolist(), integer.tolist()):
            self.assertEqual(gf, trunc_saturated(v * np.float32(2.0 ** 31)), float(v))
            if v >= 0:
                expected = trunc_saturated(np.floor(v + np.float32(0.5)))
            else:
                expected = -trunc_saturated(np.floor(np.float32(0.5) - v))
            self.assertEqual(gi, expected, float(v))
        w = self.fracts(2000)
        back = np.zeros(len(w), dtype=np.float32)
        call("VecFractToFloat", w, 1, back, 1, len(w))
        np.testing.assert_array_equal(back, (w.astype(np.float64) / 2.0 ** 31).astype(np.float32))
        call("VecIntToFloat", w, 1, back, 1, len(w))
        np.testing.assert_array_equal(back, w.astype(np.float32))


class Decibels(Base):
    def magnitudes(self):
        x = f32(10.0 ** self.rng.uniform(-37.5, 38, 5000) * self.rng.choice([-1, 1], 5000))
        return np.concatenate([x, f32([1.0, -10.0, 1.17549435e-38, 3.4028235e38, 0.5, 2.0])])

    def test_exact_forms_are_within_two_ulp_of_their_formulas(self):
        x = self.magnitudes()
        got = np.zeros_like(x)
        call("VecDb20", x, got, len(x))
        expected = (np.log(np.abs(x).astype(np.float64)) * np.float64(np.float32(8.685889))).astype(np.float32)
        self.assertLessEqual(int(ulp_distance(got, expected).max()), 2)
        floors = f32([0.0, -0.0, 1e-40, -1e-42, np.nan])
        call("VecDb20", floors, floors, 5)
        self.assertEqual(floors.view(np.uint32).tolist(), [0xC43DA61E] * 5)

        db = f32(self.rng.uniform(-700, 700, 5000))
        got = np.zeros_like(db)
        call("VecUndb20", db, got, len(db))
        expected = np.exp((db * np.float32(0.115129255)).astype(np.float64)).astype(np.float32)
        self.assertLessEqual(int(ulp_distance(got, expected).max()), 2)

    def test_fast_forms_hold_their_decibel_accuracy(self):
        x = self.magnitudes()
        got = np.zeros_like(x)
        call("VecDb20Approx", x, got, len(x))
        true = 20 * np.log10(np.abs(x).astype(np.float64))
        self.assertLess(float(np.abs(got - true).max()), 0.01)

        db = f32(np.concatenate([self.rng.uniform(-700, 700, 5000), np.arange(-60, 61)]))
        got = np.zeros_like(db)
        call("VecUndb20Approx", db, got, len(db))
        error = 20 * np.log10(got.astype(np.float64)) - db.astype(np.float64)
        self.assertLess(float(np.abs(error).max()), 0.05)
        # The polynomial runs 0.032 dB low at whole octaves, as at 0 dB.
        self.assertAlmostEqual(float(got[list(db).index(0.0)]), 0.99628979, places=6)


class FixedPointLevels(Base):
    def test_log2_fract_gives_decibels_within_its_resolution(self):
        x = self.levels(4000)[1:]  # no zero: its floor is checked below
        for in_bits, out_shift in [(1, 14), (9, 14), (1, 12), (4, 16)]:
            got = np.zeros_like(x)
            call("VecLog2Fract", x, got, len(x), in_bits, out_shift)
            level = x.astype(np.float64) / 2.0 ** 31 * 2.0 ** (in_bits - 1)
            expected = 20 * np.log10(level) * 2.0 ** (1 - out_shift) * 2.0 ** 31
            unit = 2.0 ** 31 * 2.0 ** (1 - out_shift)  # one dB in output words
            self.assertLess(float(np.abs(got - expected).max()) / unit, 0.01, (in_bits, out_shift))
        zero = np.zeros(1, dtype=np.int32)
        call("VecLog2Fract", zero, zero, 1, 1, 14)
        self.assertAlmostEqual(int(zero[0]) / 2 ** 18, -205.69, delta=0.02)

    def test_pow2_fract_gives_gains_within_its_resolution(self):
        db = self.rng.uniform(-100, 42.1, 4000)
        w = np.round(db * 2 ** 24).astype(np.int32)
        got = np.zeros_like(w)
        call("VecPow2Fract", w, got, len(w))
        true = 10.0 ** (w.astype(np.float64) / 2 ** 24 / 20) * 2 ** 24
        # The cubic's relative accuracy (0.0017 dB), plus the Q8.24 step of small gains.
        self.assertTrue(np.all(np.abs(got - true) <= true * 2e-4 + 2), float(np.max(np.abs(got - true) / true)))
        high = np.array([int(42.2 * 2 ** 24), INT32_MAX, 0], dtype=np.int32)
        call("VecPow2Fract", high, high, 3)
        self.assertEqual(high.tolist(), [INT32_MAX, INT32_MAX, 0x00FFFFFE])

    def test_log10_fract_within_the_cubic_accuracy(self):
        w = self.levels(4000)[1:]
        w[1::2] *= -1
        got = np.zeros_like(w)
        call("VecLog10Fract", w, 1, got, 1, len(w))
        true = np.log10(np.abs(w.astype(np.float64)) / 2 ** 23)
        self.assertLess(float(np.abs(got / 2 ** 23 - true).max()), 4.1e-4)
        zero = np.zeros(1, dtype=np.int32)
        call("VecLog10Fract", zero, 1, zero, 1, 1)
        self.assertEqual(int(zero[0]), INT32_MIN)


class Curves(Base):
    def test_polynomial_is_the_fused_horner_chain_and_matches_polyval(self):
        x = self.floats(1000, 1.5)
        for coeffs in ([0.5], [2.0, 0.0, 1.0], [0.1, -0.4, 0.3, 1.2, -0.7, 0.05]):
            c = f32(coeffs)
            got = np.zeros_like(x)
            call("VecPolynomial", x, 1, got, 1, len(c), c, len(x))
            expected = np.full_like(x, c[0])
            for ck in c[1:]:
                expected = fma32(expected, x, ck)
            np.testing.assert_array_equal(got, expected)
            np.testing.assert_allclose(got, np.polyval(c.astype(np.float64), x.astype(np.float64)), rtol=1e-5,
                                       atol=1e-5)

    def test_polynomial_fract_equals_its_integer_model(self):
        x = self.fracts(500)
        for coeffs, shift in [([0x40000000, 0x40000000], 1), ([INT32_MIN, INT32_MAX, -0x12345678, 0x7000000], 2),
                              ([0x10000000, -0x20000000, 0x30000000], -3), ([0x5A5A5A5A], 0),
                              ([INT32_MAX] * 6, 45)]:
            c = np.array(coeffs, dtype=np.int32)
            got = np.zeros_like(x)
            call("VecPolynomialFract", x, 1, got, 1, len(c), c, shift, len(x))
            for v, g in zip(x.tolist(), got.tolist()):
                acc, p = coeffs[-1], v
                for ck in reversed(coeffs[:-1]):
                    acc += q31(p, ck)
                    p = q31(p, v)
                acc = acc << shift if shift > 0 else acc >> -shift
                self.assertEqual(g, saturate(acc), (v, coeffs, shift))

    def breakpoint_inputs(self, xs):
        inner = self.rng.uniform(xs[0] - 0.5, xs[-1] + 0.5, 3000)
        return f32(np.concatenate([inner, xs, [xs[0] - 100, xs[-1] + 100]]))

    def test_piecewise_cubic_matches_scipy_ppoly(self):
        xs = np.array([-1.0, -0.25, 0.3, 0.31, 1.0, 2.5], dtype=np.float32).astype(np.float64)
        spline = interpolate.CubicSpline(xs, np.sin(3 * xs))
        pp = interpolate.PPoly(f32(spline.c).astype(np.float64), xs)
        ys = f32(pp(xs))
        points = f32(np.column_stack([xs, ys]).ravel())
        # y[S] is the curve's end value, as the owning module stores it.
        coeffs = f32(spline.c.T.ravel())
        x = self.breakpoint_inputs(xs)
        got = np.zeros_like(x)
        call("PiecewiseCubic", x, points, len(xs) - 1, coeffs, got, len(x))
        inside = (x > xs[0]) & (x < xs[-1])
        np.testing.assert_allclose(got[inside], pp(x[inside].astype(np.float64)), rtol=1e-5, atol=2e-6)
        np.testing.assert_array_equal(got[x <= xs[0]], ys[0])
        np.testing.assert_array_equal(got[x >= xs[-1]], ys[-1])
        # A sample on an interior breakpoint starts the segment on its left at dx = x[k+1] - x[k].
        k = 2
        c = coeffs[4 * (k - 1): 4 * k]
        dx = f32(xs[k]) - f32(xs[k - 1])
        on = fma32(fma32(fma32(c[0], dx, c[1]), dx, c[2]), dx, c[3])
        self.assertEqual(got[3000 + k], on)

    def test_piecewise_hermite_matches_scipy(self):
        xs = f32([0.0, 0.5, 1.25, 2.0, 4.0]).astype(np.float64)
        ys = f32([1.0, -0.5, 0.25, 2.0, 1.5]).astype(np.float64)
        spline = interpolate.CubicHermiteSpline(xs, ys, f32([0.0, 1.0, -2.0, 0.5, 0.0]))
        pp = interpolate.PPoly(f32(spline.c).astype(np.float64), xs)
        points = f32(np.column_stack([xs, ys]).ravel())
        coeffs = f32(spline.c[:3].T.ravel())
        x = self.breakpoint_inputs(xs)
        got = np.zeros_like(x)
        call("PiecewiseHermite", x, points, len(xs) - 1, coeffs, got, len(x))
        inside = (x > xs[0]) & (x < xs[-1])
        np.testing.assert_allclose(got[inside], pp(x[inside].astype(np.float64)), rtol=1e-5, atol=2e-6)
        np.testing.assert_array_equal(got[x <= xs[0]], f32(ys[0]))
        np.testing.assert_array_equal(got[x >= xs[-1]], f32(ys[-1]))

    def test_piecewise_fract_equals_its_integer_model(self):
        xs = [-0x60000000, -0x100000, 0x20000000, 0x60000000]
        ys = [0x100, -0x200, 0x300, 0x400]
        points = np.array([v for pair in zip(xs, ys) for v in pair], dtype=np.int32)
        coeffs = self.fracts(12)
        coeffs[:4] = [0, 0, INT32_MIN, INT32_MIN]  # saturates low: gives 0
        x = np.concatenate([self.fracts(2000), np.array(xs, dtype=np.int32)])
        got = np.zeros_like(x)
        call("PiecewiseFract", x, points, 3, coeffs, got, len(x))

        def half_step(g, acc, c):
            return (c >> 1) + (((g * acc + (1 << 29)) >> 30) >> 1)

        def clamp_half(v):
            return max(-(2 ** 30), min(2 ** 30 - 1, v))

        for v, g_out in zip(x.tolist(), got.tolist()):
            if v <= xs[0]:
                expected = ys[0]
            elif v >= xs[-1]:
                expected = ys[-1]
            else:
                k = sum(1 for b in xs[1:-1] if b < v)
                c = [int(w) for w in coeffs[4 * k: 4 * k + 4]]
                g = (v >> 1) - (xs[k] >> 1)
                t = clamp_half(half_step(g, c[0], c[1])) * 2
                t = clamp_half(half_step(g, t, c[2])) * 2
                last = half_step(g, t, c[3])
                expected = 0 if last < -(2 ** 30) else wrap(min(last, 2 ** 30 - 1) << 9)
            self.assertEqual(g_out, expected, v)
        self.assertIn(0, got[(x > xs[0]) & (x < xs[1])].tolist())

    def test_soft_clip_against_its_closed_form(self):
        x = self.floats(3000, 2.0)
        for knee, limit in [(0.5, 1.0), (0.25, 0.9), (0.8, 1.0), (0.6, 0.95)]:
            got = np.zeros_like(x)
            call("VecSoftClip", x, got, len(x), knee, limit)
            a = np.abs(x.astype(np.float64))
            curve = np.where(a < knee, a, knee + (a - knee) / (a + limit - 2 * knee) * (limit - knee))
            np.testing.assert_allclose(got, np.sign(x) * curve, rtol=4e-7, atol=1e-7)
            self.assertTrue(np.all(np.abs(got) <= limit + 1e-6))

            if limit > 2 * knee:
                continue  # the fixed-point denominator |x| + limit - 2 knee must stay below 1
            w = np.array([float_to_fract32(v) for v in np.clip(x, -1, 1)], dtype=np.int32)
            knee_w, limit_w = float_to_fract32(knee), float_to_fract32(limit)
            got_w = np.zeros_like(w)
            call("VecSoftClipFract", w, knee_w, limit_w, got_w, len(w))
            a = np.abs(w.astype(np.float64))
            curve = np.where(a < knee_w, a, knee_w + (a - knee_w) / (a + limit_w - 2 * knee_w) * (limit_w - knee_w))
            # The ratio is formed in single precision: a few tens of units at most.
            np.testing.assert_allclose(got_w, np.sign(w) * curve, rtol=0, atol=32)


class Mixing(Base):
    def test_fused_float_forms_round_once(self):
        n = 1029
        a, b, c = self.floats(n, 3), self.floats(n, 3), self.floats(n, 3)
        dst = np.zeros(n, dtype=np.float32)
        call("VecMulAdd", a, 1, b, 1, c, 1, dst, 1, n)
        np.testing.assert_array_equal(dst, fma32(a, b, c))
        strided = np.zeros(2 * n, dtype=np.float32)
        call("VecMulAdd", np.repeat(a, 2), 2, b, 1, np.repeat(c, 3), 3, strided, 2, n)
        np.testing.assert_array_equal(strided[::2], fma32(a, b, c))
        call("VecScaleOffset", a, 1, dst, 1, np.float32(0.7), np.float32(-0.2), n)
        np.testing.assert_array_equal(dst, fma32(a, np.float32(0.7), np.float32(-0.2)))
        call("VecWeightedSum", a, b, dst, n, np.float32(0.3), np.float32(1.7))
        np.testing.assert_array_equal(dst, fma32(a, np.float32(0.3), np.float32(1.7) * b))
        inplace = b.copy()
        call("VecWeightedSum", a, inplace, inplace, n, np.float32(0.3), np.float32(1.7))
        np.testing.assert_array_equal(inplace, dst)
        acc = c.copy()
        call("VecMacStereoGains", a[: n // 2], 1, acc, 2, np.float32(0.25), np.float32(-3.0), n // 2)
        np.testing.assert_array_equal(acc[0: n - 1: 2], fma32(a[: n // 2], np.float32(0.25), c[0: n - 1: 2]))
        np.testing.assert_array_equal(acc[1: n: 2], fma32(a[: n // 2], np.float32(-3.0), c[1: n: 2]))

    def glide(self, g, target, coeff, n):
        k, d = np.float32(coeff) * np.float32(target), np.float32(1) - np.float32(coeff)
        out = np.empty(n, dtype=np.float32)
        for i in range(n):
            g = fma32(g, d, k)
            out[i] = g
        return out

    def test_smoothed_mac_follows_the_glide(self):
        n = 300
        src, acc = self.floats(n), self.floats(n)
        dst, state = acc.copy(), ctypes.c_float(0.1)
        call("VecMacSmooth", src, 1, dst, 1, np.float32(0.9), np.float32(0.02), ctypes.byref(state), n)
        gains = self.glide(np.float32(0.1), 0.9, 0.02, n)
        np.testing.assert_array_equal(dst, fma32(src, gains, acc))
        self.assertEqual(np.float32(state.value), gains[-1])

        channels, frames = 3, 100
        src, acc = self.floats(channels * frames), self.floats(channels * frames)
        dst, state = acc.copy(), ctypes.c_float(0.0)
        call("VecMacSmoothInterleaved", src, dst, channels, ctypes.byref(state), np.float32(1.0), np.float32(0.05),
             frames)
        gains = np.repeat(self.glide(np.float32(0.0), 1.0, 0.05, frames), channels)
        np.testing.assert_array_equal(dst, fma32(src, gains, acc))
        self.assertEqual(np.float32(state.value), gains[-1])

    def test_fract_mixing_equals_integer_models(self):
        n = 400
        a, b, c = self.fracts(n), self.fracts(n), self.fracts(n)
        ai, bi, ci = a.tolist(), b.tolist(), c.tolist()
        for gain, shift in [(INT32_MIN, 0), (0x40000000, 2), (-0x12345678, -5), (0x7FFFFFFF, 31)]:
            dst = c.copy()
            call("VecMacFract", a, 1, dst, 1, gain, shift, n)
            self.assertEqual(dst.tolist(), [saturate(z + post_shift(q31(x, gain), shift)) for x, z in zip(ai, ci)])
        dst = np.zeros(n, dtype=np.int32)
        call("VecMulAddFract", a, 1, b, 1, c, 1, dst, 1, n)
        self.assertEqual(dst.tolist(), [wrap(z + q31(x, y)) for x, y, z in zip(ai, bi, ci)])
        for gain, shift, offset in [(0x40000000, 2, INT32_MIN), (-0x7000000, -3, 0x100), (0x7FFFFFFF, 40, -5),
                                    (INT32_MIN, 0, INT32_MAX), (0x0000F00F, 17, -0x40000000), (-1, 31, 5),
                                    (0x12345678, 1, INT32_MIN), (0x7FFFFFFF, 32, INT32_MIN), (0x4000, -31, -7),
                                    (0x40000000, -40, 3)]:
            call("VecScaleOffsetFract", a, 1, dst, 1, gain, shift, offset, n)
            expected = []
            for x in ai:
                p = q31(x, gain)
                p = p << shift if shift > 0 else p >> -shift
                expected.append(saturate(p + offset))
            self.assertEqual(dst.tolist(), expected, (gain, shift, offset))
        call("VecScaleOffsetInt", a, 1, dst, 1, -0x12345, 0x7FFFFFFF, n)
        self.assertEqual(dst.tolist(), [wrap(x * -0x12345 + 0x7FFFFFFF) for x in ai])
        dst, state = c.copy(), ctypes.c_int32(-5)
        call("VecMacSmoothFract", a, 1, dst, 1, ctypes.byref(state), 0x60000000, 1, 0x01000000, n)
        k, d, g, expected = q31(0x60000000, 0x01000000), INT32_MAX - 0x01000000, -5, []
        for x, z in zip(ai, ci):
            g = saturate(k + q31(g, d))
            expected.append(saturate(z + post_shift(q31(x, g), 1)))
        self.assertEqual(dst.tolist(), expected)
        self.assertEqual(state.value, g)


class MatrixMixers(Base):
    def test_float_matrix_is_the_fused_sum_in_input_order_and_matches_numpy(self):
        for inputs, outputs, frames in [(10, 6, 768), (4, 4, 33), (1, 3, 5), (3, 1, 7), (64, 2, 17), (70, 3, 9)]:
            x = self.floats(frames * inputs)
            gains = self.floats(inputs * outputs)
            out = np.zeros(frames * outputs, dtype=np.float32)
            call("MatrixMix", x, inputs, out, outputs, gains, frames)
            X, G = x.reshape(frames, inputs), gains.reshape(inputs, outputs)
            np.testing.assert_allclose(out.reshape(frames, outputs), X @ G, rtol=1e-5, atol=1e-5)
            expected = X[:, :1] * G[:1, :]
            for k in range(1, inputs):
                expected = fma32(X[:, k:k + 1], G[k:k + 1, :], expected)
            np.testing.assert_array_equal(out.reshape(frames, outputs), expected)

    def test_fract_matrix_equals_python_integers_with_wrapping(self):
        for inputs, outputs, frames, shift in [(10, 6, 64, 4), (2, 3, 9, 1), (5, 2, 20, 0), (3, 3, 5, -2)]:
            x = self.fracts(frames * inputs)
            gains = self.fracts(inputs * outputs)
            out = np.zeros(frames * outputs, dtype=np.int32)
            call("MatrixMixFract", x, inputs, out, outputs, gains, shift, frames)
            X = x.astype(object).reshape(frames, inputs)
            G = gains.astype(object).reshape(outputs, inputs)
            acc = X @ G.T  # exact Python integers, output-major gains
            # The sum is kept in 64 bits: it wraps there should it overflow.
            expected = [wrap(((v + 2 ** 63) % 2 ** 64 - 2 ** 63) >> (31 - shift)) for v in acc.ravel()]
            self.assertEqual(out.tolist(), expected, (inputs, outputs, shift))


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
