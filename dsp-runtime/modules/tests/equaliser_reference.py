#!/usr/bin/python3
"""Band-list equalisers (fract32, coupled, per channel) and tone controls against scipy.signal.

Usage: equaliser_reference.py <path of the module harness library>

The designed bands are read back from the module and checked at their centre frequencies with
scipy.signal.sosfreqz; the output must then equal scipy.signal.sosfilt of the product of the
band sections (fract32 classes: of the quantised sections). Gains of 0 dB must leave the signal
as it was.
"""
import sys
import unittest

import numpy as np
from scipy import signal

import module_reference as ref
from section_reference import (FRAMES, POINTER, Q31, RATE, FractTest, SectionTest, as_sos, db, fract_signal, fw,
                               section_words, signal_for)

# (type, f0, gain dB, Q): two peaking bands and a high shelf.
BANDS = [(12, 300.0, 6.0, 1.0), (12, 3000.0, -4.0, 2.0), (10, 8000.0, 3.0, 0.7)]
FLAT = [(12, f, 0.0, 1.0) for f in (300.0, 3000.0, 8000.0)]


def write_bands(test, layout, bands, first_member=8 + 4):
    for index, column in enumerate(zip(*bands)):
        dtype = np.int32 if index == 0 else np.float32
        test.assertEqual(layout.set("m", first_member + index, np.array(column, dtype), pointer=POINTER), 0)


class FractBandList(FractTest):
    SHIFT = 1  # post-shift s, with the coefficient scale 2^-s

    def equaliser(self, channels, bands):
        layout = self.layout(0xBEEF08C0, channels, [len(bands), fw(0.0), 0, 0, self.SHIFT, fw(2.0 ** -self.SHIFT)])
        write_bands(self, layout, bands, 8 + 6)
        return layout

    def test_bands_match_the_quantised_cascade(self):
        for channels in (1, 3):
            with self.subTest(channels=channels):
                layout = self.equaliser(channels, BANDS)
                stages = len(BANDS)
                sos = as_sos(self.quantised(layout, 8 + 6 + 5, 5 * stages, [self.SHIFT] * stages))
                _, h = signal.sosfreqz(sos, worN=[300.0, 3000.0], fs=RATE)
                np.testing.assert_allclose(db(np.abs(h)), [6.0, -4.0], atol=0.3)
                x, y = self.run_fract(layout, channels)
                # Each band rounds its output to 31 bits after its post-shift.
                self.assert_filtered(y, x, [sos] * channels, rtol=5e-6)

    def test_flat_bands_pass(self):
        layout = self.equaliser(2, FLAT)
        x, y = self.run_fract(layout, 2)
        # The 300 Hz band's poles sit close to z = 1: its 31-bit recursion adds noise near -100 dB.
        np.testing.assert_allclose(y, x, atol=4e-6)

    def test_a_band_count_beyond_the_arrays_is_refused_and_written_back(self):
        layout = self.equaliser(2, BANDS)
        self.assertNotEqual(layout.set("m", 8, np.array([1000], np.uint32)), 0)
        self.assertEqual(layout.get("m", 8)[0], len(BANDS))


class DesignedBands(SectionTest):
    def designed(self, bands):
        """The sections the float band list 0xBEEF0808 designs for the same bands."""
        layout = self.layout(0xBEEF0808, 1, [len(bands), fw(0.0), 0, 0])
        write_bands(self, layout, bands)
        return as_sos(layout.get("m", 8 + 4 + 4, 5 * len(bands), np.float32, pointer=True))


class CoupledBandList(DesignedBands):
    def test_bands_match_the_designed_cascade_and_flat_passes(self):
        for channels, bands in ((1, BANDS), (3, BANDS), (2, FLAT)):
            with self.subTest(channels=channels, flat=bands is FLAT):
                layout = self.layout(0xBEEF0D32, channels, [len(bands), fw(0.0), 0, 0])
                write_bands(self, layout, bands)
                sos = self.designed(bands)
                x = signal_for(channels)
                # The coupled form rounds differently from direct form II.
                self.assert_filtered(self.run_blocks(layout, x), x, [sos] * channels, rtol=1e-4)


