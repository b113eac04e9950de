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


Q31 = 2.0 ** 31


def fract_signal(channels, seed=5):
    return np.round(signal_for(channels, seed).astype(np.float64) * 0.5 * Q31).astype(np.int32)


def fract_word(value, shift):
    """FloatToFract32(value x 2^-shift): a float32 scaled by a power of two, rounded half away."""
    scaled = float(np.float32(value)) * 2.0 ** (31 - shift)
    rounded = np.clip(np.sign(scaled) * np.floor(abs(scaled) + 0.5), -Q31, Q31 - 1)
    return int(rounded) & 0xFFFFFFFF


class FractTest(SectionTest):
    """The reference filters with the quantised coefficients the set function made."""

    def run_fract(self, layout, channels):
        x = fract_signal(channels)
        y = self.run_blocks(layout, x, np.int32).astype(np.float64) / Q31
        return x.astype(np.float64) / Q31, y

    def quantised(self, layout, member, count, shifts):
        fracts = layout.get("m", member, count, np.int32, pointer=True).astype(np.float64).reshape(-1, 5)
        return fracts * (2.0 ** np.asarray(shifts, np.float64)).reshape(-1, 1) / Q31


class FractSections(FractTest):

    def test_cascade_with_a_shift_per_stage(self):
        stages = len(SOS)
        for channels in (1, 3):
            with self.subTest(channels=channels):
                layout = self.layout(0xBEEF0884, channels, [stages])
                self.assertEqual(layout.set("m", 8 + 1, section_words(SOS), pointer=POINTER), 0)
                shifts = layout.get("m", 8 + 1 + 3, stages, np.int32, pointer=True)
                expected = [max(0, int(np.frexp(np.abs(w).max())[1])) for w in section_words(SOS).reshape(-1, 5)]
                np.testing.assert_array_equal(shifts, expected)
                sos = as_sos(self.quantised(layout, 8 + 1 + 1, 5 * stages, shifts))
                x, y = self.run_fract(layout, channels)
                self.assert_filtered(y, x, [sos] * channels, rtol=2e-6)

    def test_cascade_shifts_never_go_negative(self):
        cases = [([1, 0, 0, 0, 0], 1, 0x40000000), ([0.3, 0.2, 0.1, -0.4, 0.1], 0, fract_word(0.3, 0))]
        for section, shift, b0 in cases:
            with self.subTest(section=section):
                layout = self.layout(0xBEEF0884, 1, [1])
                self.assertEqual(layout.set("m", 8 + 1, np.array(section, np.float32), pointer=POINTER), 0)
                self.assertEqual(layout.get("m", 8 + 1 + 3, 1, np.int32, pointer=True)[0], shift)
                self.assertEqual(layout.get("m", 8 + 1 + 1, 1, pointer=True)[0], b0)
                x, y = self.run_fract(layout, 1)
                self.assert_filtered(y, x, [as_sos(section)], rtol=2e-6)

    def test_pending_and_gliding_sections_take_the_new_section(self):
        # 0886 with time 0 glides all the way in its first block.
        rows = [(0xBEEF0885, [0, 0, 0], 3, 1, 1), (0xBEEF0886, [0, 0, 0, 0, 0], 5, 1 + 1, 3)]
        for cls, words, public, fract_array, shift_word in rows:
            for channels in (1, 2):
                with self.subTest(cls=hex(cls), channels=channels):
                    layout = self.layout(cls, channels, words)
                    self.assertEqual(layout.set("m", 8 + public, section_words(BAND), pointer=POINTER), 0)
                    x, y = self.run_fract(layout, channels)
                    shift = layout.get("m", 8 + shift_word, 1, np.int32)[0]
                    self.assertEqual(shift, max(0, int(np.frexp(np.abs(section_words(BAND)).max())[1])))
                    sos = as_sos(self.quantised(layout, 8 + public + fract_array, 5, [shift]))
                    self.assert_filtered(y, x, [sos] * channels, rtol=1e-5)

    def precision(self, mode, headroom, section, channels=2):
        layout = self.layout(0xBEEF0889, channels, [mode, 0, headroom, 0, 0, 0, 0])
        self.assertEqual(layout.set("m", 8 + 7, np.asarray(section, np.float32), pointer=POINTER), 0)
        return layout

    def test_every_precision_mode_follows_the_reference(self):
        # Modes 0 and 3 work on 24-bit operands.
        for mode, rtol in ((0, 2e-5), (1, 1e-5), (2, 1e-5), (3, 2e-5)):
            with self.subTest(mode=mode):
                layout = self.precision(mode, 1, section_words(BAND))
                x, y = self.run_fract(layout, 2)
                num, den = layout.get("m", 8 + 3, 3, np.int32)[0], layout.get("m", 8 + 5, 1, np.int32)[0]
                q = self.quantised(layout, 8 + 7 + 1, 5, [0]).ravel()
                sos = as_sos(np.r_[q[:3] * 2.0 ** num, q[3:] * 2.0 ** den])
                self.assert_filtered(y, x, [sos] * 2, rtol=rtol)

    def test_precision_shifts_and_words(self):
        # (section, headroom, numerator shift, denominator shift, numerator words)
        cases = [
            ([1, -2, 1, 0, 0], 0, 1, 0, [0x40000000, 0x80000000, 0x40000000]),
            # Coefficients below one half are scaled up.
            ([0.1, 0.2, 0.1, -0.3, 0.2], 0, -2, -1, [fract_word(v, -2) for v in (0.1, 0.2, 0.1)]),
            ([0.1, 0.2, 0.1, -0.3, 0.2], 2, 0, 1, [fract_word(v, 0) for v in (0.1, 0.2, 0.1)]),
            ([0, 0, 0, 0, 0], 3, 3, 3, [0, 0, 0]),
        ]
        for section, headroom, num, den, numerator in cases:
            with self.subTest(section=section, headroom=headroom):
                layout = self.precision(0, headroom, section)
                self.assertEqual(list(layout.get("m", 8 + 4, 3, np.int32)[[0, 2]]), [num, den])
                pending = layout.get("m", 8 + 7 + 3, 3, np.int32, pointer=True)
                np.testing.assert_array_equal(pending.view(np.uint32), numerator)

    def test_an_unknown_precision_mode_writes_nothing(self):
        layout = self.precision(5, 0, section_words(BAND))
        marker = np.full((FRAMES, 2), 12345, np.int32)
        layout.write("y", marker)
        layout.write("x", fract_signal(2)[:FRAMES])
        layout.pump()
        np.testing.assert_array_equal(layout.read("y", np.int32), marker)


