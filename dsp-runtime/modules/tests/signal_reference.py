#!/usr/bin/python3
"""Arithmetic, decision, statistics, level and switch classes run inside the runtime against
numpy.

Usage: signal_reference.py <path of the module harness library>

Float classes are compared with numpy; fract32 and int32 classes with Python-integer models of
the fract32 rules (saturation after every addition, Q31 products rounded toward minus infinity,
wrapping int32), fold order included. The fixed-point level classes are held to numpy's log2 and
exp2 within their resolution, and the switches to the signals' own largest step.
"""
import math
import sys
import unittest

import numpy as np

import module_reference as ref

INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1
RATE = 48000.0


def fw(value):
    """The word of a float32 value."""
    return int(ref.words(np.float32(value))[0])


def describe(wires, modules):
    """As module_reference.describe, with an optional sixth field of scratch wires."""
    description = ref.describe(wires, [m[:5] for m in modules])
    for entry, m in zip(description["modules"], modules):
        if len(m) > 5:
            entry["scratch"] = m[5]
    return description


class Test(unittest.TestCase):
    def open(self, wires, modules):
        layout = ref.Layout(describe(wires, modules))
        self.addCleanup(layout.close)
        return layout

    def run_one(self, cls, inputs, outputs, words=(), dtype=np.float32, out_dtype=None):
        """One module over named arrays: inputs {name: array}, outputs {name: (frames, channels)}."""
        wires = {n: a.shape for n, a in inputs.items()}
        wires.update(outputs)
        layout = self.open(wires, [("m", cls, list(inputs), list(outputs), list(words))])
        for n, a in inputs.items():
            layout.write(n, a)
        layout.pump()
        return layout, [layout.read(n, out_dtype or dtype) for n in outputs]


# ---- Python-integer models of the fract32 rules ---------------------------------------------------

def sat(v):
    return max(INT32_MIN, min(INT32_MAX, v))


def wrap(v):
    return (v + 2 ** 31) % 2 ** 32 - 2 ** 31


def q31(a, b):
    return sat((a * b) >> 31)


def shifted(v, s):
    return sat(v << s) if s >= 0 else v >> -s


def rand_fract(rng, shape, big=True):
    x = rng.integers(INT32_MIN, INT32_MAX, shape, dtype=np.int64) if big else rng.integers(-2 ** 28, 2 ** 28, shape)
    x.ravel()[:4] = [INT32_MAX, INT32_MAX, INT32_MIN, 0][: x.size]
    return x.astype(np.int32)


def fold(values, op):
    acc = values[0]
    for v in values[1:]:
        acc = op(acc, v)
    return acc


