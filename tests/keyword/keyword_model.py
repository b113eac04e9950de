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
   rises (to 0.06) in a training sentence that is not the keyword, that stretch is added again
   as background, many times over, so that it weighs in the capped background share.
5. The model: the trained net quantised to int8 (wwe-net), written by the engine's saver with
   feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn (wwe-model build),
   loaded and run by a session (wwe-model run) over every held-out recording.

Checks, on held-out voices: cross-validation frame accuracy >= 85 %; the posterior of the
keyword's last phone peaks inside its labelled span in >= 95 % of keyword utterances and stays
below 0.5 throughout >= 95 % of other sentences; the session picks the float net's class in
>= 90 % of frames (quantising, saving and the model's chain change little). The figures go to
figures.txt.

Three ways to run it:
  --scale full --save DIR   the whole corpus and training (under a minute on eight cores with the
                            optimised tools of a release tree, scripts/make-keyword-model.sh); the model's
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

usage: keyword_model.py [--scale full|ci] [--save DIR | --model DIR]
                        wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-model workdir
"""
import argparse
import filecmp
import json
import os
import shutil
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile

import augment
from common import run_all, speak_all, tool
from net_training import (C, LEFT, RATE, RIGHT, SEPARATOR, Bench, description, frame_labels, net_shape, peak_centre,
                          posteriors, tapped, windows)

parser = argparse.ArgumentParser(description="The keyword model: made from synthetic speech, or checked.")
parser.add_argument("--scale", choices=("full", "ci"), default="full")
mode = parser.add_mutually_exclusive_group()
mode.add_argument("--save", help="where a full run puts the model's files")
mode.add_argument("--model", help="a directory of the model's files, checked instead of made")
parser.add_argument("tools", nargs=5, metavar="tool")
parser.add_argument("work")
ARGS = parser.parse_args()
SPEAK, CHECK, TRAIN, NET, MODEL = ARGS.tools
os.makedirs(ARGS.work, exist_ok=True)
BENCH = Bench(CHECK, TRAIN, NET, ARGS.work)
path = BENCH.path
KEYWORD = "hey quillwren"
# Near rhymes of the keyword ("quill-wren" against "chil-dren", "wren", "siren"), some after the
# words that sound like its start: they are among the training sentences, and every training
# voice says one of them besides its share, so that the net hears them in every voice.
NEAR_RHYMES = [
    "the children are quiet in the back seat", "tell the children we will stop soon",
    "a little wren sang when the children left", "then the siren stopped at the hill",
    "the children in the kitchen are hungry", "put on a song the children like",
    "will the children be warm in the garden", "a quiet evening with the children"]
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
}
# The files of a model: the float weights and the normalisation the run learnt, what the tools
# make of them, the model's description and the figures of the run that made it.
MODEL_FILES = ("net.f32", "norm.u16", "fbank.rec", "fbank-norm.rec", "net-c.rec", "keyword.json", "figures.txt")
CV_FLOOR_CI = 60.0  # % frame accuracy the short training must reach (a working one is far above)
AGREEMENT = 90.0  # % of held-out frames where the session picks the float net's class
RATES, PITCHES = (140, 185), (35, 70)
TEST_RATES = (140, 163, 185)  # the held-out voices say the keyword at a rate between them too
HIDDEN = 64
SEED = 3  # of the first round's initial weights
BACKGROUND_CAP = 6  # background frames per keyword-phone frame in an epoch
HARD_THRESHOLD = 0.06  # a last-phone posterior this high outside the keyword is a hard negative
HARD_REPEATS = 30  # copies of each hard-negative stretch in the second round
PAD = 0.3  # seconds of silence before and after each utterance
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
    """Pink and brown noise of one seeded draw (sox's synth draws a new seed every run)."""
    n = int(seconds * RATE)
    return {"pinknoise": augment.coloured(np.random.default_rng(5), n, 0.5),
            "brownnoise": augment.coloured(np.random.default_rng(5), n, 1.0)}


def utterance(item, said):
    """One recording: (name, voice, rate, pitch, text) and what wwe-speak said of it -> 16 kHz
    int16 samples and phones."""
    name = item[0]
    phones = [(p, int(a) / 1000 + PAD, int(b) / 1000 + PAD) for p, a, b in (l.split() for l in said.splitlines()[1:])]
    tool("sox", "-R", path(name + "-raw.wav"), "-r", RATE, "-b", 16, "-c", 1, path(name + ".clean.wav"), "pad", PAD, PAD)
    return scipy.io.wavfile.read(path(name + ".clean.wav"))[1], phones


def corpus_items(scale):
    items = []
    for b, base in enumerate(scale["bases"]):
        for v, variant in enumerate(scale["train_variants"] + scale["test_variants"]):
            voice = base + variant
            held_out = variant in scale["test_variants"]
            for rate in (TEST_RATES if held_out else RATES):
                for pitch in PITCHES:
                    items.append(("kw-%s-%d-%d" % (voice, rate, pitch), voice, rate, pitch, KEYWORD))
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
    return items


def corpus(items):
    said = speak_all(SPEAK, [(voice, rate, pitch, path(name + "-raw.wav"), text) for name, voice, rate, pitch, text in items])
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        done = list(pool.map(utterance, items, said))
    noise = noise_tracks(30)
    recordings = []
    for (name, voice, _, _, text), (samples, phones) in zip(items, done):
        # Each recording draws its noise from a generator of its own: a held-out recording is
        # the same whichever other recordings a run makes.
        rng = augment.rng_of(name)
        x = samples.astype(float)
        colour = "pinknoise" if rng.random() < 0.5 else "brownnoise"
        start = rng.integers(0, len(noise[colour]) - len(x))
        n = noise[colour][start:start + len(x)]
        snr = rng.uniform(8, 25)
        gain = np.sqrt(np.mean(x ** 2) / max(np.mean(n ** 2), 1e-9) / 10 ** (snr / 10))
        mixed = np.clip(np.round(x + gain * n), -32768, 32767).astype(np.int16)
        scipy.io.wavfile.write(path(name + ".wav"), RATE, mixed)
        mixed.tofile(path(name + ".i16"))
        recordings.append(dict(name=name, voice=voice, keyword=text == KEYWORD, phones=phones,
                               held_out=any(voice.endswith(v) for v in TEST_VARIANTS)))
    return recordings


# ---------------------------------------------------------------------------------------------
# 2. and 3. Features and labels

def labels_of(rec, count, classes):
    """The frames' classes: the keyword's phones where it is said, the background elsewhere."""
    return frame_labels(rec["phones"] if rec["keyword"] else [], 1.0, count, classes)


def keyword_voices(recordings, reference):
    """Recordings of the voices that say the keyword with the reference phones: the frames of the
    others would be labelled with phones the net has no class for."""
    odd = {r["voice"] for r in recordings if r["keyword"] and [p for p, _, _ in r["phones"]] != reference}
    print("keyword phones %s; voices left out for other phones: %s" % (" ".join(reference), " ".join(sorted(odd)) or "none"))
    return [r for r in recordings if r["voice"] not in odd]


def label_features(recordings, classes):
    frames = BENCH.fbanks(path("fbank-norm.rec"), [r["name"] for r in recordings])
    for r, (features, _) in zip(recordings, frames):
        r["features"] = features.astype(np.float32) / 4096
        r["labels"] = labels_of(r, len(features), classes)
    stage("features")


# ---------------------------------------------------------------------------------------------
# 4. Training

def train(name, sizes, kinds, classes, labels, epochs, lr, start=None):
    """A round of the engine's trainer over the set <name>-set, the held-out set "test" its
    cross-validation; the background is capped at BACKGROUND_CAP per keyword-phone frame."""
    counts = np.bincount(labels[labels != SEPARATOR], minlength=len(classes) + 1)
    background = int(min(counts[-1], BACKGROUND_CAP * counts[:-1].sum()))
    print("%s: training frames per class %s (background capped at %d)" % (name, counts.tolist(), background))
    return BENCH.train(name, sizes, kinds, name + "-set", "test", [0] * len(classes) + [background], epochs, lr,
                       seed=SEED, start=start)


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


def make(scale):
    """Corpus, features, two rounds of training and the quantised net: the model's files in the
    work directory. Returns the keyword's phones and the trainer's cross-validation accuracy."""
    recordings = corpus(corpus_items(scale))
    stage("corpus: %d recordings" % len(recordings))
    # The keyword's phones as the first voice says them are its classes.
    reference = [p for p, _, _ in next(r for r in recordings if r["keyword"])["phones"]]
    classes = list(dict.fromkeys(reference))
    recordings = keyword_voices(recordings, reference)

    plain = path("fbank.rec")
    BENCH.fbank_configs(plain)
    training = [r for r in recordings if not r["held_out"]]
    # Every third training recording is plenty for the channels' mean and variance.
    train_logs = np.concatenate([logs for _, logs in BENCH.fbanks(plain, [r["name"] for r in training[::3]])])
    norm = BENCH.normalisation(train_logs.astype(float))
    BENCH.fbank_configs(plain, path("fbank-norm.rec"), norm)
    label_features(recordings, classes)

    # A first round, then a second one with the hard negatives it leaves.
    pairs = [(r["features"], r["labels"]) for r in training]
    BENCH.write_set("test", [(r["features"], r["labels"]) for r in recordings if r["held_out"]])
    sizes, kinds = net_shape(len(classes), HIDDEN)
    last = classes.index(reference[-1])
    first_epochs, second_epochs = scale["epochs"]
    labels = BENCH.write_set("round1-set", pairs)
    accuracy = train("round1", sizes, kinds, classes, labels, epochs=first_epochs, lr=0.002)
    stage("first round: %.2f %%" % accuracy)
    weights = np.fromfile(path("round1.f32"), np.float32)
    hard = hard_negatives(weights, sizes, last, [(r["features"], r["labels"]) for r in training if not r["keyword"]])
    print("hard negatives: %d stretches, %d frames" % (len(hard), sum(len(f) for f, _ in hard)))
    labels = BENCH.write_set("round2-set", pairs + hard * HARD_REPEATS)
    accuracy = train("round2", sizes, kinds, classes, labels, epochs=second_epochs, lr=0.001,
                     start=path("round1.f32"))
    stage("second round")
    shutil.copyfile(path("round2.f32"), path("net.f32"))

    # 5. The model, saved by the engine
    BENCH.quantise(sizes, kinds, path("net.f32"), path("net-c.rec"))
    with open(path("keyword.json"), "w") as f:
        json.dump(description(classes), f)
    return reference, [r for r in recordings if r["held_out"]], accuracy


def take_committed(model_dir):
    """The committed model's files into the work directory, each file the tools make checked
    against what they make of the committed weights and normalisation. Returns the keyword's
    phones (the first line of its figures)."""
    for name in MODEL_FILES:
        shutil.copyfile(os.path.join(model_dir, name), path(name))
    with open(path("figures.txt")) as f:
        reference = next(l for l in f if l.startswith("keyword phones:")).split(":", 1)[1].split()
    classes = list(dict.fromkeys(reference))
    BENCH.fbank_configs(path("remade-fbank.rec"), path("remade-fbank-norm.rec"), path("norm.u16"))
    BENCH.quantise(*net_shape(len(classes), HIDDEN), path("net.f32"), path("remade-net-c.rec"))
    for name in ("fbank.rec", "fbank-norm.rec", "net-c.rec"):
        expect(filecmp.cmp(path(name), path("remade-" + name), shallow=False),
               "%s is what the tools make of the committed model (else remake it: scripts/make-keyword-model.sh)" % name)
    with open(path("keyword.json")) as f:
        expect(json.load(f) == description(classes), "keyword.json is the description this script writes")
    return reference


def evaluate(reference, held, trained_accuracy, hold_quality):
    """The held-out checks: the float net's frame accuracy, the session over every held-out
    recording, and the session against the float net. Writes figures.txt."""
    classes = list(dict.fromkeys(reference))
    sizes, _ = net_shape(len(classes), HIDDEN)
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
        r["labels"] = labels_of(r, len(features), classes)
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
        reference = take_committed(ARGS.model)
        items = [i for i in corpus_items(SCALES["full"]) if any(i[1].endswith(v) for v in TEST_VARIANTS)]
        # The keyword first: the other sentences of voices that say it with other phones are not made.
        held = keyword_voices(corpus([i for i in items if i[4] == KEYWORD]), reference)
        voices = {r["voice"] for r in held}
        held += corpus([i for i in items if i[4] != KEYWORD and i[1] in voices])
        stage("held-out corpus: %d recordings" % len(held))
        evaluate(reference, held, None, hold_quality=True)
    else:
        reference, held, accuracy = make(SCALES[ARGS.scale])
        if ARGS.scale == "ci":
            expect(accuracy >= CV_FLOOR_CI, "the short training's cross-validation accuracy %.1f %% >= %g %%"
                   % (accuracy, CV_FLOOR_CI))
        evaluate(reference, held, accuracy, hold_quality=ARGS.scale == "full")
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
