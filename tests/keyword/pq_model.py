#!/usr/bin/python3
"""The wake word's post-qualification (PQ) model: a second stage behind the phrase spotter that
takes a spot back when a small net, one per phrase, judges it a false one.

1. Spots: the wake-word chain's printing twin (make-wakeword-model.py's description over the
   acoustic model and search in --net) with a "spotprobfilter-nnpq" filter behind its decoder, run
   by `wwe-model run --pq-features` over takes of the phrases and of other speech: the element
   prints every spot's features as it computes them (the engine's code, not a copy), so training
   sees what the filter sees. The features: the phone segments' score and duration statistics
   (moments 3: 11 values), each state's frames and its score per frame (the names object's real
   states, twice); no running statistics of the acoustic outputs (they would describe the silence
   a short take starts with, not the car the daemon listens in).
2. Sets, by voice (tests/keyword/voices.py; no voice in two sets). A model of a split recipe
   (its net's figures.txt names it):
     train  every eighth espeak-ng training variant and the recipe's festival training voices:
            each phrase alone and before training requests; training's close negatives and near
            misses (texts.near_misses("train")) and training sentences
     dev    the development share (every second of its espeak-ng voices, its festival voices with
            their warps): the phrases before its requests, its near misses and development
            sentences; the thresholds are chosen here
     test   the test share, as dev with held-out sentences; --test measures there once
   A model of an older recipe:
     train  as above, festival's held-out-recipe voices, no near misses
     dev    espeak-ng +f5 and +m2 on every base, festival's ked_diphone and czech_machac: the
            phrases before held-out requests, the near misses (texts.NEAR_MISSES) and development
            sentences
     test   espeak-ng +m1, +m5, +f1, +f3 on every base, festival's cmu_us_slt_arctic_hts,
            lp_diphone and suo_fi_lj_diphone: as dev with held-out sentences
   Each take is levelled, padded, passed through a cabin of its own and heard clean, at 20 dB and
   at 10 dB of car noise (wakeword-heldout.py's recordings; training's noise tracks are its own).
   A spot is positive when its take says the phrase it was spotted as, else a false spot.
3. Training (torch): per phrase, normalisation by the training spots' means and deviations (as
   the element applies it: Q16 scales and int16 offsets onto Q12), a net F-16-2 (sigmoid hidden,
   softmax out), class-balanced cross entropy; the float weights quantised by wwe-net (dnn/cC).
4. Thresholds: per phrase, on dev, the highest that keeps all but THRESHOLD_LOSS of dev's
   positive spots (scores from the quantised nets through wwe-net eval, as the element scores).
5. Output in --out: pq-0.rec, pq-1.rec (the nets), pq.json (the filter's "config", inline for
   wwe-model build: make-wakeword-model.py --pq DIR puts it into the chain), figures.txt, dev.png.

usage: tests/keyword/pq_model.py [--scale full|ci] [--net models/wakeword/net] [--out DIR]
                                 [--test] WWE-MODEL WWE-NET WWE-SPEAK WORK
--scale ci: two training voices, one development voice and one test voice, clean takes, and
the phrases with one phone changed (ONE_PHONE_OFF) among the negatives: the whole pipeline in a
minute or two (the figures mean little). --test: measure the model in --out
on the test voices (no training).
"""
import argparse
import importlib.util
import json
import multiprocessing
import os
import re
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import augment  # noqa: E402
import texts  # noqa: E402
import voices  # noqa: E402
from common import batches, tool  # noqa: E402


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROOT, path))
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # its functions run in pools, which find them by module name
    spec.loader.exec_module(module)
    return module


heldout = load("wakeword_heldout", "scripts/wakeword-heldout.py")
maker = load("make_wakeword_model", "scripts/make-wakeword-model.py")
Take = heldout.Take