def designed_words(kind, f0, gain, q, time_ms=0.0):
    """Words 0-16 of a designed float section: parameters, time, flag, target, current, coefficient."""
    return [kind, fw(f0), fw(gain), fw(q), fw(time_ms)] + [0] * 12


def response_at(words, f):
    b, a = np.r_[words[:3]], np.r_[1.0, words[3:5]]
    return np.abs(signal.freqz(b, a, worN=[f], fs=RATE)[1][0])


class DesignedSections(SectionTest):
    # (type, f0, gain dB, Q, |H(f0)|): peaking, a flat peaking section, a notch.
    CASES = [(12, 1000.0, 6.0, 2.0, 10 ** (6 / 20)), (12, 3000.0, 0.0, 1.0, 1.0), (13, 2500.0, 0.0, 4.0, 0.0)]

    def designed(self, cls, channels, words, wires=None, inputs=("x",)):
        wires = wires or {}
        wires.update({"x": (FRAMES, channels), "y": (FRAMES, channels)})
        return self.open(wires, [("m", cls, list(inputs), ["y"], words)])

    def test_designed_sections_at_f0_and_through_the_glide(self):
        for kind, f0, gain, q, magnitude in self.CASES:
            with self.subTest(type=kind, f0=f0, gain=gain):
                layout = self.designed(0xBEEF0807, 3, designed_words(kind, f0, gain, q))
                target = layout.get("m", 8 + 6, 5, np.float32).astype(np.float64)
                self.assertAlmostEqual(response_at(target, f0), magnitude, delta=1e-4)
                if gain == 0.0 and kind == 12:
                    w, h = signal.freqz(target[:3], np.r_[1.0, target[3:]], worN=64, fs=RATE)
                    np.testing.assert_allclose(np.abs(h), 1.0, atol=1e-5)
                # Time 0: the first block already runs the designed section.
                x = signal_for(3)
                self.assert_filtered(self.run_blocks(layout, x), x, [as_sos(target)] * 3)
                coupled = self.designed(0xBEEF0D34, 2, [kind, fw(f0), fw(gain), fw(q), fw(0.0), 0, 0])
                x = signal_for(2)
                self.assert_filtered(self.run_blocks(coupled, x), x, [as_sos(target)] * 2, rtol=1e-4)

    def test_control_pins_redesign_after_the_pump(self):
        # Flags 5: frequency on input 0, Q on input 1, audio on input 2.
        for cls, words in ((0xBEEF0D39, designed_words(12, 1000.0, 6.0, 1.0) + [5]),
                           (0xBEEF0D33, [12, fw(1000.0), fw(6.0), fw(1.0), fw(0.0), 0, 0, 5])):
            with self.subTest(cls=hex(cls)):
                layout = self.designed(cls, 1, words, {"f": (1, 1), "q": (1, 1)}, ("f", "q", "x"))
                layout.write("f", np.array([[2000.0]], np.float32))
                layout.write("q", np.array([[3.0]], np.float32))
                x = signal_for(1)
                self.run_blocks(layout, x)
                self.assertEqual(list(layout.get("m", 8 + 1, 3, np.float32)), [2000.0, 6.0, 3.0])
                reference = self.designed(0xBEEF0807, 1, designed_words(12, 2000.0, 6.0, 3.0))
                expected = reference.get("m", 8 + 6, 5, np.float32).astype(np.float64)
                if cls == 0xBEEF0D39:
                    np.testing.assert_array_equal(layout.get("m", 8 + 6, 5, np.float32), expected)
                # The blocks after the redesign run the new section.
                y = self.run_blocks(layout, x)
                tail = slice(FRAMES, None)
                expected_y = signal.sosfilt(as_sos(expected), x[:, 0].astype(np.float64))
                self.assertLess(np.abs(y[tail, 0] - expected_y[tail]).max(), 0.05 * np.abs(expected_y).max())

    def test_every_element_is_its_own_filter(self):
        channels, frames = 2, 64
        layout = self.open({"x": (frames, channels), "y": (frames, channels)},
                           [("m", 0xBEEF0D30, ["x"], ["y"], designed_words(12, 100.0, 6.0, 1.0))])
        target = layout.get("m", 8 + 6, 5, np.float32).astype(np.float64)
        x = np.random.default_rng(9).uniform(-1, 1, (BLOCKS, frames, channels)).astype(np.float32)
        y = []
        for block in x:
            layout.write("x", block)
            layout.pump()
            y.append(layout.read("y").copy())
        expected = signal.sosfilt(as_sos(target), x.astype(np.float64), axis=0)
        np.testing.assert_allclose(np.array(y), expected, atol=1e-5)


