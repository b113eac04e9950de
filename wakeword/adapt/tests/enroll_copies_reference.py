#!/usr/bin/python3
"""The noisy copies of an enrollment measured with numpy and scipy.

espeak-ng speaks a phrase, sox brings it to 16 kHz with known silence around it and numpy adds a
microphone's noise floor; wwe-enroll-copies writes every copy the enrollment would make.
- Plain copies (older task objects): the SNR over the speech span, speech and added noise both
  through the "dBA" section, is within 1.5 dB of the copy's level.
- Reverberation passes (newer task objects): each copy's dBA level (scipy lfilter with the
  section's Q12 coefficients, then the variance) lies inside the range the level was drawn from,
  and within 0.5 dB of the drawn level below 65 dB (the soft limiter lowers louder ones); at 80 dB and above a pass adds no noise.

Usage: enroll_copies_reference.py TOOL SCRATCH
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

import numpy as np
from scipy import signal

TOOL = sys.argv[1] if len(sys.argv) > 1 else ""
SCRATCH = sys.argv[2] if len(sys.argv) > 2 else "/tmp/enroll-copies"


def dba(x, section):
    b0, b1, b2, a1, a2 = section
    return signal.lfilter(np.array([b0, b1, b2]) / 4096, np.array([4096, a1, a2]) / 4096, x.astype(np.float64))


def make_inputs():
    os.makedirs(SCRATCH, exist_ok=True)
    wav = os.path.join(SCRATCH, "speech.wav")
    raw = os.path.join(SCRATCH, "speech.raw")
    subprocess.run(["espeak-ng", "-w", wav, "hello computer"], check=True, capture_output=True)
    subprocess.run(["sox", "-D", "-R", wav, "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw", raw,
                    "pad", "0.4", "0.5"], check=True, capture_output=True)
    rng = np.random.default_rng(5)
    x = np.fromfile(raw, dtype=np.int16).astype(np.int32)
    x = np.clip(x + rng.integers(-4, 5, len(x)), -32768, 32767).astype(np.int16)
    x.tofile(raw)
    # Noise: white through a gentle low-pass, four seconds.
    white = rng.standard_normal(64000) * 3000
    noise = np.clip(signal.lfilter([0.3], [1, -0.7], white), -32768, 32767).astype(np.int16)
    noise.tofile(os.path.join(SCRATCH, "noise.raw"))
    return x


def run(mode, levels):
    out = os.path.join(SCRATCH, mode)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([TOOL, os.path.join(SCRATCH, "speech.raw"), os.path.join(SCRATCH, "noise.raw"), out, mode,
                    ",".join(str(v) for v in levels)], check=True)
    with open(os.path.join(out, "copies.json")) as f:
        meta = json.load(f)
    for c in meta["copies"]:
        c["samples"] = np.fromfile(os.path.join(out, c["file"]), dtype=np.int16)
    return meta


class EnrollCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.speech = make_inputs()

    def test_plain_copies_hold_their_snr_over_the_speech_span(self):
        meta = run("plain", [0, 5, 10, 15])
        self.assertEqual(len(meta["copies"]), 4)
        lo, hi = meta["span"]
        self.assertGreater(hi - lo, 8000)
        clean = dba(self.speech, meta["section"])[lo:hi]
        for c in meta["copies"]:
            self.assertFalse(c["reverb"])
            added = dba(c["samples"].astype(np.float64) - self.speech, meta["section"])[lo:hi]
            snr = 10 * np.log10(np.sum(clean ** 2) / np.sum(added ** 2))
            print(f"plain level {c['level']:5.1f} dB: SNR over the speech span {snr:6.2f} dB")
            self.assertLess(abs(snr - c["level"]), 1.5, c)

    def test_reverberant_copies_land_in_the_drawn_range(self):
        meta = run("reverb", [5, 20, 80])
        self.assertEqual(len(meta["copies"]), 9)  # passes 0, 1 and 2 of each level
        for c in meta["copies"]:
            self.assertTrue(c["reverb"])
            level = 10 * np.log10(np.var(dba(c["samples"], meta["section"])))
            print(f"level {c['level']:4.0f} pass {c['pass']} noises {c['noises']}: drawn {c['drawn']:6.2f} dB, "
                  f"measured {level:6.2f} dB")
            self.assertEqual((c["low"], c["high"]), (35, 75))
            self.assertGreaterEqual(level, c["low"])
            self.assertLess(level, c["high"])
            # Loud draws reach the soft limiter of the level setting, which only lowers them.
            if c["drawn"] < 65:
                self.assertLess(abs(level - c["drawn"]), 0.5, c)
            else:
                self.assertLess(level, c["drawn"] + 0.5, c)
            if c["level"] >= 80 and c["pass"] > 0:
                self.assertEqual(c["noises"], 0)


if __name__ == "__main__":
    if shutil.which("espeak-ng") is None or shutil.which("sox") is None:
        print("espeak-ng and sox are needed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
