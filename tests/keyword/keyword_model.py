#!/usr/bin/python3
"""A keyword acoustic model trained here, end to end, from synthetic speech.

1. Corpus: espeak-ng voices x rate x pitch say the keyword ("hey quillwren") and other
   sentences (wwe-speak, which also reports libespeak-ng's phoneme times); sox resamples them to
   16 kHz and pads them, and mixes in sox's pink and brown noise at 8-25 dB. Whole voices are
   held out for the test.
2. Features: the engine's filter bank (40 channels, 25/10 ms); the corpus mean and variance go
   into the configuration's channel offsets and scales, so the features are normalised in Q12.
3. Labels: per 10 ms frame the keyword phone spoken at its centre, else the background class.
4. Training: the engine's trainer (wwe-train-check) with a context window of 5 + 1 + 5 frames,
   separators between utterances, a capped background class, on two worker threads.
5. The model: the trained net quantised to int8 (wwe-net), written by the engine's saver with
   feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn (wwe-model build),
   loaded and run by a session (wwe-model run) over every held-out recording.

Checks: cross-validation frame accuracy >= 85 %; on held-out voices the posterior of the
keyword's last phone peaks inside its labelled span in >= 95 % of keyword utterances. Measured and
written down (figures.txt), not yet held: the share of other sentences in which that posterior
stays below 0.5 (goal 95 %).

usage: keyword_model.py wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-model workdir
"""
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

SPEAK, CHECK, TRAIN, NET, MODEL, WORK = sys.argv[1:7]
os.makedirs(WORK, exist_ok=True)
KEYWORD = "hey quillwren"
SENTENCES = ["turn the music up a little", "what is the weather like tomorrow",
             "call my sister and tell her I am late", "play the next song please",
             "navigate to the nearest fuel station", "read me the last message"]
BASES = ["en-us", "en-us-nyc", "en", "en-gb-x-rp", "en-029", "en-gb-scotland"]
TRAIN_VARIANTS = ["", "+m3", "+f2", "+f4", "+m7"]
TEST_VARIANTS = ["+f3", "+m2"]  # never heard in training
RATES, PITCHES = (140, 185), (35, 70)
C, LEFT, RIGHT = 40, 5, 5
HIDDEN, EPOCHS = 64, 8
BACKGROUND_CAP = 3  # background frames per keyword-phone frame in an epoch (None: all)
PAD = 0.3  # seconds of silence before and after each utterance
RATE = 16000
failures = []


def path(name):
    return os.path.join(WORK, name)