class DesignedFractSections(FractTest):
    PEAK = (12, 1000.0, 6.0, 2.0)

    def test_designed_fract32_sections_follow_their_quantised_design(self):
        kind, f0, gain, q = self.PEAK
        params = [kind, fw(f0), fw(gain), fw(q), fw(0.0)]
        # (class, words, in-force array, how to read the shifts)
        rows = [(0xBEEF08C1, params + [0, 0, 1, fw(0.5)], 1, lambda l: (1, 1)),
                (0xBEEF0D38, params + [1, 0, 0, 0, 0], 2, lambda l: (1, 1)),
                (0xBEEF08CE, params + [0, 0, 0, 0], 1, lambda l: tuple(l.get("m", 8 + 7, 2, np.int32)))]
        for cls, words, in_force, shifts in rows:
            for channels in (1, 2):
                with self.subTest(cls=hex(cls), channels=channels):
                    layout = self.layout(cls, channels, words)
                    x, y = self.run_fract(layout, channels)
                    num, den = shifts(layout)
                    q_words = self.quantised(layout, 8 + len(words) + in_force, 5, [0]).ravel()
                    sos = as_sos(np.r_[q_words[:3] * 2.0 ** num, q_words[3:] * 2.0 ** den])
                    self.assertAlmostEqual(response_at(sos[0, [0, 1, 2, 4, 5]], f0), 10 ** (gain / 20), delta=1e-3)
                    self.assert_filtered(y, x, [sos] * channels, rtol=2e-5)

    def test_the_scale_word_follows_the_post_shift(self):
        layout = self.layout(0xBEEF0D38, 1, [12, fw(1000.0), fw(6.0), fw(2.0), fw(0.0), 3, 0, 0, 0, 0])
        self.assertEqual(layout.get("m", 8 + 6, 1, np.float32)[0], 0.125)

    def test_a_new_mode0_shift_restarts_the_coefficients_from_zero(self):
        # A plain gain: -12 dB has numerator shift -1, +12 dB shift 2.
        layout = self.layout(0xBEEF08CE, 1, [1, fw(1000.0), fw(-12.0), fw(1.0), fw(10.0), 0, 0, 0, 0])
        self.run_fract(layout, 1)
        self.assertEqual(layout.get("m", 8 + 7, 1, np.int32)[0], -1)
        self.assertTrue(np.any(layout.get("m", 8 + 9 + 1, 5, np.int32, pointer=True) != 0))
        self.assertEqual(layout.set("m", 8 + 2, np.array([12.0], np.float32)), 0)
        self.assertEqual(layout.get("m", 8 + 7, 1, np.int32)[0], 2)
        np.testing.assert_array_equal(layout.get("m", 8 + 9 + 1, 5, np.int32, pointer=True), 0)


