#!/usr/bin/python3
"""Test utterances for the endpointing tests, made once per build tree.

espeak-ng speaks a phrase, sox brings it to 16 kHz mono 16-bit; the speech is placed between
silences of chosen length, and seeded pink noise is mixed in at chosen SNRs (speech power over
the speech span against the noise power). The speech span comes from the construction (the
synthesiser's own sample count), never from an element under test. Written into the directory
given: <name>.i16 (samples) and utterances.json ({name: {begin, end, rate, snr}} in samples).

Exits 77 when espeak-ng or sox is missing.
"""

import json
import os
import shutil
import subprocess
import sys

import numpy as np

RATE = 16000
PHRASE = "please turn the volume up a little"


def pink(n, seed):
    """Pink noise of unit power: white noise shaped by 1/sqrt(f) in the frequency domain."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spectrum.size, dtype=float)
    f[0] = 1.0
    x = np.fft.irfft(spectrum / np.sqrt(f), n)
    return x / np.sqrt(np.mean(x * x))


def speech(work):
    raw, wav = os.path.join(work, "phrase-raw.wav"), os.path.join(work, "phrase.i16")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, PHRASE], check=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed-integer",
                    "-t", "raw", wav], check=True)
    x = np.fromfile(wav, np.int16).astype(float)
    # The synthesiser pads its output with near-silence (about 0.4 s at the end); the span is
    # its voiced part, from the first to the last sample above -72 dBFS.
    voiced = np.nonzero(np.abs(x) > 8)[0]
    return x[voiced[0]: voiced[-1] + 1]


def utterance(voice, lead_s, tail_s, snr_db, seed):
    """Silence, speech, silence, with pink noise at snr_db (None: no noise)."""
    lead, tail = int(lead_s * RATE), int(tail_s * RATE)
    x = np.concatenate([np.zeros(lead), voice, np.zeros(tail)])
    if snr_db is not None:
        speech_power = np.mean(voice * voice)
        noise = pink(x.size, seed) * np.sqrt(speech_power / 10 ** (snr_db / 10))
        x = x + noise
    return np.clip(np.round(x), -32768, 32767).astype(np.int16), lead, lead + voice.size


def main():
    work = sys.argv[1]
    if not shutil.which("espeak-ng") or not shutil.which("sox"):
        print("espeak-ng or sox missing")
        return 77
    os.makedirs(work, exist_ok=True)
    voice = speech(work)
    table = {}
    cases = {"speech-snr20": (1.5, 1.5, 20, 1), "speech-snr10": (1.5, 1.5, 10, 2),
             "speech-snr0": (1.5, 1.5, 0, 3), "speech-clean": (1.5, 1.5, None, 0)}
    for name, (lead_s, tail_s, snr_db, seed) in cases.items():
        x, begin, end = utterance(voice, lead_s, tail_s, snr_db, seed)
        x.tofile(os.path.join(work, name + ".i16"))
        table[name] = {"begin": begin, "end": end, "rate": RATE, "snr": snr_db}
    # Six seconds of quiet room noise and nothing else.
    noise = np.clip(np.round(pink(6 * RATE, 7) * 30), -32768, 32767).astype(np.int16)
    noise.tofile(os.path.join(work, "silence.i16"))
    table["silence"] = {"begin": None, "end": None, "rate": RATE, "snr": None}
    with open(os.path.join(work, "utterances.json"), "w") as f:
        json.dump(table, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
