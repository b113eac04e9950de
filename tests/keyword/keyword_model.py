#!/usr/bin/python3
"""A keyword acoustic model trained here, end to end, from synthetic speech.

1. Corpus: espeak-ng voices x rate x pitch say the keyword ("hey quillwren") and other
   sentences (wwe-speak, which also reports libespeak-ng's phoneme times); sox resamples them to
   16 kHz and pads them, and mixes in pink and brown noise at 8-25 dB. Whole voices are held out
   for the test, and they say other sentences than the training voices do. sox runs in its
   repeatable mode and the noise comes from seeded generators, so the corpus is the same in
   every run. Near rhymes of the keyword's end ("children", "wren", "siren") are among the
   training sentences, and every training voice says one; the held-out voices say one too
   ("play some quiet music for the children").
2. Features: the engine's filter bank (40 channels, 25/10 ms); the corpus mean and variance go
   into the configuration's channel offsets and scales, so the features are normalised in Q12.
3. Labels: per 10 ms frame the keyword phone spoken at its centre, else the background class.
4. Training: the engine's trainer (wwe-train-check) on one worker, which makes the weights a
   function of the corpus and the seed. The context spans 300 ms: every frame within 5 of the
   centre and every third frame back to 30 before it (the window's subframes block), with
   separators between utterances and a capped background class. A second round goes on from
   the first round's weights with hard negatives: where the first net's last-phone posterior
   rises (to 0.1) in a training sentence that is not the keyword, that stretch is added again
   as background, many times over, so that it weighs in the capped background share.
5. The model: the trained net quantised to int8 (wwe-net), written by the engine's saver with
   feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn (wwe-model build),
   loaded and run by a session (wwe-model run) over every held-out recording.

Checks, on held-out voices: cross-validation frame accuracy >= 85 %; the posterior of the
keyword's last phone peaks inside its labelled span in >= 95 % of keyword utterances and stays
below 0.5 throughout >= 95 % of other sentences; the session picks the float net's class in
>= 90 % of frames (quantising, saving and the model's chain change little). The figures go to
figures.txt.

The wake word's wide corpus (--scale wide, tests/keyword/variety.py; "hey velmora" only): every
English voice and variant but the held-out ones, each recording at its own rate and pitch, the
keyword alone and before a request, close negatives ("hey selma", "velvet", "aurora", ...), and
car, fan, babble, music, pink or brown noise at 0-20 dB; accents' phones taken for the keyword's; a wider net (128 hidden units). Its held-out voices and checks
are the full scale's; --scale wide-ci is it on a few voices.

Three ways to run it:
  --scale full --save DIR   the whole corpus and training (about 12 minutes with the optimised
                            tools of a release tree, scripts/make-keyword-model.sh); the model's
                            files go to DIR (tests/keyword/model, committed)
  --scale ci                the same pipeline on a few voices and one epoch a round: every stage
                            runs and the session must agree with the float net; the quality
                            figures are written down, not held
  --model DIR               no training: the committed model is checked (its quantised net and
                            filter-bank records must be what the tools make of its weights and
                            normalisation) and the held-out checks run on it; the work directory
                            then holds the model and the held-out recordings for the tests that
                            use them
One worker trains, the seeds are fixed and sox runs in its repeatable mode, so a full run makes
the committed files again byte for byte.

usage: keyword_model.py [--scale full|ci] [--save DIR | --model DIR] [--keyword "hey velmora"]
                        wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-model workdir
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile

import variety
from common import NO_LEAK_CHECK, batches, in_dir, run_all, speak_all, tool

parser = argparse.ArgumentParser(description="The keyword model: made from synthetic speech, or checked.")
parser.add_argument("--scale", choices=("full", "ci", "wide", "wide-ci"), default="full")
parser.add_argument("--keyword", choices=("hey quillwren", "hey velmora"), default="hey quillwren",
                    help="the phrase the model hears (each has its own near rhymes)")
parser.add_argument("--also", choices=("ok velmora",), default=None,
                    help="a second phrase the wide corpus says and the net learns (its phones beside the keyword's)")
mode = parser.add_mutually_exclusive_group()
mode.add_argument("--save", help="where a full run puts the model's files")
mode.add_argument("--model", help="a directory of the model's files, checked instead of made")
parser.add_argument("tools", nargs=5, metavar="tool")
parser.add_argument("work")
ARGS = parser.parse_args()
SPEAK, CHECK, TRAIN, NET, MODEL = ARGS.tools
WORK = ARGS.work
os.makedirs(WORK, exist_ok=True)
path = in_dir(WORK)
KEYWORD = ARGS.keyword
# The phrases the net learns, the keyword first; both end in the same phone, the one the checks watch.
PHRASES = [KEYWORD] + ([ARGS.also] if ARGS.also else [])
# Near rhymes of the keyword ("quill-wren" against "chil-dren", "wren", "siren"; "vel-mora"
# against "velma", "more a", "camera"), some after the words that sound like its start: they are
# among the training sentences, and every training voice says one of them besides its share, so
# that the net hears them in every voice.
NEAR_RHYMES = {
    "hey quillwren": [
        "the children are quiet in the back seat", "tell the children we will stop soon",
        "a little wren sang when the children left", "then the siren stopped at the hill",
        "the children in the kitchen are hungry", "put on a song the children like",
        "will the children be warm in the garden", "a quiet evening with the children"],
    "hey velmora": [
        "hey velma are you there", "tell me more about the weather", "hey melanie call me later",
        "the camera is on the table", "a little more of that please", "well more or less",
        "hey vera open the window", "the elm tree by the old corridor"],
}[KEYWORD]
# Many end in the keyword's last phones ("-ren", "-en", "-in"): the net must learn from the
# context before them that they are not the keyword.
TRAIN_SENTENCES = [
    "turn the music up a little", "what is the weather like tomorrow",
    "call my sister and tell her I am late", "play the next song please",
    "navigate to the nearest fuel station", "read me the last message",
    "set a timer for seven minutes", "skip this song and play the one after",
    "turn down the fan in the back seat", "where is the closest coffee shop open",
    "pause the podcast for a moment", "answer the call from the office",
    "hey warren are you listening", "the siren in the town has broken again",
    "give me directions to the mountain cabin", "my cousin lauren is driving in the rain",
    "the kitchen needs a lemon and a dozen eggs", "a modern pattern in the western region",
    "say hello to the heron by the golden lake", "queen of the foreign season",
    "they will quit when the reason is given", "put the chicken in the oven at eleven",
    "this person has written the current plan", "the dragon was hidden in the saffron meadow",
    "press the button when the screen turns green", "how often do we listen to the queen",
    "hey there can you open the window", "the quick fox ran over the frozen pond",
    "quill and ink are on the wooden table", "the kids of the village went to london"] + NEAR_RHYMES
# Texts no training voice says, said by the held-out voices only.
TEST_SENTENCES = [
    "how long will it take to get home", "remind me to buy bread and milk",
    "what is on my calendar this afternoon", "send a message to john saying I will be there soon",
    "what was the score of the football match", "is there a lot of traffic on the main road",
    "turn on the heated seats", "switch the radio to another station",
    "when does the next train leave the city", "find me a restaurant with a garden",
    "call the hotel and ask about the room", "lower the volume a little bit",
    "play some quiet music for the children"]
BASES = ["en-us", "en-us-nyc", "en", "en-gb-x-rp", "en-029", "en-gb-scotland"]
TRAIN_VARIANTS = ["", "+m3", "+f2", "+f4", "+m7"]
TEST_VARIANTS = ["+f3", "+m2"]  # never heard in training (keyword_spotting.py names them too)
# The corpus and training of each scale: voices, sentences per training voice (each says its own
# share, in turn, besides a near rhyme), held-out sentences, epochs of the two rounds.
SCALES = {
    "full": dict(bases=BASES, train_variants=TRAIN_VARIANTS, test_variants=TEST_VARIANTS,
                 sentences_per_voice=8, test_sentences=len(TEST_SENTENCES), epochs=(4, 4)),
    "ci": dict(bases=["en-us", "en-gb-scotland"], train_variants=["", "+f2"], test_variants=["+f3"],
               sentences_per_voice=4, test_sentences=4, epochs=(1, 1)),
    # The wide corpus: its training voices from variety.py, each saying the keyword twice, a close
    # negative, a near rhyme and this many training sentences; the held-out voices as above.
    "wide": dict(bases=BASES, train_variants=[], test_variants=TEST_VARIANTS, wide_voices=variety.voices(),
                 sentences_per_voice=1, test_sentences=len(TEST_SENTENCES), epochs=(4, 4), hidden=128),
    "wide-ci": dict(bases=["en-us", "en-gb-scotland"], train_variants=[], test_variants=["+f3"],
                    wide_voices=variety.voices(["en-us", "en-gb-scotland"], ["", "+f2", "+Andy", "+klatt"]),
                    sentences_per_voice=1, test_sentences=4, epochs=(1, 1), hidden=128),
}
# The files of a model: the float weights and the normalisation the run learnt, what the tools
# make of them, the model's description and the figures of the run that made it.
MODEL_FILES = ("net.f32", "norm.u16", "fbank.rec", "fbank-norm.rec", "net-c.rec", "keyword.json", "figures.txt")
CV_FLOOR_CI = 60.0  # % frame accuracy the short training must reach (a working one is far above)
AGREEMENT = 90.0  # % of held-out frames where the session picks the float net's class
RATES, PITCHES = (140, 185), (35, 70)
TEST_RATES = (140, 163, 185)  # the held-out voices say the keyword at a rate between them too
C, LEFT, RIGHT = 40, 30, 5
# Window offsets the net sees: the near frames all, the far past every third.
OFFSETS = [o for o in range(-LEFT, RIGHT + 1) if o >= -5 or o % 3 == 0]
SUBFRAMES = sum(1 << (o + LEFT) for o in OFFSETS)
HIDDEN = SCALES[ARGS.scale].get("hidden", 64)
SEED = 3  # of the first round's initial weights
BACKGROUND_CAP = 6  # background frames per keyword-phone frame in an epoch
HARD_THRESHOLD = 0.1  # a last-phone posterior this high outside the keyword is a hard negative
HARD_REPEATS = 30  # copies of each hard-negative stretch in the second round
PAD = 0.3  # seconds of silence before and after each utterance
RATE = 16000
failures = []
started = time.monotonic()


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def stage(what):
    print("[%6.1f s] %s" % (time.monotonic() - started, what), flush=True)


# ---------------------------------------------------------------------------------------------
# 1. Corpus

def noise_tracks(seconds):
    """Pink and brown noise from seeded generators (sox's synth draws a new seed every run)."""
    rng = np.random.default_rng(5)
    n = int(seconds * RATE)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0)
    return {"pinknoise": np.fft.irfft(spectrum / np.sqrt(f), n),
            "brownnoise": np.fft.irfft(spectrum / f, n)}