PHRASE_WORDS = [["Hey_Velmora"], ["Ok_Velmora"]]  # the word level's labels of the search's phrases
MOMENTS = 3
FLAGS = [1, 1, 0, 0, 0, 0, 0, 0]  # state durations, state scores per frame
HIDDEN = 16
EPOCHS = 60
Q12 = 4096.0
NEAR_SAYINGS = 4  # voices that say each of the training share's near misses
THRESHOLD_LOSS = 0.01  # share of dev's positive spots a phrase's threshold may lose
DEV = dict(espeak=["+f5", "+m2"], festival=["ked_diphone", "czech_machac"])
TEST = dict(espeak=["+m1", "+m5", "+f1", "+f3"], festival=["cmu_us_slt_arctic_hts", "lp_diphone", "suo_fi_lj_diphone"])
CI = dict(train=["en-us", "en-gb-x-rp+Andy"], dev=["en-us+f5"], test=["en-gb-x-rp+m1"])
# The phrases with one phone changed, by set: espeak-ng's voices say many of them so that the
# committed model spots them, the hardest false spots there are (and the small scale's only
# ones). Each set has its own changes.
ONE_PHONE_OFF = ["hey belmora", "hey delmora", "hey velnora", "hey vilmora", "hey pelmora", "ok belmora",
                 "ok delmora", "ok velnora", "ok vilmora", "okay belmora", "hey welmora", "hey velmura",
                 "ok pelmora", "ok welmora"]
ONE_PHONE_OFF_DEV = ["hey gelmora", "hey velbora", "ok gelmora", "ok velbora", "hey valmora", "ok valmora"]
ONE_PHONE_OFF_TEST = ["hey zelmora", "hey veldora", "ok zelmora", "ok veldora", "hey volmora", "ok volmora"]
PQ_LINE = re.compile(r"^pq (\d+) (-?\d+)((?: -?\d+)*)$", re.M)


def stage(what):
    heldout.stage(what)


# ---------------------------------------------------------------------------------------------
# Material

def spoken(group, espeak, festival, requests, negatives, sentences, quick, spell=False):
    """Takes of both phrases (heldout's plan: 27 a voice and phrase, 3 when `quick`; `spell` its)
    and of other speech: every negative by every voice, the sentences by the voices in turn (a
    sentence given more than once by the next voices)."""
    takes = [t for v in espeak for t in heldout.phrase_takes(group, "espeak", v, quick, requests)]
    takes += [t for v in festival for t in heldout.phrase_takes(group, "festival", v, quick, requests, spell)]
    speakers = [("espeak", v) for v in espeak] + [("festival", v) for v in festival]
    for n, (synth, voice) in enumerate(speakers):
        for i, text in enumerate(negatives):
            rate = heldout.RATES[(i + n) % len(heldout.RATES)]
            takes.append(Take("%s-near-%s-%02d" % (group, voice, i), synth, voice, rate, 50, text, None, "other"))
    for i, text in enumerate(sentences):
        synth, voice = speakers[i % len(speakers)]
        takes.append(Take("%s-other-%s-%04d" % (group, voice, i), synth, voice, heldout.RATES[i % 3], 50, text, None,
                          "other"))
    return takes


