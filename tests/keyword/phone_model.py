#!/usr/bin/python3
"""The wake word's acoustic model: English phones in general, learnt from several synthesizers,
so that the search finds the phrase's phones in voices training never heard.

1. Corpus (voices.py, texts.py): espeak-ng's English voices and variants and festival's voices
   (American English, and voices of other languages reading the English text), each recording
   at its own rate and pitch, say the wake phrases alone and before requests, close negatives,
   and thousands of other sentences. Each recording's phones come from its synthesizer
   (libespeak-ng's phoneme events through wwe-speak, festival's segments), mapped into one set
   of English phone classes (phones.py); the phrases' stretches are labelled with their chains'
   phones (phones.align_phrase), so that an accent's "e j" is learnt as the chain's "eI".
2. Augmentation (augment.py), each recording by generators seeded by its name: speed and vocal
   tract length, pitch and formants at the same tempo, a cabin response, noise at 5-25 dB on most
   recordings and a level (random equalisation and band limits are there for measurements: they
   cost detection on voices training never heard); the trainer masks stretches of time and
   channels besides.
3. Features: the engine's filter bank (40 channels, 25/10 ms), normalised by the training
   corpus's mean and variance.
4. Labels: per 10 ms frame the phone class spoken at its centre, else the background class.
   With --phrase-classes (the wake word's model) the name "velmora" said in a phrase has classes
   of its own (phones.PHRASE_CLASSES), learnt apart from the same phones in other speech, and a
   phrase recording its phrase cannot be aligned in is left out.
5. Training: the engine's trainer, two sigmoid hidden layers over a 360 ms window (every frame
   within 5 of the centre and every third back to 30 before it), softmax over the classes and
   the background; the best epoch on a development set (training voices saying sentences no
   training recording says) is kept. Two such nets (MEMBERS), each on the corpus augmented with
   its own pitch step, make the model's net: side by side, their outputs averaged.
6. The model's files: the float weights and normalisation, the quantised net (wwe-net) and the
   filter-bank records, keyword.json (feature-fbank -> window-sliding -> featfilter-context ->
   acmodel-cdnn), figures.txt (the classes, the phrases' phones, the figures of the run).

Checks: the development set's frame accuracy; a session of the saved chain (wwe-model run) picks
the float net's class in >= 90 % of development frames.

usage: phone_model.py [--scale full|small|ci] [--recipe held-out|espeak] [--steps speed,equalise,...] [--masks 0.2,0.2]
                      [--hard JSON] [--phrase-classes] [--save DIR] wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-model work
"""
import argparse
import json
import os
import shutil
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import scipy.io.wavfile

import augment
import festival_speech
import phones
import texts
import voices
from common import espeak_takes, run_all, speak_all
from net_training import (Bench, C, description, frame_labels, net_shape, posteriors, read_norm, side_by_side, tapped,
                          windows)

PHRASES = (texts.KEYWORD, texts.SECOND)
PAD = 0.3  # seconds of silence before and after each espeak-ng recording
ROLES = (  # what each voice says, and how often (weights of a draw)
    ("kw", 10), ("kwr", 10), ("kw2", 5), ("kw2r", 5), ("close", 12), ("sent", 58))
SCALES = {
    # espeak-ng recordings, recordings per festival voice, development recordings, epochs,
    # hidden units, trainer workers
    "full": dict(espeak=8000, festival=700, dev=400, epochs=8, hidden=256, workers=6),
    # What each augmentation step buys is measured at this scale (a fourth of the corpus).
    "small": dict(espeak=2000, festival=175, dev=200, epochs=5, hidden=256, workers=2),
    "ci": dict(espeak=160, festival=12, dev=40, epochs=1, hidden=256, workers=2,
               bases=["en-us", "en-gb-scotland"], variants=["", "+f2", "+Andy", "+klatt"]),
}
RATES = (120, 220)    # words a minute, drawn per recording
PITCHES = (15, 85)    # espeak-ng's 0-99, festival's mapped from it
BACKGROUND_SHARE = 0.3  # background frames an epoch, as a share of the phone frames
AGREEMENT = 90.0  # % of development frames where the session picks the float net's class
HARD_SHARE = 0.1  # of the training recordings, with --hard: texts a model spotted (mine_negatives.py)
HARD_REPEATS = 4  # a mined text drawn at most this many times as often as one spotted once
# The model's nets: each trained on the corpus augmented with its own pitch step (augment.PITCH...).
# The second hears a wider spread of voice sizes: alone it finds more of a left-out statistical
# voice's takes and fires more often on other speech; averaged, the pair finds more than either
# and fires less often than the second.
MEMBERS = (("pitch", augment.PITCH), ("wide pitch", augment.WIDE_PITCH))
MODEL_FILES = ("net.f32", "norm.u16", "fbank.rec", "fbank-norm.rec", "net-c.rec", "keyword.json", "figures.txt")