def read_wav(name):
    return scipy.io.wavfile.read(name)[1]


def utterance(item, said):
    """One recording: (name, voice, rate, pitch, text) and what wwe-speak said of it -> 16 kHz
    int16 samples and phones."""
    name = item[0]
    phones = [(p, int(a) / 1000 + PAD, int(b) / 1000 + PAD) for p, a, b in (l.split() for l in said.splitlines()[1:])]
    tool("sox", "-R", path(name + "-raw.wav"), "-r", RATE, "-b", 16, "-c", 1, path(name + ".clean.wav"), "pad", PAD, PAD)
    return name, read_wav(path(name + ".clean.wav")), phones


def corpus_items(scale):
    items = []
    for b, base in enumerate(scale["bases"]):
        for v, variant in enumerate(scale["train_variants"] + scale["test_variants"]):
            voice = base + variant
            held_out = variant in scale["test_variants"]
            for rate in (TEST_RATES if held_out else RATES):
                for pitch in PITCHES:
                    items.append(("kw-%s-%d-%d" % (voice, rate, pitch), voice, rate, pitch, KEYWORD))
                    if held_out and ARGS.also:
                        items.append(("kw2-%s-%d-%d" % (voice, rate, pitch), voice, rate, pitch, ARGS.also))
            if held_out:
                texts = list(enumerate(TEST_SENTENCES[:scale["test_sentences"]]))
            else:
                share = scale["sentences_per_voice"]
                first = (b * len(TRAIN_VARIANTS) + v) * share // 2
                texts = [((first + k) % len(TRAIN_SENTENCES), TRAIN_SENTENCES[(first + k) % len(TRAIN_SENTENCES)])
                         for k in range(share)]
                rhyme = (b * len(TRAIN_VARIANTS) + v) % len(NEAR_RHYMES)
                texts.append((len(TRAIN_SENTENCES) + rhyme, NEAR_RHYMES[rhyme]))
            for k, sentence in texts:
                rate, pitch = RATES[(k + b) % 2], PITCHES[(k // 2 + v) % 2]
                items.append(("neg-%s-%d" % (voice, k), voice, rate, pitch, sentence))
    if "wide_voices" in scale:
        items += variety.items(scale["wide_voices"], KEYWORD, TRAIN_SENTENCES, NEAR_RHYMES, scale["sentences_per_voice"],
                               ARGS.also)
    return items


def corpus(items):
    said = speak_all(SPEAK, [(voice, rate, pitch, path(name + "-raw.wav"), text) for name, voice, rate, pitch, text in items])
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        done = list(pool.map(utterance, items, said))
    noise = noise_tracks(30)
    if any(variety.wide(i[0]) for i in items):
        # The wide corpus's babble: training sentences of its first voices.
        tracks = variety.tracks([samples for (name, *_), (_, samples, _) in zip(items, done)
                                 if variety.babble_source(name)][:24])
    recordings = []
    for (name, voice, _, _, text), (_, samples, phones) in zip(items, done):
        if variety.wide(name):
            mixed, _ = variety.mix(name, samples, tracks)
        else:
            # Each recording draws its noise from a generator of its own: a held-out recording is
            # the same whichever other recordings a run makes.
            rng = np.random.default_rng(zlib.crc32(name.encode()))
            x = samples.astype(float)
            colour = "pinknoise" if rng.random() < 0.5 else "brownnoise"
            start = rng.integers(0, len(noise[colour]) - len(x))
            n = noise[colour][start:start + len(x)]
            snr = rng.uniform(8, 25)
            gain = np.sqrt(np.mean(x ** 2) / max(np.mean(n ** 2), 1e-9) / 10 ** (snr / 10))
            mixed = np.clip(np.round(x + gain * n), -32768, 32767).astype(np.int16)
        scipy.io.wavfile.write(path(name + ".wav"), RATE, mixed)
        mixed.tofile(path(name + ".i16"))
        said = [k for k, p in enumerate(PHRASES) if text == p or text.startswith(p + ",")]
        recordings.append(dict(name=name, voice=voice, keyword=bool(said), phrase=said[0] if said else None,
                               phones=phones, held_out=any(voice.endswith(v) for v in TEST_VARIANTS)))
    return recordings


# ---------------------------------------------------------------------------------------------
# 2. and 3. Features and labels

def all_fbanks(config, recordings):
    """Each recording's filter-bank frames and logs (wwe-feature-check fbank, a few batches)."""
    batches([CHECK, "batch"], (" ".join(["fbank", config] + [path(r["name"] + e) for e in (".i16", ".frames.i16", ".logs.i16",
                                                                                        ".energy.i16")])
                               for r in recordings), env=NO_LEAK_CHECK)
    return [(np.fromfile(path(r["name"] + ".frames.i16"), np.int16).reshape(-1, C),
             np.fromfile(path(r["name"] + ".logs.i16"), np.int16).reshape(-1, C)) for r in recordings]


def frame_labels(rec, count, classes):
    labels = np.full(count, len(classes), np.uint16)  # background
    if not rec["keyword"]:
        return labels
    centres = (np.arange(count) * 160 + 200) / RATE
    for phone, start, end in rec["phones"]:
        labels[(centres >= start) & (centres < end)] = classes.index(phone)
    return labels


def windows(features):
    """The net's input rows for one utterance, as the trainer assembles them (zeros beyond it)."""
    padded = np.concatenate([np.zeros((LEFT, C), np.float32), features, np.zeros((RIGHT, C), np.float32)])
    n = len(features)
    return np.hstack([padded[LEFT + o:LEFT + o + n] for o in OFFSETS] + [np.ones((n, 1), np.float32)])


def posteriors(weights, sizes, x):
    """The float net's softmax outputs (sigmoid hidden layers with a bias input each)."""
    at = 0
    for l in range(1, len(sizes)):
        top = l + 1 == len(sizes)
        rows = sizes[l] - (0 if top else 1)
        w = weights[at:at + rows * sizes[l - 1]].reshape(rows, sizes[l - 1])
        at += rows * sizes[l - 1]
        z = x @ w.T
        if top:
            z = np.exp(z - z.max(1, keepdims=True))
            return z / z.sum(1, keepdims=True)
        x = np.hstack([1.0 / (1.0 + np.exp(-z)), np.ones((len(z), 1), np.float32)])


def write_set(key, utterances):
    """Frames and labels of (features, labels) pairs, a separator after each."""
    values, labels = [], []
    for features, label in utterances:
        values += [features, np.zeros((1, C), np.float32)]
        labels += [label, np.array([0xfffe], np.uint16)]
    np.concatenate(values).tofile(path(key + ".f32"))
    labels = np.concatenate(labels)
    labels.tofile(path(key + ".labels"))
    return labels


def train(name, sizes, kinds, classes, labels, epochs, lr, start=None):
    counts = np.bincount(labels[labels != 0xfffe], minlength=len(classes) + 1)
    background = int(min(counts[-1], BACKGROUND_CAP * counts[:-1].sum()))
    print("%s: training frames per class %s (background capped at %d)" % (name, counts.tolist(), background))
    job = ["sizes=" + ",".join(map(str, sizes)), "kinds=" + ",".join(map(str, kinds)),
           "weights=" + start if start else "seed=%d" % SEED,
           "out=" + path(name + ".f32"), "frames=" + path(name + "-set.f32"), "labels=" + path(name + "-set.labels"),
           "dim=%d" % C, "cv_frames=" + path("test.f32"), "cv_labels=" + path("test.labels"),
           "left=%d" % LEFT, "right=%d" % RIGHT, "subframes=%d" % SUBFRAMES,
           "balance=" + ",".join(["0"] * len(classes) + [str(background)]),
           "flags=1", "epochs=%d" % epochs, "lr=%g" % lr, "decay=0.5", "momentum=0.9", "batch=32",
           "keep_best=1", "time_mask=0.2", "freq_mask=0.2", "device=CPUx1", "verbosity=1"]
    with open(path(name + ".job"), "w") as f:
        f.write("\n".join(job) + "\n")
    log = tool(TRAIN, "train", path(name + ".job"))
    epochs = re.findall(r"^\s*(\d+) ([\d.]+) \d+ ([\d.]+)% ([\d.]+)", log.replace("\r", "\n"), re.M)
    for e in epochs:
        print("%s epoch %s: cross-validation accuracy %s %%" % (name, e[0], e[2]))
    return max(float(e[2]) for e in epochs) if epochs else 0.0


def peak_centre(posterior):
    """Where a posterior peaks: the middle of the run of frames around its maximum that stay at
    half of it or more. Near 1 the quantised posterior holds its largest value over a plateau,
    often from the frame before the phone's labelled start, so the first maximum alone would
    say more about quantisation than about the phone."""
    top = int(np.argmax(posterior))
    high = posterior >= posterior[top] / 2
    a, b = top, top
    while a > 0 and high[a - 1]:
        a -= 1
    while b + 1 < len(posterior) and high[b + 1]:
        b += 1
    return (a + b) // 2


def hard_negatives(weights, sizes, last, utterances):
    """Stretches of training sentences (not the keyword) where the last phone's posterior rises,
    with the context before them, labelled background."""
    stretches = []
    for features, labels in utterances:
        p = posteriors(weights, sizes, windows(features))[:, last]
        hot = np.flatnonzero(p >= HARD_THRESHOLD)
        if len(hot) == 0:
            continue
        # Runs of hot frames a context apart make one stretch each.
        runs = np.split(hot, np.flatnonzero(np.diff(hot) > RIGHT + LEFT) + 1)
        for run in runs:
            a, b = max(0, run[0] - LEFT), min(len(features), run[-1] + RIGHT + 1)
            stretches.append((features[a:b], labels[a:b]))
    return stretches


def net_shape(classes):
    """Layer sizes (a bias input each) and kinds of the keyword net over these classes."""
    return [C * len(OFFSETS) + 1, HIDDEN + 1, HIDDEN + 1, len(classes) + 1], [0x83, 0x80, 0x80, 4]


def fbank_configs(plain, normed=None):
    """The plain filter bank's record, and with norm.u16 written the normalised one's."""
    tool(CHECK, "fbank-config", "bins", C, 20, 7600, 25, 10, plain)
    if normed:
        tool(CHECK, "fbank-norm-config", "bins", C, 20, 7600, 25, 10, path("norm.u16"), normed)


def quantise(classes, weights, out):
    """The float net quantised to int8 by wwe-net, in the form the acoustic model element loads."""
    sizes, kinds = net_shape(classes)
    tool(NET, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(str(k & 7) for k in kinds),
         "--bias", ",".join(str(k >> 7) for k in kinds), "--weights", weights, "--form", "c", "-o", out)


def description(classes):
    """The model: feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn."""
    W = LEFT + RIGHT + 1
    return {
        "inputs": ["in"], "outputs": ["out"],
        "elements": [
            {"type": "feature-fbank", "name": "fb", "settings": {"config": {"record": "fbank-norm.rec"},
                                                                  "use-log-energy": 0}},
            {"type": "window-sliding", "name": "ws", "settings": {
                "context-before": LEFT, "context-after": RIGHT, "context-slide": 1,
                "element-size-in:0": 2 * C, "element-size-out:0": 2 * C * W}},
            {"type": "featfilter-context", "name": "fc", "settings": {
                "scalar-size": 2, "config": {"container": "fcontext/def", "frameDim": C, "left": LEFT,
                                             "right": RIGHT, "blocks": [[1, C, len(OFFSETS), SUBFRAMES]]}}},
            {"type": "acmodel-cdnn", "name": "am", "settings": {
                "config": {"record": "net-c.rec"},
                "names": {"container": "nn/descript3", "phones": classes + ["sil"]}, "use-extras": 0}}],
        "connections": [["in", "fb.audio-pcm"], ["fb.feature", "ws.source"], ["ws.context", "fc.feature"],
                        ["fc.feature", "am.feature"], ["am.state-log-prob", "out"]]}


def keyword_voices(recordings, references):
    """Recordings of the voices that say the phrases with the reference phones (one list per
    phrase): the frames of the others would be labelled with phones the net has no class for.
    The wide corpus takes the accents' phones for the reference's (variety.accent_phones)."""
    accents = ARGS.scale.startswith("wide")
    odd = set()
    for r in recordings:
        if not r["keyword"]:
            continue
        reference = references[r["phrase"]]
        said = variety.accent_phones(r["phones"], reference) if accents else r["phones"][:len(reference)]
        if said is None or (not accents and [p for p, _, _ in said] != reference):
            odd.add(r["voice"])
        else:
            r["phones"] = said  # the request after it is background
    print("phrase phones %s; voices left out for other phones: %s" % (
        " / ".join(" ".join(r) for r in references), " ".join(sorted(odd)) or "none"))
    return [r for r in recordings if r["voice"] not in odd]


def label_features(recordings, classes):
    for r, (frames, _) in zip(recordings, all_fbanks(path("fbank-norm.rec"), recordings)):
        r["features"] = frames.astype(np.float32) / 4096
        r["labels"] = frame_labels(r, len(frames), classes)
    stage("features")


def make(scale):
    """Corpus, features, two rounds of training and the quantised net: the model's files in the
    work directory. Returns the keyword's phones and the trainer's cross-validation accuracy."""
    recordings = corpus(corpus_items(scale))
    stage("corpus: %d recordings" % len(recordings))
    # Each phrase's phones as the first voice says them; the classes are the keyword's, then the
    # second phrase's new ones.
    references = [[p for p, _, _ in next(r for r in recordings if r["phrase"] == k)["phones"]] for k in range(len(PHRASES))]
    reference = references[0]
    classes = list(dict.fromkeys(sum(references, [])))
    if any(r[-1] != reference[-1] for r in references):
        sys.exit("the phrases end in different phones: %s" % " / ".join(" ".join(r) for r in references))
    recordings = keyword_voices(recordings, references)

    plain = path("fbank.rec")
    fbank_configs(plain)
    training = [r for r in recordings if not r["held_out"]]
    # Every third training recording is plenty for the channels' mean and variance.
    train_logs = np.concatenate([logs for _, logs in all_fbanks(plain, training[::3])]).astype(float)
    mean, std = train_logs.mean(0), train_logs.std(0) + 1.0
    # feature = scale (log - offset) / 4096 in Q12: offset = mean, scale = 4096^2 / std.
    offsets = np.clip(np.round(mean), 0, 65535).astype(np.uint16)
    scales = np.clip(np.round(4096.0 * 4096.0 / std), 1, 65535).astype(np.uint16)
    np.concatenate([offsets, scales]).tofile(path("norm.u16"))
    fbank_configs(plain, path("fbank-norm.rec"))
    label_features(recordings, classes)

    # 4. Training: a first round, then a second one with the hard negatives it leaves.
    pairs = [(r["features"], r["labels"]) for r in training]
    write_set("test", [(r["features"], r["labels"]) for r in recordings if r["held_out"]])
    sizes, kinds = net_shape(classes)
    last = classes.index(reference[-1])
    first_epochs, second_epochs = scale["epochs"]
    labels = write_set("round1-set", pairs)
    accuracy = train("round1", sizes, kinds, classes, labels, epochs=first_epochs, lr=0.002)
    stage("first round: %.2f %%" % accuracy)
    weights = np.fromfile(path("round1.f32"), np.float32)
    hard = hard_negatives(weights, sizes, last, [(r["features"], r["labels"]) for r in training if not r["keyword"]])
    print("hard negatives: %d stretches, %d frames" % (len(hard), sum(len(f) for f, _ in hard)))
    labels = write_set("round2-set", pairs + hard * HARD_REPEATS)
    accuracy = train("round2", sizes, kinds, classes, labels, epochs=second_epochs, lr=0.001,
                     start=path("round1.f32"))
    stage("second round")
    shutil.copyfile(path("round2.f32"), path("net.f32"))

    # 5. The model, saved by the engine
    quantise(classes, path("net.f32"), path("net-c.rec"))
    with open(path("keyword.json"), "w") as f:
        json.dump(description(classes), f)
    return references, [r for r in recordings if r["held_out"]], accuracy


def take_committed(model_dir):
    """The committed model's files into the work directory, each file the tools make checked
    against what they make of the committed weights and normalisation. Returns the keyword's
    phones, and the second phrase's when it has one (the first lines of its figures)."""
    for name in MODEL_FILES:
        shutil.copyfile(os.path.join(model_dir, name), path(name))
    references = phrase_phones(path("figures.txt"))
    classes = list(dict.fromkeys(sum(references, [])))
    fbank_configs(path("remade-fbank.rec"), path("remade-fbank-norm.rec"))
    quantise(classes, path("net.f32"), path("remade-net-c.rec"))
    for name in ("fbank.rec", "fbank-norm.rec", "net-c.rec"):
        expect(filecmp.cmp(path(name), path("remade-" + name), shallow=False),
               "%s is what the tools make of the committed model (else remake it: scripts/make-keyword-model.sh)" % name)
    with open(path("keyword.json")) as f:
        expect(json.load(f) == description(classes), "keyword.json is the description this script writes")
    return references


def phrase_phones(figures):
    """The phrases' phones a model's figures name: the keyword's, then the second phrase's."""
    with open(figures) as f:
        lines = f.read().splitlines()
    return [l.split(":", 1)[1].split() for l in lines if l.startswith(("keyword phones:", "second phrase phones:"))]


def tapped(model):
    """The model with its feature stream duplicated to a second output ("feat", by chan-dup):
    one session run gives the scores and the float net's input."""
    model["outputs"] = model["outputs"] + ["feat"]
    model["elements"].insert(1, {"type": "chan-dup", "name": "tap",
                                 "settings": {"element-size": 2 * C, "max-chunk": 16}})
    model["connections"] = [c for c in model["connections"] if c[0] != "fb.feature"] + [
        ["fb.feature", "tap.source:0"], ["tap.sink:0", "ws.source"], ["tap.sink:1", "feat"]]
    return model


def evaluate(references, held, trained_accuracy, hold_quality):
    """The held-out checks: the float net's frame accuracy, the session over every held-out
    recording, and the session against the float net. Writes figures.txt."""
    reference = references[0]
    classes = list(dict.fromkeys(sum(references, [])))
    sizes, _ = net_shape(classes)
    last = classes.index(reference[-1])
    if trained_accuracy is not None:
        check(trained_accuracy >= 85.0, "the trainer's cross-validation frame accuracy %.1f %% (held-out voices) >= 85 %%"
              % trained_accuracy, hold_quality)
    with open(path("keyword.json")) as f:
        model = tapped(json.load(f))
    with open(path("keyword-tap.json"), "w") as f:
        json.dump(model, f)
    tool(MODEL, "build", path("keyword-tap.json"), "-o", path("keyword.wwe"))

    def out(r, what):
        return path(r["name"] + "." + what + ".npy")

    run_all(MODEL, path("keyword.wwe"), [["--input", "in=" + path(r["name"] + ".wav"), "--dump", "out=%s:int16" % out(r, "out"),
                                          "--dump", "feat=%s:int16" % out(r, "feat")] for r in held])
    runs = [(np.load(out(r, "out")).reshape(-1, len(classes) + 1),
             np.load(out(r, "feat")).reshape(-1, C).astype(np.float32) / 4096) for r in held]
    stage("held-out recordings run by the session")
    weights = np.fromfile(path("net.f32"), np.float32)
    floats = []
    for r, (_, features) in zip(held, runs):
        r["labels"] = frame_labels(r, len(features), classes)
        floats.append(posteriors(weights, sizes, windows(features)))
    accuracy = 100.0 * np.mean(np.concatenate([p.argmax(1) == r["labels"] for r, p in zip(held, floats)]))
    check(accuracy >= 85.0, "frame accuracy of the float net on held-out voices %.1f %% >= 85 %%" % accuracy,
          hold_quality)
    peaks_inside, first_max, quiet, loud, agree = [], [], [], [], []
    for r, (scores, _), p in zip(held, runs, floats):
        n = min(len(scores), len(p))
        agree.append(scores[:n].argmax(1) == p[:n].argmax(1))
        posterior = np.exp(scores[:, last] / 1024.0)
        if r["keyword"]:
            span = np.flatnonzero(r["labels"][:len(posterior)] == last)
            peak = peak_centre(posterior)
            peaks_inside.append(len(span) > 0 and span[0] <= peak <= span[-1])
            first_max.append(len(span) > 0 and span[0] <= int(np.argmax(posterior)) <= span[-1])
            if not peaks_inside[-1]:
                print("%s: last phone peaks at frame %d, labelled %s" % (
                    r["name"], peak, "%d-%d" % (span[0], span[-1]) if len(span) else "nowhere"))
        else:
            quiet.append(float(posterior.max()) < 0.5)
            loud.append((float(posterior.max()), r["name"]))
    share_peaks = 100.0 * np.mean(peaks_inside)
    share_quiet = 100.0 * np.mean(quiet)
    share_first = 100.0 * np.mean(first_max)
    share_agree = 100.0 * np.mean(np.concatenate(agree))
    print("loudest other sentences: " + ", ".join("%s %.2f" % (n, p) for p, n in sorted(loud, reverse=True)[:5]))
    check(share_peaks >= 95.0, "held-out keyword utterances whose last phone peaks in its span: %.1f %% of %d"
          % (share_peaks, len(peaks_inside)), hold_quality)
    check(share_quiet >= 95.0, "held-out other sentences with that posterior below 0.5 throughout: %.1f %% of %d"
          % (share_quiet, len(quiet)), hold_quality)
    expect(share_agree >= AGREEMENT, "the session picks the float net's class in %.1f %% of held-out frames >= %g %%"
           % (share_agree, AGREEMENT))
    with open(path("figures.txt"), "w") as f:
        f.write("keyword phones: %s\n" % " ".join(reference) +
                "".join("second phrase phones: %s\n" % " ".join(r) for r in references[1:]) +
                "classes: %d\ncross-validation frame accuracy: %.2f %%\n"
                "last-phone peak inside its span: %.1f %% of %d (its first maximum: %.1f %%)\n"
                "other sentences below 0.5: %.1f %% of %d\n"
                "session and float net agree on: %.1f %% of frames\n"
                % (len(classes) + 1, accuracy, share_peaks, len(peaks_inside), share_first,
                   share_quiet, len(quiet), share_agree))
    print(open(path("figures.txt")).read())


def check(ok, what, hold):
    """A quality figure: held, or at a reduced scale only written down."""
    if hold:
        expect(ok, what)
    else:
        print("(at this scale not held) " + what)


def main():
    if os.environ.get("QW_KEYWORD_MODEL_SKIP"):
        print("skipped: " + os.environ["QW_KEYWORD_MODEL_SKIP"])
        return 77
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    if ARGS.model:
        references = take_committed(ARGS.model)
        items = [i for i in corpus_items(SCALES["full"]) if any(i[1].endswith(v) for v in TEST_VARIANTS)]
        # The phrases first: the other sentences of voices that say them with other phones are not made.
        held = keyword_voices(corpus([i for i in items if i[4] in PHRASES]), references)
        voices = {r["voice"] for r in held}
        held += corpus([i for i in items if i[4] not in PHRASES and i[1] in voices])
        stage("held-out corpus: %d recordings" % len(held))
        evaluate(references, held, None, hold_quality=True)
    else:
        references, held, accuracy = make(SCALES[ARGS.scale])
        if ARGS.scale in ("ci", "wide-ci"):
            expect(accuracy >= CV_FLOOR_CI, "the short training's cross-validation accuracy %.1f %% >= %g %%"
                   % (accuracy, CV_FLOOR_CI))
        evaluate(references, held, accuracy, hold_quality=ARGS.scale in ("full", "wide"))
        if ARGS.save and not failures:
            os.makedirs(ARGS.save, exist_ok=True)
            for name in MODEL_FILES:
                shutil.copyfile(path(name), os.path.join(ARGS.save, name))
            print("model saved in %s: %s" % (ARGS.save, ", ".join(
                "%s %d bytes" % (n, os.path.getsize(os.path.join(ARGS.save, n))) for n in MODEL_FILES)))
    stage("done")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
