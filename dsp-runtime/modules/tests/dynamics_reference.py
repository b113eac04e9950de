#!/usr/bin/python3
"""Gain computers and meters run inside the runtime against numpy.

Usage: dynamics_reference.py <path of the module harness library>

The compressor/expander cores and the automatic gain controls are held to their closed-form
static curves once settled on stepped levels (within 0.1 dB); a sine made with sox runs through
the gated automatic gain control and a multiplier and must settle at the target level; the
envelope followers, detectors, level meters and RMS meters follow numpy one-pole models.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import module_reference as ref

RATE = 48000.0
Q24, Q28, Q31 = 2.0 ** 24, 2.0 ** 28, 2.0 ** 31


def fw(value):
    return int(ref.words(np.float32(value))[0])


def db(x):
    return 20.0 * np.log10(np.abs(np.asarray(x, np.float64)))


def tc(samples_per_update, tau_ms, rate=RATE):
    if tau_ms * rate < samples_per_update * 100.0:
        return 1.0
    return 1.0 - np.exp(-1000.0 / ((rate / samples_per_update) * tau_ms))


def knee_curve(level_db, threshold, knee, slope, offset=0.0):
    """Gain in dB of the compressor/expander cores: the hard line, bent quadratically over
    threshold +- knee."""
    d = level_db - threshold
    if knee == 0:
        return offset - slope * max(d, 0.0)
    u = d / knee
    bend = u if u > 1 else 0.0 if u < -1 else (u + 1) ** 2 / 4
    return offset - slope * knee * bend


class Test(unittest.TestCase):
    def open(self, wires, modules, rate=RATE):
        description = ref.describe(wires, modules)
        for wire in description["wires"]:
            wire["sampleRate"] = rate
        layout = ref.Layout(description)
        self.addCleanup(layout.close)
        return layout

    def word(self, layout, module, k, dtype=np.float32):
        return layout.get(module, 8 + k, 1, dtype)[0]

    # ---- static curves ---------------------------------------------------------------------

    def settle(self, cls, words, level, dtype=np.float32, blocks=40, frames=64):
        layout = self.open({"x": (frames, 1), "g": (frames, 1)}, [("m", cls, ["x"], ["g"], words)])
        for _ in range(blocks):
            layout.write("x", np.full((frames, 1), level, dtype))
            layout.pump()
        return layout, layout.read("g", dtype)[-1, 0]

    def test_compressor_and_expander_cores_settle_on_their_static_curves(self):
        levels = [-60.0, -35.0, -30.0, -27.0, -24.0, -20.0, -12.0, -3.0]
        for ratio, knee, offset in ((4.0, 0.0, 0.0), (4.0, 6.0, 2.0), (0.5, 0.0, 0.0), (2.0, 10.0, -3.0)):
            slope = 1.0 - 1.0 / ratio
            words = [fw(v) for v in (-30.0, offset, 0.0, knee, ratio, 0.0, 0.0)] + [0] * 5
            for level_db in levels:
                x = 10.0 ** (level_db / 20.0)
                expected = knee_curve(level_db, -30.0, knee, slope, offset)
                with self.subTest(ratio=ratio, knee=knee, level=level_db):
                    _, g = self.settle(0xBEEF0804, words, x)
                    self.assertAlmostEqual(db(g), expected, delta=0.1)
                    fixed_words = words[:2] + [0, words[3], words[4], words[5], words[6]] + [0] * 9
                    _, q = self.settle(0xBEEF0882, fixed_words, int(x * Q31), np.int32)
                    self.assertAlmostEqual(db(q / Q24), expected, delta=0.1)

    def test_agc_core_settles_on_its_static_curve(self):
        # Reference -20 dB, offset 3 dB, ratio 3: gain dB = 3 - (2/3)(level - (-20)).
        words = [fw(v) for v in (-20.0, 3.0, 3.0, 1.0, 0.0, 1.0, 0.0)] + [0] * 8
        for level_db in (-50.0, -30.0, -20.0, -10.0, -1.0):
            with self.subTest(level=level_db):
                layout, g = self.settle(0xBEEF0CB3, words, 10.0 ** (level_db / 20.0), blocks=200)
                expected = 3.0 - (2.0 / 3.0) * (level_db + 20.0)
                self.assertAlmostEqual(db(g), expected, delta=0.1)
                self.assertAlmostEqual(db(self.word(layout, "m", 7)), expected, delta=0.1)

    def test_gated_agcs_settle_on_the_clamped_curve(self):
        # Target -20 dB, cut 10, boost 12, ratio 2 (slope 0.5), gate -70 dB, smoothing 5 ms.
        settings = [fw(v) for v in (-20.0, 10.0, 12.0, 2.0, -70.0, 5.0)] + [0, 0]
        for power_db in (-60.0, -40.0, -30.0, -20.0, -6.0):
            expected = float(np.clip((-20.0 - power_db) * 0.5, -10.0, 12.0))
            a = 10.0 ** (power_db / 20.0)
            with self.subTest(power=power_db):
                _, g = self.settle(0xBEEF0802, settings + [0] * 9, a, blocks=100)
                self.assertAlmostEqual(db(g), expected, delta=0.1)
                layout, q = self.settle(0xBEEF0CB4, settings + [0] * 22, int(a * Q31), np.int32, blocks=100)
                self.assertAlmostEqual(db(q / Q28), expected, delta=0.1)
                self.assertAlmostEqual(db(self.word(layout, "m", 8)), expected, delta=0.1, msg="the get readout")

    def test_sox_sine_through_the_gated_agc_and_a_multiplier_reaches_the_target(self):
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "sine.f32")
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                            raw, "synth", "3", "sine", "1000", "vol", "-30dB"], check=True)
            x = np.fromfile(raw, np.float32)
        frames = 256
        layout = self.open({"x": (frames, 1), "g": (frames, 1), "y": (frames, 1)}, [
            # Target -18 dB, cut 20, boost 20, ratio 1e9 (slope 1), gate -80 dB, smoothing 50 ms.
            ("agc", 0xBEEF0802, ["x"], ["g"], [fw(v) for v in (-18.0, 20.0, 20.0, 1e9, -80.0, 50.0)] + [0] * 11),
            ("mul", 0xBEEF0FD0, ["g", "x"], ["y"], []),
        ])
        out = []
        for k in range(len(x) // frames):
            layout.write("x", x[k * frames:(k + 1) * frames].reshape(frames, 1))
            layout.pump()
            out.append(layout.read("y")[:, 0].copy())
        y = np.concatenate(out)
        settled = y[-48000:].astype(np.float64)
        level = 10.0 * np.log10(np.mean(settled ** 2))
        self.assertLess(abs(level - -18.0), 1.0, level)
        self.assertAlmostEqual(10.0 * np.log10(np.mean(x.astype(np.float64) ** 2)), -33.0, delta=0.1)

    # ---- envelopes and meters ----------------------------------------------------------------

    @staticmethod
    def follower(x, attack, release, state=0.0):
        y = np.empty_like(x)
        for i, v in enumerate(np.abs(x)):
            c = attack if v > state else release
            state = c * v + (1.0 - c) * state
            y[i] = state
        return y, state

    def test_envelope_followers_follow_the_one_pole_model(self):
        rng = np.random.default_rng(3)
        frames, channels = 128, 3
        x = np.clip(rng.standard_normal((4 * frames, channels)) * np.array([0.1, 0.3, 0.01]), -0.99, 0.99).astype(np.float32)
        words = [fw(1.0), fw(20.0), 0, 0]
        layout = self.open({"x": (frames, channels), "y": (frames, channels), "q": (frames, channels),
                            "yq": (frames, channels)},
                           [("f", 0xBEEF0CB1, ["x"], ["y"], words), ("fq", 0xBEEF0CB0, ["q"], ["yq"], words)])
        attack, release = tc(1, 1.0), tc(1, 20.0)
        got, got_fixed = [], []
        for k in range(4):
            block = x[k * frames:(k + 1) * frames]
            layout.write("x", block)
            layout.write("q", np.round(block.astype(np.float64) * Q31).astype(np.int32))
            layout.pump()
            got.append(layout.read("y").copy())
            got_fixed.append(layout.read("yq", np.int32).astype(np.float64) / Q31)
        got, got_fixed = np.concatenate(got), np.concatenate(got_fixed)
        for c in range(channels):
            expected, _ = self.follower(x[:, c].astype(np.float64), attack, release)
            np.testing.assert_allclose(got[:, c], expected, rtol=1e-4, atol=1e-7)
            np.testing.assert_allclose(got_fixed[:, c], expected, rtol=1e-3, atol=1e-7)

    def test_level_meters_in_block_and_sample_modes(self):
        rng = np.random.default_rng(5)
        frames, channels = 64, 2
        x = (rng.uniform(-1, 1, (6 * frames, channels)) * np.array([0.3, 0.8])).astype(np.float32)
        for preset, attack_constant, release_time in ((0, 2.17, 1087.0), (1, 4.34, 1450.0), (2, 28.21, 65.0)):
            layout = self.open({"x": (frames, channels), "b": (frames, 1), "s": (frames, 1)}, [
                ("block", 0xBEEF086B, ["x"], ["b"], [preset | 0x10, 0, 0, 0, 0]),
                ("sample", 0xBEEF086B, ["x"], ["s"], [preset, 0, 0, 0, 0]),
            ])
            envelope = np.zeros(channels)
            a, r = tc(frames, attack_constant), tc(frames, release_time * 0.434)
            sa, sr = tc(1, attack_constant), tc(1, release_time * 0.434)
            sample_state = 0.0
            for k in range(6):
                block = x[k * frames:(k + 1) * frames]
                layout.write("x", block)
                layout.pump()
                for c in range(channels):
                    p = np.max(np.abs(block[:, c]))
                    coeff = a if p > envelope[c] else r
                    envelope[c] = coeff * p + (1 - coeff) * envelope[c]
                expected, sample_state = self.follower(block[:, 1].astype(np.float64), sa, sr, sample_state)
                with self.subTest(preset=preset, block=k):
                    got = layout.get("block", 8 + 5, channels, np.float32, pointer=True)
                    np.testing.assert_allclose(got, envelope, rtol=1e-5)
                    np.testing.assert_allclose(layout.read("s")[:, 0], expected, rtol=1e-4, atol=1e-7)

    def test_detectors_flag_channels_above_the_threshold(self):
        frames = 64
        t = np.arange(frames * 8)
        x = np.stack([0.2 * np.sin(2 * np.pi * t / 32), 0.09 * np.sin(2 * np.pi * t / 32)], 1).astype(np.float32)
        layout = self.open({"x": (frames, 2), "q": (frames, 2)}, [
            ("f", 0xBEEF086A, ["x"], [], [fw(-20.0), fw(2.0), fw(50.0), 0, 0, 0]),
            ("fq", 0xBEEF088A, ["q"], [], [fw(-20.0), fw(2.0), fw(50.0), 0, 0, 0]),
        ])
        a, r = tc(frames, 2.0), tc(frames, 50.0)
        peaks = np.zeros(2)
        for k in range(8):
            block = x[k * frames:(k + 1) * frames]
            layout.write("x", block)
            layout.write("q", np.round(block.astype(np.float64) * Q31).astype(np.int32))
            layout.pump()
            p = np.max(np.abs(block), 0)
            c = np.where(peaks < p, a, r)
            peaks = c * p + (1 - c) * peaks
        np.testing.assert_allclose(layout.get("f", 8 + 6, 2, np.float32, pointer=True), peaks, rtol=1e-5)
        np.testing.assert_allclose(layout.get("fq", 8 + 6, 2, np.int32, pointer=True) / Q31, peaks, rtol=1e-4)
        for module in ("f", "fq"):
            self.assertEqual(list(layout.get(module, 8 + 7, 2, np.int32, pointer=True)), [1, 0])

    def test_rms_meters_average_every_input_and_smooth_per_block(self):
        rng = np.random.default_rng(9)
        frames = 32
        a = rng.uniform(-1, 1, (5, frames, 1)).astype(np.float32) * 0.5
        b = rng.uniform(-1, 1, (5, frames, 2)).astype(np.float32) * 0.1
        period = 20.0
        layout = self.open({"a": (frames, 1), "b": (frames, 2), "qa": (frames, 1), "qb": (frames, 2),
                            "r": (1, 1), "qr": (1, 1)}, [
            ("f", 0xBEEF087F, ["a", "b"], ["r"], [fw(period)] + [0] * 7),
            ("q", 0xBEEF08AE, ["qa", "qb"], ["qr"], [fw(period)] + [0] * 7),
        ])
        x = np.exp(-6283.185 / period / (RATE / frames))
        y = 0.0
        for k in range(5):
            layout.write("a", a[k])
            layout.write("b", b[k])
            layout.write("qa", np.round(a[k].astype(np.float64) * Q31).astype(np.int32))
            layout.write("qb", np.round(b[k].astype(np.float64) * Q31).astype(np.int32))
            layout.pump()
            ms = (np.sum(a[k].astype(np.float64) ** 2) + np.sum(b[k].astype(np.float64) ** 2)) / (3 * frames)
            y = (1 - x) * ms + x * y
            self.assertAlmostEqual(self.word(layout, "f", 1), np.sqrt(ms), delta=1e-5)
            self.assertAlmostEqual(self.word(layout, "f", 2), np.sqrt(y), delta=1e-5)
            self.assertAlmostEqual(layout.read("r")[0, 0], np.sqrt(y), delta=1e-5)
            self.assertAlmostEqual(self.word(layout, "q", 2, np.int32) / Q31, np.sqrt(y), delta=1e-4)
            self.assertAlmostEqual(layout.read("qr", np.int32)[0, 0] / Q31, np.sqrt(y), delta=1e-4)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