def db(x):
    return 20 * np.log10(x)


class BandEqualisers(SectionTest):
    def band(self, cls, channels, gain, f1, f2, stages):
        words = [fw(gain), fw(f1), fw(f2), fw(0.0), stages, 0] + ([0] if cls == 0xBEEF0D05 else [])
        return self.layout(cls, channels, words)

    def targets(self, layout, stages):
        return layout.get("m", 8 + 6, 5 * stages, np.float32, pointer=True).astype(np.float64).reshape(-1, 5)

    def test_band_gain_at_the_centre_and_edges_and_the_output(self):
        gain, f1, f2 = 6.0, 500.0, 2000.0
        for stages in (2, 4):
            with self.subTest(stages=stages):
                layout = self.band(0xBEEF0810, 3, gain, f1, f2, stages)
                sos = as_sos(self.targets(layout, stages))
                _, h = signal.sosfreqz(sos, worN=[np.sqrt(f1 * f2), f1, f2, 20.0, 20000.0], fs=RATE)
                np.testing.assert_allclose(db(np.abs(h)), [gain, gain / 2, gain / 2, 0.0, 0.0], atol=0.05)
                x = signal_for(3)
                self.assert_filtered(self.run_blocks(layout, x), x, [sos] * 3)
                coupled = self.band(0xBEEF0D05, 3, gain, f1, f2, stages)
                self.assert_filtered(self.run_blocks(coupled, x), x, [sos] * 3, rtol=1e-4)

    def test_flat_crossed_and_odd_bands(self):
        x = signal_for(2)
        flat = self.band(0xBEEF0810, 2, 0.0, 500.0, 2000.0, 2)
        np.testing.assert_allclose(self.run_blocks(flat, x), x, atol=1e-5)
        crossed = self.band(0xBEEF0810, 1, 6.0, 2000.0, 500.0, 2)
        self.assertEqual(crossed.get("m", 8 + 1, 1, np.float32)[0], 499.0)
        # An odd count keeps its last section the identity: the band still passes.
        odd = self.band(0xBEEF0810, 2, 6.0, 500.0, 2000.0, 3)
        np.testing.assert_array_equal(self.targets(odd, 3)[-1], [1, 0, 0, 0, 0])
        y = self.run_blocks(odd, x)
        self.assertGreater(np.abs(y).max(), 0.5 * np.abs(x).max())

    def test_a_section_count_beyond_the_arrays_is_written_back(self):
        for cls in (0xBEEF0810, 0xBEEF0D05):
            with self.subTest(cls=hex(cls)):
                layout = self.band(cls, 1, 6.0, 500.0, 2000.0, 2)
                self.assertNotEqual(layout.set("m", 8 + 4, np.array([64], np.uint32)), 0)
                self.assertEqual(layout.get("m", 8 + 4)[0], 2)


class FractBandEqualiser(FractTest):
    def test_mode0_band_follows_its_quantised_design(self):
        stages, num, den = 2, 2, 1
        words = [fw(6.0), fw(500.0), fw(2000.0), fw(0.0), stages, 0, num, den, 0]
        for channels in (1, 3):
            with self.subTest(channels=channels):
                layout = self.layout(0xBEEF0D04, channels, words)
                x, y = self.run_fract(layout, channels)
                q = self.quantised(layout, 8 + 9 + 2, 5 * stages, [0] * stages)
                sos = as_sos(np.column_stack([q[:, :3] * 2.0 ** num, q[:, 3:] * 2.0 ** den]))
                _, h = signal.sosfreqz(sos, worN=[np.sqrt(500.0 * 2000.0)], fs=RATE)
                self.assertAlmostEqual(db(np.abs(h[0])), 6.0, delta=0.05)
                # 24-bit operands, scaled up by the shifts and the narrow band's feedback.
                self.assert_filtered(y, x, [sos] * channels, rtol=5e-5)

    def test_a_new_time_alone_does_not_redesign(self):
        layout = self.layout(0xBEEF0D04, 1, [fw(6.0), fw(500.0), fw(2000.0), fw(0.0), 2, 0, 2, 1, 0])
        targets = layout.get("m", 8 + 9 + 1, 10, pointer=True)
        self.assertEqual(layout.set("m", 8 + 3, np.array([5.0], np.float32)), 0)
        np.testing.assert_array_equal(layout.get("m", 8 + 9 + 1, 10, pointer=True), targets)
        self.assertLess(layout.get("m", 8 + 8, 1, np.int32)[0], 0x7FFFFFFF)
        self.assertEqual(layout.set("m", 8 + 0, np.array([-6.0], np.float32)), 0)
        self.assertTrue(np.any(layout.get("m", 8 + 9 + 1, 10, pointer=True) != targets))