def material(which, scale, recipe="held-out"):
    """The takes of a set ("train", "dev" or "test") for a model of `recipe`: a split recipe's
    training voices and the split's development and test shares (voices.py), an older recipe's
    sets as DEV and TEST hold them."""
    festival = heldout.festival_speech.available() if heldout.festival_speech else []
    train_sentences, dev_sentences, held_sentences = texts.sentences()
    split = recipe in voices.SPLIT_RECIPES
    if scale == "ci":
        voice = CI[which]
        if which == "train":
            return spoken("train", voice, [], texts.REQUESTS, ONE_PHONE_OFF + texts.CLOSE_NEGATIVES[:8], [], True)
        return spoken(which, voice, [], texts.HELD_OUT_REQUESTS, ONE_PHONE_OFF + texts.NEAR_MISSES[:6], [], True)
    if which == "train":
        # Every eighth of the variants the recipe trains on (its bases' names left off), on every base.
        espeak = voices.espeak_training(variants=voices.espeak_training([""], recipe=recipe)[::8])
        fest = voices.festival_training(recipe if split else "held-out", festival)
        # The training share's near misses (hundreds) each by NEAR_SAYINGS voices in turn, not by all.
        near = texts.near_misses("train") * NEAR_SAYINGS if split else []
        return spoken("train", espeak, fest, texts.REQUESTS, texts.CLOSE_NEGATIVES + ONE_PHONE_OFF,
                      train_sentences[:600] + near, True, spell=split)
    changed = ONE_PHONE_OFF_DEV if which == "dev" else ONE_PHONE_OFF_TEST
    sentences = dev_sentences[:300] if which == "dev" else held_sentences[:300]
    if split:
        espeak = voices.espeak_held_out(share=which)[::2]
        fest = voices.festival_share(which, festival)
        return spoken(which, espeak, fest, texts.requests(which), texts.near_misses(which) + changed, sentences,
                      False, spell=True)
    chosen = DEV if which == "dev" else TEST
    espeak = [b + v for b in voices.ESPEAK_BASES for v in chosen["espeak"]]
    fest = [v for v in chosen["festival"] if v in festival]
    return spoken(which, espeak, fest, texts.HELD_OUT_REQUESTS, texts.NEAR_MISSES + changed, sentences, False)


def recordings(takes, sources, work, tag, conditions):
    """wakeword-heldout.py's recordings of each take ((take index, condition, wav)), in the car
    noise tracks of `tag`."""
    folder = os.path.join(work, "recordings-" + tag)
    os.makedirs(folder, exist_ok=True)
    heldout.NOISE.update(tag="pq-%s-" % tag, car=augment.tracks([], heldout.CAR_TRACKS, tag="pq-%s-" % tag)["car"])
    conditions = sorted(conditions)
    jobs = [(t.name, s, os.path.join(folder, t.name), conditions) for t, s in zip(takes, sources) if s is not None]
    index = [i for i, s in enumerate(sources) if s is not None]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        made = pool.map(heldout._recordings, jobs, chunksize=16)
    return [(i, c, wav) for i, (wavs, _) in zip(index, made) for c, wav in zip(conditions, wavs)]


# ---------------------------------------------------------------------------------------------
# The chain and its spots

def pq_config(phones, nets, scales, offsets, thresholds, features):
    """The filter's "config": an inline nnpq/pqiC3 for wwe-model build."""
    return {"container": "nnpq/pqiC3", "nets": [{"record": n} for n in nets], "phones": phones,
            "phrases": PHRASE_WORDS, "thresholds": [int(t) for t in thresholds], "feature-count": int(features),
            "moments": MOMENTS, "flags": FLAGS, "scales": [int(s) for s in scales],
            "offsets": [int(o) for o in offsets], "period": 10240}


def probe_config(phones, net):
    """A model that scores every spot with `net` (2 inputs) and normalises nothing: its features are
    printed raw, however many the flags make."""
    count = len(PHRASE_WORDS)
    return pq_config(phones, [net] * count, [65536] * count, [0] * count, [0] * count, 1)


def garbage_of(net_dir):
    """The garbage reference the model beside `net_dir` was made with (hey-velmora.json)."""
    own = os.path.join(os.path.dirname(os.path.abspath(net_dir)), "hey-velmora.json")
    if os.path.exists(own):
        with open(own) as f:
            return next(e["settings"]["garbage"] for e in json.load(f)["elements"] if e["type"] == "acmodel-cdnn")
    return maker.GARBAGE