class PerChannelBands(DesignedBands):
    """0xBEEF0D56: nB bands per channel; type 21/22 bands take the host's custom section."""
    CUSTOM = section_words(signal.tf2sos(*signal.iirpeak(1500.0, 4.0, fs=RATE)))

    def equaliser(self, channels, per_channel, custom=None):
        count = len(per_channel[0])
        layout = self.layout(0xBEEF0D56, channels, [count, fw(0.0), 0, 0])
        if custom is not None:
            self.assertEqual(layout.set("m", 8 + 4 + 4, custom, pointer=POINTER), 0)
        flat = [band for bands in per_channel for band in bands]
        write_bands(self, layout, flat)
        return layout

    def targets(self, layout, count):
        return layout.get("m", 8 + 4 + 5, 5 * count, np.float32, pointer=True).reshape(-1, 5)

    def test_every_band_flat_copies_the_input(self):
        layout = self.equaliser(3, [[(0, 100.0, 0.0, 1.0)] * 4] * 3)
        x = signal_for(3)
        np.testing.assert_array_equal(self.run_blocks(layout, x), x)
        np.testing.assert_array_equal(layout.get("m", 8 + 4 + 7, 2 * 4 * 3, np.float32, pointer=True), 0.0)

    def test_each_channel_runs_its_own_bands(self):
        # Three channels (a pair, then a single one), four bands: a group of three and a single.
        flat, peak, low, custom = (0, 100.0, 0.0, 1.0), (12, 500.0, 6.0, 1.0), (12, 200.0, -5.0, 0.7), (21, 0, 0, 0)
        per_channel = [[peak, low, BANDS[2], custom], [flat, flat, flat, peak], [flat, BANDS[1], flat, custom]]
        custom_words = np.tile(self.CUSTOM, 12)
        layout = self.equaliser(3, per_channel, custom_words)
        targets = self.targets(layout, 12)
        np.testing.assert_array_equal(targets[3], self.CUSTOM)
        x = signal_for(3)
        y = self.run_blocks(layout, x)
        sos = [as_sos(targets[4 * c:4 * c + 4]) for c in range(3)]
        self.assert_filtered(y, x, sos)

    def test_skipped_groups_take_no_state_slot(self):
        # One channel: a group of three bands, then one band. While the group is flat the single
        # band runs in the first slot; once the group is not, the group takes slots 0-2.
        flat, peak = (0, 100.0, 0.0, 1.0), (12, 500.0, 6.0, 1.0)
        layout = self.equaliser(1, [[flat, flat, flat, peak]])
        self.run_blocks(layout, signal_for(1))
        state = layout.get("m", 8 + 4 + 7, 8, np.float32, pointer=True)
        self.assertTrue(np.all(state[:2] != 0.0) and np.all(state[2:] == 0.0), state)
        write_bands(self, layout, [peak, flat, flat, peak])
        self.run_blocks(layout, signal_for(1))
        state = layout.get("m", 8 + 4 + 7, 8, np.float32, pointer=True)
        self.assertTrue(np.all(state[6:] != 0.0), state)

    def test_a_band_count_beyond_the_arrays_is_refused_and_written_back(self):
        layout = self.equaliser(2, [[BANDS[0]], [BANDS[1]]])
        self.assertNotEqual(layout.set("m", 8, np.array([3], np.uint32)), 0)
        self.assertEqual(layout.get("m", 8)[0], 1)
        x = signal_for(2)
        self.assert_filtered(self.run_blocks(layout, x), x, [self.designed(BANDS[:1]), self.designed(BANDS[1:2])])


