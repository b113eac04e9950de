#!/usr/bin/python3
"""Mutes, soft mutes, duckers, timed output stages, crossfades and balance against numpy.

Usage: gain_events_reference.py <path of the module harness library>

The soft mutes must follow 0.5 (1 +- cos(pi k / N)) and be silent exactly N frames after the
request; the mute/solo bank, the ducker and the timed output stage are checked block by block
against numpy models of their rules; the crossfade and balance laws against their formulas.
"""
import math
import sys
import unittest

import numpy as np

import module_reference as ref

RATE = 48000.0
Q31 = 2.0 ** 31


def fw(value):
    return int(ref.words(np.float32(value))[0])


def f32(value):
    return float(np.float32(value))


class LayoutTest(unittest.TestCase):
    def open(self, wires, modules):
        layout = ref.Layout(ref.describe(wires, modules))
        self.addCleanup(layout.close)
        return layout

    def word(self, layout, module, k, dtype=np.float32):
        return layout.get(module, 8 + k, 1, dtype)[0]


class SoftMutes(LayoutTest):
    FRAMES = 256

    def fade(self, cls, fract):
        """Mute then unmute at 10 ms: the gains of both fades and the output, block by block."""
        frames = self.FRAMES
        layout = self.open({"x": (frames, 2), "y": (frames, 2), "g": (frames, 1)},
                           [("m", cls, ["x"], ["y", "g"], [0, 0, 0, fw(10.0), fw(10.0)] + [0] * 13)])
        dtype = np.int32 if fract else np.float32
        x = np.full((frames, 2), 0x40000000 if fract else 0.5, dtype)
        scale = Q31 if fract else 1.0

        def blocks(n):
            gains, outs = [], []
            for _ in range(n):
                layout.write("x", x)
                layout.pump()
                gains.append(layout.read("g", dtype)[:, 0].astype(np.float64) / scale)
                outs.append(layout.read("y", dtype).astype(np.float64) / scale)
            return np.concatenate(gains), np.concatenate(outs)

        passing, _ = blocks(1)
        np.testing.assert_allclose(passing, 1.0, atol=1e-9)
        self.assertEqual(layout.set("m", 8, np.array([1], np.uint32)), 0)
        mute, out = blocks(3)
        self.assertEqual(self.word(layout, "m", 0, np.int32), 1)
        self.assertEqual(layout.set("m", 8, np.array([0], np.uint32)), 0)
        unmute, _ = blocks(3)
        self.assertEqual(self.word(layout, "m", 0, np.int32), 0)
        return mute, unmute, out

    def test_fades_follow_the_raised_cosine_and_end_silent_after_n_frames(self):
        n = 480  # 10 ms at 48 kHz
        k = np.arange(n)
        for cls, fract in ((0xBEEF0D13, False), (0xBEEF0D12, True)):
            with self.subTest(cls=hex(cls)):
                mute, unmute, out = self.fade(cls, fract)
                tolerance = 1e-5
                np.testing.assert_allclose(mute[:n], 0.5 * (1 + np.cos(np.pi * k / n)), atol=tolerance)
                self.assertTrue(np.all(mute[n:] == 0.0), "silent exactly N frames after the request")
                self.assertTrue(np.all(out[n:] == 0.0))
                self.assertGreater(out[n - 1, 0], 0.0)
                np.testing.assert_allclose(out[:n, 1], 0.5 * mute[:n], atol=tolerance)
                np.testing.assert_allclose(unmute[:n], 0.5 * (1 - np.cos(np.pi * k / n)), atol=tolerance)
                np.testing.assert_allclose(unmute[n:], 1.0, atol=1e-9)

    def test_requests_wait_for_the_running_fade_and_unmute_while_passing_is_ignored(self):
        frames = self.FRAMES
        layout = self.open({"x": (frames, 1), "y": (frames, 1)},
                           [("m", 0xBEEF0D13, ["x"], ["y"], [0, 0, 0, fw(10.0), fw(10.0)] + [0] * 13)])
        x = np.ones((frames, 1), np.float32)
        layout.write("x", x)
        self.assertEqual(layout.set("m", 8, np.array([0], np.uint32)), 0)  # unmute while passing
        layout.pump()
        self.assertEqual(self.word(layout, "m", 6, np.int32), 1)
        self.assertEqual(self.word(layout, "m", 1, np.int32), 0, "ignored and cleared")
        self.assertEqual(layout.set("m", 8, np.array([1], np.uint32)), 0)
        layout.pump()  # 256 of 480 mute frames
        self.assertEqual(layout.set("m", 8, np.array([0], np.uint32)), 0)  # unmute during the mute fade
        layout.pump()
        y = layout.read("y")[:, 0]
        done = 480 - 256
        self.assertTrue(np.all(y[:done] > 0.0), "the mute fade completes first")
        self.assertEqual(y[done], 0.0)
        np.testing.assert_allclose(y[done:], 0.5 * (1 - np.cos(np.pi * np.arange(256 - done) / 480)), atol=1e-5)
        self.assertEqual(self.word(layout, "m", 6, np.int32), 3, "then the unmute fade runs")

    def test_a_fade_time_of_zero_flips_without_fade_frames(self):
        layout = self.open({"x": (8, 1), "y": (8, 1)}, [("m", 0xBEEF0D13, ["x"], ["y"], [0] * 18)])
        layout.write("x", np.ones((8, 1), np.float32))
        layout.pump()
        self.assertEqual(layout.set("m", 8, np.array([1], np.uint32)), 0)
        layout.pump()
        np.testing.assert_array_equal(layout.read("y")[:, 0], np.zeros(8))
        self.assertEqual(self.word(layout, "m", 0, np.int32), 1)