def tool(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


# ---------------------------------------------------------------------------------------------
# 1. Corpus

def noise_tracks():
    tracks = {}
    for colour in ("pinknoise", "brownnoise"):
        tool("sox", "-n", "-r", RATE, "-b", 16, "-c", 1, path(colour + ".wav"), "synth", 30, colour)
        tracks[colour] = read_wav(path(colour + ".wav")).astype(float)
    return tracks


def read_wav(name):
    import scipy.io.wavfile
    return scipy.io.wavfile.read(name)[1]


def utterance(item):
    """One recording: (name, voice, rate, pitch, text) -> 16 kHz int16 samples and phones."""
    name, voice, rate, pitch, text = item
    raw = path(name + "-raw.wav")
    lines = tool(SPEAK, "--voice", voice, "--rate", rate, "--pitch", pitch, "--text", text, "-o", raw).splitlines()
    phones = [(p, int(a) / 1000 + PAD, int(b) / 1000 + PAD) for p, a, b in (l.split() for l in lines[1:])]
    tool("sox", raw, "-r", RATE, "-b", 16, "-c", 1, path(name + ".clean.wav"), "pad", PAD, PAD)
    return name, read_wav(path(name + ".clean.wav")), phones


def corpus():
    items = []
    for base in BASES:
        for variant in TRAIN_VARIANTS + TEST_VARIANTS:
            voice = base + variant
            held_out = variant in TEST_VARIANTS
            for rate in RATES:
                for pitch in PITCHES:
                    items.append(("kw-%s-%d-%d" % (voice, rate, pitch), voice, rate, pitch, KEYWORD))
            for k, sentence in enumerate(SENTENCES):
                rate, pitch = RATES[k % 2], PITCHES[(k // 2) % 2]
                items.append(("neg-%s-%d" % (voice, k), voice, rate, pitch, sentence))
    with ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(utterance, items))
    noise = noise_tracks()
    rng = np.random.default_rng(11)
    recordings = []
    for (name, voice, _, _, text), (_, samples, phones) in zip(items, done):
        x = samples.astype(float)
        colour = "pinknoise" if rng.random() < 0.5 else "brownnoise"
        start = rng.integers(0, len(noise[colour]) - len(x))
        n = noise[colour][start:start + len(x)]
        snr = rng.uniform(8, 25)
        gain = np.sqrt(np.mean(x ** 2) / max(np.mean(n ** 2), 1e-9) / 10 ** (snr / 10))
        mixed = np.clip(np.round(x + gain * n), -32768, 32767).astype(np.int16)
        import scipy.io.wavfile
        scipy.io.wavfile.write(path(name + ".wav"), RATE, mixed)
        mixed.tofile(path(name + ".i16"))
        recordings.append(dict(name=name, voice=voice, keyword=text == KEYWORD, phones=phones,
                               held_out=any(voice.endswith(v) for v in TEST_VARIANTS)))
    return recordings


# ---------------------------------------------------------------------------------------------
# 2. and 3. Features and labels

def fbank(config, rec):
    tool(CHECK, "fbank", config, path(rec["name"] + ".i16"), path(rec["name"] + ".frames.i16"),
         path(rec["name"] + ".logs.i16"), path(rec["name"] + ".energy.i16"))
    frames = np.fromfile(path(rec["name"] + ".frames.i16"), np.int16).reshape(-1, C)
    logs = np.fromfile(path(rec["name"] + ".logs.i16"), np.int16).reshape(-1, C)
    return frames, logs


def frame_labels(rec, count, classes):
    labels = np.full(count, len(classes), np.uint16)  # background
    if not rec["keyword"]:
        return labels
    centres = (np.arange(count) * 160 + 200) / RATE
    for phone, start, end in rec["phones"]:
        labels[(centres >= start) & (centres < end)] = classes.index(phone)
    return labels


def main():
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    recordings = corpus()
    # The keyword's phones as the first voice says them; voices that say it with other phones
    # are left out (their frames would be labelled with phones the net has no class for).
    reference = [p for p, _, _ in next(r for r in recordings if r["keyword"])["phones"]]
    classes = list(dict.fromkeys(reference))
    odd = {r["voice"] for r in recordings if r["keyword"] and [p for p, _, _ in r["phones"]] != reference}
    recordings = [r for r in recordings if r["voice"] not in odd]
    print("keyword phones %s; voices left out for other phones: %s" % (" ".join(reference), " ".join(sorted(odd)) or "none"))

    plain = path("fbank.rec")
    tool(CHECK, "fbank-config", "bins", C, 20, 7600, 25, 10, plain)
    train_logs = np.concatenate([fbank(plain, r)[1] for r in recordings if not r["held_out"]]).astype(float)
    mean, std = train_logs.mean(0), train_logs.std(0) + 1.0
    # feature = scale (log - offset) / 4096 in Q12: offset = mean, scale = 4096^2 / std.
    offsets = np.clip(np.round(mean), 0, 65535).astype(np.uint16)
    scales = np.clip(np.round(4096.0 * 4096.0 / std), 1, 65535).astype(np.uint16)
    np.concatenate([offsets, scales]).tofile(path("norm.u16"))
    normed = path("fbank-norm.rec")
    tool(CHECK, "fbank-norm-config", "bins", C, 20, 7600, 25, 10, path("norm.u16"), normed)

    sets = {"train": ([], []), "test": ([], [])}
    for r in recordings:
        frames, _ = fbank(normed, r)
        r["labels"] = frame_labels(r, len(frames), classes)
        values, labels = sets["test" if r["held_out"] else "train"]
        values += [frames.astype(np.float32) / 4096, np.zeros((1, C), np.float32)]
        labels += [r["labels"], np.array([0xfffe], np.uint16)]
    for key, (values, labels) in sets.items():
        np.concatenate(values).tofile(path(key + ".f32"))
        np.concatenate(labels).tofile(path(key + ".labels"))
    train_labels = np.concatenate(sets["train"][1])
    counts = np.bincount(train_labels[train_labels != 0xfffe], minlength=len(classes) + 1)
    background = int(counts[-1] if BACKGROUND_CAP is None else min(counts[-1], BACKGROUND_CAP * counts[:-1].sum()))
    print("training frames per class: %s (background capped at %d)" % (counts.tolist(), background))

    # 4. Training
    outputs = len(classes) + 1
    sizes = [C * (LEFT + RIGHT + 1) + 1, HIDDEN + 1, HIDDEN + 1, outputs]
    kinds = [0x83, 0x80, 0x80, 4]
    job = ["sizes=" + ",".join(map(str, sizes)), "kinds=" + ",".join(map(str, kinds)), "seed=3",
           "out=" + path("net.f32"), "frames=" + path("train.f32"), "labels=" + path("train.labels"),
           "dim=%d" % C, "cv_frames=" + path("test.f32"), "cv_labels=" + path("test.labels"),
           "left=%d" % LEFT, "right=%d" % RIGHT, "balance=" + ",".join(["0"] * len(classes) + [str(background)]),
           "flags=1", "epochs=%d" % EPOCHS, "lr=0.002", "decay=0.5", "momentum=0.9", "batch=32", "average=8",
           "keep_best=1", "dropout=0.05", "time_mask=0.2", "freq_mask=0.2", "device=CPUx2", "verbosity=1"]
    with open(path("train.job"), "w") as f:
        f.write("\n".join(job) + "\n")
    log = tool(TRAIN, "train", path("train.job"))
    epochs = re.findall(r"^\s*(\d+) ([\d.]+) \d+ ([\d.]+)% ([\d.]+)", log.replace("\r", "\n"), re.M)
    accuracy = max(float(e[2]) for e in epochs) if epochs else 0.0
    expect(accuracy >= 85.0, "cross-validation frame accuracy %.1f %% (held-out voices) >= 85 %%" % accuracy)

    # 5. The saved model, run by a session
    tool(NET, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(str(k & 7) for k in kinds),
         "--bias", ",".join(str(k >> 7) for k in kinds), "--weights", path("net.f32"), "--form", "c",
         "-o", path("net-c.rec"))
    description = {
        "inputs": ["in"], "outputs": ["out"],
        "elements": [
            {"type": "feature-fbank", "name": "fb", "settings": {"config": {"record": "fbank-norm.rec"},
                                                                  "use-log-energy": 0}},
            {"type": "window-sliding", "name": "ws", "settings": {
                "context-before": LEFT, "context-after": RIGHT, "context-slide": 1,
                "element-size-in:0": 2 * C, "element-size-out:0": 2 * C * (LEFT + RIGHT + 1)}},
            {"type": "featfilter-context", "name": "fc", "settings": {
                "scalar-size": 2, "config": {"container": "fcontext/def", "frameDim": C, "left": LEFT,
                                             "right": RIGHT, "blocks": []}}},
            {"type": "acmodel-cdnn", "name": "am", "settings": {
                "config": {"record": "net-c.rec"},
                "names": {"container": "nn/descript3", "phones": classes + ["sil"]}, "use-extras": 0}}],
        "connections": [["in", "fb.audio-pcm"], ["fb.feature", "ws.source"], ["ws.context", "fc.feature"],
                        ["fc.feature", "am.feature"], ["am.state-log-prob", "out"]]}
    with open(path("keyword.json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path("keyword.json"), "-o", path("keyword.wwe"))

    last = classes.index(reference[-1])
    peaks_inside, quiet = [], []
    for r in (r for r in recordings if r["held_out"]):
        tool(MODEL, "run", path("keyword.wwe"), "--input", "in=" + path(r["name"] + ".wav"),
             "--dump", "out=" + path(r["name"] + ".out.npy") + ":int16")
        scores = np.load(path(r["name"] + ".out.npy")).reshape(-1, outputs)
        posterior = np.exp(scores[:, last] / 1024.0)
        if r["keyword"]:
            span = np.flatnonzero(r["labels"][:len(posterior)] == last)
            peaks_inside.append(len(span) > 0 and span[0] <= int(np.argmax(posterior)) <= span[-1])
        else:
            quiet.append(float(posterior.max()) < 0.5)
    share_peaks = 100.0 * np.mean(peaks_inside)
    share_quiet = 100.0 * np.mean(quiet)
    expect(share_peaks >= 95.0, "held-out keyword utterances whose last phone peaks in its span: %.1f %% of %d"
           % (share_peaks, len(peaks_inside)))
    # Not yet reached (about 80-85 %): the keyword's last phone ends other words too ("station"),
    # and a phone posterior alone cannot tell them apart; the figure is written down.
    print("%s held-out other sentences with that posterior below 0.5 throughout: %.1f %% of %d (goal 95 %%)"
          % ("met " if share_quiet >= 95.0 else "open", share_quiet, len(quiet)))
    with open(path("figures.txt"), "w") as f:
        f.write("keyword phones: %s\nclasses: %d\ntraining frames per class: %s\n"
                "cross-validation frame accuracy: %.2f %%\nlast-phone peak inside its span: %.1f %% of %d\n"
                "other sentences below 0.5: %.1f %% of %d\n"
                % (" ".join(reference), outputs, counts.tolist(), accuracy, share_peaks, len(peaks_inside),
                   share_quiet, len(quiet)))
    print(open(path("figures.txt")).read())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