class Arithmetic(Test):
    FRAMES, CHANNELS = 32, 3

    def setUp(self):
        self.rng = np.random.default_rng(11)
        shape = (self.FRAMES, self.CHANNELS)
        self.f = [self.rng.standard_normal(shape).astype(np.float32) for _ in range(3)]
        self.q = [rand_fract(self.rng, shape) for _ in range(3)]

    def inputs(self, arrays):
        return {f"i{k}": a for k, a in enumerate(arrays)}

    def test_float_classes_match_numpy(self):
        shape = (self.FRAMES, self.CHANNELS)
        one = (self.FRAMES, 1)
        a, b, c = self.f
        cases = [
            (0xBEEF082C, [a, b, c], [shape], [0], [a + b + c]),
            (0xBEEF082C, [a, b], [one], [1], [(a.sum(axis=1) + b.sum(axis=1))[:, None]]),
            (0xBEEF0842, [a, b, c], [shape, shape], [], [a - c, b - c]),
            (0xBEEF082F, [a, b], [shape], [], [a / b]),
            (0xBEEF0FF0, [a, b, c], [shape], [0], [a * b * c]),
            (0xBEEF0FF0, [a, b], [one], [1], [(np.prod(a, axis=1) * np.prod(b, axis=1))[:, None]]),
            (0xBEEF0839, [a[:, :1], b], [shape], [1, 0], [a[:, :1] * b]),
            (0xBEEF0FD0, [a[:, :1], b], [shape], [], [a[:, :1] * b]),
            (0xBEEF0844, [a, b], [shape, shape], [], [(a + b) * 0.5, (a - b) * 0.5]),
            (0xBEEF0841, [a, b], [shape], [0], [a * a + b * b]),
            (0xBEEF0841, [a, b], [one], [1], [((a * a).sum(axis=1) + (b * b).sum(axis=1))[:, None]]),
            (0xBEEF087E, [a, b], [one], [], [np.max(np.abs(np.hstack([a, b])), axis=1)[:, None]]),
            (0xBEEF084E, [a], [shape], [fw(-0.5), fw(0.7)],
             [np.clip(a, -0.5, 0.7)]),
        ]
        for cls, ins, outs, words, expected in cases:
            with self.subTest(cls=hex(cls), words=words):
                names = {f"o{k}": s for k, s in enumerate(outs)}
                _, got = self.run_one(cls, self.inputs(ins), names, words)
                for g, e in zip(got, expected):
                    np.testing.assert_allclose(g, e.astype(np.float32), rtol=2e-6, atol=1e-5)

    def test_fract_and_int_classes_match_integer_models(self):
        shape = (self.FRAMES, self.CHANNELS)
        one = (self.FRAMES, 1)
        a, b, c = (x.astype(np.int64) for x in self.q)
        vec = np.vectorize

        def per_frame(arrays, op, start=None):
            rows = []
            for t in range(self.FRAMES):
                values = [int(x[t, ch]) for x in arrays for ch in range(x.shape[1])]
                rows.append(fold(([start] if start is not None else []) + values, op))
            return np.array(rows, np.int64)[:, None]

        cases = [
            (0xBEEF0881, [a, b, c], [shape], [0], [vec(lambda x, y, z: sat(sat(x + y) + z))(a, b, c)]),
            (0xBEEF0881, [a, b], [one], [1], [per_frame([a, b], lambda x, y: sat(x + y), 0)]),
            (0xBEEF082D, [a, b, c], [shape], [0], [vec(lambda x, y, z: wrap(x + y + z))(a, b, c)]),
            (0xBEEF08CA, [a, b, c], [shape, shape], [], [vec(lambda x, y: sat(x - y))(a, c),
                                                         vec(lambda x, y: sat(x - y))(b, c)]),
            (0xBEEF0843, [a, b], [shape], [], [vec(lambda x, y: wrap(x - y))(a, b)]),
            (0xBEEF08A0, [a, b, c], [shape], [0], [vec(lambda x, y, z: q31(q31(x, y), z))(a, b, c)]),
            (0xBEEF08A0, [a, b], [one], [1], [per_frame([a, b], q31, INT32_MAX)]),
            (0xBEEF0883, [a[:, :1], b], [shape], [1], [vec(lambda x, y: shifted(q31(x, y), 1))(a[:, :1], b)]),
            (0xBEEF08A5, [a[:, :1], b], [shape], [1, 0, 0xFFFF], [vec(lambda x, y: q31(x, y) >> 1)(a[:, :1], b)]),
            (0xBEEF08CB, [a, b], [shape, shape], [], [(a >> 1) + (b >> 1), (a >> 1) - (b >> 1)]),
            (0xBEEF08C8, [a, b], [shape], [0], [vec(lambda x, y: sat(q31(x, x) + q31(y, y)))(a, b)]),
        ]
        # The largest magnitude counts 0x80000000 as 0x7FFFFFFF.
        mag = np.minimum(np.abs(np.hstack([a, b])), INT32_MAX)
        cases.append((0xBEEF089C, [a, b], [one], [], [mag.max(axis=1)[:, None]]))
        for cls, ins, outs, words, expected in cases:
            with self.subTest(cls=hex(cls), words=words):
                names = {f"o{k}": s for k, s in enumerate(outs)}
                _, got = self.run_one(cls, self.inputs([x.astype(np.int32) for x in ins]), names, words, np.int32)
                for g, e in zip(got, expected):
                    np.testing.assert_array_equal(g.astype(np.int64), e)

    def test_fold_order_saturates_as_the_rules_say(self):
        x = {f"i{k}": np.array([[v]], np.int32) for k, v in enumerate([INT32_MAX, INT32_MAX, INT32_MIN])}
        _, (y,) = self.run_one(0xBEEF0881, x, {"o": (1, 1)}, [0], np.int32)
        self.assertEqual(int(y[0, 0]), -1)

    def test_channel_extremum_and_coefficient_vector(self):
        q = self.q[0]
        ops = [lambda v: v.argmax(axis=1), lambda v: v.argmin(axis=1)]
        mags = np.minimum(np.abs(q.astype(np.int64)), INT32_MAX)
        for op in range(4):
            values = mags if op >= 2 else q.astype(np.int64)
            index = ops[op % 2](values)
            _, (y, i) = self.run_one(0xBEEF0D27, {"x": q}, {"y": (self.FRAMES, 1), "i": (self.FRAMES, 1)}, [op, 0],
                                     np.int32)
            np.testing.assert_array_equal(i[:, 0], index)
            np.testing.assert_array_equal(y[:, 0], values[np.arange(self.FRAMES), index])
        coefficients = self.rng.uniform(-3, 3, self.FRAMES).astype(np.float32)
        x = rand_fract(self.rng, (self.FRAMES, 2), big=False)
        layout = self.open({"x": x.shape, "y": x.shape}, [("m", 0xBEEF0D4C, ["x"], ["y"], [self.FRAMES, 0])])
        self.assertEqual(layout.set("m", 10, coefficients, pointer=True), 0)
        layout.write("x", x)
        layout.pump()
        expected = np.clip(x * coefficients[:, None].astype(np.float64), -2 ** 31, 2 ** 31 - 1)
        np.testing.assert_allclose(layout.read("y", np.int32), expected, atol=2 ** 4, rtol=1e-6)


