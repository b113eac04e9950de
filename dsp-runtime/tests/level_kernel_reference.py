#!/usr/bin/python3
"""The comparison, statistics, sorting and dynamics kernels against numpy/scipy references.

Usage: level_kernel_reference.py <path of the kernels' C-interface library>

Truth values, bitwise results, extrema, sorts and fract32 figures must match exactly (numpy or
Python-integer models); float sums are held to float64 references within a tolerance, since
the kernels add in sixteen partial sums. Gain curves are compared in decibels with their closed
forms, glides with scipy's one-pole filter, and the fract32 twins with the float curves.
"""
import ctypes
import math
import sys
import unittest

import numpy as np
from scipy import signal

from arithmetic_kernel_reference import f32, wrap
from kernel_reference import INT32_MAX, INT32_MIN, q31, saturate

LIB = None
F32P = ctypes.POINTER(ctypes.c_float)
I32P = ctypes.POINTER(ctypes.c_int32)
I32, F32, U32P, VP = ctypes.c_int32, ctypes.c_float, ctypes.POINTER(ctypes.c_uint32), ctypes.c_void_p
RELATIONS = ["Eq", "Ne", "Lt", "Le", "Gt", "Ge"]
NUMPY_RELATIONS = [np.equal, np.not_equal, np.less, np.less_equal, np.greater, np.greater_equal]
BLOCKS = ["Max", "Min", "MaxAbs", "Mean", "MeanSquare", "Rms", "Variance", "StdDev", "Sum", "Energy"]


def load(path):
    lib = ctypes.CDLL(path)
    sig = {}
    for r in RELATIONS:
        sig["VecCompare" + r] = (None, [VP, VP, VP, I32])
        sig["VecCompare" + r + "Const"] = (None, [VP, VP, I32, F32])
        sig["VecCompare" + r + "Int"] = (None, [VP, VP, VP, I32])
        sig["VecCompare" + r + "ConstInt"] = (None, [VP, I32, VP, I32])
    for b in BLOCKS:
        sig["VecBlock" + b] = (None, [VP, VP, I32, I32])
        sig["VecBlock" + b + "Fract"] = (None, [VP, VP, I32, I32])
    for s in ["VecSum", "VecMean", "VecMeanSquare", "VecRms", "VecVariance", "VecStdDev", "VecEnergy"]:
        sig[s] = (F32, [VP, I32])
        sig[s + "Strided"] = (F32, [VP, I32, I32])
        sig[s + "Fract"] = (I32, [VP, I32])
    sig["VecEnergyFract"] = (ctypes.c_int64, [VP, I32])
    for name in ["VecMaxIndex", "VecMinIndex"]:
        sig[name] = (F32, [VP, I32, I32P])
        sig[name + "Fract"] = (I32, [VP, I32, I32P])
        sig[name + "Strided"] = (F32, [VP, I32, I32, I32P])
    sig.update({
        "VecMaxAbsIndex": (F32, [VP, I32, I32, I32P]),
        "VecMaxAbsIndexFract": (I32, [VP, I32, I32, I32P]),
        "VecMaxAbs": (F32, [VP, I32, I32, I32P]),
        "VecInRange": (None, [VP, VP, I32, I32P, F32, F32, I32]),
        "VecInRangeInt": (None, [VP, VP, I32, I32, I32, I32P, I32]),
        "VecAndInt": (None, [VP, I32, VP, I32, VP, I32, I32]),
        "VecOrInt": (None, [VP, I32, VP, I32, VP, I32, I32]),
        "VecXorInt": (None, [VP, I32, VP, I32, VP, I32, I32]),
        "VecAndConstInt": (None, [VP, VP, I32, I32]),
        "VecZeroCrossFract": (None, [VP, I32, VP, I32, I32, I32P, I32]),
        "VecSquareAccumulate": (None, [VP, I32, VP, I32, I32]),
        "VecSquareAccumulateFract": (None, [VP, I32, VP, I32, I32]),
        "SortFloats": (I32, [VP, I32]),
        "VecSampleHold": (None, [VP, I32, VP, I32, VP, I32, U32P, I32]),
        "AgcComputeGain": (F32, [VP, VP, I32, F32P, F32, F32, F32, F32, F32, F32, F32, F32]),
        "AgcComputeGainFract": (None, [VP] + [I32] * 10 + [I32P, I32, I32]),
        "DynamicsGainCore": (F32, [VP, VP, I32, F32P, F32, F32, F32, F32, F32, F32, F32]),
        "EnvelopeAttackReleaseFract": (None, [VP, VP, I32P] + [I32] * 8),
        "GainEnvelopeStages": (None, [VP, I32, VP, I32, F32, F32, F32, F32, F32, I32P, I32P, F32P, I32]),
        "EnvelopeFollower": (None, [VP, I32, VP, I32, F32, F32, F32P, I32]),
        "EnvelopeFollowerFract": (None, [VP, I32, VP, I32, I32, I32, I32P, I32]),
    })
    for name, (res, args) in sig.items():
        fn = getattr(lib, "qwk_" + name)
        fn.restype = res
        fn.argtypes = args
    lib.qwk_FloatToFract32.restype = I32
    lib.qwk_FloatToFract32.argtypes = [F32]
    return lib


