#!/usr/bin/python3
"""Every gliding gain class against a numpy one-pole reference.

Usage: glide_reference.py <path of the module harness library>

One table lists each class with the words, arrays or control values that give it a start gain S
and a target T. A constant input runs through it for two blocks; the gain it applies (output over
input) must follow g[n] = g[n-1] (1 - c) + c T with c = 1 - exp(-1 / (tau fs)), reach 63.2 % of
the step after tau, and jump at once for tau = 0 and for tau (ms) x fs (Hz) below 100. The kernels
fuse their multiply-adds, so the comparison uses tolerances, not bit equality.
"""
import math
import sys
import unittest
from dataclasses import dataclass, field

import numpy as np

import module_reference as ref

RATE = 48000.0
FRAMES = 480
Q31 = 2.0 ** 31
X_FLOAT, X_FRACT = 0.5, 0x40000000


def fw(value):
    return int(ref.words(np.float32(value))[0])


def fract(value):
    return int(np.clip(np.round(value * Q31), -Q31, Q31 - 1)) & 0xFFFFFFFF


@dataclass
class Row:
    cls: int
    fract: bool
    words: object           # tau (ms) -> public words
    start: float
    target: float
    arrays: dict = field(default_factory=dict)  # private index -> words written after creation
    control: list = None    # control wire words (one channel)


def ms(t):
    return fw(t)


ONE_FRACT = 0x7FFFFFFF
ROWS = [
    Row(0xBEEF0FF7, False, lambda t: [fw(1.0), ms(t), fw(0.25), 0], 0.25, 1.0),
    Row(0xBEEF08BC, True, lambda t: [fw(1.0), ms(t), 0, fract(0.25), 0, 0, fw(1.0)], 0.25, 1.0),
    Row(0xBEEF0FF5, False, lambda t: [fw(-6.0), fw(1.0), ms(t), 0, 0], 1.0, 10 ** (-6 / 20)),
    Row(0xBEEF08BA, True, lambda t: [ms(t), fw(-6.0), 0, ONE_FRACT, 0, 0, fw(1.0)], 1.0, 10 ** (-6 / 20)),
    Row(0xBEEF0819, False, lambda t: [ms(t), fw(0.1), 0], 0.1, 10 ** (-3 / 20), control=[fw(-3.0)]),
    Row(0xBEEF0813, False, lambda t: [fw(0.5), ms(t), 0, 0, fw(1.0), 0], 1.0, 0.5),
    Row(0xBEEF081C, False, lambda t: [1, ms(t), fw(1.0), 0, 0], 1.0, 0.0),
    Row(0xBEEF08A1, True, lambda t: [1, ms(t), ONE_FRACT, 0, 0], 1.0, 0.0),
    Row(0xBEEF0815, False, lambda t: [1, ms(t), fw(1.0), 0], 1.0, -1.0),
    Row(0xBEEF0891, True, lambda t: [1, ms(t), fw(1.0), 0, 0, 0], 1.0, -1.0),
    Row(0xBEEF0FFA, False, lambda t: [ms(t), 0], 0.0, 0.75, arrays={0: [fw(0.75)]}),
    Row(0xBEEF08BF, True, lambda t: [ms(t), 0, 0, fw(1.0)], 0.0, 0.75, arrays={0: [fw(0.75)]}),
    Row(0xBEEF0FF8, False, lambda t: [ms(t), 0], 0.0, 10 ** (-6 / 20), arrays={0: [fw(-6.0)]}),
    Row(0xBEEF08BD, True, lambda t: [ms(t), 0, 0, fw(1.0)], 0.0, 10 ** (-6 / 20), arrays={0: [fw(-6.0)]}),
    Row(0xBEEF0814, False, lambda t: [fw(-6.0), ms(t), 1, 0], 0.0, 1.0, arrays={0: [fw(6.0)]}),
    Row(0xBEEF081B, False, lambda t: [ms(t), 0], 0.0, 1.0),
    Row(0xBEEF08A3, True, lambda t: [ms(t), 0], 0.0, 1.0),
    Row(0xBEEF081E, False, lambda t: [1, ms(t), 0], 0.0, 1.0),
    Row(0xBEEF08B6, True, lambda t: [ms(t), 1, 0], 0.0, 1.0),
    Row(0xBEEF0D0B, False, lambda t: [1, ms(t), 0], 0.0, -1.0, arrays={0: [1]}),
    Row(0xBEEF08DB, False, lambda t: [ms(t), 0], 0.0, 0.6, control=[fw(0.6)]),
    Row(0xBEEF0818, False, lambda t: [ms(t), fw(0.2), 0], 0.2, 0.9, control=[fw(0.9)]),
    # Post-shift 8: a control word of 2^23 (1/256) is a gain of 1.0.
    Row(0xBEEF08B3, True, lambda t: [ms(t), 0, 0, 0], 0.0, 0.5, control=[0x00400000]),
]


def one_pole(start, target, tau_ms, n):
    """The gain of samples 1 .. n: one glide step before each sample."""
    c = 1.0 if tau_ms * RATE < 100.0 else 1.0 - math.exp(-1000.0 / (RATE * tau_ms))
    return target + (start - target) * (1.0 - c) ** np.arange(1, n + 1)