class Decisions(Test):
    def test_relational_and_bitwise_classes_match_numpy(self):
        rng = np.random.default_rng(5)
        a = rng.integers(-3, 3, (16, 2)).astype(np.float32)
        b = rng.integers(-3, 3, (16, 2)).astype(np.float32)
        a[0, 0], b[1, 1] = np.nan, np.nan
        qa = rand_fract(rng, (16, 2))
        qb = qa.copy()
        qb[::2] = rand_fract(rng, (8, 2))
        numpy_ops = [np.equal, np.not_equal, np.less, np.less_equal, np.greater, np.greater_equal]
        for op, fn in enumerate(numpy_ops):
            with self.subTest(op=op):
                _, (y,) = self.run_one(0xBEEF0826, {"a": a, "b": b}, {"y": a.shape}, [op], out_dtype=np.int32)
                np.testing.assert_array_equal(y, fn(a, b).astype(np.int32))
                _, (y,) = self.run_one(0xBEEF0827, {"a": a}, {"y": a.shape}, [op, fw(0.0)],
                                       out_dtype=np.int32)
                np.testing.assert_array_equal(y, fn(a, np.float32(0)).astype(np.int32))
                _, (y,) = self.run_one(0xBEEF0895, {"a": qa, "b": qb}, {"y": a.shape}, [op], np.int32)
                np.testing.assert_array_equal(y, fn(qa, qb).astype(np.int32))
                _, (y,) = self.run_one(0xBEEF0894, {"a": qa}, {"y": a.shape}, [op, int(qa[3, 1]) & 0xFFFFFFFF],
                                       np.int32)
                np.testing.assert_array_equal(y, fn(qa, qa[3, 1]).astype(np.int32))
        ints = [rand_fract(rng, (16, 3)) for _ in range(3)]
        for op, fn in enumerate([np.bitwise_and, np.bitwise_or, np.bitwise_xor]):
            with self.subTest(bitwise=op):
                inputs = {f"i{k}": x for k, x in enumerate(ints)}
                _, (y,) = self.run_one(0xBEEF0825, inputs, {"y": (16, 3)}, [op, 0], np.int32)
                np.testing.assert_array_equal(y, fn.reduce(ints))
                _, (y,) = self.run_one(0xBEEF0825, inputs, {"y": (16, 1)}, [op, 1], np.int32)
                np.testing.assert_array_equal(y[:, 0], fn.reduce(np.hstack(ints), axis=1))
        _, (y,) = self.run_one(0xBEEF0893, {"x": ints[0]}, {"y": (16, 3)}, [0x0F0F], np.int32)
        np.testing.assert_array_equal(y, ints[0] & 0x0F0F)

    def test_range_verdicts(self):
        x = np.array([[0.2], [1.0], [0.0]], np.float32)
        lo, hi = fw(0), fw(1)
        for data, verdict in ((x, 1), (np.vstack([x, [[1.1]]]).astype(np.float32), 0)):
            layout, (flags,) = self.run_one(0xBEEF0829, {"x": data}, {"y": data.shape}, [lo, hi, 9, 2],
                                            out_dtype=np.int32)
            np.testing.assert_array_equal(flags[:, 0], ((data >= 0) & (data <= 1))[:, 0].astype(np.int32))
            self.assertEqual(int(layout.get("m", 10)[0]), verdict)


