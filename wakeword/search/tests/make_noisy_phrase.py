#!/usr/bin/python3
"""The phrase "hello computer" by espeak-ng at 16 kHz with silence around it, mixed with sox's
white noise at 20, 10 and 0 dB: speech power over the phrase span against the noise power, both
as the front end hears them, after its 0.97 pre-emphasis (which takes about 10 dB off espeak's
low-pitched speech against white noise).

    make_noisy_phrase.py <out dir>

Writes clean.wav, mix-20.wav, mix-10.wav, mix-0.wav and phrase.txt: "span <first> <last>" (the
phrase's first and last sample) and one "mix <name> <snr dB as heard> <snr dB of the waveforms>"
line per mix. Exit 77
when espeak-ng or sox is missing. Made once: an existing phrase.txt is left as it is.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
FRAME = 160
SNRS = (20, 10, 0)
PRE_EMPHASIS = 0.97


def emphasised(x):
    return x[1:] - PRE_EMPHASIS * x[:-1]


def read(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)


def speech_span(x):
    """First and last sample of the 10 ms frames within 40 dB of the loudest one."""
    frames = x[: len(x) // FRAME * FRAME].reshape(-1, FRAME)
    energy = (frames ** 2).mean(axis=1)
    loud = np.nonzero(energy > energy.max() * 1e-4)[0]
    return int(loud[0] * FRAME), int((loud[-1] + 1) * FRAME - 1)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if os.path.exists(os.path.join(out, "phrase.txt")):
        return 0
    if shutil.which("espeak-ng") is None or shutil.which("sox") is None:
        print("espeak-ng and sox are needed")
        return 77
    work = tempfile.mkdtemp(dir=out)
    raw = os.path.join(work, "raw.wav")
    clean = os.path.join(work, "clean.wav")
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, "hello computer"], check=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", clean, "norm", "-6", "pad", "0.8", "0.8"],
                   check=True)
    x = read(clean)
    first, last = speech_span(x)
    speech_power = (emphasised(x[first:last + 1]) ** 2).mean()
    raw_speech_power = (x[first:last + 1] ** 2).mean()
    lines = ["span %d %d" % (first, last)]
    noise = os.path.join(work, "noise.wav")
    seconds = "%.4f" % (len(x) / RATE)
    subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth", seconds, "whitenoise",
                    "vol", "0.25"], check=True)
    n = read(noise)[: len(x)]
    noise_power = (emphasised(n) ** 2).mean()
    for snr in SNRS:
        gain = np.sqrt(speech_power / (noise_power * 10 ** (snr / 10)))
        mix = os.path.join(work, "mix-%d.wav" % snr)
        subprocess.run(["sox", "-m", "-v", "1", clean, "-v", "%.6f" % gain, noise, "-b", "16", mix], check=True)
        added = read(mix)[: len(x)] - x
        lines.append("mix mix-%d %.3f %.3f" % (snr, 10 * np.log10(speech_power / (emphasised(added) ** 2).mean()),
                                               10 * np.log10(raw_speech_power / (added ** 2).mean())))
    for name in ["clean.wav"] + ["mix-%d.wav" % snr for snr in SNRS]:
        os.replace(os.path.join(work, name), os.path.join(out, name))
    with open(os.path.join(work, "phrase.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(os.path.join(work, "phrase.txt"), os.path.join(out, "phrase.txt"))
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
