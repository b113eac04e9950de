#!/usr/bin/python3
"""Gain computers and loudness-compensated volumes against closed forms in numpy and scipy.

Usage: gain_law_reference.py <path of the module harness library>

The gain computers, settled on a constant level, follow the threshold, slope and quadratic knee
in decibels within the fast polynomials' bound; the volume control's section, read back from its
inner module, has scipy.signal.freqz's response of c + d N(z) / A(z): flat at 0 dB and boosted
below the knee of its boost law.
"""
import ctypes
import sys
import unittest

import numpy as np
from scipy import signal

import module_reference as ref
import spectral_reference
from spectral_reference import fw

Q31 = 2.0 ** 31


def static_gain_db(level, t, r, w):
    """The gain law in dB: none above the knee, (1 - R)(T - L) below it, a quadratic inside."""
    if level >= t + w:
        return 0.0
    if level < t - w:
        return (1 - r) * (t - level)
    u = (level - t) / w
    return 0.25 * (1 - r) * w * (1 - u) ** 2


def public_floats(layout, module_id, first, count):
    out = np.zeros(count, np.uint32)
    address = (module_id << 12) | (8 + first)
    assert ref.LIB.qw_harness_get_words(layout.handle, address, 0, out.ctypes.data_as(ref.U32P), count) == 0
    return out.view(np.float32).astype(np.float64)


class GainComputers(spectral_reference.Test):
    def settled(self, class_id, words, x, dtype):
        layout = self.open({"x": (16, 1, False), "g": (16, 1, False)}, [("gc", class_id, ["x"], ["g"], words)])
        layout.write("x", np.full((16, 1), x, dtype))
        layout.pump()
        return layout.read("g", dtype)[-1, 0]

    def test_float_and_fract_computers_follow_the_closed_form_knee(self):
        t, r, w = -40.0, 0.5, 10.0
        for level in np.arange(-70.0, -10.0, 2.5):
            want = static_gain_db(level, t, r, w)
            gain = self.settled(0xBEEF0CEF, [fw(t), fw(r), fw(w)] + [0] * 6, 10 ** (level / 20), np.float32)
            fract = self.settled(0xBEEF0CEE, [fw(t), fw(r), fw(w)] + [0] * 10,
                                 int(round(10 ** (level / 20) * (Q31 - 1))), np.int32)
            with self.subTest(level=level):
                self.assertAlmostEqual(20 * np.log10(gain), want, delta=0.06)
                self.assertAlmostEqual(20 * np.log10(fract / 2.0 ** 24), want, delta=0.1)


class LoudnessVolume(spectral_reference.Test):
    def test_section_is_flat_at_zero_db_and_boosts_below(self):
        n = np.array([0.02, 0.0, -0.02])
        for volume in (0.0, -10.0, -20.0, -40.0):
            c2, c1, c0 = 0.0, -0.2, 2.0
            layout = self.open({"x": (16, 1, False), "y": (16, 1, False)},
                               [("vol", 0xBEEF081A, ["x"], ["y"],
                                 [fw(volume), 0, fw(c2), fw(c1), fw(c0)] + [fw(v) for v in n])])
            inner = layout.id("vol") + 1
            b = public_floats(layout, inner, 2, 3)
            a = np.concatenate(([1.0], public_floats(layout, inner, 5, 2)))
            frequencies, h = signal.freqz(b, a, worN=512)
            c = 10 ** (volume / 20)
            d = 0.0 if volume >= 0 else c * (10 ** (((c2 * volume + c1) * volume + c0) / 20) - 1)
            _, boost = signal.freqz(n, a, worN=512)
            want = c + d * boost
            with self.subTest(volume=volume):
                np.testing.assert_allclose(h, want, rtol=2e-3, atol=1e-5 * c)
                if volume == 0.0:
                    np.testing.assert_allclose(np.abs(h), 1.0, atol=1e-4)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