def build(model_tool, net_dir, config, work, name, garbage=None):
    """The printing twin of the chain over `net_dir` with the PQ filter of `config`, as <name>.wwe
    in `work`; `garbage`: another garbage reference than the model's own."""
    garbage = garbage_of(net_dir) if garbage is None else garbage
    description = maker.with_pq(maker.description(net_dir, net_dir + "/", maker.classes_of(net_dir), True,
                                                  garbage=garbage), config, "")
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(description, f, indent=1)
    tool(model_tool, "build", path, "-o", os.path.join(work, name + ".wwe"))
    return os.path.join(work, name + ".wwe")


def spots_of(model_tool, model, wavs):
    """Per recording: the spots the PQ filter scored [(phrase, score, features)] and the phrases the
    chain's printing filter let through [label]."""
    lines = ["--input audio-pcm=" + w for w in wavs]
    printed = {}
    for share, out in batches([model_tool, "run", model, "--pq-features", "--batch"], lines):
        parts = re.split(r"^batch (\d+)\n", out, flags=re.M)
        for number, text in zip(parts[1::2], parts[2::2]):
            printed[share[int(number) - 1]] = text
    result = []
    for line in lines:
        text = printed[line]
        scored = [(int(m.group(1)), int(m.group(2)), np.array(m.group(3).split(), np.int64))
                  for m in PQ_LINE.finditer(text)]
        result.append((scored, [spot[1] for spot in heldout.phrase_spots(text)]))
    return result


class Spots:
    """The scored spots of a set: features (rows), phrase, label, recording, condition. Label 1: the
    take says the spot's phrase; 0: a false spot, in other speech; -1: the other phrase's spot in a
    take of a phrase ("ok velmora" ends in "kay velmora", which the search also hears as the h-less
    "hey velmora"), neither (both phrases wake the daemon)."""

    def __init__(self, takes, recs, found):
        rows, phrase, label, rec, cond = [], [], [], [], []
        for r, ((i, c, _), (scored, _)) in enumerate(zip(recs, found)):
            for p, _, f in scored:
                rows.append(f)
                phrase.append(p)
                label.append(0 if takes[i].phrase is None else 1 if takes[i].phrase == p else -1)
                rec.append(r)
                cond.append(c)
        self.features = np.array(rows, np.int64).reshape(len(rows), -1) if rows else np.zeros((0, 0), np.int64)
        self.phrase, self.label = np.array(phrase, int), np.array(label, int)
        self.rec, self.cond = np.array(rec, int), np.array(cond, int)

    def of(self, p):
        return self.phrase == p


# ---------------------------------------------------------------------------------------------
# Normalisation and nets

def normalisation(features):
    """Q16 scales and int16 offsets taking each feature to about (x - mean) / deviation in Q12;
    where that offset would not fit 16 bits the scale is lowered until it does."""
    mean, sd = features.mean(0), features.std(0)
    k = np.where(sd > 0, Q12 / np.maximum(sd, 1e-9), 0.0)
    k = np.minimum(k, 32000.0 / np.maximum(np.abs(mean), 1e-9))
    scales = np.round(k * 65536).astype(np.int64)
    offsets = np.clip(np.round(mean * scales / 65536), -32768, 32767).astype(np.int64)
    return scales, offsets


def normalised(features, scales, offsets):
    """The features as the element hands them to the net: saturate16(((scale x) >> 16) - offset)."""
    return np.clip(((scales * features) >> 16) - offsets, -32768, 32767).astype(np.int16)


