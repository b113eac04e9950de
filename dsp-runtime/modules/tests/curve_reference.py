#!/usr/bin/python3
"""Element-wise functions, curves, tables, spectral smoothing, band splitting, overlap-add, the
fract32 allpass and soft knees against numpy and scipy.

Usage: curve_reference.py <path of the module harness library>

Every element-wise class runs from one table against a float64 reference rounded to float32
(each single-precision step of the class's formula rounded the same way), within one unit in the
last place; the fast decibel forms within their polynomial's bound. Polynomials equal
numpy.polyval, the spline equals scipy's CubicHermiteSpline with the tangents its set function
produced, lookups equal numpy.interp and RegularGridInterpolator, the allpass equals
scipy.signal.lfilter.
"""
import sys
import unittest

import numpy as np
from scipy import interpolate, signal

import module_reference as ref
import spectral_reference
from spectral_reference import fw

F32 = np.float32
INT32_MIN, INT32_MAX = ref.INT32_MIN, ref.INT32_MAX
FLT_MAX = np.finfo(np.float32).max


def bits_float(word):
    return np.array([word], np.uint32).view(np.float32)[0]


DB10_PER_LN, DB20_PER_LN = bits_float(0x408AF967), bits_float(0x410AF967)
DB10_FLOOR, DB20_FLOOR = bits_float(0xC3BDA61E), bits_float(0xC43DA61E)
POW2_AT_ZERO = bits_float(0x3F7F0CD9)