class FirstOrderSections(FractTest):
    def first_order(self, highpass, cutoff, channels=2):
        layout = self.open({"c": (1, 1), "x": (FRAMES, channels), "y": (FRAMES, channels)},
                           [("m", 0xBEEF0D02, ["c", "x"], ["y"], [fw(0.0), int(highpass), 0, 0])])
        layout.write("c", np.array([[cutoff]], np.float32))
        return layout

    def test_cutoff_from_the_control_wire(self):
        # (highpass, control value, cutoff in force): 5 Hz and 0.6 x rate are held to 10 Hz and 0.45 x rate.
        cases = [(0, 1000.0, 1000.0), (1, 1000.0, 1000.0), (0, 5.0, 10.0), (1, 0.6 * RATE, 0.45 * RATE)]
        for highpass, control, cutoff in cases:
            with self.subTest(highpass=highpass, control=control):
                layout = self.first_order(highpass, control)
                x = signal_for(2)
                y = self.run_blocks(layout, x)
                w = 2 * np.pi * cutoff / RATE
                pole = (1 - np.sin(w)) / np.cos(w)
                self.assertAlmostEqual(layout.get("m", 8 + 3, 1, np.float32)[0], pole, delta=1e-5)
                b = [(1 + pole) / 2, -(1 + pole) / 2] if highpass else [(1 - pole) / 2, (1 - pole) / 2]
                expected = signal.lfilter(b, [1.0, -pole], x.astype(np.float64), axis=0)
                np.testing.assert_allclose(y, expected, atol=2e-5)

    def test_fract32_twin_with_its_polynomial_pole(self):
        for highpass, cutoff, shift in ((0, 1000.0, 1), (1, 1000.0, 1), (0, 8000.0, 0), (1, 200.0, 2)):
            with self.subTest(highpass=highpass, cutoff=cutoff, shift=shift):
                layout = self.open({"c": (1, 1), "x": (FRAMES, 2), "y": (FRAMES, 2)},
                                   [("m", 0xBEEF0D01, ["c", "x"], ["y"], [fw(0.0), highpass, shift, 0, 0, 0])])
                layout.write("c", np.array([[cutoff]], np.float32))
                x = fract_signal(2)
                y = self.run_blocks(layout, x, np.int32).astype(np.float64) / Q31
                w = 2 * np.pi * cutoff / RATE
                pole = layout.get("m", 8 + 4, 1, np.int32)[0] / Q31
                self.assertAlmostEqual(pole, (1 - np.sin(w)) / np.cos(w), delta=0.011)
                words = layout.get("m", 8 + 6, 5, np.int32, pointer=True).astype(np.float64) * 2.0 ** shift / Q31
                self.assertAlmostEqual(words[3], -pole, delta=2.0 ** (shift - 31))
                expected = signal.lfilter(words[:3], [1.0, words[3], words[4]], x.astype(np.float64) / Q31, axis=0)
                np.testing.assert_allclose(y, expected, atol=1e-5)

    def test_bypass_passes_the_audio(self):
        layout = self.first_order(0, 1000.0)
        layout.state("m", 1)
        x = signal_for(2)
        np.testing.assert_array_equal(self.run_blocks(layout, x), x)