class MuteSoloBank(LayoutTest):
    def test_bank_targets_follow_the_solo_and_mute_rules(self):
        for solo, mute, gains in (([0, 1, 0, 0], [0, 1, 0, 0], [0, 0, 0, 0]),
                                  ([0, 0, 0, 0], [2, 1, 0, 0], [1, 0, 1, 1]),
                                  ([0, 0, 1, 0], [0, 0, 0, 2], [0, 0, 1, 0])):
            with self.subTest(solo=solo, mute=mute):
                layout = self.open({"x": (16, 4), "y": (16, 4)},
                                   [("m", 0xBEEF081E, ["x"], ["y"], [4, fw(0.0), 0])])
                self.assertEqual(layout.set("m", 11, np.array(solo, np.uint32), pointer=True), 0)
                self.assertEqual(layout.set("m", 12, np.array(mute, np.uint32), pointer=True), 0)
                x = np.random.default_rng(1).uniform(-1, 1, (16, 4)).astype(np.float32)
                layout.write("x", x)
                layout.pump()
                np.testing.assert_array_equal(layout.read("y"), x * np.array(gains, np.float32))


class Ducker(LayoutTest):
    FRAMES = 256

    def run_ducker(self, triggers, attack=1.0, hold=20.0, release=5.0, duck_db=-20.0):
        frames = self.FRAMES
        layout = self.open({"t": (1, 1), "x": (frames, 1), "y": (frames, 1)}, [
            ("d", 0xBEEF0CF1, ["t", "x"], ["y"],
             [fw(duck_db), fw(attack), fw(hold), fw(release), 0, 0, 0, 0, 0, 0, fw(1.0), fw(1.0), fw(1.0)]),
        ])
        layout.write("x", np.ones((frames, 1), np.float32))
        gains = []
        for trigger in triggers:
            layout.write("t", np.array([[trigger]], np.float32))
            layout.pump()
            gains.append(layout.read("y")[-1, 0])
        return layout, np.array(gains)

    def test_a_trigger_every_block_never_releases(self):
        layout, gains = self.run_ducker([1.0] * 60)
        self.assertAlmostEqual(gains[-1], 0.1, delta=1e-4)
        self.assertTrue(np.all(np.diff(gains) <= 0.0))

    def test_one_trigger_ducks_for_the_hold_blocks_then_releases(self):
        hold_blocks = int(RATE * 0.001 * (1.0 * 3 + 20.0) / self.FRAMES)  # 4
        layout, gains = self.run_ducker([1.0] + [0.0] * 20)
        self.assertEqual(self.word(layout, "d", 8, np.int32), hold_blocks)
        np.testing.assert_allclose(gains[:hold_blocks], 0.1, atol=0.01)
        self.assertAlmostEqual(gains[-1], 1.0, delta=1e-3)
        self.assertEqual(self.word(layout, "d", 9, np.int32), hold_blocks - 20, "the countdown goes on below 0")
        self.assertLess(gains[hold_blocks - 1], 0.2)
        self.assertGreater(gains[hold_blocks], 0.2, "the release starts as the countdown passes 1")


class TimedOutputStage(LayoutTest):
    def test_half_a_second_at_256_frames_passes_94_blocks(self):
        frames = 256
        layout = self.open({"x": (frames, 2), "y": (frames, 2)},
                           [("s", 0xBEEF0D42, ["x"], ["y"], [fw(0.5), 0, 0, 0, 0, 0, 1] + [0] * 5)])
        x = np.random.default_rng(2).uniform(-1, 1, (frames, 2)).astype(np.float32)
        passed = 0
        for _ in range(100):
            layout.write("x", x)
            layout.pump()
            if np.array_equal(layout.read("y"), x):
                passed += 1
            else:
                np.testing.assert_array_equal(layout.read("y"), 0.0)
        self.assertEqual(passed, 94)
        self.assertEqual(int(RATE * 0.5 / frames + 0.5), 94)

    def test_pattern_mode_loops_the_pattern_into_every_channel(self):
        layout = self.open({"x": (4, 2), "y": (4, 2)},
                           [("s", 0xBEEF0D42, ["x"], ["y"], [0, 2, 0, fw(1.0), 0, 0, 3] + [0] * 5)])
        self.assertEqual(layout.set("s", 8 + 12, np.array([1.0, 2.0, 3.0], np.float32), pointer=True), 0)
        out = []
        for _ in range(2):
            layout.pump()
            out.append(layout.read("y").copy())
        y = np.concatenate(out)
        np.testing.assert_array_equal(y[:, 0], [1, 2, 3, 1, 2, 3, 1, 2])
        np.testing.assert_array_equal(y[:, 1], y[:, 0])