class Glides(unittest.TestCase):
    def applied_gain(self, row, tau_ms, blocks=2):
        wires = {"x": (FRAMES, 1), "y": (FRAMES, 1)}
        inputs = ["x"]
        if row.control is not None:
            wires["c"] = (len(row.control), 1)
            inputs = ["c", "x"]
        description = ref.describe(wires, [("m", row.cls, inputs, ["y"], row.words(tau_ms))])
        layout = ref.Layout(description)
        self.addCleanup(layout.close)
        public = len(row.words(tau_ms))
        for index, values in row.arrays.items():
            self.assertEqual(layout.set("m", 8 + public + index, np.array(values, np.uint32), pointer=True), 0)
        if row.control is not None:
            layout.write("c", np.array(row.control, np.uint32).reshape(-1, 1))
        gains = []
        for _ in range(blocks):
            if row.fract:
                layout.write("x", np.full((FRAMES, 1), X_FRACT, np.int32))
                layout.pump()
                gains.append(layout.read("y", np.int32)[:, 0].astype(np.float64) / X_FRACT)
            else:
                layout.write("x", np.full((FRAMES, 1), X_FLOAT, np.float32))
                layout.pump()
                gains.append(layout.read("y")[:, 0].astype(np.float64) / X_FLOAT)
        return np.concatenate(gains)

    def test_every_gliding_class_follows_the_one_pole_reference(self):
        for row in ROWS:
            with self.subTest(cls=hex(row.cls)):
                g = self.applied_gain(row, 10.0)
                expected = one_pole(row.start, row.target, 10.0, len(g))
                tolerance = 2e-4 if row.fract else 1e-5
                np.testing.assert_allclose(g, expected, atol=tolerance * max(1.0, abs(row.target - row.start)) * 5)
                reached = (g[FRAMES - 1] - row.start) / (row.target - row.start)
                self.assertAlmostEqual(reached, 1.0 - math.exp(-1.0), delta=0.005)

    def test_short_times_jump_at_once(self):
        for row in ROWS:
            for tau in (0.0, 0.002):  # tau (ms) x fs (Hz) = 96, below 100
                with self.subTest(cls=hex(row.cls), tau=tau):
                    g = self.applied_gain(row, tau, blocks=1)
                    np.testing.assert_allclose(g, np.full(FRAMES, row.target), atol=2e-6 if not row.fract else 1e-6 * 256)


class Trajectories(unittest.TestCase):
    def two_inputs(self, cls, words, fract):
        wires = {"a": (64, 1), "b": (64, 1), "ya": (64, 1), "yb": (64, 1)}
        layout = ref.Layout(ref.describe(wires, [("m", cls, ["a", "b"], ["ya", "yb"], words)]))
        self.addCleanup(layout.close)
        dtype = np.int32 if fract else np.float32
        x = X_FRACT if fract else X_FLOAT
        for name in ("a", "b"):
            layout.write(name, np.full((64, 1), x, dtype))
        layout.pump()
        return [layout.read(n, dtype)[:, 0].astype(np.float64) / x for n in ("ya", "yb")]

    def test_shared_trajectories_repeat_and_chained_ones_continue(self):
        a, b = self.two_inputs(0xBEEF0FF7, [fw(1.0), fw(1.0), 0, 0], False)
        np.testing.assert_array_equal(a, b)
        a, b = self.two_inputs(0xBEEF08BC, [fw(1.0), fw(5.0), 0, 0, 0, 0, fw(1.0)], True)
        reference = one_pole(0.0, 1.0, 5.0, 128)
        np.testing.assert_allclose(a, reference[:64], atol=1e-5)
        np.testing.assert_allclose(b, reference[64:], atol=1e-5)
        self.assertGreater(b[0], a[-1])


class ControlSteps(unittest.TestCase):
    def test_one_gain_step_per_control_value(self):
        # 64 audio frames, 4 control values: the gain changes every 16 frames, constant within.
        values = [0.25, 0.5, 1.0, 0.75]
        layout = ref.Layout(ref.describe({"c": (4, 1), "x": (64, 1), "y": (64, 1)},
                                         [("m", 0xBEEF08B5, ["c", "x"], ["y"], [fw(2.0), 1, 0, 0])]))
        self.addCleanup(layout.close)
        layout.write("c", np.array(values, np.float32).reshape(4, 1))
        layout.write("x", np.full((64, 1), X_FRACT, np.int32))
        layout.pump()
        y = layout.read("y", np.int32)[:, 0].astype(np.float64) / X_FRACT
        segments = y.reshape(4, 16)
        self.assertTrue(np.all(segments == segments[:, :1]))
        c = 1.0 - math.exp(-1000.0 / ((RATE / 16) * 2.0))
        g, expected = 0.0, []
        for v in values:
            g = g * (1 - c) + c * v
            expected.append(g)
        np.testing.assert_allclose(segments[:, 0], expected, atol=1e-4)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
