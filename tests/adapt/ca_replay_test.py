#!/usr/bin/python3
"""wwe-adapt ca-replay over the PCA task of the wakeword_adapt_pca_task fixture: two held-out
espeak-ng voices (a man's and a woman's, neither in the PCA model's background) say the phrase
in turn, at several rates and pitches, with sox's pink noise at several levels. Continuous
adaptation must learn two users, each of them 90 % or more one voice, and a held-out phrase of
each voice must be decided to that voice's user.

  ca_replay_test.py wwe-speak wwe-adapt task-data-dir pca-dir work-dir
"""
import os
import re
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

from adapt_common import manifest, missing, run, speak_batch

SPEAK, ADAPT, TASK_DIR, PCA_DIR, WORK = sys.argv[1:6]
PAD = 0.4
# (rate, pitch, SNR in dB) of the spots; the noise stays well below the phrase.
STYLES = [(150, 40, 40), (175, 55, 30), (190, 45, 35), (160, 60, 30), (170, 50, 40), (185, 35, 35), (155, 65, 30)]
HELD_OUT_STYLE = (165, 52, 35)


def tool(*args):
    done = run(*args)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def rms(wav):
    """The RMS amplitude sox measures."""
    done = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True, check=True)
    return float(re.search(r"RMS\s+amplitude:\s+([0-9.e+-]+)", done.stderr).group(1))


def spoken_all(takes):
    """spoken() of every (voice, style, name), their speech said by one wwe-speak run a worker."""
    raw = lambda name: os.path.join(WORK, name + ".raw.wav")  # noqa: E731
    labels = speak_batch(SPEAK, [(voice, style[0], style[1], PHRASE, raw(name)) for voice, style, name in takes])
    with ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda take: spoken(*take, labels[raw(take[2])]), takes))


def spoken(voice, style, name, labels):
    """The phrase at 16 kHz with PAD seconds on each side and pink noise at the style's SNR; its
    labels moved with the padding. `labels`: wwe-speak's lines of the speech in name + ".raw.wav"."""
    rate, pitch, snr = style
    raw, clean, noise, wav = (os.path.join(WORK, name + suffix) for suffix in (".raw.wav", ".clean.wav",
                                                                                ".noise.wav", ".wav"))
    # -R everywhere: the same dither and noise in every run, so that the test repeats.
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-b", "16", clean, "pad", str(PAD), str(PAD)], check=True)
    seconds = float(subprocess.run(["soxi", "-D", clean], capture_output=True, text=True, check=True).stdout)
    subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", noise, "synth", "%.3f" % seconds,
                    "pinknoise"], check=True)
    gain = rms(clean) / rms(noise) / 10 ** (snr / 20.0)
    subprocess.run(["sox", "-R", "-m", "-v", "1", clean, "-v", "%.6f" % gain, noise, wav], check=True)
    for path in (raw, clean, noise):
        os.remove(path)
    with open(wav + ".txt", "w") as f:
        for line in labels:
            fields = line.split()
            if len(fields) == 3:
                f.write("%s %d %d\n" % (fields[0], int(fields[1]) + PAD * 1000, int(fields[2]) + PAD * 1000))
    return "%s %s.txt\n" % (wav, wav)


def replay(task, voices, voice_of):
    out = tool(ADAPT, "ca-replay", "--task", task, "--spots",
               os.path.join(WORK, "spots.txt"), "--held-out", os.path.join(WORK, "held.txt"), "--min-pool", 3,
               "--cluster-threshold", 0.6, "--eval-threshold", 0.6)
    print(out.strip())

    users, user_of_voice, clustered, majority = {}, {}, 0, 0
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "user":
            counts = Counter(voice_of[int(i)] for i in fields[2:])
            users[fields[1]] = counts
            if counts:
                voice, n = counts.most_common(1)[0]
                clustered += sum(counts.values())
                majority += n
                user_of_voice.setdefault(voice, fields[1])
    purity = majority / clustered if clustered else 0.0
    print("users %d, purity %.3f over %d clustered spots" % (len(users), purity, clustered))
    ok = len(users) == 2 and purity >= 0.9 and len(user_of_voice) == 2
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "decide":
            voice = next(v for v in voices if ("held-" + v) in fields[1])
            best = fields[4].rsplit("=", 1)[0] if len(fields) > 4 else ""
            print("%s: decision %s, best %s, its user %s" % (voice, fields[3], best, user_of_voice.get(voice)))
            ok = ok and fields[3] == "1" and best == user_of_voice.get(voice)
    return ok


def main():
    global PHRASE
    why = missing(os.path.join(TASK_DIR, "task-data.txt")) or missing(os.path.join(PCA_DIR, "pca-task.txt"))
    if why:
        print("skipped:", why)
        return 77
    m = manifest(os.path.join(TASK_DIR, "task-data.txt"))
    PHRASE = m["eft-phrase"]
    voices = [v for v in m["held-out-voices"].split() if v.split("+")[0] == "en-us"]
    background = set(manifest(os.path.join(PCA_DIR, "pca-task.txt"))["pca-voices"].split())
    assert len(voices) == 2 and not background & set(voices), voices
    os.makedirs(WORK, exist_ok=True)
    voice_of = []
    spots = []
    for k, style in enumerate(STYLES):
        for voice in voices:
            spots.append((voice, style, "spot-%02d" % len(voice_of)))
            voice_of.append(voice)
    held = [(voice, HELD_OUT_STYLE, "held-" + voice) for voice in voices]
    lines = spoken_all(spots + held)
    with open(os.path.join(WORK, "spots.txt"), "w") as f:
        f.writelines(lines[:len(spots)])
    with open(os.path.join(WORK, "held.txt"), "w") as f:
        f.writelines(lines[len(spots):])
    ok = True
    # The EFT task with CA data made by ca-replay, and the CA task taskgen stored with its own.
    for task in ("pca-task.rec", "ca-task.rec"):
        print("== %s" % task)
        ok = replay(os.path.join(PCA_DIR, task), voices, voice_of) and ok
    # Options given replace what the task stores: with a pool larger than the spots nothing clusters.
    out = tool(ADAPT, "ca-replay", "--task", os.path.join(PCA_DIR, "ca-task.rec"), "--spots",
               os.path.join(WORK, "spots.txt"), "--min-pool", len(spots) + 1)
    users = [line for line in out.splitlines() if line.startswith("user ")]
    print("ca-task.rec, --min-pool %d: %d users" % (len(spots) + 1, len(users)))
    ok = ok and not users
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