class CrossfadeAndBalance(LayoutTest):
    def mix(self, cls, words, control=None, frames=8):
        rng = np.random.default_rng(4)
        a = rng.uniform(-1, 1, (frames, 2)).astype(np.float32)
        b = rng.uniform(-1, 1, (frames, 2)).astype(np.float32)
        wires = {"a": (frames, 2), "b": (frames, 2), "y": (frames, 2)}
        inputs = ["a", "b"]
        if control is not None:
            wires["c"] = (1, 1)
            inputs = ["c"] + inputs
        layout = self.open(wires, [("m", cls, inputs, ["y"], words)])
        if control is not None:
            layout.write("c", np.array([[control]], np.float32))
        layout.write("a", a)
        layout.write("b", b)
        layout.pump()
        return a.astype(np.float64), b.astype(np.float64), layout.read("y").astype(np.float64)

    def test_parameter_crossfade_laws(self):
        for x, law, ga, gb in ((0.5, 0, 0.5, 0.5), (0.5, 1, 0.25, 0.25), (0.2, 1, 0.64, 0.04), (1.5, 0, -0.5, 1.5)):
            with self.subTest(x=x, law=law):
                a, b, y = self.mix(0xBEEF085F, [fw(x), law, 0, 0, 0, 0])
                np.testing.assert_allclose(y, ga * a + gb * b, atol=1e-6)

    def test_control_wire_crossfader_clamps_and_follows_its_laws(self):
        def p(t):
            t = np.float32(t)
            return float(t * t * np.float32(np.float32(np.float32(t * np.float32(3.3137)) - np.float32(8.6274)) * t
                                             + np.float32(6.3137)))
        self.assertAlmostEqual(p(0.5), math.sqrt(0.5), delta=1e-3)
        for control, law, ga, gb in ((1.7, 0, 0.0, 1.0), (-0.2, 0, 1.0, 0.0), (float("nan"), 0, 0.0, 1.0),
                                     (0.5, 0, 0.5, 0.5), (0.5, 1, p(0.5), p(0.5)), (0.25, 1, p(0.75), p(0.25))):
            with self.subTest(control=control, law=law):
                a, b, y = self.mix(0xBEEF0812, [0, law, 0, 0, 0], control)
                np.testing.assert_allclose(y, ga * a + gb * b, atol=1e-5)

    def test_balance_splits_by_cosine_and_sine(self):
        for cls, fract in ((0xBEEF087D, False), (0xBEEF0888, True)):
            for b in (-1.0, -0.5, 0.0, 0.5, 1.0):
                with self.subTest(cls=hex(cls), b=b):
                    layout = self.open({"x0": (4, 1), "x1": (4, 2), "y0": (4, 1), "y1": (4, 2)},
                                       [("m", cls, ["x0", "x1"], ["y0", "y1"], [fw(b), 0, 0, 0, 0, 0, 0])])
                    angle = np.float32(np.float32(0.7853982) + np.float32(np.float32(b) * np.float32(0.7853982)))
                    dtype = np.int32 if fract else np.float32
                    one = 0x40000000 if fract else 0.5
                    layout.write("x0", np.full((4, 1), one, dtype))
                    layout.write("x1", np.full((4, 2), one, dtype))
                    layout.pump()
                    scale = 0x40000000 if fract else 0.5
                    g0 = layout.read("y0", dtype)[-1, 0] / scale
                    g1 = layout.read("y1", dtype)[-1, 1] / scale
                    self.assertAlmostEqual(g0, math.cos(angle), delta=1e-6)
                    self.assertAlmostEqual(g1, math.sin(angle), delta=1e-6)
                    if b == 1.0 and not fract:
                        self.assertLess(self.word(layout, "m", 5), 0.0, "cos(pi/2) in single precision")
                        self.assertAlmostEqual(self.word(layout, "m", 5), -4.37e-8, delta=1e-9)

    def test_the_second_gain_snaps_to_its_target(self):
        # Both gains glide from 1 toward 0; once within 1e-10 the accumulated one is set to 0
        # exactly, while the scaled one keeps decaying.
        layout = self.open({"a": (64, 1), "b": (64, 1), "y": (64, 1)},
                           [("m", 0xBEEF085E, ["a", "b"], ["y"], [0, 0, fw(0.5), fw(1.0), fw(1.0), 0])])
        for _ in range(12):
            layout.write("a", np.ones((64, 1), np.float32))
            layout.write("b", np.ones((64, 1), np.float32))
            layout.pump()
        self.assertEqual(self.word(layout, "m", 4), 0.0, "the accumulated gain snaps")
        self.assertGreater(self.word(layout, "m", 3), 0.0)
        self.assertLess(self.word(layout, "m", 3), 1e-10)

if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
