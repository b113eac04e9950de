#!/usr/bin/python3
"""The PCA speaker model of the adaptation tests, made once per build tree (the
wakeword_adapt_pca_task fixture), over the EFT task of the wakeword_adapt_task_data fixture.

Voices: twenty espeak-ng variants of the keyword model's training voices (en-us and en, each
with its ten training variants) say the phrase at two rates (wwe-speak with its phoneme times,
sox -R to 16 kHz with 0.4 s of padding). wwe-adapt pca-vectors makes each recording's vector with
the library's per-phoneme averages over the task's filter bank; numpy standardises them (the
library's rounding), takes the SVD of the standardised vectors and keeps the leading components
as the projection; the standardised vectors become one background user per voice. taskgen then
writes pca-task.rec: the EFT task's parts and that PCA model, and task-info must create the task.
The held-out voices (task-data.txt) are not among the twenty.

  make_pca_task.py wwe-speak wwe-adapt keyword-model-dir params.txt task-data-dir out-dir
"""
import json
import os
import sys

from adapt_common import manifest, missing, run, say_all

try:
    import numpy as np
except ImportError:
    np = None

BASES = ["en-us", "en"]
VARIANTS = ["", "+m1", "+m3", "+m4", "+m6", "+m7", "+f1", "+f2", "+f4", "+f5"]
RATES = (150, 190)
PAD_MS = 400
DIMENSION = 12
SCALE = 1024
DIVISOR = 4
MISSING = -32768
# The speaker nets' noisy training copies: their SNR range (dB) unless a caller gives another.
NOISE_SNR = (10, 30)


def params_line(snr=NOISE_SNR):
    return ("params dimension=%d scale=%d divisor=%d noise-ms=1000 use-delta=0 min-snr=%d max-snr=%d "
            "noise-count=4 rand-scale=1100 in-class=240 out-class=480 learn-rate=300 decay=1000 iterations=30"
            % (DIMENSION, SCALE, DIVISOR, snr[0], snr[1]))


def tool(*args):
    done = run(*args)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def say(takes, text):
    """Each (voice, rate, wav) saying the phrase at 16 kHz padded by PAD_MS (sox -R), and its
    phoneme labels moved with the padding into wav + ".txt"."""
    assert PAD_MS == 400  # say_all's padding
    labels = say_all(SPEAK, [(voice, rate, 50, text, wav) for voice, rate, wav in takes])
    for _, _, wav in takes:
        with open(wav + ".txt", "w") as f:
            for line in labels[wav]:
                fields = line.split()
                if len(fields) == 3:
                    f.write("%s %d %d\n" % (fields[0], int(fields[1]) + PAD_MS, int(fields[2]) + PAD_MS))


def round_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def model(vectors, voices, phonemes, snr=NOISE_SNR, noisy=None, nuisance=0):
    """The model file's lines: statistics over the present blocks, standardised vectors and the
    leading right-singular vectors of them. With `noisy` (pairs of a background vector and the
    vector of its take in noise), the `nuisance` directions along which noise moves the takes
    most are taken out before the SVD: the components then follow voices and not their noise."""
    v = np.array(vectors, dtype=np.float64)
    present = v != MISSING
    counts = present.sum(axis=0)
    sums = np.where(present, v, 0).sum(axis=0)
    mean = np.where(counts > 0, sums / np.maximum(counts, 1), 0)
    var = np.where(present, (v - mean) ** 2, 0).sum(axis=0) / np.maximum(counts, 1)
    mean_q = round_away(mean).astype(np.int64)
    sd_q = np.maximum(round_away(np.sqrt(var)), 1).astype(np.int64)

    def standardised(rows):
        rows = np.array(rows, dtype=np.float64)
        return np.where(rows != MISSING, np.clip(round_away(SCALE * (rows - mean_q) / sd_q), -32768, 32767), 0)

    standard = standardised(v)
    spread = standard / SCALE
    if noisy and nuisance > 0:
        clean, moved = (np.array([pair[k] for pair in noisy]) for k in (0, 1))
        both = (clean != MISSING) & (moved != MISSING)
        shifts = np.where(both, standardised(moved) - standardised(clean), 0) / SCALE
        directions = np.linalg.svd(shifts, full_matrices=False)[2][:nuisance]
        spread = spread - spread @ directions.T @ directions
    _, singular, vt = np.linalg.svd(spread, full_matrices=False)
    explained = (singular[:DIMENSION] ** 2).sum() / (singular ** 2).sum()
    rows = np.clip(np.round(vt[:DIMENSION].T * 4096), -32768, 32767).astype(np.int64)
    lines = ["phonemes " + " ".join(phonemes), params_line(snr),
             "mean " + " ".join(map(str, mean_q)), "sd " + " ".join(map(str, sd_q))]
    lines += ["row " + " ".join(map(str, r)) for r in rows]
    lines += ["background %s %s" % (voice, " ".join(str(int(x)) for x in s)) for voice, s in zip(voices, standard)]
    return lines, explained


