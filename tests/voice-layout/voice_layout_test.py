#!/usr/bin/python3
"""The voice layout end to end: the fixture's microphone signals through `dsp-layout run`.

Usage: voice_layout_test.py <dsp-layout> <voice layout file> <signals directory>

Every room of the fixture (a bare 2 ms delay, rooms of 60, 90 and 150 ms) is pumped through the
layout and taken at every third frame, as the front end takes it. speexdsp's echo canceller
(160-sample frames, 200 ms tail) runs in the same run on microphone 0 and the far end as the
front end would hand them on, as the anchor. Each output is measured against its own
microphones' echo (output 0 against microphone 0's, the beams against the same beams of the
microphones' echoes), in the 150 Hz - 6 kHz band, after the layout's delay:

- output 0 (the canceller alone) reduces the echo at least as much as speexdsp over the
  far-end-only stretch after 2 s, and by 30 dB or more;
- in double talk output 0 keeps the near end within 1 dB;
- after the echo paths move it recovers (20 dB over a half second) no later than speexdsp, and
  4-8 s after the move reduces the echo at least as much as speexdsp in the rooms, and by 40 dB or
  more on the bare delay (where speexdsp's long filter goes further);
- the beams (outputs 1 and 2, the full chain) reduce their own echo by 20 dB or more; output 2
  keeps near-end-only speech within 3 dB and holds a 10 kHz tone 40 dB or more down.

In the variant with the two-canceller selector on microphone 0 the double-talk and moved-path
figures are printed but not held to: the selector may pick its idle reference's filter there.

A PNG of echo reduction over time, ours and speexdsp's, is written per room beside the signals
(voice-echo-<layout>-<room>.png).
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
ROOMS = ("delay", "room60", "room90", "room150")
BAND_HZ = (150.0, 6000.0)
WINDOW_S = 0.5               # echo reduction over time, and the recovery test's window
RECOVERED_DB = 20.0


def read_pcm32(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), "<i4")
        return data.reshape(-1, w.getnchannels()).astype(np.float64) / 2.0 ** 31


def speex_cancel(mic, far, rate, frame=160, tail=3200):
    """speexdsp's echo canceller on 16-bit frames; None when the library is missing."""
    name = ctypes.util.find_library("speexdsp")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    lib.speex_echo_state_init.restype = ctypes.c_void_p
    lib.speex_echo_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.speex_echo_cancellation.argtypes = [ctypes.c_void_p] * 4
    lib.speex_echo_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lib.speex_echo_state_destroy.argtypes = [ctypes.c_void_p]
    state = lib.speex_echo_state_init(frame, tail)
    r = ctypes.c_int(rate)
    lib.speex_echo_ctl(state, 24, ctypes.byref(r))  # SPEEX_ECHO_SET_SAMPLING_RATE
    m16 = np.clip(np.round(mic * 32767), -32768, 32767).astype(np.int16)
    f16 = np.clip(np.round(far * 32767), -32768, 32767).astype(np.int16)
    out = np.zeros(len(mic), np.int16)
    # Frames by address into the whole arrays (no per-frame views or copies).
    m, f, o = (a.ctypes.data for a in (m16, f16, out))
    for k in range(0, 2 * (len(mic) - frame + 1), 2 * frame):
        lib.speex_echo_cancellation(state, m + k, f + k, o + k)
    lib.speex_echo_state_destroy(state)
    return out.astype(np.float64) / 32767


def layout_delay(output, mic, span, rate):
    """Samples by which the layout delays microphone 0 on output 0, from the near-end-only
    stretch (the canceller passes it)."""
    lo, hi = (int(t * rate) for t in span)
    x = mic[lo:hi]
    y = output[lo:hi + 4096]
    corr = signal.correlate(y, x, mode="valid", method="fft")
    return int(np.argmax(np.abs(corr)))


