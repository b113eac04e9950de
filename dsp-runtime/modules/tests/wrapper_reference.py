#!/usr/bin/python3
"""Compound wrappers against numpy and scipy.

Usage: wrapper_reference.py <module harness library>

Delays set in ms equal numpy shifts of the input over many blocks; the preset filter's cascade,
loaded with a preset from its table, equals scipy.signal.sosfilt from rest; the channel range
mapper equals numpy's clip and linear map; noise with a level is uniform over [-level, level]
(Kolmogorov-Smirnov against scipy.stats.uniform).
"""
import sys
import unittest

import numpy as np
from scipy import signal, stats

import module_reference as ref
from signal_reference import describe

RATE = 48000
BLOCK = 32


class Wrappers(unittest.TestCase):
    def open(self, wires, modules):
        layout = ref.Layout(describe(wires, modules))
        self.addCleanup(layout.close)
        return layout

    def run_blocks(self, layout, source, sink, x):
        out = []
        for start in range(0, len(x), BLOCK):
            if source:
                layout.write(source, x[start:start + BLOCK])
            layout.pump()
            out.append(layout.read(sink).copy())
        return np.concatenate(out)

    def test_delays_in_ms_shift_the_signal(self):
        x = np.random.default_rng(1).standard_normal((BLOCK * 40, 2)).astype(np.float32)
        layout = self.open({"in": (BLOCK, 2), "out": (BLOCK, 2), "cin": (BLOCK, 2), "cout": (BLOCK, 2)},
                           [("d", 0xBEEF0801, ["in"], ["out"],
                             [int(w) for w in ref.words(np.array([10.0, 2.5], np.float32))] + [0]),
                            ("c", 0xBEEF0D58, ["cin"], ["cout"], [0, 0, 200])])
        # 0.5 ms and 3 ms at 48 kHz: 24 and 144 samples.
        self.assertEqual(layout.set("c", 11, np.array([0.5, 3.0], np.float32), pointer=True), 0)
        out = []
        for start in range(0, len(x), BLOCK):
            layout.write("in", x[start:start + BLOCK])
            layout.write("cin", x[start:start + BLOCK])
            layout.pump()
            out.append((layout.read("out").copy(), layout.read("cout").copy()))
        y = np.concatenate([o[0] for o in out])
        cy = np.concatenate([o[1] for o in out])
        shifted = lambda v, d: np.concatenate([np.zeros(d, np.float32), v[:len(v) - d]])
        for c in range(2):
            np.testing.assert_array_equal(y[:, c], shifted(x[:, c], 120))
        np.testing.assert_array_equal(cy[:, 0], shifted(x[:, 0], 24))
        np.testing.assert_array_equal(cy[:, 1], shifted(x[:, 1], 144))

    def test_preset_filter_loads_a_preset_from_rest(self):
        stages = 2
        presets = [signal.butter(2 * stages, f, output="sos", fs=RATE) for f in np.linspace(500, 8000, 8)]
        table = np.concatenate([np.column_stack([s[:, :3], s[:, 4:]]).ravel() for s in presets]).astype(np.float32)
        layout = self.open({"in": (BLOCK, 1), "out": (BLOCK, 1), "s0": (BLOCK, 1), "s1": (BLOCK, 1)},
                           [("p", 0xBEEF0CBE, ["in"], ["out"], [0, stages], ["s0", "s1"])])
        self.assertEqual(layout.set("p", 10, table, pointer=True), 0)
        x = np.random.default_rng(2).standard_normal((BLOCK * 30, 1)).astype(np.float32)
        for preset in (5, 7):
            self.assertEqual(layout.set("p", 8, np.array([preset], np.uint32)), 0)
            y = self.run_blocks(layout, "in", "s0", x)
            used = np.column_stack([table.reshape(8, stages, 5)[preset][:, :3], np.ones(stages),
                                    table.reshape(8, stages, 5)[preset][:, 3:]]).astype(np.float64)
            np.testing.assert_allclose(y[:, 0], signal.sosfilt(used, x[:, 0].astype(np.float64)), atol=2e-5)
        # Index 9 loads the last preset, as 7 did.
        self.assertEqual(layout.set("p", 8, np.array([9], np.uint32)), 0)
        np.testing.assert_allclose(self.run_blocks(layout, "in", "s0", x)[:, 0], y[:, 0], atol=0)

    def test_range_mapper_is_clip_then_linear(self):
        a, c, b, d = -0.5, 2.0, 10.0, -4.0
        layout = self.open({"in": (BLOCK, 3), "out": (BLOCK, 1), "s0": (BLOCK, 1)},
                           [("m", 0xBEEF0D5B, ["in"], ["out"],
                             [2] + [int(w) for w in ref.words(np.array([a, c, b, d], np.float32))], ["s0"])])
        x = (np.random.default_rng(3).standard_normal((BLOCK * 8, 3)) * 2).astype(np.float32)
        y = self.run_blocks(layout, "in", "out", x)[:, 0]
        slope = np.float32((np.float32(d) - np.float32(b)) / (np.float32(c) - np.float32(a)))
        expected = np.clip(x[:, 1], a, c).astype(np.float64) * slope + (b - float(slope) * a)
        np.testing.assert_allclose(y, expected, rtol=0, atol=1e-5)

    def test_noise_level_gives_uniform_noise(self):
        level = 0.25
        layout = self.open({"out": (256, 1), "s0": (256, 1)},
                           [("n", 0xBEEF087C, [], ["out"], [int(ref.words(np.array([level], np.float32))[0])],
                             ["s0"])])
        for _ in range(300):  # the level glides in
            layout.pump()
        y = np.concatenate([self.run_blocks(layout, None, "out", np.zeros((256, 1)))[:, 0] for _ in range(40)])
        self.assertLessEqual(np.abs(y).max(), level)
        self.assertAlmostEqual(float(np.mean(y)), 0.0, delta=0.01)
        self.assertGreater(stats.kstest(y, stats.uniform(-level, 2 * level).cdf).pvalue, 1e-3)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