def train_net(x, y, seed):
    """A net F-HIDDEN-2 over Q12 inputs x (int16) and labels y; its float weights in wwe-net's order
    (layer by layer, row by row, the bias weight last in each row)."""
    import torch
    torch.manual_seed(seed)
    torch.set_num_threads(2)
    inputs = torch.tensor(x.astype(np.float32) / Q12)
    labels = torch.tensor(y, dtype=torch.long)
    net = torch.nn.Sequential(torch.nn.Linear(x.shape[1], HIDDEN), torch.nn.Sigmoid(), torch.nn.Linear(HIDDEN, 2))
    counts = np.bincount(y, minlength=2).astype(np.float64)
    weights = torch.tensor(len(y) / (2 * np.maximum(counts, 1)), dtype=torch.float32)
    # Smoothed labels and few epochs: scores that spread rather than sit at 0 and 32768, so that a
    # threshold has something to choose between.
    loss_of = torch.nn.CrossEntropyLoss(weight=weights, label_smoothing=0.1)
    optimiser = torch.optim.Adam(net.parameters(), lr=3e-3, weight_decay=1e-3)
    generator = torch.Generator().manual_seed(seed)
    for _ in range(EPOCHS):
        order = torch.randperm(len(y), generator=generator)
        for k in range(0, len(y), 64):
            batch = order[k:k + 64]
            optimiser.zero_grad()
            loss = loss_of(net(inputs[batch]), labels[batch])
            loss.backward()
            optimiser.step()
    with torch.no_grad():
        parts = [torch.cat([layer.weight, layer.bias[:, None]], 1).flatten() for layer in (net[0], net[2])]
    return torch.cat(parts).numpy().astype(np.float32)


def sizes_of(features):
    return [features + 1, HIDDEN + 1, 2], [3, 0, 4], [1, 1, 0]


def quantise(net_tool, weights, features, out):
    sizes, kinds, bias = sizes_of(features)
    weights.tofile(out + ".f32")
    tool(net_tool, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(map(str, kinds)),
         "--bias", ",".join(map(str, bias)), "--weights", out + ".f32", "--form", "c", "-o", out)
    os.remove(out + ".f32")


# ---------------------------------------------------------------------------------------------
# The stages

def scored(which, args, model, conditions):
    """The takes of a set, its recordings and what the chain `model` did with each."""
    takes = material(which, args.scale, voices.recipe_of(args.net))
    sources = heldout.synthesize(takes, args.work, args.wwe_speak)
    recs = recordings(takes, sources, args.work, which, conditions)
    stage("%s: %d takes, %d recordings through the chain" % (which, len(takes), len(recs)))
    found = spots_of(args.wwe_model, model, [w for _, _, w in recs])
    return takes, recs, found


def thresholds_on(spots):
    """Per phrase: the highest threshold that keeps all but THRESHOLD_LOSS of the positive spots
    (the filter passes a score above its threshold). With too few positive spots for that share
    to lose one (a small run's few development takes) the lowest of them would be the threshold,
    and another voice's takes fall under it: the threshold then lies midway between the lowest
    positive spot and the highest false spot under it."""
    chosen = []
    for p in range(len(PHRASE_WORDS)):
        positive = np.sort(spots.score[spots.of(p) & (spots.label == 1)])
        if len(positive) == 0:
            chosen.append(0)
            continue
        lost = int(np.floor(THRESHOLD_LOSS * len(positive)))
        threshold = positive[lost] - 1
        if lost == 0:
            false = spots.score[spots.of(p) & (spots.label == 0)]
            under = false[false < positive[0]]
            threshold = (positive[0] + (under.max() if len(under) else 0)) // 2
        chosen.append(int(max(0, min(32767, threshold))))
    return chosen