class Room:
    """One room's signals through the layout, with speexdsp beside it."""

    def __init__(self, name):
        self.name = name
        parts = np.load(os.path.join(SIGNALS, "voice-parts-%s.npz" % name))
        self.parts = {k: parts[k] for k in parts.files}
        self.rate = int(self.parts["rate"])
        with tempfile.TemporaryDirectory() as directory:
            out = os.path.join(directory, "out.wav")
            done = subprocess.run([TOOL, "run", LAYOUT, "--input", os.path.join(SIGNALS, "voice-in-%s.wav" % name),
                                   "--output", out, "--int32", "--profile"], capture_output=True, text=True,
                                  timeout=900)
            if done.returncode != 0:
                raise AssertionError(done.stdout + done.stderr)
            self.report = done.stdout
            self.raw = read_pcm32(out)
        engine = self.raw[::DECIMATION]
        mic = self.parts["mic"].astype(np.float64)
        self.delay = layout_delay(engine[:, 0], mic, self.parts["near_span"], self.rate)
        self.engine = engine[self.delay:self.delay + len(mic)]
        self.band = signal.butter(4, BAND_HZ, btype="bandpass", fs=self.rate, output="sos")
        echo = self.parts["echo"].astype(np.float64)
        # Each output's own echo: microphone 0's, and the beams' weights over the microphones'.
        self.echo = [self.banded(e) for e in (echo[:, 0], echo[:, :2].mean(1), echo.mean(1))]
        self.ours = [self.banded(self.engine[:, k]) for k in range(3)]
        speex = speex_cancel(mic, self.parts["far"].astype(np.float64), self.rate)
        self.speex = None if speex is None else self.banded(speex)
        self.near = self.banded(self.parts["near"].astype(np.float64))

    def banded(self, x):
        return signal.sosfilt(self.band, x)

    def power(self, x, span):
        lo, hi = (int(t * self.rate) for t in span)
        return np.mean(x[lo:hi] ** 2)

    def reduction(self, output, span, echo=None):
        echo = self.echo[0] if echo is None else echo
        return 10 * np.log10(self.power(echo, span) / self.power(output, span))

    def over_time(self, output, echo=None):
        """Echo reduction in windows of WINDOW_S: (window starts, dB)."""
        starts = np.arange(0.0, self.parts["far_span"][1] - WINDOW_S + 1e-9, WINDOW_S)
        return starts, np.array([self.reduction(output, (t, t + WINDOW_S), echo) for t in starts])

    def recovery(self, output):
        """Seconds after the move until a window reaches RECOVERED_DB (inf when none does)."""
        change = float(self.parts["change"])
        starts, db = self.over_time(output)
        after = (starts >= change) & (starts < self.parts["far_span"][1])
        hits = starts[after & (db >= RECOVERED_DB)]
        return hits[0] + WINDOW_S - change if len(hits) else float("inf")

    def plot(self, path):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            return False
        fig, ax = plt.subplots(figsize=(9, 4))
        for output, label in ((self.ours[0], "output 0 (canceller)"), (self.speex, "speexdsp")):
            if output is not None:
                starts, db = self.over_time(output)
                ax.step(starts + WINDOW_S, db, where="pre", label=label)
        lo, hi = self.parts["double_talk_span"]
        ax.axvspan(lo, hi, color="0.85", label="double talk")
        ax.axvline(float(self.parts["change"]), color="k", linestyle="--", label="echo paths move")
        ax.set_xlabel("time (s)")
        ax.set_ylabel("echo reduction (dB, %d-%d Hz)" % BAND_HZ)
        ax.set_title("%s, %s" % (os.path.basename(LAYOUT), self.name))
        ax.grid(True, alpha=0.3)
        ax.legend(loc="lower right")
        fig.tight_layout()
        fig.savefig(path, dpi=80)
        plt.close(fig)
        return True


class VoiceLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rooms = {name: Room(name) for name in ROOMS}
        stem = os.path.splitext(os.path.basename(LAYOUT))[0]
        for room in cls.rooms.values():
            room.plot(os.path.join(SIGNALS, "voice-echo-%s-%s.png" % (stem, room.name)))

    def held_to(self):
        """Whether output 0 is one canceller, whose double talk and tracking the tests hold to."""
        room = next(iter(self.rooms.values()))
        return not any("0xBEEF4428" in line for line in room.report.splitlines() if line.startswith("module "))

    def speex_or_skip(self, room):
        if room.speex is None:
            self.skipTest("speexdsp is not installed: no anchor")
        return room.speex

    def test_shape_and_silent_outputs(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                self.assertEqual(room.raw.shape[1], 6)
                self.assertGreaterEqual(len(room.raw) // DECIMATION, len(room.parts["mic"]))
                np.testing.assert_array_equal(room.raw[:, 3:], 0.0)
                self.assertLess(room.delay, 4096)

    def test_canceller_reduces_echo_as_well_as_speexdsp(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                speex = self.speex_or_skip(room)
                span = (2.0, room.parts["double_talk_span"][0])
                ours, anchor = room.reduction(room.ours[0], span), room.reduction(speex, span)
                beams = [room.reduction(room.ours[k], span, room.echo[k]) for k in (1, 2)]
                print("\n  %s, far end only %.0f-%.0f s: output 0 (canceller) %.1f dB, speexdsp %.1f dB; "
                      "beams against their own echo %.1f dB, %.1f dB (delay %d samples)"
                      % ((room.name,) + span + (ours, anchor) + tuple(beams) + (room.delay,)), file=sys.stderr)
                self.assertGreaterEqual(ours, anchor)
                self.assertGreaterEqual(ours, 30.0)
                for k, db in zip((1, 2), beams):
                    self.assertGreaterEqual(db, 20.0, "output %d" % k)

    def test_double_talk_keeps_the_near_end(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                span = tuple(room.parts["double_talk_span"])
                near = room.power(room.near, span)
                level = 10 * np.log10(room.power(room.ours[0], span) / near)
                anchor = "" if room.speex is None else ", speexdsp %+.2f dB" % (
                    10 * np.log10(room.power(room.speex, span) / near))
                print("\n  %s, double talk: output 0 %+.2f dB of the near end%s" % (room.name, level, anchor),
                      file=sys.stderr)
                if self.held_to():
                    self.assertLess(abs(level), 1.0)
        if not self.held_to():
            self.skipTest("output 0 is the two-canceller selector, which may pick its idle reference's filter")

    def test_recovers_when_the_echo_paths_move(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                speex = self.speex_or_skip(room)
                change = float(room.parts["change"])
                ours, anchor = room.recovery(room.ours[0]), room.recovery(speex)
                span = (change + 4.0, change + 8.0)
                settled, settled_anchor = room.reduction(room.ours[0], span), room.reduction(speex, span)
                print("\n  %s, echo paths moved at %.0f s: %.0f dB again after %.1f s (speexdsp %.1f s); "
                      "%.0f-%.0f s after: %.1f dB (speexdsp %.1f dB)"
                      % (room.name, change, RECOVERED_DB, ours, anchor, 4.0, 8.0, settled, settled_anchor),
                      file=sys.stderr)
                if self.held_to():
                    self.assertLessEqual(ours, anchor)
                    self.assertGreaterEqual(settled, 40.0 if room.name == "delay" else settled_anchor)
        if not self.held_to():
            self.skipTest("output 0 is the two-canceller selector, which may pick its idle reference's filter")

    def test_near_end_speech_keeps_its_level(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                span = room.parts["near_span"]
                span = (span[0] + 0.2, span[1])
                level = 10 * np.log10(room.power(room.ours[2], span) / room.power(room.near, span))
                print("\n  %s, near end only: output 2 %+.2f dB" % (room.name, level), file=sys.stderr)
                self.assertLess(abs(level), 3.0)

    def test_a_tone_above_the_corner_is_held_down(self):
        for room in self.rooms.values():
            with self.subTest(room=room.name):
                span = room.parts["tone_span"]
                span = (span[0] + 0.2, span[1])
                lo, hi = (int(t * room.rate) for t in span)
                level = 10 * np.log10(np.mean(room.engine[lo:hi, 2] ** 2) / float(room.parts["tone_power"]))
                print("\n  %s, 10 kHz tone on output 2: %.1f dB" % (room.name, level), file=sys.stderr)
                self.assertLessEqual(level, -40.0)

    def test_profile_names_the_modules(self):
        for room in self.rooms.values():
            profiled = [line for line in room.report.splitlines() if line.startswith("module ")]
            self.assertTrue(any("0xBEEF429A" in line for line in profiled), room.report)


if __name__ == "__main__":
    TOOL, LAYOUT, SIGNALS = sys.argv[1:4]
    del sys.argv[1:4]
    if not os.path.exists(os.path.join(SIGNALS, "voice-parts-%s.npz" % ROOMS[-1])):
        print("the voice signals were not made (espeak-ng or sox missing): skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