class BandListEqualiser(SectionTest):
    # (type, f0, gain dB, Q): two peaking bands and a high shelf.
    BANDS = [(12, 300.0, 6.0, 1.0), (12, 3000.0, -4.0, 2.0), (10, 8000.0, 3.0, 0.7)]

    def equaliser(self, channels, bands):
        layout = self.layout(0xBEEF0808, channels, [len(bands), fw(0.0), 0, 0])
        for index, column in enumerate(zip(*bands) if bands else []):
            dtype = np.int32 if index == 0 else np.float32
            self.assertEqual(layout.set("m", 8 + 4 + index, np.array(column, dtype), pointer=POINTER), 0)
        return layout

    def test_bands_run_as_one_cascade_in_every_grouping(self):
        # 6 channels: a group of four and a pair; 7 adds a single one.
        for channels in (1, 6, 7):
            with self.subTest(channels=channels):
                layout = self.equaliser(channels, self.BANDS)
                targets = layout.get("m", 8 + 4 + 4, 15, np.float32, pointer=True).astype(np.float64)
                sos = as_sos(targets)
                _, h = signal.sosfreqz(sos, worN=[300.0, 3000.0], fs=RATE)
                np.testing.assert_allclose(db(np.abs(h)), [6.0, -4.0], atol=0.3)
                x = signal_for(channels)
                self.assert_filtered(self.run_blocks(layout, x), x, [sos] * channels)

    def test_flat_bands_pass_and_no_bands_leave_the_output(self):
        x = signal_for(2)
        flat = self.equaliser(2, [(12, f, 0.0, 1.0) for f in (300.0, 3000.0)])
        np.testing.assert_allclose(self.run_blocks(flat, x), x, atol=1e-6)
        empty = self.equaliser(2, [])
        marker = np.full((FRAMES, 2), 0.125, np.float32)
        empty.write("y", marker)
        empty.write("x", x[:FRAMES])
        empty.pump()
        np.testing.assert_array_equal(empty.read("y"), marker)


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


def inner_get(layout, module, member, count, dtype=np.float32, pointer=True):
    """Words of a compound's (first) inner module, which takes the id after the compound's."""
    out = np.zeros(count, dtype=np.uint32)
    address = ((layout.id(module) + 1) << 12) | (ref.POINTER_MEMBER if pointer else 0) | member
    assert ref.LIB.qw_harness_get_words(layout.handle, address, 0, out.ctypes.data_as(ref.U32P), count) == 0
    return out.view(dtype)


def sos_response(sos, freqs):
    return signal.sosfreqz(np.atleast_2d(sos), worN=freqs, fs=RATE)[1]


PROTOTYPE_CLASSES = (0xBEEF0805, 0xBEEF0887, 0xBEEF0CCC)
BTYPES = {0: "lowpass", 1: "highpass"}