def summary(name, spots, thresholds, takes, recs, found):
    """Lines of figures: per phrase, positives and false spots before the filter and after it, and
    detection of the set's takes (a take detected when its own phrase passes)."""
    lines = []
    passed = np.array([s > thresholds[p] for p, s in zip(spots.phrase, spots.score)], bool)
    for p, words in enumerate(PHRASE_WORDS):
        mine = spots.of(p)
        pos, neg = mine & (spots.label == 1), mine & (spots.label == 0)
        lines.append("%s %s: threshold %d; positive spots %d, kept %d (%.1f %%); false spots %d, removed %d (%.1f %%)" % (
            name, words[0], thresholds[p], pos.sum(), (pos & passed).sum(), 100.0 * (pos & passed).sum() / max(pos.sum(), 1),
            neg.sum(), (neg & ~passed).sum(), 100.0 * (neg & ~passed).sum() / max(neg.sum(), 1)))
    phrase_recs = [r for r, (i, _, _) in enumerate(recs) if takes[i].phrase is not None]
    other_recs = [r for r, (i, _, _) in enumerate(recs) if takes[i].phrase is None]
    before = sum(1 for r in phrase_recs if takes[recs[r][0]].phrase in {p for p, _, _ in found[r][0]})
    after = sum(1 for r in phrase_recs if any(p == takes[recs[r][0]].phrase and s > thresholds[p]
                                               for p, s, _ in found[r][0]))
    alarms_before = sum(len(found[r][0]) for r in other_recs)
    alarms_after = sum(sum(1 for p, s, _ in found[r][0] if s > thresholds[p]) for r in other_recs)
    for kind in ("near misses", "one phone off", "sentences", "close negatives"):
        mine = [r for r in other_recs if kind_of(takes[recs[r][0]]) == kind]
        if mine:
            lines.append("%s, %s: %d recordings, false spots %d without the filter, %d with it" % (
                name, kind, len(mine), sum(len(found[r][0]) for r in mine),
                sum(sum(1 for p, s, _ in found[r][0] if s > thresholds[p]) for r in mine)))
    lines.append("%s: takes of the phrases %d, detected %d without the filter (%.1f %%), %d with it (%.1f %%); "
                 "recordings of other speech %d: false spots %d without, %d with" % (
                     name, len(phrase_recs), before, 100.0 * before / max(len(phrase_recs), 1), after,
                     100.0 * after / max(len(phrase_recs), 1), len(other_recs), alarms_before, alarms_after))
    return lines


def kind_of(take):
    """Where a take of other speech comes from."""
    if take.text in texts.NEAR_MISSES:
        return "near misses"
    if take.text in ONE_PHONE_OFF + ONE_PHONE_OFF_DEV + ONE_PHONE_OFF_TEST:
        return "one phone off"
    return "close negatives" if take.text in texts.CLOSE_NEGATIVES else "sentences"


