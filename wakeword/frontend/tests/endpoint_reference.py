#!/usr/bin/python3
"""Endpointing on constructed utterances (make_utterances.py: espeak-ng speech between silences,
pink noise mixed by numpy at known SNRs, speech spans known by construction).

1. SnrEstimator over numpy's frame log energies (10 ms frames, 1/1024 natural log units) of the
   utterances at 0, 10 and 20 dB, the stretch being the speech span: mode 1 (mean power over the
   stretch) within 3 dB of the mixing SNR; mode 0 (slow level at the stretch's end, i.e. about
   its last half second) within 4 dB; both increasing with the mixing SNR.

Usage: endpoint_reference.py wwe-endpoint-check utterance-dir work-dir
Exits 1 on the first disagreement; 77 when the utterances could not be made.
"""

import json
import os
import subprocess
import sys

import numpy as np

CHECK, UTTERANCES, WORK = sys.argv[1:4]
FRAME = 160  # samples of a 10 ms frame at 16 kHz
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def load(name):
    table = json.load(open(os.path.join(UTTERANCES, "utterances.json")))
    return np.fromfile(os.path.join(UTTERANCES, name + ".i16"), np.int16), table[name]


def frame_energies(x):
    frames = x[: x.size // FRAME * FRAME].astype(float).reshape(-1, FRAME)
    return np.round(1024 * np.log(np.mean(frames * frames, axis=1) + 1)).astype(np.int32)


def snr_check():
    estimates = {0: [], 1: []}
    for snr in (0, 10, 20):
        x, span = load("speech-snr%d" % snr)
        path = os.path.join(WORK, "energies-%d.i32" % snr)
        frame_energies(x).tofile(path)
        first, last = span["begin"] // FRAME, span["end"] // FRAME
        for mode, bound in ((1, 3.0), (0, 4.0)):
            out = subprocess.run([CHECK, "snr", str(mode), "10", path, str(last), str(first), str(last)],
                                 check=True, capture_output=True, text=True).stdout.split()
            rc, estimate = int(out[0]), float(out[1])
            estimates[mode].append(estimate)
            expect(rc == 0 and abs(estimate - snr) <= bound,
                   "mode %d estimate %.2f dB of speech mixed at %d dB (within %.0f dB)" % (mode, estimate, snr, bound))
    for mode, values in estimates.items():
        expect(values == sorted(values) and len(set(values)) == 3,
               "mode %d estimates rise with the mixing SNR: %s" % (mode, ["%.2f" % v for v in values]))


def main():
    if not os.path.exists(os.path.join(UTTERANCES, "utterances.json")):
        print("no utterances (espeak-ng or sox missing)")
        return 77
    os.makedirs(WORK, exist_ok=True)
    snr_check()
    if failures:
        print("%d failures" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
