#!/usr/bin/python3
"""Filter section classes against scipy.signal.

Usage: section_reference.py <path of the module harness library>

Host-written sections and cascades run blocks of an odd size through the runtime; their outputs
must match scipy.signal.sosfilt with the same coefficients over the whole signal (the state
carries across blocks): float to about 1e-5 relative to the signal's peak, fract32 within the
quantisation of the shifted coefficients.
"""
import sys
import unittest

import numpy as np
from scipy import signal

import module_reference as ref

RATE = 48000.0
FRAMES = 37          # odd on purpose: the kernels unroll by 8 and 16
BLOCKS = 4
POINTER = True

# Three stable sections with a wide gain range (elliptic low-pass) and one resonant band-pass.
SOS = signal.ellip(6, 1, 40, 0.2, output="sos")
BAND = signal.tf2sos(*signal.iirpeak(3000.0, 8.0, fs=RATE))[0]


def section_words(sos):
    """{b0, b1, b2, a1, a2} per section, as float32."""
    sos = np.atleast_2d(sos)
    return sos[:, [0, 1, 2, 4, 5]].astype(np.float32).ravel()


def as_sos(words):
    w = np.asarray(words, np.float64).reshape(-1, 5)
    return np.column_stack([w[:, :3], np.ones(len(w)), w[:, 3:]])


def scaled_first(sos, k):
    """The cascade with its first section's numerator times k."""
    sos = sos.copy()
    sos[0, :3] *= k
    return sos


def fw(value):
    return int(ref.words(np.float32(value))[0])


def signal_for(channels, seed=3):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (FRAMES * BLOCKS, channels)).astype(np.float32)


class SectionTest(ref.LayoutTest):
    def layout(self, cls, channels, words):
        return self.open({"x": (FRAMES, channels), "y": (FRAMES, channels)}, [("m", cls, ["x"], ["y"], words)])

    def run_blocks(self, layout, x, dtype=np.float32):
        out = []
        for k in range(BLOCKS):
            layout.write("x", x[k * FRAMES:(k + 1) * FRAMES])
            layout.pump()
            out.append(layout.read("y", dtype).copy())
        return np.concatenate(out)

    def assert_filtered(self, y, x, sos_per_channel, rtol=1e-5):
        for c in range(x.shape[1]):
            expected = signal.sosfilt(sos_per_channel[c], x[:, c].astype(np.float64))
            np.testing.assert_allclose(y[:, c], expected, atol=rtol * max(1.0, np.abs(expected).max()),
                                       err_msg=f"channel {c}")


class FloatSections(SectionTest):
    def test_one_section_in_every_channel_grouping(self):
        # 7 channels: a group of four, a pair and a single one.
        for channels in (1, 2, 3, 4, 7):
            with self.subTest(channels=channels):
                words = section_words(BAND)
                layout = self.layout(0xBEEF080A, channels, [int(w) for w in ref.words(words)])
                x = signal_for(channels)
                self.assert_filtered(self.run_blocks(layout, x), x, [BAND[None, :]] * channels)

    def test_cascades_shared_and_per_channel(self):
        stages = len(SOS)
        for channels in (1, 2, 3):
            for cls in (0xBEEF080B, 0xBEEF080C, 0xBEEF0CC1):
                with self.subTest(cls=hex(cls), channels=channels):
                    layout = self.layout(cls, channels, [stages])
                    if cls == 0xBEEF080C:
                        # Channel c runs the elliptic cascade scaled by c + 1.
                        per_channel = [scaled_first(SOS, c + 1) for c in range(channels)]
                        arrays = np.concatenate([section_words(s) for s in per_channel])
                    else:
                        per_channel = [SOS] * channels
                        arrays = section_words(SOS)
                    self.assertEqual(layout.set("m", 8 + 1, arrays, pointer=POINTER), 0)
                    x = signal_for(channels)
                    # The coupled form rounds differently from direct form II.
                    self.assert_filtered(self.run_blocks(layout, x), x, per_channel,
                                         rtol=1e-4 if cls == 0xBEEF0CC1 else 1e-5)

    def test_a_stage_count_beyond_the_arrays_is_refused(self):
        layout = self.layout(0xBEEF080B, 2, [len(SOS)])
        self.assertEqual(layout.set("m", 8 + 1, section_words(SOS), pointer=POINTER), 0)
        layout.set("m", 8, np.array([1000], np.uint32))
        x = signal_for(2)
        y = self.run_blocks(layout, x)
        np.testing.assert_array_equal(y, 0.0)
        # A coupled cascade's set writes the largest count its arrays hold back.
        coupled = self.layout(0xBEEF0CC1, 2, [len(SOS)])
        self.assertNotEqual(coupled.set("m", 8, np.array([1000], np.uint32)), 0)
        self.assertEqual(coupled.get("m", 8)[0], len(SOS))


class GlidingSections(SectionTest):
    A = BAND
    B = SOS[0]

    def gliding(self, glide_on, tau_ms):
        words = [1 if glide_on else 0, fw(tau_ms)] + [int(w) for w in ref.words(section_words(self.B))]
        words += [int(w) for w in ref.words(section_words(self.A))] + [0]
        return self.layout(0xBEEF080D, 3, words)

    def test_glide_off_keeps_the_current_coefficients(self):
        layout = self.gliding(False, 0.0)
        x = signal_for(3)
        self.assert_filtered(self.run_blocks(layout, x), x, [self.A[None, :]] * 3)

    def test_current_words_follow_the_one_pole_per_block(self):
        tau = 2.0
        layout = self.gliding(True, tau)
        x = signal_for(3)
        self.run_blocks(layout, x)
        c = np.float32(1.0 - np.exp(-FRAMES * 1000.0 / (RATE * tau)))
        current = section_words(self.A).astype(np.float64)
        for _ in range(BLOCKS):
            current = (1 - c) * current + c * section_words(self.B)
        np.testing.assert_allclose(layout.get("m", 8 + 7, 5, np.float32), current, rtol=1e-4, atol=1e-6)

    def test_coupled_glide_reaches_a_written_section(self):
        # Time 0: the glide coefficient is 1, so the first block already runs the new section.
        layout = self.layout(0xBEEF0CC4, 2, [1, fw(0.0), 0])
        self.assertEqual(layout.set("m", 8 + 3, section_words(BAND), pointer=POINTER), 0)
        x = signal_for(2)
        self.assert_filtered(self.run_blocks(layout, x), x, [BAND[None, :]] * 2, rtol=1e-4)

    def test_coupled_value_write_sets_coefficient_and_target(self):
        layout = self.layout(0xBEEF0CC4, 1, [0, fw(5.0), 0])
        self.assertEqual(layout.set("m", 8 + 3, section_words(BAND), pointer=POINTER), 0)
        coefficient = layout.get("m", 8 + 2, 1, np.float32)[0]
        self.assertAlmostEqual(coefficient, 1.0 - np.exp(-FRAMES * 1000.0 / (RATE * 5.0)), delta=1e-5)
        self.assertEqual(layout.get("m", 8, 1)[0], 1)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
