#!/usr/bin/python3
"""The wake-word model on voices, sentences and noises its training never used.

Voices: espeak-ng variants no training voice used (+m1 +m5 +f1 +f5, and the held-out +f3 +m2) on
the bases that say "hey velmora" with the model's phones, at rates 130-200 and pitches 30-70.
Keyword recordings: "hey velmora, <a request>"; negatives: other requests and near misses ("hey
velma", "hey vera", ...). Noises made here with numpy: car (low-passed brown), fan (band-passed
white with a hum) and babble (four other voices' sentences), each recording with one of them
in turn, at 20 and 10 dB SNR.
The chain: the model's printing twin (make-wakeword-model.py leaves it in its work directory as
check.wwe), its curve by a threshold on the printed phrase score. Prints the table (detection
per condition, false alarms per hour of negative speech) and draws detection against false
alarms per hour (PNG).

usage: scripts/wakeword-heldout.py WWE-MODEL CHECK-MODEL WORK-DIR [--png FILE]
"""
import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile
import scipy.signal

BASES = ["en-us", "en-us-nyc", "en"]
VARIANTS = ["+m1", "+m5", "+f1", "+f5", "+f3", "+m2"]
RATES, PITCHES = (130, 165, 200), (30, 70)
REQUESTS = ["play some jazz", "what is the time", "take me home", "call my brother"]
NEGATIVES = ["how far is the next petrol station", "open the sunroof a little",
             "hey velma, play some jazz", "hey vera, what is the time", "hey elmo, take me home",
             "hey melanie, call my brother", "well more or less", "hey bella, open the window"]
BABBLE = ["the meeting starts at nine in the big hall", "she bought apples and a loaf of bread",
          "the train was late again this morning", "put the books back on the shelf"]
SNRS = (None, 20, 10)
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")


def speak(text, voice, rate, pitch, path):
    raw = path + ".22k.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", path, "pad", "0.5", "0.8"], check=True)
    os.remove(raw)
    return scipy.io.wavfile.read(path)[1].astype(float)


def noises(work, length):
    rng = np.random.default_rng(76)
    brown = np.cumsum(rng.standard_normal(length))
    brown -= scipy.signal.lfilter([1], [1, -0.999], brown) * 0.001
    car = scipy.signal.sosfilt(scipy.signal.butter(4, 200, "low", fs=16000, output="sos"), brown)
    fan = scipy.signal.sosfilt(scipy.signal.butter(2, [300, 3000], "band", fs=16000, output="sos"),
                               rng.standard_normal(length)) + 0.3 * np.sin(2 * np.pi * 120 * np.arange(length) / 16000)
    babble = np.zeros(length)
    for k, text in enumerate(BABBLE):
        voice = ["en-gb-x-rp+m4", "en-029+f2", "en-gb-scotland+m6", "en+f4"][k]
        said = speak(text, voice, 170, 50, os.path.join(work, "babble%d.wav" % k))
        reps = np.tile(said, length // len(said) + 1)[:length]
        babble += np.roll(reps, k * 4000) / (np.std(reps) + 1e-9)
    return {"car": car, "fan": fan, "babble": babble}


def mix(speech, noise, snr, offset):
    if snr is None:
        return speech
    n = noise[offset:offset + len(speech)]
    gain = np.sqrt(np.mean(speech ** 2) / (np.mean(n ** 2) * 10 ** (snr / 10)))
    return np.clip(speech + gain * n, -32768, 32767)


def ours(model, check, wav):
    out = subprocess.run([model, "run", check, "--input", "audio-pcm=" + wav], capture_output=True, text=True).stdout
    level, scores = None, []
    for line in out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            level = line[:-1]
        m = PHRASE.match(line)
        if m and level == "phrase":
            scores.append(float(m.group(5)))
    return scores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("check")
    parser.add_argument("work")
    parser.add_argument("--png")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    items = []
    for b, base in enumerate(BASES):
        for v, variant in enumerate(VARIANTS):
            voice = base + variant
            for r, rate in enumerate(RATES):
                for pitch in PITCHES:
                    request = REQUESTS[(b + v + r) % len(REQUESTS)]
                    items.append(("kw-%s-%d-%d" % (voice, rate, pitch), True, "hey velmora, " + request, voice, rate, pitch))
            for k, text in enumerate(NEGATIVES):
                items.append(("neg-%s-%d" % (voice, k), False, text, voice, RATES[k % 3], PITCHES[k % 2]))
    with ThreadPoolExecutor(max_workers=4) as pool:
        clean = list(pool.map(lambda i: speak(i[2], i[3], i[4], i[5], os.path.join(work, i[0] + ".wav")), items))
    noise = noises(work, 16000 * 60)
    rng = np.random.default_rng(7)
    jobs = []
    for n, ((name, keyword, *_), samples) in enumerate(zip(items, clean)):
        for snr in SNRS:
            # Each recording meets one noise, in turn.
            for kind in ["clean"] if snr is None else [("car", "fan", "babble")[n % 3]]:
                wav = os.path.join(work, "%s-%s.wav" % (name, kind if snr is None else "%s%d" % (kind, snr)))
                mixed = mix(samples, noise.get(kind, np.zeros(1)), snr, int(rng.integers(0, 16000 * 50)))
                scipy.io.wavfile.write(wav, 16000, mixed.astype(np.int16))
                jobs.append((wav, keyword, "clean" if snr is None else "%d dB" % snr, len(samples) / 16000.0))

    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda job: ours(args.model, args.check, job[0]), jobs))

    conditions = ["clean", "20 dB", "10 dB"]
    print("%-10s %s" % ("condition", "detected / false alarms per hour of negative speech"))
    curves = {}
    for cond in conditions + ["all"]:
        picked = [(j, r) for j, r in zip(jobs, results) if cond == "all" or j[2] == cond]
        kw = [r for j, r in picked if j[1]]
        neg = [r for j, r in picked if not j[1]]
        hours = sum(j[3] for j, _ in picked if not j[1]) / 3600.0
        print("%-10s %5.1f %% of %d / %.1f (%d in %.2f h)" % (cond, 100.0 * sum(bool(r) for r in kw) / len(kw), len(kw),
                                                           sum(len(r) for r in neg) / hours, sum(len(r) for r in neg), hours))
        curves[cond] = [(sum(sum(s > threshold for s in r) for r in neg) / hours,
                         100.0 * sum(any(s > threshold for s in r) for r in kw) / len(kw))
                        for threshold in (0, 10, 20, 30, 40, 60, 80)]
    if args.png:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        plt.figure(figsize=(6, 4))
        for cond in conditions:
            points = sorted(curves[cond])
            plt.plot([p[0] for p in points], [p[1] for p in points], "o-", label=cond)
        plt.xlim(-0.5, max(5.0, max(p[0] for c in conditions for p in curves[c]) + 1))
        plt.ylim(0, 100)
        plt.xlabel("false alarms per hour of negative speech")
        plt.ylabel("keyword recordings detected (%)")
        plt.title('"hey velmora" on held-out voices (score thresholds 0-80)')
        plt.grid(True, alpha=0.3)
        plt.legend()
        plt.tight_layout()
        plt.savefig(args.png, dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