def ulps(a, b):
    """Units in the last place between float32 arrays; equal NaNs and infinities count 0."""
    def ordered(x):
        i = x.astype(np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    d = np.abs(ordered(a) - ordered(b))
    both_nan = np.isnan(a) & np.isnan(b)
    return np.where(both_nan, 0, np.where(np.isnan(a) | np.isnan(b), 1 << 40, d))


def r32(x):
    """A float64 value rounded to float32."""
    with np.errstate(all="ignore"):
        return np.asarray(x, np.float64).astype(np.float32)


def via(fn, x):
    """fn in float64 of a float32 vector, rounded to float32."""
    with np.errstate(all="ignore"):
        return r32(fn(x.astype(np.float64)))


def times(y, c):
    with np.errstate(all="ignore"):
        return (y.astype(np.float32) * F32(c)).astype(np.float32)


def db10(x):
    a = np.abs(x)
    return np.where(a >= F32(2.0 ** -126), times(via(np.log, a), DB10_PER_LN), DB10_FLOOR).astype(np.float32)


def db20(x):
    a = np.abs(x)
    return np.where(a >= F32(2.0 ** -126), times(via(np.log, a), DB20_PER_LN), DB20_FLOOR).astype(np.float32)


RNG = np.random.default_rng(58)
FRAMES, CHANNELS = 64, 3
N = FRAMES * CHANNELS


def specials(values, x):
    x = x.astype(np.float32).ravel().copy()
    x[:len(values)] = values
    return x


def uniform(lo, hi, edge=()):
    return specials([-0.0, 0.0, *edge], RNG.uniform(lo, hi, N))


WIDE = uniform(-50, 50, (FLT_MAX, -FLT_MAX, 1.0, -1.0))
UNIT = uniform(-1, 1, (1.0, -1.0, 1.5, -1.5))
POSITIVE = specials([0.0, -0.0, -1.0, FLT_MAX, 1.0, 1e-30, 2e-45], np.exp(RNG.uniform(-20, 20, N)))
MODERATE = uniform(-8, 8, (FLT_MAX, 80.0, -90.0, 1.0))
DECIBELS = uniform(-120, 120, (1000.0, -1000.0, 3.0, 400.0))

A, B = uniform(-4, 4, (-8.0, FLT_MAX)), uniform(-3, 3, (1 / 3, 0.5))
A[2], B[2] = -8.0, F32(1 / 3)
EXPONENTS = RNG.integers(-160, 160, N).astype(np.int32)
EXPONENTS[:3] = [INT32_MAX, INT32_MIN, 0]
SPLIT = specials([8.0, 0.0, -0.0, -2.75, FLT_MAX, 2e-45, -1.0], RNG.uniform(-1e6, 1e6, N))
FRACT = RNG.integers(INT32_MIN, INT32_MAX, N, dtype=np.int64).astype(np.int32)
FRACT[:4] = [INT32_MIN, INT32_MAX, 0, -1]
FRACT_POSITIVE = np.abs(FRACT.astype(np.int64)).clip(0, INT32_MAX).astype(np.int32)
SHIFTED = FRACT.copy()
SHIFTED[:2] = [0, 0x3FFFFFFF]
SIGNED_POSITIVE = POSITIVE * np.sign(WIDE + 0.5)
# The Part's values: where a class's first words are fixed, the expected output words.
DB_EDGES = specials([0.0, -1.0, -0.0, 1e-40], POSITIVE)


def ulp(want):
    return ("ulp", want)


def within_db(exact, bound):
    """|got - exact| in dB, for the fast logarithms."""
    return ("db", exact, bound)


def power_within_db(divisor):
    """|20 log10(got / 10^(x / divisor))|, for the fast powers."""
    return ("ratio_db", divisor, 0.05)


def fract_reciprocal(q):
    with np.errstate(divide="ignore"):
        return np.clip(2.0 ** (62 - q) / FRACT_POSITIVE, INT32_MIN, INT32_MAX)


def shift_left(x, s):
    """The saturating left shift, its upper bound inclusive."""
    x = x.astype(np.int64)
    return np.where(x >= (INT32_MAX >> s), INT32_MAX, np.maximum(x * 2 ** s, INT32_MIN))


# Every element-wise class: (class, inputs, public words, output dtypes, check of each output,
# {index: exact expected output word values}).
ELEMENTWISE = [
    (0xBEEF082B, [WIDE], [], "f", [ulp(np.abs(WIDE))], {}),
    (0xBEEF0851, [UNIT], [], "f", [ulp(via(np.arccos, UNIT))], {}),
    (0xBEEF0852, [UNIT], [], "f", [ulp(via(np.arcsin, UNIT))], {}),
    (0xBEEF0853, [WIDE], [], "f", [ulp(via(np.arctan, WIDE))], {}),
    (0xBEEF0854, [A, B], [], "f", [ulp(via(lambda v: np.arctan2(v, B.astype(np.float64)), A))], {}),
    (0xBEEF0855, [WIDE], [], "f", [ulp(via(np.cos, WIDE))], {}),
    (0xBEEF0856, [MODERATE], [], "f", [ulp(via(np.cosh, MODERATE))], {}),
    (0xBEEF0857, [WIDE], [], "f", [ulp(via(np.sin, WIDE))], {}),
    (0xBEEF0858, [MODERATE], [], "f", [ulp(via(np.sinh, MODERATE))], {}),
    (0xBEEF0859, [WIDE], [], "f", [ulp(via(np.tan, WIDE))], {}),
    (0xBEEF085A, [WIDE], [], "f", [ulp(via(np.tanh, WIDE))], {}),
    (0xBEEF0830, [MODERATE], [], "f", [ulp(via(np.exp, MODERATE))], {}),
    (0xBEEF083B, [MODERATE], [], "f", [ulp(via(np.exp, times(MODERATE, 2.3025851)))], {}),
    (0xBEEF0835, [POSITIVE], [], "f", [ulp(via(np.log, POSITIVE))], {0: [-np.inf], 2: [np.nan]}),
    (0xBEEF0836, [POSITIVE], [], "f", [ulp(times(via(np.log, POSITIVE), 0.4342945))], {0: [-np.inf], 2: [np.nan]}),
    (0xBEEF0837, [POSITIVE], [], "f", [ulp(times(via(np.log, POSITIVE), 1.442695))], {0: [-np.inf], 2: [np.nan]}),
    (0xBEEF083A, [A, B], [], "f", [ulp(via(lambda v: np.power(np.abs(v), B.astype(np.float64)), A))], {2: [2.0]}),
    (0xBEEF0832, [A, B], [], "f", [ulp(via(lambda v: np.fmod(v, B.astype(np.float64)), A))], {}),
    (0xBEEF083F, [WIDE], [], "f", [ulp(via(np.sqrt, np.abs(WIDE)))], {}),
    (0xBEEF0840, [WIDE], [], "f", [ulp(via(np.square, WIDE))], {}),
    (0xBEEF083C, [WIDE], [], "f", [ulp(via(lambda v: 1.0 / v, WIDE))], {0: [-np.inf], 1: [np.inf]}),
    (0xBEEF0833, [SPLIT], [], "fi", [ulp(np.frexp(SPLIT)[0]), ulp(np.frexp(SPLIT)[1])],
     {0: [0.5, 4], 1: [0.0, 0]}),
    (0xBEEF0838, [SPLIT], [], "ff", [ulp(np.modf(SPLIT)[0]), ulp(np.modf(SPLIT)[1])], {3: [-0.75, -2.0]}),
    (0xBEEF0834, [A, EXPONENTS.view(np.float32)], [], "f",
     [ulp(r32(np.ldexp(A.astype(np.float64), np.clip(EXPONENTS, -400, 400))))], {}),
    (0xBEEF0846, [DB_EDGES * np.sign(WIDE + 0.5)], [], "f", [ulp(db10(DB_EDGES))],
     {0: [DB10_FLOOR], 1: [0.0], 3: [DB10_FLOOR]}),
    (0xBEEF0847, [SIGNED_POSITIVE], [], "f", [within_db(lambda a: 10 * np.log10(np.maximum(np.abs(a), 2.0 ** -126)),
                                                       0.005)], {}),
    (0xBEEF0848, [DB_EDGES], [], "f", [ulp(db20(DB_EDGES))], {0: [DB20_FLOOR], 1: [0.0], 3: [DB20_FLOOR]}),
    (0xBEEF0849, [SIGNED_POSITIVE], [], "f", [within_db(lambda a: 20 * np.log10(np.maximum(np.abs(a), 2.0 ** -126)),
                                                       0.01)], {}),
    (0xBEEF084A, [DECIBELS], [], "f", [ulp(via(np.exp, times(DECIBELS, 0.23025851)))], {1: [1.0]}),
    (0xBEEF084B, [DECIBELS], [], "f", [power_within_db(10.0)], {1: [POW2_AT_ZERO]}),
    (0xBEEF084C, [DECIBELS], [], "f", [ulp(via(np.exp, times(DECIBELS, 0.115129255)))], {1: [1.0]}),
    (0xBEEF084D, [DECIBELS], [], "f", [power_within_db(20.0)], {}),
    (0xBEEF0880, [FRACT], [], "i", [ulp(np.where(FRACT == INT32_MIN, INT32_MAX, np.abs(FRACT)))], {0: [INT32_MAX]}),
    (0xBEEF08CF, [FRACT_POSITIVE], [], "i", [("close", np.sqrt(FRACT_POSITIVE / 2.0 ** 31) * 2.0 ** 31, 1e-5, 4)], {}),
    (0xBEEF0898, [FRACT], [], "i",
     [("close", np.where(FRACT == 0, INT32_MIN, np.log10(np.abs(np.where(FRACT == 0, 1, FRACT.astype(np.int64))) / 2.0 ** 23) * 2.0 ** 23),
       0, 4.1e-4 * 2 ** 23)],
     {2: [INT32_MIN]}),
    (0xBEEF08B1, [FRACT_POSITIVE], [1], "i", [("close", fract_reciprocal(1), 1e-5, 4)], {2: [INT32_MAX]}),
    (0xBEEF08C2, [SHIFTED], [3], "i", [ulp(shift_left(SHIFTED, 3))], {1: [INT32_MAX]}),
]


class Elementwise(spectral_reference.Test):
    def run_class(self, class_id, inputs, dtypes, words=()):
        ins = [f"x{k}" for k in range(len(inputs))]
        outs = [f"y{k}" for k in range(len(dtypes))]
        layout = self.open({n: (FRAMES, CHANNELS) for n in ins + outs},
                           [("m", class_id, ins, outs, list(words))])
        for name, x in zip(ins, inputs):
            layout.write(name, np.asarray(x).reshape(FRAMES, CHANNELS))
        layout.pump()
        return [layout.read(o, np.float32 if d == "f" else np.int32).ravel() for o, d in zip(outs, dtypes)]

    def test_every_class_against_its_reference(self):
        self.assertEqual(len({row[0] for row in ELEMENTWISE}), 37)
        for class_id, inputs, words, dtypes, checks, values in ELEMENTWISE:
            with self.subTest(f"0x{class_id:08X}"):
                outputs = self.run_class(class_id, inputs, dtypes, words)
                for got, check in zip(outputs, checks):
                    self.check(class_id, inputs[0], got, check)
                for index, expected in values.items():
                    for got, want in zip(outputs, expected):
                        np.testing.assert_array_equal(got[index], want, f"0x{class_id:08X} at {index}")

    def check(self, class_id, x, got, check):
        kind = check[0]
        if kind == "ulp":
            want = np.asarray(check[1])
            if got.dtype == np.int32:
                np.testing.assert_array_equal(got, want.astype(np.int64))
                return
            worst = ulps(got, want.astype(np.float32))
            self.assertLessEqual(int(worst.max()), 1, f"at {int(worst.argmax())}: {got[worst.argmax()]!r} "
                                 f"against {want[worst.argmax()]!r}")
        elif kind == "db":
            error = np.abs(got.astype(np.float64) - check[1](x.astype(np.float64)))
            self.assertLessEqual(float(error.max()), check[2])
        elif kind == "ratio_db":
            want = 10.0 ** (x.astype(np.float64) / check[1])
            finite = (want > 1.2e-38) & (want < 3.4e38)
            error = np.abs(20 * np.log10(got[finite].astype(np.float64) / want[finite]))
            self.assertLessEqual(float(error.max()), check[2])
            np.testing.assert_array_equal(got[want > 1e39], np.inf)
            np.testing.assert_array_equal(got[want < 1e-46], 0.0)
        else:
            np.testing.assert_allclose(got, check[1], rtol=check[2], atol=check[3])

    def test_negative_zero_and_the_largest_float_pass(self):
        x = specials([-0.0, FLT_MAX, -FLT_MAX, 0.0], np.ones(N))
        abs_, = self.run_class(0xBEEF082B, [x], "f")
        self.assertEqual(list(abs_[:4].view(np.uint32)), [0, 0x7F7FFFFF, 0x7F7FFFFF, 0])
        sine, = self.run_class(0xBEEF0857, [x], "f")
        self.assertEqual(sine[:1].view(np.uint32)[0], 0x80000000, "sin(-0) keeps its sign")
        fraction, whole = self.run_class(0xBEEF0838, [x], "ff")
        self.assertEqual((fraction[1], whole[1]), (0.0, FLT_MAX))
        self.assertEqual(whole[:1].view(np.uint32)[0], 0x80000000)


def fract(v):
    return np.clip(np.round(np.asarray(v, np.float64) * 2.0 ** 31), INT32_MIN, INT32_MAX).astype(np.int32)


class Curves(spectral_reference.Test):
    def one(self, class_id, words, x, arrays=(), out_dtype=np.float32, shape=(FRAMES, CHANNELS)):
        """Runs one module on x after writing arrays [(member, values)] through pointers."""
        layout = self.open({"x": shape, "y": shape}, [("m", class_id, ["x"], ["y"], list(words))])
        for member, values in arrays:
            self.assertEqual(layout.set("m", member, values, pointer=True), 0)
        layout.write("x", x.reshape(shape))
        layout.pump()
        return layout, layout.read("y", out_dtype).ravel()

    def test_polynomials_match_polyval(self):
        c = RNG.uniform(-1, 1, 5).astype(np.float32)
        x = RNG.uniform(-2, 2, N).astype(np.float32)
        _, got = self.one(0xBEEF084F, [5], x, [(9, c)])
        np.testing.assert_allclose(got, np.polyval(c.astype(np.float64), x.astype(np.float64)), rtol=1e-5, atol=1e-5)

        layout, got = self.one(0xBEEF08A8, [2, 0], fract(np.full(N, 0.25)), [(10, np.array([3.0, 0.5], F32))],
                               np.int32)
        self.assertEqual(int(layout.get("m", 9, dtype=np.int32)[0]), 2)
        np.testing.assert_array_equal(layout.get("m", 11, 2, np.int32, pointer=True), [0x60000000, 0x10000000])
        self.assertEqual(got[0], INT32_MAX, "3 x 0.25 + 0.5 saturates")
        c = np.array([0.3, -0.6, 0.2, 0.1], F32)
        x = RNG.uniform(-0.9, 0.9, N)
        _, got = self.one(0xBEEF08A8, [4, 0], fract(x), [(10, c)], np.int32)
        np.testing.assert_allclose(got / 2.0 ** 31, np.polyval(c.astype(np.float64), fract(x) / 2.0 ** 31), atol=1e-6)

    def test_spline_is_the_hermite_spline_of_its_tangents(self):
        px = np.cumsum(RNG.uniform(0.2, 1.0, 7)).astype(np.float32)
        py = np.array([0.0, 1.0, 0.5, 0.5, 2.0, -1.0, 0.2], np.float32)
        x = np.linspace(px[0] - 0.5, px[-1] + 0.5, N).astype(np.float32)
        layout, got = self.one(0xBEEF0FFC, [9, 7, 0], x, [(11, np.stack([px, py], 1).ravel())])
        records = layout.get("m", 12, 3 * 6, np.float32, pointer=True).reshape(6, 3).astype(np.float64)
        h = np.diff(px.astype(np.float64))
        s = np.diff(py.astype(np.float64)) / h
        # The mean-angle rule at the interior points, flat at every local extremum.
        u, v = s[:-1], s[1:]
        want = np.where(u * v <= 0, 0.0, np.tan((np.arctan(u) + np.arctan(v)) / 2))
        want = np.where(u == v, u, want)
        np.testing.assert_allclose(records[1:, 2], want, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(records[0, 2], 2 * s[0] - want[0], rtol=1e-5, atol=1e-6)
        last = 3 * records[-1, 0] * h[-1] ** 2 + 2 * records[-1, 1] * h[-1] + records[-1, 2]
        np.testing.assert_allclose(last, 2 * s[-1] - want[-1], rtol=1e-4, atol=1e-4)
        spline = interpolate.CubicHermiteSpline(px.astype(np.float64), py.astype(np.float64),
                                                np.append(records[:, 2], last))
        inside = (x > px[0]) & (x < px[-1])
        np.testing.assert_allclose(got[inside], spline(x[inside].astype(np.float64)), rtol=1e-4, atol=1e-4)
        np.testing.assert_array_equal(got[x <= px[0]], py[0])
        np.testing.assert_array_equal(got[x >= px[-1]], py[-1])

    def test_spline_peak_and_straight_segments(self):
        points = np.array([0, 0, 1, 1, 2, 0], np.float32)
        x = np.linspace(0, 2, N).astype(np.float32)
        x[0] = 1.0
        x[1] = 0.5
        _, smooth = self.one(0xBEEF0FFC, [3, 3, 0], x, [(11, points)])
        self.assertEqual(smooth[0], 1.0)
        self.assertLessEqual(float(smooth.max()), 1.0)
        _, straight = self.one(0xBEEF0FFC, [3, 3, 2], x, [(11, points)])
        self.assertEqual(straight[1], 0.5)
        np.testing.assert_allclose(straight, np.interp(x, [0, 1, 2], [0, 1, 0]), atol=1e-6)

    def test_piecewise_cubic_with_host_records(self):
        px = np.array([-1.0, -0.2, 0.3, 1.0], np.float32)
        py = np.array([0.5, 0.1, -0.3, 0.9], np.float32)
        c = RNG.uniform(-1, 1, (3, 4)).astype(np.float32)
        x = np.linspace(-1.5, 1.5, N).astype(np.float32)
        _, got = self.one(0xBEEF08D0, [5, 4, 0], x,
                          [(11, np.concatenate([np.stack([px, py], 1).ravel(), np.zeros(2, F32)])), (12, c.ravel())])
        k = np.clip(np.sum(x[:, None] > px[None, 1:-1], axis=1), 0, 2)
        dx = x.astype(np.float64) - px[k]
        cc = c.astype(np.float64)[k]
        want = ((cc[:, 0] * dx + cc[:, 1]) * dx + cc[:, 2]) * dx + cc[:, 3]
        want = np.where(x <= px[0], py[0], np.where(x >= px[-1], py[-1], want))
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)

    def test_table_lookup_matches_interp_on_every_axis(self):
        table = np.array([0, 10, 20, 30, 40], np.float32)
        x = specials([1.5, -1.0, 9.0], RNG.uniform(-1, 5, N))
        _, got = self.one(0xBEEF0D40, [5, 2, 1, fw(0), fw(4), 0, 0, 0, 0], x, [(17, table)])
        self.assertEqual(list(got[:3]), [15.0, 0.0, 40.0])
        np.testing.assert_allclose(got, np.interp(x, np.arange(5), table), atol=1e-4)
        _, nearest = self.one(0xBEEF0D40, [5, 2, 0, fw(0), fw(4), 0, 0, 0, 0], x, [(17, table)])
        self.assertEqual(nearest[0], 20.0)
        np.testing.assert_array_equal(nearest, table[np.clip(np.floor(x.astype(np.float64) + 0.5), 0, 4).astype(int)])

        x = specials([4.0, -4.0], np.exp2(RNG.uniform(-1, 5, N)))
        _, got = self.one(0xBEEF0D40, [5, 0, 1, fw(1), fw(16), 0, 0, 0, 0], x, [(17, table)])
        np.testing.assert_allclose(got[:2], 20.0, atol=1e-4)
        np.testing.assert_allclose(got, np.interp(np.log2(np.abs(x)), np.arange(5), table), atol=1e-3)

        x = RNG.uniform(-3, 3, N).astype(np.float32)
        _, got = self.one(0xBEEF0D40, [5, 1, 1, fw(0.5), fw(2.5), 0, 0, 0, 0], x, [(17, table)])
        grid = np.linspace(2 ** 0.5, 2 ** 2.5, 5)
        np.testing.assert_allclose(got, np.interp(2.0 ** np.abs(x.astype(np.float64)), grid, table), atol=1e-3)

    def test_plane_table_is_bilinear_and_indexed_tables_clamp(self):
        side = 5
        table = RNG.uniform(-1, 1, side * side).astype(np.float32)
        rows, columns = RNG.uniform(-1, 0.99, N).astype(np.float32), RNG.uniform(-1, 0.99, N).astype(np.float32)
        layout = self.open({"r": (FRAMES, CHANNELS), "c": (FRAMES, CHANNELS), "y": (FRAMES, CHANNELS)},
                           [("m", 0xBEEF0D3D, ["r", "c"], ["y"], [side])])
        self.assertEqual(layout.set("m", 9, table, pointer=True), 0)
        layout.write("r", rows.reshape(FRAMES, CHANNELS))
        layout.write("c", columns.reshape(FRAMES, CHANNELS))
        layout.pump()
        axis = np.linspace(-1, 1, side)
        grid = interpolate.RegularGridInterpolator((axis, axis), table.reshape(side, side).astype(np.float64))
        np.testing.assert_allclose(layout.read("y").ravel(), grid(np.stack([rows, columns], 1)), atol=1e-5)

        entries = RNG.integers(0, 2 ** 32, 7, dtype=np.uint64).astype(np.uint32)
        index = RNG.integers(-10, 15, N).astype(np.int32)
        for class_id in (0xBEEF0D3E, 0xBEEF0D3F):
            _, got = self.one(class_id, [7], index.view(np.float32), [(9, entries)], np.uint32)
            np.testing.assert_array_equal(got, entries[np.clip(index, 0, 6)])

    def test_soft_knees_in_closed_form(self):
        a, s1, s2, k = -20.0, 1.0, 0.25, 5.0
        x = specials([-40.0, 0.0, -25.0, -15.0, -20.0], RNG.uniform(-60, 20, N))

        def closed(x, a, s1, s2, k):
            x = x.astype(np.float64)
            knee = a + s1 * (x - a) + (s2 - s1) * (x - a + k) ** 2 / (4 * k) if k else 0
            return np.where(x <= a - k, a + s1 * (x - a), np.where(x >= a + k, a + s2 * (x - a), knee))

        _, got = self.one(0xBEEF0FFD, [fw(a), fw(s1), fw(s2), fw(k)], x)
        np.testing.assert_allclose(got[:4], [-40.0, -15.0, -25.0, -18.75], atol=1e-5)
        np.testing.assert_allclose(got, closed(x, a, s1, s2, k), atol=1e-4)
        _, corner = self.one(0xBEEF0FFD, [fw(a), fw(s1), fw(s2), 0], x)
        self.assertEqual(corner[4], a)
        np.testing.assert_allclose(corner, closed(x, a, s1, s2, 0), atol=1e-4)
        layout, got = self.one(0xBEEF0D44, [fw(a), 1, 0, 0, fw(1.0), fw(4.0), fw(k)], x)
        np.testing.assert_allclose(got, closed(x, a, 1.0, 0.25, k), atol=1e-4)
        self.assertEqual(layout.set("m", 8 + 5, np.array([0], np.uint32)), 0)
        self.assertEqual(float(layout.get("m", 8 + 3, dtype=np.float32)[0]), 1000000.0)


class Spectra(spectral_reference.Test):
    def test_smoother_is_a_moving_average_per_channel(self):
        bins, d = 40, 3
        x = RNG.uniform(0, 1, (bins, 2)).astype(np.float32)
        # A rate word of 2 makes one hertz one bin.
        layout = self.open({"x": (bins, 2, False, 2.0), "y": (bins, 2, False, 2.0)},
                           [("m", 0xBEEF0D2F, ["x"], ["y"], [0, fw(5), fw(d)])])
        layout.set("m", 8, np.array([0], np.uint32))
        layout.write("x", x)
        layout.pump()
        y = layout.read("y")
        np.testing.assert_allclose(y[:5], x[:5], rtol=1e-6)  # below the start bin: each bin alone
        for ch in range(2):
            mean = np.convolve(x[:, ch].astype(np.float64), np.ones(2 * d + 1) / (2 * d + 1), "same")
            np.testing.assert_allclose(y[5:bins - 1 - d, ch], mean[5:bins - 1 - d], rtol=1e-5)
        np.testing.assert_allclose(y[-1], x[-1 - d:-1].mean(axis=0), rtol=1e-5)

        layout.set("m", 8 + 2, np.array([0], np.uint32))  # width 0: every bin itself, the last one too
        layout.pump()
        np.testing.assert_allclose(layout.read("y"), x, atol=4e-6)  # prefix sums: ulps of the running total

        octave = self.open({"x": (bins, 1, False, 2.0), "y": (bins, 1, False, 2.0)},
                           [("m", 0xBEEF0D2F, ["x"], ["y"], [1, 0, fw(0.5)])])
        octave.write("x", x[:, :1])
        octave.pump()
        j = np.arange(bins)
        lo = np.floor(j * 2 ** -0.5 + 0.5).astype(int)
        hi = np.minimum(np.floor(j * 2 ** 0.5 + 0.5).astype(int) + 1, bins - 1)
        want = [x[l:h, 0].mean() if h > l else x[i, 0] for i, (l, h) in enumerate(zip(lo, hi))]
        np.testing.assert_allclose(octave.read("y")[:, 0], want, rtol=1e-5)

    def test_band_masks_sum_to_one(self):
        bins, k = 64, 3
        x = RNG.standard_normal((bins, 4)).astype(np.float32)  # four complex channels of bins / 2 points
        outs = [f"b{i}" for i in range(k)]
        layout = self.open({n: (bins, 4, True, 2.0) for n in ["x", *outs]},
                           [("m", 0xBEEF0D31, ["x"], outs, [k])])
        self.assertEqual(layout.set("m", 9, np.array([8, 20], F32), pointer=True), 0)
        self.assertEqual(layout.set("m", 10, np.array([6, 0], F32), pointer=True), 0)
        layout.write("x", x)
        layout.pump()
        masks = layout.get("m", 11, k * bins // 2, np.float32, pointer=True).reshape(k, bins // 2)
        np.testing.assert_allclose(masks.sum(axis=0), 1.0, atol=1e-6)
        np.testing.assert_array_equal(masks[1, 20:], 0.0, "width 0: a hard step at the crossover bin")
        np.testing.assert_array_equal(masks[2, :20], 0.0)
        np.testing.assert_array_equal(masks[2, 20:], 1.0)
        total = sum(layout.read(o).astype(np.float64) for o in outs)
        np.testing.assert_allclose(total, x, atol=1e-6)
        for band, o in enumerate(outs):
            y = layout.read(o).reshape(bins // 2, 4, 2)  # (bin, channel, part)
            want = x.reshape(bins // 2, 4, 2) * masks[band][:, None, None]
            np.testing.assert_allclose(y, want, rtol=1e-6, atol=1e-7)

    def test_overlap_add_joins_halves(self):
        nout, c = 16, 2
        frames = [RNG.standard_normal((2 * nout, c)).astype(np.float32) for _ in range(4)]
        for class_id, window in ((0xBEEF0D4F, np.ones(2 * nout, F32)), (0xBEEF0D4F, np.hanning(2 * nout).astype(F32))):
            layout = self.open({"x": (2 * nout, c), "y": (nout, c)}, [("m", class_id, ["x"], ["y"], [])])
            self.assertEqual(layout.set("m", 8, window, pointer=True), 0)
            previous = np.zeros((2 * nout, c))
            for frame in frames:
                layout.write("x", frame)
                layout.pump()
                w = window[:, None].astype(np.float64)
                want = previous[nout:] * w[nout:] + frame[:nout] * w[:nout]
                np.testing.assert_allclose(layout.read("y"), want, rtol=1e-6, atol=1e-6)
                previous = frame
        layout = self.open({"x": (2 * nout, c), "y": (nout, c)}, [("m", 0xBEEF0D4E, ["x"], ["y"], [])])
        self.assertEqual(layout.set("m", 8, np.full(2 * nout, INT32_MAX, np.int32), pointer=True), 0)
        q = [fract(f * 0.3) for f in frames[:2]]
        for f in q:
            layout.write("x", f)
            layout.pump()
        product = lambda v: (v.astype(np.int64) * INT32_MAX) >> 31
        wrapped = (product(q[0][nout:]) + product(q[1][:nout]) + 2 ** 31) % 2 ** 32 - 2 ** 31  # the sum wraps
        np.testing.assert_array_equal(layout.read("y", np.int32), wrapped)

    def test_allpass_is_lfilter_and_its_impulse(self):
        g, d, c = 0.5, 3, 2
        layout = self.open({"x": (32, c), "y": (32, c)}, [("m", 0xBEEF0CB6, ["x"], ["y"], [8, d, fw(g), 0, 0, 0])])
        x = fract(RNG.uniform(-0.4, 0.4, (256, c)))
        y = np.concatenate([self.block(layout, x[k:k + 32]) for k in range(0, 256, 32)])
        b = np.zeros(d + 1)
        a = np.zeros(d + 1)
        b[0], b[d], a[0], a[d] = -g, 1.0, 1.0, -g
        want = signal.lfilter(b, a, x / 2.0 ** 31, axis=0)
        np.testing.assert_allclose(y / 2.0 ** 31, want, atol=1e-8)

        layout = self.open({"x": (8, 1), "y": (8, 1)}, [("m", 0xBEEF0CB6, ["x"], ["y"], [4, 1, fw(0.5), 0, 0, 0])])
        impulse = np.zeros((8, 1), np.int32)
        impulse[0] = INT32_MAX
        y = self.block(layout, impulse)[:, 0].astype(np.int64)
        self.assertEqual(int(y[0]) & 0xFFFFFFFF, 0xC0000001)
        exact = np.round(signal.lfilter([-0.5, 1], [1, -0.5], impulse[:, 0] / 2.0 ** 31) * 2.0 ** 31)
        self.assertTrue(np.all((exact[1:] - y[1:] >= 0) & (exact[1:] - y[1:] <= 2)), (exact, y))

    def block(self, layout, x):
        layout.write("x", x)
        layout.pump()
        return layout.read("y", np.int32).copy()


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main()