def main():
    global SPEAK, ADAPT, KEYWORD_DIR, PARAMS, TASK_DIR, WORK
    SPEAK, ADAPT, KEYWORD_DIR, PARAMS, TASK_DIR, WORK = sys.argv[1:7]
    why = missing(os.path.join(TASK_DIR, "task-data.txt"))
    if why:
        print("skipped:", why)
        return 77
    if np is None:
        print("skipped: numpy is not installed for /usr/bin/python3")
        return 77
    m = manifest(os.path.join(TASK_DIR, "task-data.txt"))
    os.makedirs(WORK, exist_ok=True)
    path = lambda name: os.path.join(WORK, name)  # noqa: E731
    keyword = lambda name: os.path.join(KEYWORD_DIR, name)  # noqa: E731
    held = set(m["held-out-voices"].split())
    voices = [b + v for b in BASES for v in VARIANTS]
    assert not held & set(voices)
    phonemes = m["eft-phones"].split()
    jobs = [(v, r, path("pca-%s-%d.wav" % (v, r))) for v in voices for r in RATES]
    say(jobs, m["eft-phrase"])
    with open(path("pca-list.txt"), "w") as f:
        f.write("".join("%s %s %s.txt\n" % (v, w, w) for v, _, w in jobs))
    print(tool(ADAPT, "pca-vectors", "--fbank", keyword("fbank-norm.rec"), "--phonemes", ",".join(phonemes),
               "--list", path("pca-list.txt"), "-o", path("pca-vectors.txt")).strip())
    vectors, owners = [], []
    with open(path("pca-vectors.txt")) as f:
        for line in f:
            fields = line.split()
            owners.append(fields[0])
            vectors.append([int(x) for x in fields[1:]])
    assert len(vectors) == len(jobs), len(vectors)
    missing_share = np.mean(np.array(vectors) == MISSING)
    assert missing_share < 0.05, "%.1f %% of the blocks are missing" % (100 * missing_share)
    lines, explained = model(vectors, owners, phonemes)
    print("PCA model: %d vectors of %d values, %d components explain %.1f %% of the variance"
          % (len(vectors), len(vectors[0]), DIMENSION, 100 * explained))
    with open(path("pca-model.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    with open(keyword("keyword.json")) as f:
        description = json.load(f)
    ctx = next(e for e in description["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    parts = ["--task-id", "adapt-test-pca", "--net", keyword("net-c.rec"),
             "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]),
             "--names", os.path.join(TASK_DIR, "eft-names.rec"), "--search", os.path.join(TASK_DIR, "eft-search.rec"),
             "--fbank", keyword("fbank-norm.rec"), "--params", PARAMS,
             "--noise", os.path.join(TASK_DIR, "white.wav"),
             "--pca", path("pca-model.txt"), "--pca-noise", os.path.join(TASK_DIR, "white.wav")]
    print(tool(ADAPT, "taskgen", "--kind", "EFT", *parts, "-o", path("pca-task.rec")).strip())
    print(tool(ADAPT, "task-info", path("pca-task.rec")).strip())
    # The same parts as a continuous-adaptation task: its CA data and operating points stored.
    with open(path("operating-points.txt"), "w") as f:
        f.write("# id paramA word third\n1 0 0 0\n2 32 0 0\n")
    print(tool(ADAPT, "taskgen", "--kind", "CA", *parts, "--operating-points", path("operating-points.txt"),
               "--ca-min-pool", "3", "--ca-cluster-threshold", "0.6", "--ca-eval-threshold", "0.6",
               "-o", path("ca-task.rec")).strip())
    print(tool(ADAPT, "task-info", path("ca-task.rec")).strip())
    for _, _, w in jobs:
        os.remove(w)
        os.remove(w + ".txt")
    with open(path("pca-task.txt"), "w") as f:
        f.write("pca pca-task.rec\nca ca-task.rec\npca-model pca-model.txt\npca-voices %s\n" % " ".join(voices))
    return 0


if __name__ == "__main__":
    sys.exit(main())