class Statistics(Test):
    FRAMES, CHANNELS = 64, 3

    def setUp(self):
        self.rng = np.random.default_rng(17)
        self.x = self.rng.standard_normal((self.FRAMES, self.CHANNELS)).astype(np.float32)

    @staticmethod
    def numpy_statistic(code, v, axis=None):
        v = v.astype(np.float64)
        return [np.max(v, axis), np.min(v, axis), np.max(np.abs(v), axis), np.mean(v, axis),
                np.sqrt(np.mean(v * v, axis)), np.std(v, axis), np.var(v, axis), np.mean(v * v, axis),
                np.sum(v, axis), np.sum(v * v, axis)][code]

    def test_whole_block_and_per_channel_statistics(self):
        flat = self.x.ravel()
        for code in range(10):
            with self.subTest(code=code):
                _, (y, i) = self.run_one(0xBEEF0CCB, {"x": self.x}, {"y": (1, 1), "i": (1, 1)}, [code, 0])
                np.testing.assert_allclose(y[0, 0], self.numpy_statistic(code, flat), rtol=1e-5, atol=1e-6)
                expected_index = [np.argmax(flat), np.argmin(flat), np.argmax(np.abs(flat))][code] if code < 3 else -1
                self.assertEqual(int(i.view(np.int32)[0, 0]), expected_index)
                _, (y, i) = self.run_one(0xBEEF0D59, {"x": self.x},
                                         {"y": (1, self.CHANNELS), "i": (1, self.CHANNELS)}, [code])
                np.testing.assert_allclose(y[0], self.numpy_statistic(code, self.x, 0), rtol=1e-5, atol=1e-6)
                if code < 3:
                    arg = [np.argmax(self.x, 0), np.argmin(self.x, 0), np.argmax(np.abs(self.x), 0)][code]
                    np.testing.assert_array_equal(i.view(np.int32)[0], arg)

    def test_running_statistics_over_blocks(self):
        blocks = [self.rng.standard_normal((16, 2)).astype(np.float32) for _ in range(5)]
        codes = {0: 0, 1: 1, 2: 2, 3: 8, 4: 3, 5: 4, 6: 5, 7: 6, 8: 7}  # 0D22 code -> block column code
        for code, column in codes.items():
            with self.subTest(code=code):
                layout = self.open({"x": (16, 2), "y": (1, 1)}, [("m", 0xBEEF0D22, ["x"], ["y"], [code] + [0] * 5)])
                for k, block in enumerate(blocks):
                    layout.write("x", block)
                    layout.pump()
                    seen = np.vstack(blocks[: k + 1])
                    if column == 4:  # RMS of equal blocks: the RMS of all
                        expected = math.sqrt(np.mean(seen.astype(np.float64) ** 2))
                    elif column == 8:
                        expected = float(np.sum(seen, dtype=np.float64))
                    else:
                        expected = self.numpy_statistic(column, seen)
                    np.testing.assert_allclose(layout.read("y")[0, 0], expected, rtol=2e-5, atol=1e-5)
        layout = self.open({"x": (16, 2)}, [("m", 0xBEEF0D20, ["x"], [], [2, 0, 1])])
        for block in blocks:
            layout.write("x", block)
            layout.pump()
        self.assertAlmostEqual(float(layout.get("m", 9, dtype=np.float32)[0]), float(np.abs(np.vstack(blocks)).max()))

    def test_sub_blocks_medians_and_the_channel_reduce(self):
        length, count = 8, 6
        for code in range(10):
            with self.subTest(code=code):
                _, (y,) = self.run_one(0xBEEF0D3C, {"x": self.x}, {"y": (count, 1)}, [length, code, count])
                parts = self.x[: length * count].reshape(count, length * self.CHANNELS)
                np.testing.assert_allclose(y[:, 0], self.numpy_statistic(code, parts, 1), rtol=1e-5, atol=1e-6)
        for frames in (63, 64):
            x = self.x[:frames]
            layout = self.open({"x": x.shape, "y": (1, self.CHANNELS), "s": (frames, 1)},
                               [("m", 0xBEEF0CC9, ["x"], ["y"], [], ["s"])])
            layout.write("x", x)
            layout.pump()
            np.testing.assert_allclose(layout.read("y")[0], np.median(x, axis=0), rtol=1e-6)
        for code in range(11):
            with self.subTest(reduce=code):
                _, (y, i) = self.run_one(0xBEEF0D28, {"x": self.x}, {"y": (self.FRAMES, 1), "i": (self.FRAMES, 1)},
                                         [code])
                v = self.x.astype(np.float64)
                expected = [v.max(1), v.min(1), np.abs(v).max(1), np.abs(v).min(1), v.mean(1),
                            np.sqrt((v * v).mean(1)), v.std(1), v.var(1), (v * v).mean(1), v.sum(1),
                            (v * v).sum(1)][code]
                np.testing.assert_allclose(y[:, 0], expected, rtol=1e-5, atol=1e-6)
                if code < 4:
                    arg = [v.argmax(1), v.argmin(1), np.abs(v).argmax(1), np.abs(v).argmin(1)][code]
                    np.testing.assert_array_equal(i.view(np.int32)[:, 0], arg)