def call(name, *args):
    return getattr(LIB, "qwk_" + name)(*[a.ctypes.data if isinstance(a, np.ndarray) else a for a in args])


def db(gain):
    return 20.0 * np.log10(np.asarray(gain, dtype=np.float64))


class Base(unittest.TestCase):
    rng = np.random.default_rng(20261231)

    def floats(self, n, scale=1.0):
        return f32(self.rng.standard_normal(n) * scale)

    def fracts(self, n):
        v = self.rng.integers(INT32_MIN, INT32_MAX, n, endpoint=True, dtype=np.int64)
        v[: min(n, 6)] = [INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1][: min(n, 6)]
        return v.astype(np.int32)


class Comparisons(Base):
    def test_relations_equal_numpy_with_nans_and_signed_order(self):
        n = 1003
        a = f32(self.rng.integers(-3, 4, n))
        b = f32(self.rng.integers(-3, 4, n))
        a[::7], b[::11], a[5], b[5] = np.nan, np.nan, np.inf, -np.inf
        ia, ib = self.fracts(n), self.fracts(n)
        ib[::5] = ia[::5]  # ties
        for r, op in zip(RELATIONS, NUMPY_RELATIONS):
            out = np.full(n, 7, dtype=np.int32)
            call("VecCompare" + r, a, b, out, n)
            np.testing.assert_array_equal(out, op(a, b).astype(np.int32), r)
            for c in [0.0, 1.0, float("nan")]:
                call("VecCompare" + r + "Const", a, out, n, c)
                np.testing.assert_array_equal(out, op(a, np.float32(c)).astype(np.int32), r)
            call("VecCompare" + r + "Int", ia, ib, out, n)
            np.testing.assert_array_equal(out, op(ia, ib).astype(np.int32), r)
            for c in [INT32_MIN, -1, 0, INT32_MAX, int(ia[9])]:
                call("VecCompare" + r + "ConstInt", ia, c, out, n)
                np.testing.assert_array_equal(out, op(ia, np.int32(c)).astype(np.int32), r)

    def test_range_modes(self):
        n = 257
        x = f32(self.rng.uniform(-2, 2, n))
        x[3] = np.nan
        words = self.fracts(n)
        for lo, hi in [(-1.0, 1.0), (-3.0, 3.0), (0.5, -0.5)]:
            inside = ~((x < np.float32(lo)) | (x > np.float32(hi)))  # NaN counts as in range
            for mode in [0, 1, 2, 5]:
                flags = np.full(n, 9, dtype=np.int32)
                result = ctypes.c_int32(9)
                call("VecInRange", x, flags, mode, ctypes.byref(result), lo, hi, n)
                self.assertEqual(result.value, int(inside.all()))
                if mode >= 2:
                    np.testing.assert_array_equal(flags, inside.astype(np.int32))
                elif mode == 1:
                    self.assertEqual(flags[0], int(inside.all()))
                    self.assertTrue((flags[1:] == 9).all())
                else:
                    self.assertTrue((flags == 9).all())
        for lo, hi in [(INT32_MIN, INT32_MAX), (-(2 ** 30), 2 ** 30), (0, -1)]:
            flags = np.zeros(n, dtype=np.int32)
            result = ctypes.c_int32(9)
            call("VecInRangeInt", words, flags, lo, hi, 2, ctypes.byref(result), n)
            inside = (words >= lo) & (words <= hi)
            np.testing.assert_array_equal(flags, inside.astype(np.int32))
            self.assertEqual(result.value, int(inside.all()))
        result = ctypes.c_int32(0)
        call("VecInRangeInt", words, flags, 1, 0, 2, ctypes.byref(result), 0)
        self.assertEqual(result.value, 1)

    def test_bitwise_with_strides(self):
        n = 300
        for sa, sb, sd in [(1, 1, 1), (2, 3, 1), (1, 1, 4)]:
            a, b = self.fracts(n * sa), self.fracts(n * sb)
            for name, op in [("VecAndInt", np.bitwise_and), ("VecOrInt", np.bitwise_or),
                             ("VecXorInt", np.bitwise_xor)]:
                out = np.zeros(n * sd, dtype=np.int32)
                call(name, a, sa, b, sb, out, sd, n)
                np.testing.assert_array_equal(out[::sd], op(a[::sa][:n], b[::sb][:n]), name)
        for n in [3, 10, 301]:
            a = self.fracts(n)
            out = np.zeros(n, dtype=np.int32)
            call("VecAndConstInt", a, out, np.int32(-0x0F0F0F10).item(), n)
            np.testing.assert_array_equal(out, a & np.int32(-0x0F0F0F10))
            original = a.copy()
            call("VecAndConstInt", a, a, 0x7FFF0000, n)  # in place
            np.testing.assert_array_equal(a, original & 0x7FFF0000)

    def test_zero_crossings_against_a_sign_change_model(self):
        n = 500
        x = self.fracts(n)
        x[self.rng.integers(0, n, 40)] = 0  # zero counts as positive
        x[:3] = [0, 0, -5]
        for direction in [1, -1, 0, 7, -3]:
            for state0 in [0, -1, 1]:
                out = np.full(2 * n, 5, dtype=np.int32)
                state = ctypes.c_int32(state0)
                # Two calls, the state carried between them.
                call("VecZeroCrossFract", x, 1, out, 2, direction, ctypes.byref(state), n // 2)
                call("VecZeroCrossFract", x[n // 2:].copy(), 1, out[n:], 2, direction, ctypes.byref(state),
                     n - n // 2)
                sign = np.where(x < 0, -1, 1)
                previous = np.concatenate([[state0], sign[:-1]])
                if direction > 0:
                    crossed = (sign == 1) & (previous == -1)
                elif direction < 0:
                    crossed = (sign == -1) & (previous == 1)
                else:
                    crossed = sign != previous
                got = np.concatenate([out[0:n // 2 * 2:2], out[n::2][: n - n // 2]])
                np.testing.assert_array_equal(got, np.where(crossed, INT32_MAX, 0), (direction, state0))
                self.assertEqual(state.value, sign[-1])


class Statistics(Base):
    def test_float_statistics_against_float64(self):
        for n in [1, 3, 4, 15, 16, 17, 768, 7683]:
            x = self.floats(n, 3.0) + np.float32(0.5)
            ref = x.astype(np.float64)
            tol = dict(rtol=2e-5, atol=1e-5 * math.sqrt(n))
            figures = {"VecSum": ref.sum(), "VecEnergy": (ref * ref).sum(), "VecMean": ref.mean(),
                       "VecMeanSquare": (ref * ref).mean(), "VecRms": math.sqrt((ref * ref).mean()),
                       "VecVariance": ref.var(), "VecStdDev": ref.std()}
            for name, expected in figures.items():
                np.testing.assert_allclose(call(name, x, n), expected, err_msg=name, **tol)
                stride = 3
                wide = np.zeros(n * stride, dtype=np.float32)
                wide[::stride] = x
                np.testing.assert_allclose(call(name + "Strided", wide, stride, n), expected, err_msg=name, **tol)
            if n == 1:
                self.assertEqual(call("VecVariance", x, 1), 0.0)
        self.assertEqual(call("VecVariance", f32([1, 2, 3, 4]), 4), 1.25)
        for name in ["VecMean", "VecMeanSquare", "VecRms", "VecVariance", "VecStdDev"]:
            self.assertTrue(math.isnan(call(name, f32([1]), 0)), name)
        self.assertEqual(call("VecSum", f32([1]), 0), 0.0)

    def test_fract_statistics_against_python_integers(self):
        for n in [1, 2, 7, 768]:
            x = self.fracts(n)
            if n == 7:
                x[:] = INT32_MAX - 3  # the 32-bit sum wraps
            values = [int(v) for v in x]
            squares = [q31(v, v) for v in values]
            mean = int(sum(values) / n) if sum(values) >= 0 else -(-sum(values) // n)
            variance = min(sum(((v - mean) * (v - mean)) >> 31 for v in values) // n, INT32_MAX)
            self.assertEqual(call("VecSumFract", x, n), wrap(sum(values)))
            self.assertEqual(call("VecEnergyFract", x, n), sum(squares))
            self.assertEqual(call("VecMeanFract", x, n), mean)
            self.assertEqual(call("VecMeanSquareFract", x, n), sum(squares) // n)
            self.assertEqual(call("VecVarianceFract", x, n), variance)
            for name, square in [("VecRmsFract", sum(squares) // n), ("VecStdDevFract", variance)]:
                root = call(name, x, n)
                self.assertLessEqual(abs(root - math.isqrt(square << 31)), 1e-5 * (square << 31) ** 0.5 + 2, name)
        for name in ["VecSumFract", "VecEnergyFract", "VecMeanFract", "VecVarianceFract", "VecRmsFract"]:
            self.assertEqual(call(name, np.zeros(1, dtype=np.int32), 0), 0, name)

    def test_extrema_against_argmax_and_fmax(self):
        index = ctypes.c_int32(-1)
        for n in [1, 2, 31, 32, 33, 768, 7680]:
            x = f32(self.rng.integers(-50, 50, n))  # many ties
            for with_nan in [False, True]:
                if with_nan:
                    x[self.rng.integers(0, n, 1 + n // 10)] = np.nan
                    x[0] = np.nan
                finite = not np.isnan(x).all()
                for name, reduce, arg in [("VecMaxIndex", np.fmax.reduce, np.nanargmax),
                                          ("VecMinIndex", np.fmin.reduce, np.nanargmin)]:
                    value = call(name, x, n, ctypes.byref(index))
                    expected = reduce(x)
                    if finite:
                        self.assertEqual(value, expected, name)
                        self.assertEqual(index.value, arg(x), name)
                    else:
                        self.assertTrue(math.isnan(value))
                        self.assertEqual(index.value, 0)
                    wide = np.full(3 * n, 1e9, dtype=np.float32)
                    wide[::3] = x
                    strided = call(name + "Strided", wide, 3, n, None)
                    self.assertTrue(strided == value or (math.isnan(strided) and math.isnan(value)))
                if finite:
                    value = call("VecMaxAbsIndex", x, 1, n, ctypes.byref(index))
                    self.assertEqual(value, np.fmax.reduce(np.abs(x)))
                    self.assertEqual(index.value, np.nanargmax(np.abs(x)))
                    self.assertEqual(call("VecMaxAbs", x, 1, n, ctypes.byref(index)), value)
                    self.assertEqual(index.value, 0)
            w = self.fracts(n)
            for name, arg in [("VecMaxIndexFract", np.argmax), ("VecMinIndexFract", np.argmin)]:
                self.assertEqual(call(name, w, n, ctypes.byref(index)), w[arg(w)], name)
                self.assertEqual(index.value, arg(w), name)
            magnitude = np.where(w < 0, -w.astype(np.int64), w.astype(np.int64))
            magnitude[w == INT32_MIN] = INT32_MIN  # the smallest magnitude
            self.assertEqual(call("VecMaxAbsIndexFract", w, 1, n, ctypes.byref(index)), magnitude.max())
            self.assertEqual(index.value, np.argmax(magnitude))

    def test_block_statistics_by_reshape(self):
        float_ref = {
            "Max": lambda b: b.max(axis=1), "Min": lambda b: b.min(axis=1), "MaxAbs": lambda b: np.abs(b).max(axis=1),
            "Mean": lambda b: b.mean(axis=1), "MeanSquare": lambda b: (b * b).mean(axis=1),
            "Rms": lambda b: np.sqrt((b * b).mean(axis=1)), "Variance": lambda b: b.var(axis=1),
            "StdDev": lambda b: b.std(axis=1), "Sum": lambda b: b.sum(axis=1), "Energy": lambda b: (b * b).sum(axis=1)}
        for total, blocks in [(10, 3), (768, 4), (768, 7), (50, 50), (5, 8)]:
            x = self.floats(total)
            w = self.fracts(total)
            length = total // blocks
            used = x[: blocks * length].astype(np.float64).reshape(blocks, length)
            for name in BLOCKS:
                out = np.full(blocks + 1, 77, dtype=np.float32)
                call("VecBlock" + name, x, out, total, blocks)
                self.assertEqual(out[blocks], 77, "writes only the blocks")
                if length == 0:
                    continue
                np.testing.assert_allclose(out[:blocks], float_ref[name](used), rtol=2e-5, atol=2e-5, err_msg=name)
                out = np.full(blocks + 1, 77, dtype=np.int32)
                call("VecBlock" + name + "Fract", w, out, total, blocks)
                for b in range(blocks):
                    part = w[b * length:(b + 1) * length].copy()
                    single = call("Vec" + name + "Fract" if name not in ("Max", "Min", "MaxAbs") else
                                  {"Max": "VecMaxIndexFract", "Min": "VecMinIndexFract"}.get(name, "VecMaxAbsIndexFract"),
                                  *((part, 1, length, None) if name == "MaxAbs" else
                                    (part, length, None) if name in ("Max", "Min") else (part, length)))
                    if name == "Energy":
                        single = saturate(single)
                    self.assertEqual(out[b], single, (name, b))
                self.assertEqual(out[blocks], 77)
        out = np.full(2, 77, dtype=np.float32)
        call("VecBlockMean", x, out, 10, 0)
        call("VecBlockMean", x, out, 10, -1)
        self.assertTrue((out == 77).all())

    def test_square_accumulate(self):
        n = 100
        x, acc = self.floats(n), self.floats(n)
        out = acc.copy()
        call("VecSquareAccumulate", x, 1, out, 1, n)
        np.testing.assert_array_equal(out, f32(x.astype(np.float64) ** 2 + acc.astype(np.float64)))
        w, accw = self.fracts(n), self.fracts(n)
        outw = accw.copy()
        call("VecSquareAccumulateFract", w, 1, outw, 1, n)
        self.assertEqual(outw.tolist(), [saturate(int(a) + q31(v, v)) for v, a in zip(w, accw)])

    def test_sort_against_numpy(self):
        for n in [2, 3, 32, 100, 1000, 4096]:
            i = np.arange(n)
            for what, x in [("random", self.floats(n)), ("equal", np.full(n, 0.25, dtype=np.float32)),
                            ("descending", f32(n - i)), ("organ pipe", f32(np.minimum(i, n - 1 - i))),
                            ("few values", f32(i % 3))]:
                v = x.copy()
                depth = call("SortFloats", v, n)
                np.testing.assert_array_equal(v, np.sort(x), what)
                self.assertLessEqual(depth, int(math.log2(n)) + 1, what)

    def test_sample_hold(self):
        n = 64
        src = self.fracts(n).view(np.uint32)
        ctrl = f32(self.rng.integers(0, 2, n)).view(np.int32)  # float 1.0 words and zeros
        dst = np.zeros(n, dtype=np.uint32)
        held = ctypes.c_uint32(0xABCDEF01)
        call("VecSampleHold", src, 1, dst, 1, ctrl, 1, ctypes.byref(held), n)
        expected, h = [], 0xABCDEF01
        for s, c in zip(src, ctrl):
            h = int(s) if c else h
            expected.append(h)
        self.assertEqual(dst.tolist(), expected)
        self.assertEqual(held.value, h)


def hard_knee_db(level_db, threshold, slope, offset):
    return offset - slope * np.maximum(level_db - threshold, 0.0)


def soft_knee_db(level_db, threshold, knee, slope, offset):
    u = (level_db - threshold) / knee
    bend = np.where(u > 1, u, np.where(u < -1, 0.0, (u + 1) ** 2 / 4))
    return offset - slope * knee * bend


class Dynamics(Base):
    levels_db = np.linspace(-100.0, 20.0, 1201)

    def gain_core(self, levels, threshold, knee, slope, offset):
        n = len(levels)
        dst = np.zeros(n, dtype=np.float32)
        env = ctypes.c_float(0.0)
        inverse = 1.0 / knee if knee else 0.0
        last = call("DynamicsGainCore", levels, dst, n, ctypes.byref(env), 1.0, 1.0, threshold, knee, slope, inverse,
                    offset)
        self.assertEqual(last, dst[-1])
        return dst

    def test_static_curves_in_closed_form(self):
        levels = f32(10.0 ** (self.levels_db / 20.0))
        exact_db = db(levels)
        for threshold, slope, offset in [(-20.0, 0.5, 0.0), (-40.0, 0.9, 6.0), (0.0, 0.25, -3.0)]:
            # The level kernel is within 0.01 dB, the gain kernel within 0.05 dB.
            got = db(self.gain_core(levels, threshold, 0.0, slope, offset))
            np.testing.assert_allclose(got, hard_knee_db(exact_db, threshold, slope, offset), atol=0.065)
            for knee in [1.0, 6.0, 12.0]:
                got = db(self.gain_core(levels, threshold, knee, slope, offset))
                expected = soft_knee_db(exact_db, threshold, knee, slope, offset)
                np.testing.assert_allclose(got, expected, atol=0.065, err_msg=str(knee))
                outside = np.abs(exact_db - threshold) >= knee + 0.02
                np.testing.assert_allclose(got[outside], hard_knee_db(exact_db, threshold, slope, offset)[outside],
                                           atol=0.065)
                at = f32([10.0 ** (threshold / 20.0)])
                self.assertAlmostEqual(float(db(self.gain_core(at, threshold, knee, slope, offset))[0]),
                                       offset - slope * knee / 4, delta=0.065)

    def test_gain_core_envelope_follows_the_one_pole(self):
        n = 400
        step = f32(np.concatenate([np.full(200, 0.5), np.full(200, 0.01)]))
        dst = np.zeros(n, dtype=np.float32)
        env = ctypes.c_float(0.0)
        attack, release = 0.05, 0.01
        # With the curve flat (slope 0, offset 0) the gain is constant; check the envelope state.
        call("DynamicsGainCore", step, dst, 200, ctypes.byref(env), attack, release, -20.0, 0.0, 0.0, 0.0, 0.0)
        self.assertAlmostEqual(env.value, 0.5 * (1 - (1 - attack) ** 200), delta=1e-5)
        up = env.value
        call("DynamicsGainCore", step[200:].copy(), dst, 200, ctypes.byref(env), attack, release, -20.0, 0.0, 0.0, 0.0,
             0.0)
        self.assertAlmostEqual(env.value, 0.01 + (up - 0.01) * (1 - release) ** 200, delta=1e-5)

    def test_agc_level_and_gain_glides_against_lfilter(self):
        blocks, n = 40, 64
        c_level, c_gain = 0.2, 0.05
        reference, slope, offset = -20.0, 0.7, 2.0
        peaks = np.abs(self.rng.standard_normal(blocks)) * 0.3
        peaks[10:15] = -1.0  # all-negative blocks: a peak of 0
        level, gain = ctypes.c_float(0.1), 1.0
        levels, gains = [], []
        for p in peaks:
            x = f32(self.rng.uniform(-1.0, 0.0, n) * 0.5 + min(p, 0.0))
            x[self.rng.integers(0, n)] = max(p, -1.0)
            out = np.zeros(n, dtype=np.float32)
            gain = call("AgcComputeGain", x, out, n, ctypes.byref(level), c_level, c_level, c_gain, c_gain, gain,
                        reference, slope, offset)
            self.assertEqual(gain, out[-1])
            levels.append(level.value)
            gains.extend(out)
        block_peaks = np.maximum(peaks, 0.0)
        expected_levels = signal.lfilter([c_level], [1, -(1 - c_level)], block_peaks, zi=[(1 - c_level) * 0.1])[0]
        np.testing.assert_allclose(levels, expected_levels, rtol=1e-5, atol=1e-7)
        level_db = np.where(expected_levels >= np.finfo(np.float32).tiny,
                            20 * np.log10(np.maximum(expected_levels, 1e-300)), -758.5956)
        targets = np.repeat(10 ** ((offset - slope * (level_db - reference)) / 20), n)
        expected_gains = signal.lfilter([c_gain], [1, -(1 - c_gain)], targets, zi=[(1 - c_gain) * 1.0])[0]
        np.testing.assert_allclose(gains, expected_gains, rtol=1e-4)

    def test_agc_attack_and_release_pairs(self):
        level = ctypes.c_float(0.5)
        out = np.zeros(4, dtype=np.float32)
        call("AgcComputeGain", f32([0.9, 0, 0, 0]), out, 4, ctypes.byref(level), 0.5, 0.1, 0.5, 0.1, 1.0, 0.0, 0.0,
             0.0)
        self.assertAlmostEqual(level.value, 0.7, places=6)
        np.testing.assert_allclose(out, signal.lfilter([0.5], [1, -0.5], np.ones(4), zi=[0.5])[0], rtol=1e-6)
        call("AgcComputeGain", f32([0.2]), out, 1, ctypes.byref(level), 0.5, 0.1, 0.5, 0.1, 1.0, 0.0, 0.0, 0.0)
        self.assertAlmostEqual(level.value, 0.1 * 0.2 + 0.9 * 0.7, places=6)

    def test_fract_agc_against_the_float_curve(self):
        q824 = 2.0 ** 24
        for smooth_db, reference_db, slope in [(-30.0, -20.0, 0.5), (-10.0, -20.0, 0.8), (-60.0, -20.0, 0.3),
                                               (-20.0, -20.0, 0.9), (0.0, -40.0, 1.0)]:
            max_boost, max_cut = 24.0, 30.0
            state = ctypes.c_int32(0)
            out = np.zeros(8, dtype=np.int32)
            slope_word = LIB.qwk_FloatToFract32(slope)
            call("AgcComputeGainFract", out, 0, int(smooth_db * q824), -100, int(reference_db * q824), slope_word,
                 int(max_boost * q824), int(max_cut * q824), 0, 0, 0, ctypes.byref(state), INT32_MAX, 8)
            gain_db = np.clip(-slope * (smooth_db - reference_db), -max_cut, max_boost)
            got_db = db(out[-1] / 2.0 ** 28)
            self.assertAlmostEqual(float(got_db), gain_db, delta=0.01, msg=(smooth_db, reference_db))
        # The glide is the fixed-point one-pole toward the target (Q28).
        coeff = 0x02000000
        state = ctypes.c_int32(0)
        out = np.zeros(200, dtype=np.int32)
        call("AgcComputeGainFract", out, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, ctypes.byref(state), coeff, 200)
        target = 0x00FFFFFE  # VecPow2Fract(0)
        step, keep, g, expected = saturate(q31(target, coeff) * 16), INT32_MAX - coeff, 0, []
        for _ in range(200):
            g = saturate(q31(g, keep) + step)
            expected.append(g)
        self.assertEqual(out.tolist(), expected)
        curve = signal.lfilter([coeff / 2 ** 31], [1, -(1 - coeff / 2 ** 31)], np.full(200, 1.0))
        # The step toward the target keeps 18 bits of it (Q8.24 target times 2^-6).
        np.testing.assert_allclose(out / 2.0 ** 28, curve, atol=1e-5)
        # Absent signal: the held gain times the rise factor (below 1.0) or the fall factor.
        for held, factor_word in [(0x00800000, 0x2A000000), (0x02000000, 0x1E000000)]:
            state = ctypes.c_int32(0)
            call("AgcComputeGainFract", out, -10, 0, 0, 0, 0, 0, 0, held, 0x1E000000, 0x2A000000,
                 ctypes.byref(state), INT32_MAX, 1)
            expected_target = saturate(q31(held, factor_word) * 4)
            self.assertEqual(out[0], saturate(q31(0, 0) + saturate(q31(expected_target, INT32_MAX) * 16)))

    def test_fract_compressor_against_the_float_curve(self):
        levels_db = np.linspace(-100.0, 0.0, 1001)
        levels = np.array([min(int(round(10 ** (d / 20) * 2 ** 31)), INT32_MAX) for d in levels_db], dtype=np.int32)
        exact_db = db(levels / 2.0 ** 31)
        word = lambda v: int(round(v / 128 * 2 ** 31))
        for threshold, slope, offset in [(-20.0, 0.5, 0.0), (-50.0, 0.9, 6.0), (-6.0, 0.25, -3.0)]:
            for knee in [0.0, 0.1, 0.5, 1.0, 6.0, 12.0]:
                inverse = LIB.qwk_FloatToFract32(2.0 ** -7 / knee) if knee else 0x64000000
                n = len(levels)
                dst = np.zeros(n, dtype=np.int32)
                env = ctypes.c_int32(0)
                call("EnvelopeAttackReleaseFract", levels, dst, ctypes.byref(env), INT32_MAX, INT32_MAX,
                     word(threshold), LIB.qwk_FloatToFract32(slope), word(offset), word(knee), inverse, n)
                expected = (hard_knee_db(exact_db, threshold, slope, offset) if knee == 0 else
                            soft_knee_db(exact_db, threshold, knee, slope, offset))
                np.testing.assert_allclose(db(dst / 2.0 ** 24), expected, atol=0.1, err_msg=str((threshold, knee)))
                float_levels = f32(levels / 2.0 ** 31)
                float_db = db(self.gain_core(float_levels, threshold, knee, slope, offset))
                np.testing.assert_allclose(db(dst / 2.0 ** 24), float_db, atol=0.1)

    def test_fract_compressor_envelope_is_the_fixed_point_one_pole(self):
        n = 300
        x = np.concatenate([np.full(150, 0x40000000), np.full(150, 0x01000000)]).astype(np.int32)
        attack, release = 0x04000000, 0x00400000
        env = ctypes.c_int32(0)
        dst = np.zeros(n, dtype=np.int32)
        # Slope 0, offset 0: every gain is VecPow2Fract(0); only the envelope state is checked.
        call("EnvelopeAttackReleaseFract", x, dst, ctypes.byref(env), attack, release, 0, 0, 0, 0, 0x64000000, n)
        e = 0
        for v in x:
            c = attack if e < v else release
            e = saturate(e + saturate(q31(c, int(v)) - q31(c, e)))
        self.assertEqual(env.value, e)
        self.assertTrue((dst == 0x00FFFFFE).all())

    def test_followers_step_responses(self):
        n = 100
        attack, release = 0.1, 0.02
        x = f32(np.concatenate([np.full(n, -0.8), np.zeros(n)]))  # magnitudes are followed
        out = np.zeros(4 * n, dtype=np.float32)
        state = ctypes.c_float(0.0)
        call("EnvelopeFollower", x, 1, out, 2, attack, release, ctypes.byref(state), 2 * n)
        k = np.arange(1, n + 1)
        rise = 0.8 * (1 - (1 - attack) ** k)
        fall = rise[-1] * (1 - release) ** k
        np.testing.assert_allclose(out[::2][:2 * n], np.concatenate([rise, fall]), rtol=1e-4, atol=1e-7)
        self.assertEqual(state.value, out[2 * (2 * n - 1)])

        words = np.concatenate([np.full(n, -0x66666666), np.zeros(n)]).astype(np.int32)
        words[n + 5] = INT32_MIN  # the most negative value: the release path, toward -1
        a_word, r_word = LIB.qwk_FloatToFract32(attack), LIB.qwk_FloatToFract32(release)
        outw = np.zeros(2 * n, dtype=np.int32)
        statew = ctypes.c_int32(0)
        call("EnvelopeFollowerFract", words, 1, outw, 1, a_word, r_word, ctypes.byref(statew), 2 * n)
        y, expected = 0, []
        for v in words:
            a = INT32_MIN if v == INT32_MIN else abs(int(v))
            c = a_word if a > y else r_word
            y = saturate(q31(y, saturate(INT32_MAX - c)) + q31(c, a))
            expected.append(y)
        self.assertEqual(outw.tolist(), expected)
        np.testing.assert_allclose(outw[:n] / 2.0 ** 31, rise, atol=1e-6)

    def test_staged_envelope_against_a_float32_model(self):
        n = 300
        x = self.floats(n)
        params = dict(attack=0.2, decay=0.05, sustain=0.4, release=0.03, peak=1.0)
        out = np.zeros(n, dtype=np.float32)
        request, stage, env = ctypes.c_int32(0), ctypes.c_int32(0), ctypes.c_float(0.0)
        got = []
        for start in range(0, n, 30):
            if start == 150:
                request.value = 1
            call("GainEnvelopeStages", x[start:start + 30].copy(), 1, out, 1, params["attack"], params["decay"],
                 params["sustain"], params["release"], params["peak"], ctypes.byref(request), ctypes.byref(stage),
                 ctypes.byref(env), 30)
            got.extend(out[:30])
        F = np.float32
        a, d, s, r, p = (F(params[k]) for k in ("attack", "decay", "sustain", "release", "peak"))
        e, st, req, expected = F(0), 0, 0, []
        for i, v in enumerate(x):
            if i == 150:
                req = 1
            if st == 0:
                nxt = 1 if e >= p - F(0.01) else 0
                e = a * p + (F(1) - a) * e
                expected.append(e * v)
                st = nxt
            elif st == 1:
                before = e
                e = e * (F(1) - d)
                expected.append(e * v)
                st = 2 if before <= s else 1
            elif st == 2:
                expected.append(s * v)
                e = s
                if req:
                    req, st = 0, 3
            else:
                e = e * (F(1) - r)
                expected.append(e * v)
        np.testing.assert_array_equal(np.array(got, dtype=np.float32), np.array(expected, dtype=np.float32))
        self.assertEqual(stage.value, 3)


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