def plot(spots, thresholds, path, title):
    """Per phrase: share of false spots removed against share of positive spots kept, as the
    threshold runs over the scores; the chosen thresholds marked."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 4.5))
    for p, words in enumerate(PHRASE_WORDS):
        mine = spots.of(p)
        pos, neg = spots.score[mine & (spots.label == 1)], spots.score[mine & (spots.label == 0)]
        if len(pos) == 0 or len(neg) == 0:
            continue
        grid = np.arange(0, 32769, 64)
        kept = [(pos > t).mean() * 100 for t in grid]
        removed = [(neg <= t).mean() * 100 for t in grid]
        line, = ax.plot(removed, kept, label="%s (%d positive, %d false spots)" % (words[0], len(pos), len(neg)))
        t = thresholds[p]
        ax.plot([(neg <= t).mean() * 100], [(pos > t).mean() * 100], "o", color=line.get_color())
    ax.set_xlabel("false spots removed (%)")
    ax.set_ylabel("positive spots kept (%)")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def with_scores(spots, found):
    spots.score = np.array([s for scored_, _ in found for _, s, _ in scored_], np.int64)
    return spots


def train(args, conditions):
    net_dir, out, work = args.net, args.out, args.work
    phones = maker.classes_of(net_dir)
    probe_net = os.path.join(work, "probe.rec")
    tool(args.wwe_net, "create", "--sizes", "2,2", "--kinds", "3,4", "--bias", "1,0", "--seed", "1", "--form", "c",
         "-o", probe_net)
    probe = build(args.wwe_model, net_dir, probe_config(phones, probe_net), work, "probe", args.garbage)
    takes, recs, found = scored("train", args, probe, conditions)
    spots = Spots(takes, recs, found)
    features = spots.features.shape[1]
    nets, scales, offsets = [], [], []
    lines = ["features: %d (moments %d, flags %s)" % (features, MOMENTS, "".join(map(str, FLAGS)))]
    for p, words in enumerate(PHRASE_WORDS):
        mine = spots.of(p) & (spots.label >= 0)
        if args.scale == "ci" and len(set(spots.label[mine])) < 2:
            mine = spots.label >= 0  # a phrase the small net spots too seldom learns from every phrase's spots
        x, y = spots.features[mine], spots.label[mine]
        lines.append("train %s: %d positive spots, %d false spots" % (words[0], (y == 1).sum(), (y == 0).sum()))
        if (y == 1).sum() == 0 or (y == 0).sum() == 0:
            sys.exit("train %s: both kinds of spot are needed (%s)" % (words[0], lines[-1]))
        k, o = normalisation(x)
        weights = train_net(normalised(x, k, o), y, seed=7 + p)
        nets.append("pq-%d.rec" % p)
        quantise(args.wwe_net, weights, features, os.path.join(out, nets[-1]))
        scales += k.tolist()
        offsets += o.tolist()
    config = pq_config(phones, nets, scales, offsets, [16384] * len(PHRASE_WORDS), features)
    # The thresholds: the trained chain over dev, scored by the element itself.
    model = build(args.wwe_model, net_dir, maker_config(config, out), work, "trained", args.garbage)
    takes, recs, found = scored("dev", args, model, conditions)
    dev = with_scores(Spots(takes, recs, found), found)
    config["thresholds"] = thresholds_on(dev)
    with open(os.path.join(out, "pq.json"), "w") as f:
        json.dump(config, f, indent=1)
    lines += summary("dev", dev, config["thresholds"], takes, recs, found)
    plot(dev, config["thresholds"], os.path.join(out, "dev.png"), "PQ filter on the development voices")
    return lines


def maker_config(config, out):
    """`config` with its net records named by their path."""
    return dict(config, nets=[{"record": os.path.join(out, n["record"])} for n in config["nets"]])


def measure(args, conditions):
    """The model in --out on the test voices: the chain with the filter, its thresholds as stored."""
    with open(os.path.join(args.out, "pq.json")) as f:
        config = json.load(f)
    model = build(args.wwe_model, args.net, maker_config(config, args.out), args.work, "measured", args.garbage)
    takes, recs, found = scored("test", args, model, conditions)
    test = with_scores(Spots(takes, recs, found), found)
    # What the printing filter let through agrees with the scores and thresholds.
    for (scored_, printed) in found:
        passed = [PHRASE_WORDS[p][0] for p, s, _ in scored_ if s > config["thresholds"][p]]
        if passed != printed:
            sys.exit("the chain let %s through where the scores say %s" % (printed, passed))
    plot(test, config["thresholds"], os.path.join(args.out, "test.png"), "PQ filter on the test voices")
    return summary("test", test, config["thresholds"], takes, recs, found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", choices=("full", "ci"), default="full")
    parser.add_argument("--net", default=os.path.join(ROOT, "models", "wakeword", "net"))
    parser.add_argument("--out", default=None, help="where the model goes (default WORK/pq)")
    parser.add_argument("--test", action="store_true", help="measure the model in --out on the test voices")
    parser.add_argument("wwe_model")
    parser.add_argument("wwe_net")
    parser.add_argument("wwe_speak")
    parser.add_argument("work")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    args.net = os.path.abspath(args.net)
    args.out = os.path.abspath(args.out or os.path.join(args.work, "pq"))
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.work, exist_ok=True)
    conditions = (0,) if args.scale == "ci" else (0, 1, 2)
    # The small scale's one-epoch net hears the phrases faintly: its chains take a lower garbage
    # reference, so that there are spots to learn from (the figures mean little there anyway).
    args.garbage = 2 * maker.GARBAGE if args.scale == "ci" else None
    lines = measure(args, conditions) if args.test else train(args, conditions)
    with open(os.path.join(args.out, "test.txt" if args.test else "figures.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