class Levels(Test):
    def test_rounding_modulo_and_sign_match_numpy(self):
        rng = np.random.default_rng(3)
        x = (rng.standard_normal((32, 2)) * 4).astype(np.float32)
        x[0] = [-2.5, 2.5]
        d = (rng.uniform(0.5, 3, (32, 1))).astype(np.float32)
        for cls, words, expected in ((0xBEEF082E, [], np.ceil(x)), (0xBEEF0831, [], np.floor(x)),
                                     (0xBEEF083D, [], np.floor(x + np.float32(0.5))), (0xBEEF083E, [], np.sign(x)),
                                     (0xBEEF08B0, [fw(1.5)], np.mod(x, np.float32(1.5)))):
            with self.subTest(cls=hex(cls)):
                _, (y,) = self.run_one(cls, {"x": x}, {"y": x.shape}, words)
                np.testing.assert_allclose(y, expected, atol=2e-6)
        _, (y,) = self.run_one(0xBEEF08B0, {"x": x, "d": d}, {"y": x.shape}, [0])
        np.testing.assert_allclose(y, np.mod(x, d), atol=4e-6)

    def test_fixed_point_levels_against_log2_and_exp2(self):
        rng = np.random.default_rng(9)
        x = np.concatenate([rng.integers(1, INT32_MAX, 200), 2 ** np.arange(31), [INT32_MAX]]).astype(np.int32)
        x = np.concatenate([x, -x[:50]]).reshape(-1, 1)
        level = np.log2(np.abs(x.astype(np.float64)) / 2 ** 31)
        _, (y,) = self.run_one(0xBEEF0899, {"x": x}, {"y": x.shape}, [], np.int32)
        np.testing.assert_allclose(y / 2 ** 31, (level + 8) / 256, atol=1e-5)
        _, (db,) = self.run_one(0xBEEF088D, {"x": x}, {"y": x.shape}, [], np.int32)
        np.testing.assert_allclose(db / 2 ** 31, (20 * level * math.log10(2) + 48.1648) / 256, atol=4e-5)
        # 0xBEEF08D5 undoes 0xBEEF088D within the levels' resolution.
        _, (back,) = self.run_one(0xBEEF08D5, {"x": db}, {"y": x.shape}, [], np.int32)
        magnitude = np.minimum(np.abs(x.astype(np.float64)), INT32_MAX)
        np.testing.assert_allclose(back, magnitude, rtol=2e-3, atol=64)
        _, (power,) = self.run_one(0xBEEF08D4, {"x": db}, {"y": x.shape}, [], np.int32)
        expected = np.minimum(10 ** ((db / 2 ** 31) * 256 / 10) / 256 * 2 ** 31, INT32_MAX)  # 10^(256 x / 10) / 256
        np.testing.assert_allclose(power, expected, rtol=4e-3, atol=64)
        z = np.linspace(-0.5, 0.47, 400).astype(np.float64)
        zq = np.round(z * 2 ** 31).astype(np.int32).reshape(-1, 1)
        _, (e,) = self.run_one(0xBEEF08AD, {"x": zq}, {"y": zq.shape}, [], np.int32)
        expected = np.minimum(np.exp2(32 * (zq / 2 ** 31) - 15) * 2 ** 31, INT32_MAX)
        np.testing.assert_allclose(e, expected, rtol=1e-3, atol=16)  # the sextic holds 2^f to about 5e-4

    def test_power_function_within_fixed_point_resolution(self):
        rng = np.random.default_rng(4)
        x = rng.integers(-INT32_MAX, INT32_MAX, 500).astype(np.int32)
        e = rng.integers(1, INT32_MAX, 500).astype(np.int32)
        x[:3], e[:3] = [0x40000000, 0, INT32_MIN], [0x40000000, 0x40000000, 0x7FFFFFFF]
        _, (y,) = self.run_one(0xBEEF08AC, {"x": x.reshape(-1, 1), "e": e.reshape(-1, 1)}, {"y": (500, 1)}, [],
                               np.int32)
        magnitude = np.minimum(np.abs(x.astype(np.float64)), INT32_MAX) / 2 ** 31
        expected = np.minimum(magnitude ** (e / 2 ** 31) * 2 ** 31, INT32_MAX)
        np.testing.assert_allclose(y[:, 0], expected, rtol=1e-6, atol=4)
        self.assertEqual(int(y[0, 0]) >> 16, 0x5A82)


