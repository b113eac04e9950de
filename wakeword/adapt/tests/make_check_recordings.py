#!/usr/bin/python3
"""Enrollment recordings for the check tests, made once per build tree.

    make_check_recordings.py <out dir>

Two espeak-ng speakers say "hello computer"; sox brings each to 16 kHz mono 16-bit with
0.6 s of silence around it and adds a low white-noise floor, as a microphone would, so that no
stretch is digital silence. From the first speaker sox then makes the faulty variants:
  quiet      vol 0.003
  clipped    gain 30 (clipped at full scale)
  trimmed    the silence before the speech trimmed off
  noisy-0    white noise at 0 dB (also noisy-10 and noisy-20)
  paused     300 ms of the noise floor spliced in the middle of the phrase

Writes <name>.i16 (raw little-endian samples) and recordings.txt, one line per recording:
"<name> <snr dB>" with the SNR by numpy of the known speech and noise parts as the front end
hears them (after its 0.97 pre-emphasis), over the speech span, or "-" where no noise was
mixed in beyond the floor. Exit 77 when espeak-ng or sox is missing. An existing
recordings.txt is left as it is.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

# The front end's pre-emphasis and the speech span, as the search tests' noisy phrase has them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "search", "tests"))
from make_noisy_phrase import emphasised, speech_span  # noqa: E402

RATE = 16000
PHRASE = "hello computer"
SPEAKERS = {"clean-a": ("en-us", "150", "50"), "clean-b": ("en+f3", "170", "70")}
FLOOR = "0.0006"  # white-noise floor amplitude, about -70 dBFS


def run(*args):
    """Runs a tool quietly; sox in its repeatable mode (fixed seeds for noise and dither)."""
    if args[0] == "sox" and args[1] != "-R":
        args = ("sox", "-R") + args[1:]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def to_raw(work, wav, name):
    out = os.path.join(work, name + ".i16")
    run("sox", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r", str(RATE), out)
    return out


def floor_noise(work, name, seconds):
    wav = os.path.join(work, name + ".wav")
    run("sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", wav, "synth", "%.4f" % seconds, "whitenoise",
        "vol", FLOOR)
    return wav


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if os.path.exists(os.path.join(out, "recordings.txt")):
        return 0
    if shutil.which("espeak-ng") is None or shutil.which("sox") is None:
        print("espeak-ng and sox are needed")
        return 77
    work = tempfile.mkdtemp(dir=out)
    lines = []
    for name, (voice, speed, pitch) in SPEAKERS.items():
        spoken = os.path.join(work, name + "-espeak.wav")
        speech = os.path.join(work, name + "-speech.wav")
        run("espeak-ng", "-v", voice, "-s", speed, "-p", pitch, "-w", spoken, PHRASE)
        run("sox", spoken, "-r", str(RATE), "-c", "1", "-b", "16", speech, "silence", "1", "0.01", "0.1%",
            "reverse", "silence", "1", "0.01", "0.1%", "reverse", "norm", "-6", "pad", "0.6", "0.6")
        seconds = len(raw(to_raw(work, speech, name + "-speech"))) / RATE
        mixed = os.path.join(work, name + ".wav")
        run("sox", "-m", speech, floor_noise(work, name + "-floor", seconds), "-b", "16", mixed)
        to_raw(work, mixed, name)
        lines.append("%s -" % name)

    base = os.path.join(work, "clean-a.wav")
    clean = raw(os.path.join(work, "clean-a-speech.i16"))
    first, last = speech_span(clean)
    seconds = len(clean) / RATE

    variants = {
        "quiet": ["vol", "0.003"],
        "clipped": ["gain", "30"],
        "trimmed": ["trim", "%.4f" % (first / RATE)],
    }
    for name, effect in variants.items():
        wav = os.path.join(work, name + ".wav")
        run("sox", base, wav, *effect)
        to_raw(work, wav, name)
        lines.append("%s -" % name)

    # 300 ms of floor noise spliced in at the loudest-free point of the middle of the phrase.
    middle = (first + last) // 2
    head, tail = os.path.join(work, "head.wav"), os.path.join(work, "tail.wav")
    run("sox", base, head, "trim", "0", "%ds" % middle)
    run("sox", base, tail, "trim", "%ds" % middle)
    paused = os.path.join(work, "paused.wav")
    run("sox", head, floor_noise(work, "gap", 0.3), tail, paused)
    to_raw(work, paused, "paused")
    lines.append("paused -")

    # White noise mixed at known SNRs: speech power over the span against the noise power.
    speech_power = (emphasised(clean[first:last + 1]) ** 2).mean()
    noise = os.path.join(work, "white.wav")
    run("sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth", "%.4f" % seconds, "whitenoise",
        "vol", "0.25")
    n = raw(to_raw(work, noise, "white"))[: len(clean)]
    noise_power = (emphasised(n) ** 2).mean()
    for snr in (20, 10, 0):
        gain = np.sqrt(speech_power / (noise_power * 10 ** (snr / 10)))
        name = "noisy-%d" % snr
        wav = os.path.join(work, name + ".wav")
        run("sox", "-m", "-v", "1", os.path.join(work, "clean-a-speech.wav"), "-v", "%.6f" % gain, noise, "-b", "16",
            wav)
        added = raw(to_raw(work, wav, name))[: len(clean)] - clean
        lines.append("%s %.3f" % (name, 10 * np.log10(speech_power / (emphasised(added) ** 2).mean())))

    names = [line.split()[0] for line in lines]
    for name in names:
        os.replace(os.path.join(work, name + ".i16"), os.path.join(out, name + ".i16"))
    with open(os.path.join(work, "recordings.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(os.path.join(work, "recordings.txt"), os.path.join(out, "recordings.txt"))
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
