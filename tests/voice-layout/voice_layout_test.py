#!/usr/bin/python3
"""The voice layout end to end: the fixture's microphone signals through `dsp-layout run`.

Usage: voice_layout_test.py <dsp-layout> <voice layout file> <signals directory>

Output 2 (the voice thread's default), taken at every third frame as the front end takes it,
must show 20 dB or more of echo reduction over the far-end-only stretch after 2 s, keep the
near-end-only stretch within 3 dB of the near-end speech level and hold a 10 kHz tone 40 dB or
more down. Levels of the inputs are taken below the layout's anti-alias corner, so that the
low-pass is not counted as echo reduction. speexdsp's canceller on microphone 0 is printed
beside output 0 (microphone 0 after cancellation alone).
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np
from scipy import signal

TOOL = LAYOUT = SIGNALS = None
DECIMATION = 3
CORNER_HZ = 6500.0


def read_pcm32(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), "<i4")
        return data.reshape(-1, w.getnchannels()).astype(np.float64) / 2.0 ** 31


def power(x, span, rate):
    lo, hi = (int(t * rate) for t in span)
    return np.mean(x[lo:hi] ** 2)


def speex_cancel(mic, far, frame=480, tail=4800, rate=48000):
    """speexdsp's echo canceller on 16-bit frames; None when the library is missing."""
    name = ctypes.util.find_library("speexdsp")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.speex_echo_state_init.restype = ctypes.c_void_p
    lib.speex_echo_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
    p16 = ctypes.POINTER(ctypes.c_int16)
    lib.speex_echo_cancellation.argtypes = [ctypes.c_void_p, p16, p16, p16]
    lib.speex_echo_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lib.speex_echo_state_destroy.argtypes = [ctypes.c_void_p]
    state = lib.speex_echo_state_init(frame, tail)
    r = ctypes.c_int(rate)
    lib.speex_echo_ctl(state, 24, ctypes.byref(r))  # SPEEX_ECHO_SET_SAMPLING_RATE
    m16 = np.clip(mic * 32767, -32768, 32767).astype(np.int16)
    f16 = np.clip(far * 32767, -32768, 32767).astype(np.int16)
    out = np.zeros(len(mic), np.int16)
    for k in range(0, len(mic) - frame + 1, frame):
        o = np.zeros(frame, np.int16)
        lib.speex_echo_cancellation(state, m16[k:k + frame].ctypes.data_as(p16), f16[k:k + frame].ctypes.data_as(p16),
                                    o.ctypes.data_as(p16))
        out[k:k + frame] = o
    lib.speex_echo_state_destroy(state)
    return out.astype(np.float64) / 32767


class VoiceLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        parts = np.load(os.path.join(SIGNALS, "voice-parts.npz"))
        cls.parts = {k: parts[k] for k in parts.files}
        cls.rate = int(cls.parts["rate"])
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "out.wav")
            done = subprocess.run([TOOL, "run", LAYOUT, "--input", os.path.join(SIGNALS, "voice-in.wav"), "--output",
                                   out, "--int32", "--profile"], capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                raise AssertionError(done.stdout + done.stderr)
            cls.report = done.stdout
            cls.out = read_pcm32(out)
        # What the front end hands the engine: every third frame.
        cls.engine = cls.out[::DECIMATION]
        cls.engine_rate = cls.rate / DECIMATION
        cls.below_corner = signal.butter(10, CORNER_HZ, fs=cls.rate, output="sos")

    def reference(self, name):
        """An input part as the output would carry it without processing: below the corner,
        every third frame."""
        return signal.sosfilt(self.below_corner, self.parts[name])[::DECIMATION]

    def span(self, name, start=None):
        lo, hi = self.parts[name + "_span"]
        return (lo if start is None else start, hi)

    def test_shape_and_silent_outputs(self):
        self.assertEqual(self.out.shape[1], 6)
        self.assertGreaterEqual(len(self.out), int(self.parts["mic"].shape[0]))
        np.testing.assert_array_equal(self.out[:, 3:], 0.0)

    def test_echo_is_reduced_over_far_end_only_speech(self):
        span = self.span("far", start=2.0)
        echo = power(self.reference("echo"), span, self.engine_rate)
        erle = {k: 10 * np.log10(echo / power(self.engine[:, k], span, self.engine_rate)) for k in (0, 2)}
        speex = speex_cancel(self.parts["mic"], self.parts["far"])
        speex_text = "not installed"
        if speex is not None:
            cleaned = signal.sosfilt(self.below_corner, speex)[::DECIMATION]
            speex_text = "%.1f dB" % (10 * np.log10(echo / power(cleaned, span, self.engine_rate)))
        print("\n  echo reduction after 2 s: output 0 (canceller) %.1f dB, output 2 (full chain) %.1f dB; "
              "speexdsp on microphone 0 %s" % (erle[0], erle[2], speex_text), file=sys.stderr)
        self.assertGreaterEqual(erle[2], 20.0)

    def test_near_end_speech_keeps_its_level(self):
        span = self.span("near", start=self.parts["near_span"][0] + 0.2)
        near = power(self.reference("near"), span, self.engine_rate)
        level = 10 * np.log10(power(self.engine[:, 2], span, self.engine_rate) / near)
        print("\n  near-end level on output 2: %+.2f dB" % level, file=sys.stderr)
        self.assertLess(abs(level), 3.0)

    def test_a_tone_above_the_corner_is_held_down(self):
        span = self.span("tone", start=self.parts["tone_span"][0] + 0.2)
        tone = power(self.parts["tone"][::DECIMATION], span, self.engine_rate)
        level = 10 * np.log10(power(self.engine[:, 2], span, self.engine_rate) / tone)
        print("\n  10 kHz tone on output 2: %.1f dB" % level, file=sys.stderr)
        self.assertLessEqual(level, -40.0)

    def test_profile_names_the_modules(self):
        profiled = [line for line in self.report.splitlines() if line.startswith("module ")]
        self.assertTrue(any("0xBEEF429A" in line for line in profiled), self.report)


if __name__ == "__main__":
    TOOL, LAYOUT, SIGNALS = sys.argv[1:4]
    del sys.argv[1:4]
    if not os.path.exists(os.path.join(SIGNALS, "voice-parts.npz")):
        print("the voice signals were not made (espeak-ng or sox missing): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