class ToneControls(FractTest):
    # Bass, mid and treble frequencies; the shelves sit at sqrt(fb fm) and sqrt(fm ft).
    FREQUENCIES = [100.0, 1000.0, 8000.0]

    def float_tone(self, channels, gains, time_ms=0.0):
        words = [fw(time_ms)] + [fw(f) for f in self.FREQUENCIES] + [fw(g) for g in gains] + [0, 0, 0, 0, 0]
        return self.layout(0xBEEF0809, channels, words)

    def test_shelves_and_master_gain_match_scipy(self):
        layout = self.float_tone(2, [6.0, -2.0, -4.0])
        low = layout.get("m", 8 + 12 + 0, 5, np.float32, pointer=True)
        high = layout.get("m", 8 + 12 + 3, 5, np.float32, pointer=True)
        sos = as_sos(np.r_[low, high])
        _, h = signal.sosfreqz(sos, worN=[20.0, 20000.0, np.sqrt(100.0 * 1000.0)], fs=RATE)
        np.testing.assert_allclose(db(np.abs(h[:2])), [8.0, -2.0], atol=0.3)
        self.assertAlmostEqual(db(np.abs(h[2])), 4.0, delta=0.3)  # half the shelf at its corner
        x = signal_for(2)
        gain = 10 ** (-2.0 / 20)
        self.assert_filtered(self.run_blocks(layout, x), x, [scaled(sos, gain)] * 2)

    def test_equal_gains_give_a_plain_scale(self):
        for g in (0.0, -6.0):
            with self.subTest(gain=g):
                layout = self.float_tone(3, [g, g, g])
                x = signal_for(3)
                np.testing.assert_allclose(self.run_blocks(layout, x), x * 10 ** (g / 20), rtol=1e-5, atol=1e-7)

    def test_channels_share_one_master_gain_trajectory(self):
        layout = self.float_tone(2, [0.0, 0.0, 0.0], time_ms=2.0)
        x = np.ones((FRAMES, 2), np.float32)
        layout.write("x", x)
        for _ in range(30):  # settled at 0 dB
            layout.pump()
        # Flat shelves on a constant: their direct form rounds the DC gain a little below 1.
        shelves = layout.read("y")[-1, 1]
        # All three gains at once: flat shelves and a new master gain.
        self.assertEqual(layout.set("m", 8 + 4, np.full(3, -20.0, np.float32)), 0)
        layout.pump()
        g = layout.read("y") / shelves
        c = 1.0 - np.exp(-1000.0 / (RATE * 2.0))
        target = 10 ** (-20.0 / 20)
        # Starting from the gain of the first block (1), channel 1 goes on where channel 0 ended.
        expected = np.empty(2 * FRAMES)
        state = 1.0
        for k in range(2 * FRAMES):
            state = state + c * (target - state)
            expected[k] = state
        np.testing.assert_allclose(np.r_[g[:, 0], g[:, 1]], expected, rtol=2e-3)

    def test_fract32_twin(self):
        h, s = 1, 1
        for gains in ([6.0, -2.0, -4.0], [0.0, 0.0, 0.0]):
            with self.subTest(gains=gains):
                words = ([fw(0.0)] + [fw(f) for f in self.FREQUENCIES] + [fw(g) for g in gains]
                         + [h, s, fw(2.0 ** -s)] + [0] * 5)
                layout = self.layout(0xBEEF08D2, 2, words)
                low = self.quantised(layout, 8 + 15 + 0, 5, [s])
                high = self.quantised(layout, 8 + 15 + 3, 5, [s])
                x, y = self.run_fract(layout, 2)
                sos = scaled(as_sos(np.r_[low, high]), 10 ** (gains[1] / 20))
                # The headroom shift drops h bits before the shelves.
                self.assert_filtered(y, x, [sos] * 2, rtol=2e-6 * 2 ** h)


def scaled(sos, gain):
    sos = sos.copy()
    sos[0, :3] *= gain
    return sos


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