class Switches(Test):
    BLOCK = 256

    def tones(self, blocks, channels=2):
        t = np.arange(blocks * self.BLOCK) / RATE
        a = np.sin(2 * np.pi * 440 * t)
        b = 0.8 * np.sin(2 * np.pi * 660 * t + 1.0)
        shape = (blocks, self.BLOCK, channels)
        return (np.repeat(a[:, None], channels, 1).astype(np.float32).reshape(shape),
                np.repeat(b[:, None], channels, 1).astype(np.float32).reshape(shape))

    def largest_own_step(self, *signals):
        return max(np.abs(np.diff(s.reshape(-1, s.shape[-1]), axis=0)).max() for s in signals)

    def drive(self, layout, a, b, change_at, change):
        out, completed = [], None
        for k in range(len(a)):
            if k == change_at:
                change(layout)
            layout.write("a", a[k])
            layout.write("b", b[k])
            layout.pump()
            out.append(layout.read("y").copy())
            if completed is None and k >= change_at and int(layout.get("m", 11)[0]) == 1:
                completed = k
        return np.concatenate(out), completed

    def test_crossfading_switch_completes_in_about_46_ms_without_steps(self):
        blocks = 40
        a, b = self.tones(blocks)
        shape = (self.BLOCK, 2)
        ten_ms = fw(10.0)
        layout = self.open({"a": shape, "b": shape, "y": shape},
                           [("m", 0xBEEF0FED, ["a", "b"], ["y"], [0, ten_ms, 0, 0, 0])])
        y, completed = self.drive(layout, a, b, 2, lambda l: self.assertEqual(l.set("m", 8, np.array([1], np.uint32)), 0))
        self.assertIsNotNone(completed)
        done_ms = (completed - 2 + 1) * self.BLOCK / RATE * 1000
        self.assertGreater(done_ms, 40)
        self.assertLess(done_ms, 52)
        self.assertLessEqual(np.abs(np.diff(y, axis=0)).max(), 1.1 * self.largest_own_step(a, b))
        np.testing.assert_array_equal(y[-self.BLOCK:], b[-1])
        # The fract32 twin completes earlier (old gain at 0.1).
        q = [(s * 2 ** 30).astype(np.int32) for s in (a, b)]
        layout = self.open({"a": shape, "b": shape, "y": shape},
                           [("m", 0xBEEF0FEC, ["a", "b"], ["y"], [0, ten_ms, 0, 0, 0])])
        _, fract_completed = self.drive(layout, q[0], q[1], 2,
                                        lambda l: self.assertEqual(l.set("m", 8, np.array([1], np.uint32)), 0))
        self.assertLess(fract_completed, completed)

    def test_fade_switches_and_routers_never_jump(self):
        blocks = 60
        a, b = self.tones(blocks)
        shape = (self.BLOCK, 2)
        ten_ms = fw(10.0)
        hold = [0, ten_ms, fw(20.0)] + [0] * 8
        route = lambda l, sources: self.assertEqual(l.set("m", 10, np.array(sources, np.uint32), pointer=True), 0)
        select = lambda l: self.assertEqual(l.set("m", 8, np.array([1], np.uint32)), 0)
        control = lambda l: l.write("c", np.array([[1]], np.int32))
        # (class, words, fract, inputs, set-up, change)
        cases = ((0xBEEF0FEF, [0, ten_ms, 0, 0, 0], False, ["a", "b"], None, select),
                 (0xBEEF0FEE, [0, ten_ms, 0, 0, 0], True, ["a", "b"], None, select),
                 (0xBEEF0FEA, [ten_ms, 0, 0, 0, 0], False, ["c", "a", "b"], None, control),
                 (0xBEEF0868, hold, False, ["a", "b"], None, select),
                 (0xBEEF08A4, hold, True, ["a", "b"], None, select),
                 (0xBEEF0865, [ten_ms, 0], False, ["a", "b"], lambda l: route(l, [0, 1]),
                  lambda l: route(l, [1 << 16, (1 << 16) | 1])),
                 (0xBEEF08AF, [ten_ms, 0], True, ["a", "b"], lambda l: route(l, [0, 1]),
                  lambda l: route(l, [1 << 16, (1 << 16) | 1])))
        for cls, words, fract, inputs, setup, change in cases:
            with self.subTest(cls=hex(cls)):
                layout = self.open({"a": shape, "b": shape, "c": (1, 1), "y": shape},
                                   [("m", cls, inputs, ["y"], words)])
                if setup:
                    setup(layout)
                scale = 2.0 ** 30 if fract else 1.0
                out = []
                for k in range(blocks):
                    if k == 3:
                        change(layout)
                    for name, signal in (("a", a[k]), ("b", b[k])):
                        layout.write(name, (signal * scale).astype(np.int32) if fract else signal)
                    layout.pump()
                    out.append(layout.read("y", np.int32 if fract else np.float32) / scale)
                y = np.concatenate(out)
                self.assertLessEqual(np.abs(np.diff(y, axis=0)).max(), 1.1 * self.largest_own_step(a, b))
                np.testing.assert_allclose(y[-self.BLOCK:], b[-1], atol=1e-4)
        # A selection beyond the inputs fades to silence and stays there.
        layout = self.open({"a": shape, "b": shape, "y": shape}, [("m", 0xBEEF0FEF, ["a", "b"], ["y"],
                                                                    [0, ten_ms, 0, 0, 0])])
        for k in range(blocks):
            if k == 3:
                layout.set("m", 8, np.array([7], np.uint32))
            layout.write("a", a[k])
            layout.write("b", b[k])
            layout.pump()
        self.assertLess(np.abs(layout.read("y")).max(), 1e-5)

    def test_hold_blocks_by_ceil(self):
        for rate, hold_ms, block, expected in ((48000, 20, 256, 4), (48000, 16, 768, 1), (16000, 16, 256, 1),
                                               (16000, 50, 160, 5), (48000, 0, 256, 0)):
            description = describe({"a": (block, 1), "b": (block, 1), "y": (block, 1)},
                                   [("m", 0xBEEF0868, ["a", "b"], ["y"],
                                     [0, 0, fw(hold_ms)] + [0] * 8)])
            for wire in description["wires"]:
                wire["sampleRate"] = rate
            layout = ref.Layout(description)
            self.addCleanup(layout.close)
            self.assertEqual(int(layout.get("m", 16)[0]), expected, (rate, hold_ms, block))
            self.assertEqual(expected, math.ceil(rate * hold_ms / (block * 1000)))


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