class ButterworthCompounds(FractTest):
    CUTOFF = 6000.0
    FREQS = np.linspace(20.0, 23000.0, 64)

    def prototype(self, cls, variant, order, cutoff=CUTOFF, channels=1):
        return self.layout(cls, channels, [variant, order, fw(cutoff)])

    def designed(self, layout, order):
        """The inner cascade's float sections (its private 0), as scipy sos rows."""
        return as_sos(inner_get(layout, "m", 8 + 1, 5 * ((order + 1) // 2)).astype(np.float64))

    def test_every_order_and_variant_matches_scipy_butter(self):
        for cls in PROTOTYPE_CLASSES:
            for order in range(1, 11):
                for variant in (0, 1, 2):
                    with self.subTest(cls=hex(cls), order=order, variant=variant):
                        sos = self.designed(self.prototype(cls, variant, order), order)
                        h = sos_response(sos, self.FREQS)
                        if variant in BTYPES:
                            expected = sos_response(signal.butter(order, self.CUTOFF, BTYPES[variant], fs=RATE,
                                                                  output="sos"), self.FREQS)
                            np.testing.assert_allclose(h, expected, atol=2e-4)
                        else:
                            # The allpass keeps every magnitude and has the lowpass's poles.
                            np.testing.assert_allclose(np.abs(h), 1.0, atol=1e-4)
                            den = np.array([1.0])
                            for section in sos:
                                den = np.polymul(den, section[3:])
                            _, a = signal.butter(order, self.CUTOFF, fs=RATE)
                            np.testing.assert_allclose(np.trim_zeros(den, "b"), a, atol=1e-4)

    def test_the_compounds_filter_like_scipy(self):
        # Order 7: three sections and the first-order one, in every inner class and two groupings.
        order = 7
        sos = signal.butter(order, self.CUTOFF, "highpass", fs=RATE, output="sos")
        for cls in PROTOTYPE_CLASSES:
            for channels in (1, 3):
                with self.subTest(cls=hex(cls), channels=channels):
                    layout = self.prototype(cls, 1, order, channels=channels)
                    if cls == 0xBEEF0887:
                        x, y = self.run_fract(layout, channels)
                        # Its inner scales every section by a power of two and rounds to 32 bits.
                        self.assert_filtered(y, x, [sos] * channels, rtol=1e-5)
                    else:
                        x = signal_for(channels)
                        self.assert_filtered(self.run_blocks(layout, x), x, [sos] * channels, rtol=1e-4)

    def test_orders_and_variants_beyond_the_arrays_are_written_back(self):
        # Made as order 4 (two inner stages): 5 would need a third.
        # (word, value written, value kept)
        cases = [(1, 5, 4), (1, 0, 1), (1, 0xFFFFFFFF, 1), (0, 3, 2)]
        for word, value, kept in cases:
            with self.subTest(word=word, value=value):
                layout = self.prototype(0xBEEF0805, 0, 4)
                self.assertNotEqual(layout.set("m", 8 + word, np.array([value], np.uint32)), 0)
                self.assertEqual(layout.get("m", 8 + word)[0], kept)
        # A lower order than at construction runs fewer inner stages.
        layout = self.prototype(0xBEEF0805, 0, 4)
        self.assertEqual(layout.set("m", 8 + 1, np.array([1], np.uint32)), 0)
        self.assertEqual(inner_get(layout, "m", 8, 1, np.uint32, pointer=False)[0], 1)
        x = signal_for(1)
        expected = signal.butter(1, self.CUTOFF, fs=RATE, output="sos")
        self.assert_filtered(self.run_blocks(layout, x), x, [expected], rtol=1e-4)

    def test_a_cutoff_at_nyquist_is_refused_and_keeps_the_design(self):
        layout = self.prototype(0xBEEF0CCC, 0, 6)
        before = inner_get(layout, "m", 8 + 1, 15)
        for cutoff in (0.5 * RATE, 30000.0, -100.0, 0.0, float("nan")):
            with self.subTest(cutoff=cutoff):
                self.assertNotEqual(layout.set("m", 8 + 2, np.array([cutoff], np.float32)), 0)
                np.testing.assert_array_equal(inner_get(layout, "m", 8 + 1, 15), before)

    def test_modules_after_a_compound_keep_their_ids(self):
        # The compound's inner module takes an id: the gain after it must still be "g".
        layout = self.open({"x": (FRAMES, 1), "y": (FRAMES, 1), "z": (FRAMES, 1)},
                           [("m", 0xBEEF0805, ["x"], ["y"], [2, 3, fw(1000.0)]),
                            ("g", 0xBEEF080A, ["y"], ["z"], [fw(0.5), 0, 0, 0, 0])])
        self.assertEqual(layout.get("g", 8, 1, np.float32)[0], 0.5)
        x = signal_for(1)
        layout.write("x", x[:FRAMES])
        layout.pump()
        np.testing.assert_allclose(layout.read("z"), 0.5 * layout.read("y"), rtol=1e-6)



class CompoundBandEqualiser(FractTest):
    def band(self, gain, f1, f2, stages, channels=1):
        return self.layout(0xBEEF088F, channels, [fw(gain), fw(f1), fw(f2), stages])

    def test_the_inner_cascade_runs_the_band_design(self):
        stages = 2
        plain = self.layout(0xBEEF0810, 1, [fw(6.0), fw(500.0), fw(2000.0), fw(0.0), stages, 0])
        designed = plain.get("m", 8 + 6, 5 * stages, np.float32, pointer=True)
        for channels in (1, 2):
            with self.subTest(channels=channels):
                layout = self.band(6.0, 500.0, 2000.0, stages, channels)
                np.testing.assert_array_equal(inner_get(layout, "m", 8 + 1, 5 * stages), designed)
                shifts = inner_get(layout, "m", 8 + 1 + 3, stages, np.int32)
                fracts = inner_get(layout, "m", 8 + 1 + 1, 5 * stages, np.int32).astype(np.float64).reshape(-1, 5)
                sos = as_sos(fracts * (2.0 ** shifts.astype(np.float64)).reshape(-1, 1) / Q31)
                x, y = self.run_fract(layout, channels)
                self.assert_filtered(y, x, [sos] * channels, rtol=2e-6)

    def test_crossed_edges_odd_and_oversized_counts(self):
        crossed = self.band(6.0, 2000.0, 500.0, 2)
        self.assertEqual(crossed.get("m", 8 + 1, 1, np.float32)[0], 499.0)
        # An odd count keeps the identity the design leaves in its last section.
        odd = self.band(6.0, 500.0, 2000.0, 3)
        np.testing.assert_array_equal(inner_get(odd, "m", 8 + 1, 15)[10:], [1, 0, 0, 0, 0])
        self.assertNotEqual(odd.set("m", 8 + 3, np.array([64], np.uint32)), 0)
        self.assertEqual(odd.get("m", 8 + 3)[0], 3)


def emphasis_section(mode, tau_us):
    e = np.exp(-1.0 / (tau_us * 1e-6 * RATE))
    if mode == 0:
        return [1.0, 0, 0, 0, 0]
    return [1 / (1 - e), -e / (1 - e), 0, 0, 0] if mode == 1 else [1 - e, 0, 0, -e, 0]


class CompoundGlides(FractTest):
    LONG = 150  # blocks: the inner glides over 10 ms, about 13 blocks of 37 frames

    def run_long(self, layout, x, dtype=np.float32):
        out = []
        for k in range(len(x) // FRAMES):
            layout.write("x", x[k * FRAMES:(k + 1) * FRAMES])
            layout.pump()
            out.append(layout.read("y", dtype).copy())
        return np.concatenate(out)

    def assert_settles_to(self, y, x, b, a, rtol):
        expected = signal.lfilter(b, a, x.astype(np.float64), axis=0)
        tail = slice(-10 * FRAMES, None)
        np.testing.assert_allclose(y[tail], expected[tail], atol=rtol * np.abs(expected).max())

    def test_emphasis_designs_its_inner_section(self):
        # (class, where the inner keeps the float section: member, pointer)
        for cls, member, pointer in ((0xBEEF0CF3, 8 + 2, False), (0xBEEF0CF2, 8 + 5, True)):
            for mode in (0, 1, 2):
                with self.subTest(cls=hex(cls), mode=mode):
                    layout = self.layout(cls, 1, [mode, fw(50.0)])
                    section = inner_get(layout, "m", member, 5, pointer=pointer)
                    np.testing.assert_allclose(section, emphasis_section(mode, 50.0), rtol=1e-5, atol=1e-7)
                    self.assertEqual(inner_get(layout, "m", 8, 1, np.uint32, pointer=False)[0], 1)

    def test_emphasis_filters_once_the_glide_settles(self):
        b = emphasis_section(2, 75.0)
        x = np.random.default_rng(4).uniform(-0.25, 0.25, (self.LONG * FRAMES, 1))
        layout = self.layout(0xBEEF0CF3, 1, [2, fw(75.0)])
        self.assert_settles_to(self.run_long(layout, x.astype(np.float32)), x, b[:3], [1.0, b[3], b[4]], 1e-4)
        fract = self.layout(0xBEEF0CF2, 1, [2, fw(75.0)])
        xq = np.round(x * Q31).astype(np.int32)
        y = self.run_long(fract, xq, np.int32).astype(np.float64) / Q31
        self.assert_settles_to(y, xq / Q31, b[:3], [1.0, b[3], b[4]], 1e-4)

    def test_a_time_constant_that_is_not_positive_is_refused(self):
        for cls, member, pointer in ((0xBEEF0CF3, 8 + 2, False), (0xBEEF0CF2, 8 + 5, True)):
            for tau in (0.0, -50.0, float("nan"), float("inf")):
                with self.subTest(cls=hex(cls), tau=tau):
                    layout = self.layout(cls, 1, [1, fw(50.0)])
                    self.assertNotEqual(layout.set("m", 8 + 1, np.array([tau], np.float32)), 0)
                    section = inner_get(layout, "m", member, 5, pointer=pointer)
                    np.testing.assert_allclose(section, emphasis_section(1, 50.0), rtol=1e-5)

    def test_compensated_gain(self):
        # (gain dB, p2, p1, p0): a plain gain at and above 0 dB; below, the curve's level E
        # weights the compensation section N/A.
        n, a = [0.2, 0.1, 0.0], [-0.5, 0.1]
        for gain, p0 in ((6.0, 6.0), (0.0, 6.0), (-20.0, 6.0)):
            with self.subTest(gain=gain):
                layout = self.layout(0xBEEF0D48, 2, [fw(gain), 0, fw(0.0), fw(0.0), fw(p0)] + [fw(v) for v in n + a])
                g = 10 ** (gain / 20)
                d = (10 ** (p0 / 20) * g - g) if gain < 0 else 0.0
                b = [g + d * n[0], g * a[0] + d * n[1], g * a[1] + d * n[2]]
                x = np.random.default_rng(6).uniform(-0.5, 0.5, (self.LONG * FRAMES, 2))
                y = self.run_long(layout, x.astype(np.float32))
                self.assert_settles_to(y, x, b, [1.0] + a, 1e-4)
                if gain >= 0:
                    np.testing.assert_allclose(y[-FRAMES:], g * x[-FRAMES:], atol=1e-4)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