def stage(what, started=time.monotonic()):
    print("[%6.1f s] %s" % (time.monotonic() - started, what), flush=True)


def role_text(role, rng, sentences, voice="", synth="espeak", close=texts.CLOSE_NEGATIVES, spell=False):
    """What a voice says in a role; `spell`: the first phrase as its language spells it."""
    language = festival_speech.language_of(voice) if synth == "festival" else "en"
    first, second = texts.first_phrase(language) if spell else texts.KEYWORD, texts.second_phrase(language, spell)
    keyword = {"kw": first, "kwr": first, "kw2": second, "kw2r": second}.get(role)
    if keyword:
        return keyword + (", " + texts.REQUESTS[int(rng.integers(len(texts.REQUESTS)))] if role.endswith("r") else "")
    if role in ("close", "hard"):
        return close[int(rng.integers(len(close)))]
    return sentences[int(rng.integers(len(sentences)))]


def draw(tag, synth, voice_list, count, sentences, roles=ROLES, close=texts.CLOSE_NEGATIVES, hard=(), spell=False):
    """`count` items (name, synth, voice, rate, pitch, text), the voices in turn, each with a role,
    rate and pitch drawn by a generator of its own; close negatives are drawn from `close`, and,
    given mined hard negatives, the role "hard" (HARD_SHARE of the items) from `hard`; `spell`:
    role_text's."""
    if hard:
        roles = tuple(roles) + (("hard", HARD_SHARE * sum(w for _, w in roles) / (1 - HARD_SHARE)),)
    rng = augment.rng_of(tag)
    names, weights = zip(*roles)
    weights = np.array(weights, float) / sum(weights)
    items = []
    for n in range(count):
        voice = voice_list[n % len(voice_list)]
        role = names[int(rng.choice(len(names), p=weights))]
        rate, pitch = int(rng.integers(*RATES)), int(rng.integers(*PITCHES))
        items.append(("%s%05d-%s-%s" % (tag, n, role, voice.replace("+", "_")), synth, voice, rate, pitch,
                      role_text(role, rng, sentences, voice, synth, hard if role == "hard" else close, spell)))
    return items


def hard_texts(path):
    """The texts a mined model spotted (mine_negatives.py's JSON), each as often as it was spotted
    (at most HARD_REPEATS times); none of the measured shares' texts can be among them."""
    if not path:
        return []
    with open(path) as f:
        mined = json.load(f)["texts"]
    return [t for t, n in sorted(mined.items()) for _ in range(min(n, HARD_REPEATS))]


def corpus_items(scale, recipe, hard=()):
    """The training and development items of a scale and recipe (and mined hard negatives)."""
    train_sentences, dev_sentences, _ = texts.sentences()
    if not train_sentences:
        raise SystemExit("no sentences: the fortunes package is not installed")
    espeak_voices = voices.espeak_training(scale.get("bases", voices.ESPEAK_BASES), scale.get("variants"), recipe)
    # Voices in a drawn order, so that a small scale still hears many of them.
    espeak_voices = [espeak_voices[k] for k in augment.rng_of("espeak-order").permutation(len(espeak_voices))]
    festival_voices = voices.festival_training(recipe, festival_speech.available())
    # The split's recipes hear the near misses of the training share as close negatives too.
    close = texts.CLOSE_NEGATIVES + (texts.near_misses("train") if recipe in voices.SPLIT_RECIPES else [])
    training = draw("e", "espeak", espeak_voices, scale["espeak"], train_sentences, close=close, hard=hard)
    if recipe in voices.SPLIT_RECIPES:
        # Each festival voice says its share, its warped speakers (an HTS voice's) in turn.
        bases = list(dict.fromkeys(festival_speech.base_voice(v) for v in festival_voices))
        for g, base in enumerate(bases):
            speakers = [v for v in festival_voices if festival_speech.base_voice(v) == base]
            training += draw("f%02d" % g, "festival", speakers, scale["festival"], train_sentences, close=close,
                             hard=hard, spell=True)
    elif festival_voices:
        training += draw("f", "festival", festival_voices, scale["festival"] * len(festival_voices), train_sentences,
                         close=close)
    dev_roles = (("kw", 1), ("kw2", 1), ("sent", 4))
    dev = draw("de", "espeak", espeak_voices[::-1], scale["dev"] // 2, dev_sentences, dev_roles)
    dev += draw("df", "festival", festival_voices, scale["dev"] // 2, dev_sentences, dev_roles,
                spell=recipe in voices.SPLIT_RECIPES) \
        if festival_voices else []
    return training, dev, festival_voices


# ---------------------------------------------------------------------------------------------
# 1. Corpus

def spoken(items, speak_tool, path):
    """Each item's clean 16 kHz samples and phones [(class, start s, end s)], or None when its
    voice could not say it. What an earlier run in the same work directory said is taken again
    (<name>.clean.npz), so that runs with other augmentation or training share one corpus."""
    out = [load_clean(path(i[0] + ".clean.npz"), i) for i in items]
    espeak = [k for k, i in enumerate(items) if i[1] == "espeak" and out[k] is None]
    said = espeak_takes(speak_tool, [(items[k][2], items[k][3], items[k][4], path(items[k][0] + "-raw.wav"),
                                      items[k][5]) for k in espeak]) if espeak else []
    for k, (samples, said_phones) in zip(espeak, said):
        pad = np.zeros(int(PAD * RATE_16K))
        out[k] = save_clean(path(items[k][0] + ".clean.npz"), items[k], np.concatenate([pad, samples, pad]),
                            [(c, a + PAD, b + PAD) for c, a, b in said_phones])
    festival = [k for k, i in enumerate(items) if i[1] == "festival" and out[k] is None]
    if festival:
        made = festival_speech.speak_all([(items[k][0], items[k][2], items[k][3], items[k][4], items[k][5])
                                          for k in festival], path("festival"))
        for k, said in zip(festival, made):
            out[k] = None if said is None else save_clean(path(items[k][0] + ".clean.npz"), items[k], *said)
    return out


def save_clean(name, item, samples, said_phones):
    samples = np.clip(np.round(samples), -32768, 32767).astype(np.int16)
    np.savez(name, item=np.array([str(v) for v in item]), samples=samples,
             phones=np.array([p for p, _, _ in said_phones] or [""]),
             times=np.array([(a, b) for _, a, b in said_phones] or [(0.0, 0.0)]), count=len(said_phones))
    return samples.astype(float), said_phones


def load_clean(name, item):
    """What an earlier run said for this very item (voice, rate, pitch and text alike), or None."""
    if not os.path.exists(name):
        return None
    with np.load(name) as z:
        if "item" not in z or list(z["item"]) != [str(v) for v in item]:
            return None
        count = int(z["count"])
        return z["samples"].astype(float), [(str(p), float(a), float(b)) for p, (a, b) in
                                            zip(z["phones"][:count], z["times"][:count])]


RATE_16K = 16000


def phrase_of(text):
    """Which phrase the text starts with (0 or 1, the second in any of its spellings), or None."""
    for k, spellings in enumerate(texts.phrase_spellings()):
        if any(text == p or text.startswith(p + ",") for p in spellings):
            return k
    return None


def label_phrase(item, said_phones, references, tally, own=False):
    """The phones with the phrase's stretch labelled by its chain (tallied: aligned or not); with
    `own`, by the chain's phrase classes, and None for a phrase recording that is not aligned
    (its phrase would be learnt as other speech)."""
    k = phrase_of(item[5])
    if k is None:
        return said_phones
    aligned = phones.align_phrase(said_phones, references[k])
    tally.setdefault(item[2], [0, 0])[aligned is None] += 1
    if aligned is None:
        return None if own else said_phones
    rest = [p for p in said_phones if p[1] >= aligned[-1][2] - 1e-6]
    return [(phones.phrase_class(c), a, b) for c, a, b in aligned] + rest if own else aligned + rest


def reference_phones(speak_tool, path):
    """The phrases' chains: their phones as libespeak-ng's American voice says them, the ones
    wwe-oracle writes the search of."""
    said = speak_all(speak_tool, [("en-us", 175, 50, path("reference%d.wav" % k), p) for k, p in enumerate(PHRASES)])
    return [[phones.espeak_class(l.split()[0], "en-us") for l in lines.splitlines()[1:]] for lines in said]


_NOISE = {}  # the noise tracks, given to each augmenting process once


def _keep_noise(noise):
    _NOISE.update(noise)


def _augmented(job):
    name, samples, steps, pitch_step, out = job
    x, factor, done = augment.augment(name, samples, _NOISE, steps, pitch_step)
    x.tofile(out)
    return factor, done


def recordings(items, clean, noise, steps, pitch_step, path):
    """Augments each clean recording into <name>.i16; returns the time factors and what was done."""
    jobs = [(i[0], c[0].astype(np.int16), steps, pitch_step, path(i[0] + ".i16")) for i, c in zip(items, clean)]
    with ProcessPoolExecutor(max_workers=len(os.sched_getaffinity(0)), initializer=_keep_noise,
                             initargs=(noise,)) as pool:
        return list(pool.map(_augmented, jobs, chunksize=16))


def train_member(bench, speak_tool, items, n_training, labelled, noise, steps, pitch_step, scale, masks, classes):
    """One net of the model: the corpus (said again from the work directory's cache) augmented
    with `pitch_step`, its features and normalisation (norm.u16), the trainer (net.f32). Returns
    the development accuracy, the training labels' counts and the development (features, labels)."""
    path = bench.path
    done = recordings(items, spoken(items, speak_tool, path), noise, steps, pitch_step, path)
    stage("augmented (%s; pitch step %s)" % (", ".join(steps) or "nothing", pitch_step))
    names = [i[0] for i in items]
    bench.fbank_configs(path("fbank.rec"))
    train_logs = np.concatenate([logs for _, logs in bench.fbanks(path("fbank.rec"), names[:n_training][::4])])
    norm = bench.normalisation(train_logs.astype(float))
    del train_logs
    bench.fbank_configs(path("fbank.rec"), path("fbank-norm.rec"), norm)
    frames = bench.fbanks(path("fbank-norm.rec"), names)
    pairs = [(f.astype(np.float32) / 4096, frame_labels(ph, factor, len(f), classes))
             for (f, _), ph, (factor, _) in zip(frames, labelled, done)]
    del frames
    stage("features: %d training frames" % sum(len(p[0]) for p in pairs[:n_training]))
    train_pairs, dev_pairs = pairs[:n_training], pairs[n_training:]
    labels = bench.write_set("train-set", train_pairs)
    bench.write_set("dev-set", dev_pairs)
    counts = np.bincount(labels[labels != 0xfffe], minlength=len(classes) + 1)
    background = int(min(counts[-1], BACKGROUND_SHARE * counts[:-1].sum()))
    print("training frames per class: %s; background %d of %d" % (
        " ".join("%s:%d" % (c, n) for c, n in zip(classes, counts)), background, counts[-1]))
    sizes, kinds = net_shape(len(classes), scale["hidden"])
    accuracy = bench.train("net", sizes, kinds, "train-set", "dev-set", [0] * len(classes) + [background],
                           epochs=scale["epochs"], lr=0.002, workers=scale["workers"], masks=masks)
    return accuracy, counts, dev_pairs


# ---------------------------------------------------------------------------------------------
# Checks

def agreement(bench, model_tool, sizes, dev_names):
    """The share of development frames where the session of the saved chain picks the float
    net's class."""
    with open(bench.path("keyword.json")) as f:
        model = tapped(json.load(f))
    with open(bench.path("keyword-tap.json"), "w") as f:
        json.dump(model, f)
    from common import tool
    tool(model_tool, "build", bench.path("keyword-tap.json"), "-o", bench.path("keyword.wwe"))
    wavs = []
    for name in dev_names:
        samples = np.fromfile(bench.path(name + ".i16"), np.int16)
        scipy.io.wavfile.write(bench.path(name + ".wav"), RATE_16K, samples)
        wavs.append(name)
    run_all(model_tool, bench.path("keyword.wwe"), [
        ["--input", "in=" + bench.path(n + ".wav"), "--dump", "out=%s:int16" % bench.path(n + ".out.npy"),
         "--dump", "feat=%s:int16" % bench.path(n + ".feat.npy")] for n in wavs])
    weights = np.fromfile(bench.path("net.f32"), np.float32)
    agree = []
    for n in wavs:
        scores = np.load(bench.path(n + ".out.npy")).reshape(-1, sizes[-1] - 1 + 1)
        features = np.load(bench.path(n + ".feat.npy")).reshape(-1, C).astype(np.float32) / 4096
        p = posteriors(weights, sizes, windows(features))
        m = min(len(scores), len(p))
        agree.append(scores[:m].argmax(1) == p[:m].argmax(1))
    return 100.0 * np.mean(np.concatenate(agree))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", choices=sorted(SCALES), default="full")
    parser.add_argument("--recipe", choices=sorted(voices.RECIPES), default="held-out")
    parser.add_argument("--steps", default=",".join(augment.TRAINING_STEPS),
                        help="augmentation steps (%s), or none" % ",".join(augment.STEPS))
    parser.add_argument("--masks", default="0.2,0.2",
                        help="the trainer's time and channel masks (the share of frames and of channels masked)")
    parser.add_argument("--save", help="where the model's files go")
    parser.add_argument("--hard", help="hard negatives mined by mine_negatives.py (its JSON), said again in training")
    parser.add_argument("--phrase-classes", action="store_true",
                        help="label the name's phones, said in a phrase, with classes of their own (phones.PHRASE_CLASSES)")
    parser.add_argument("tools", nargs=5, metavar="tool")
    parser.add_argument("work")
    args = parser.parse_args()
    speak_tool, check_tool, train_tool, net_tool, model_tool = args.tools
    os.makedirs(args.work, exist_ok=True)
    bench = Bench(check_tool, train_tool, net_tool, args.work)
    path = bench.path
    if os.environ.get("QW_KEYWORD_MODEL_SKIP"):
        print("skipped: " + os.environ["QW_KEYWORD_MODEL_SKIP"])
        return 77
    for program in ("espeak-ng",):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    scale = SCALES[args.scale]
    steps = [] if args.steps == "none" else args.steps.split(",")
    hard = hard_texts(args.hard)
    training, dev, festival_voices = corpus_items(scale, args.recipe, hard)
    if hard:
        print("hard negatives: %d mined texts (%d draws)" % (len(set(hard)), len(hard)))
    print("recipe %s: espeak-ng voices and festival voices %s; left out: %s" % (
        args.recipe, " ".join(festival_voices) or "(none)", " ".join(voices.festival_left_out(args.recipe))))
    clean = spoken(training + dev, speak_tool, path)
    failed = [i[0] for i, c in zip(training + dev, clean) if c is None]
    if failed:
        print("not said (the voice failed on the text): %d, e.g. %s" % (len(failed), " ".join(failed[:5])))
    training = [i for i, c in zip(training, clean) if c is not None]
    dev = [i for i, c in zip(dev, clean[len(clean) - len(dev):]) if c is not None]
    clean = [c for c in clean if c is not None]
    items = training + dev
    stage("corpus: %d training, %d development recordings" % (len(training), len(dev)))

    classes = list(phones.CLASSES) + (phones.PHRASE_CLASSES if args.phrase_classes else [])
    references = reference_phones(speak_tool, path)
    tally = {}
    labelled = [label_phrase(i, c[1], references, tally, args.phrase_classes) for i, c in zip(items, clean)]
    unaligned = {v: t for v, t in tally.items() if t[1]}
    print("phrase recordings not aligned to their chain, by voice: %s%s" % (
        ", ".join("%s %d of %d" % (v, t[1], sum(t)) for v, t in sorted(unaligned.items())) or "none",
        " (left out)" if args.phrase_classes and unaligned else ""))
    kept = [l is not None for l in labelled]
    training = [i for i, k in zip(training, kept) if k]
    dev = [i for i, k in zip(dev, kept[len(kept) - len(dev):]) if k]
    clean = [c for c, k in zip(clean, kept) if k]
    labelled = [l for l in labelled if l is not None]
    items = training + dev

    # Babble: training sentences of the first voices of each synthesizer.
    babble = [c[0] for i, c in zip(training, clean) if "-sent-" in i[0]][:24]
    noise = augment.tracks(babble) if "noise" in steps else {}
    del clean
    masks = tuple(float(m) for m in args.masks.split(","))
    nets, norms, accuracies = [], [], []
    for k, (what, pitch_step) in enumerate(MEMBERS):
        accuracy, counts, dev_pairs_k = train_member(bench, speak_tool, items, len(training), labelled, noise, steps,
                                                     pitch_step, scale, masks, classes)
        stage("net %d (%s) trained: development frame accuracy %.2f %%" % (k + 1, what, accuracy))
        nets.append(np.fromfile(path("net.f32"), np.float32))
        accuracies.append(accuracy)
        norms.append(read_norm(path("norm.u16")))
        shutil.copyfile(path("norm.u16"), path("norm%d.u16" % k))
        if k == 0:
            dev_pairs, training_frames = dev_pairs_k, int(counts.sum())
    # The model's net: the members side by side on the first one's features.
    weights, sizes = side_by_side(nets, norms, len(classes), scale["hidden"])
    weights.astype(np.float32).tofile(path("net.f32"))
    shutil.copyfile(path("norm0.u16"), path("norm.u16"))
    bench.fbank_configs(path("fbank.rec"), path("fbank-norm.rec"), path("norm.u16"))
    bench.quantise(sizes, net_shape(len(classes), scale["hidden"])[1], path("net.f32"), path("net-c.rec"))
    with open(path("keyword.json"), "w") as f:
        json.dump(description(classes), f)

    # Development frames, float net: accuracy overall and per synthesizer.
    by_synth = {}
    for item, (features, label) in zip(dev, dev_pairs):
        p = posteriors(weights, sizes, windows(features))
        by_synth.setdefault(item[1], []).append(p.argmax(1) == label)
    dev_figures = {s: 100.0 * np.mean(np.concatenate(v)) for s, v in by_synth.items()}
    dev_accuracy = 100.0 * np.mean(np.concatenate(sum(by_synth.values(), [])))
    agree = agreement(bench, model_tool, sizes, [i[0] for i in dev[::max(1, len(dev) // 40)]])
    with open(path("figures.txt"), "w") as f:
        f.write("classes: %s\n" % " ".join(classes) +
                "".join("%s phones: %s\n" % (("keyword", "second phrase")[k], " ".join(r)) for k, r in enumerate(references)) +
                "recipe: %s; festival voices trained on: %s; left out: %s\n" % (
                    args.recipe, " ".join(festival_voices) or "none", " ".join(voices.festival_left_out(args.recipe))) +
                "augmentation: %s; masks in training %s\n" % (", ".join(steps) or "none", args.masks) +
                "nets, each of %d hidden units, their outputs averaged: %s\n" % (scale["hidden"], "; ".join(
                    "%s (pitch step on %d %% of recordings, %+g to %+g semitones; trainer's cross-validation %.2f %%)"
                    % (what, 100 * share, *span, a) for (what, (share, span)), a in zip(MEMBERS, accuracies))) +
                "recordings: %d training, %d development; training frames %d\n" % (
                    len(training), len(dev), training_frames) +
                "development frame accuracy: %.2f %% (%s)\n" % (dev_accuracy, ", ".join(
                    "%s %.1f %%" % kv for kv in sorted(dev_figures.items()))) +
                "session and float net agree on: %.1f %% of development frames\n" % agree)
    print(open(path("figures.txt")).read())
    ok = agree >= AGREEMENT
    print(("ok   " if ok else "FAIL ") + "the session picks the float net's class in %.1f %% of frames >= %g %%" %
          (agree, AGREEMENT))
    if args.save and ok:
        os.makedirs(args.save, exist_ok=True)
        for name in MODEL_FILES:
            shutil.copyfile(path(name), os.path.join(args.save, name))
        print("model saved in %s" % args.save)
    stage("done")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
