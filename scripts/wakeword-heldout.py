#!/usr/bin/python3
"""The wake-word model on voices, sentences and noises its training never used.

What is measured follows the model's recipe (the "recipe: ...; left out: ..." line of its
figures.txt; a model without that line was trained on espeak-ng alone, as the "held-out" recipe
leaves voices out):

The split's recipes (tests/keyword/voices.py): a model of recipe "dev" is measured on the
development share, one of recipe "test" on the test share, never on a share its recipe trained
on (the script refuses). `--share test` measures a model of recipe "all" (or of an old recipe) on
the test share anyway, its table saying which of the share's voices it trained on. A share's
material: its festival voices with the warped speakers of its HTS voice (voices.festival_share)
and its espeak-ng variants on every base (voices.espeak_held_out(share=...)); the phrases' takes
before its requests (texts.requests); other speech: its sentences (the development sentences,
or the held-out ones for the test share) each said SAYINGS times by voices of the share in turn
(the test share's 2 sayings make 3.9 h, the development share's 6 about 3 h), every near miss of
the share (texts.near_misses) and every request alone by every voice of the share, the rates and
pitches in turn. Conditions: clean, and car, fan and babble noise at 20 and 10 dB; the
measurement's noise tracks are its own (augment.tracks with the tag "measure-"), its babble
made of training sentences said by training voices of the recipe, none of the measured share.
`--other-conditions` hears the other speech in fewer conditions (a cheaper run; the table says
which). The table holds the issue's goals, held or not; `--choose FILE` (development share)
writes the operating point: the thresholds that keep false alarms at or under `--target` an
hour (0.5) and what they detect, as JSON for the model script; `--operating-point FILE` adds a
row at that point (on the test share: the point chosen on the development share, applied).
`--sample N` takes about one in N of the takes and pieces of other speech (drawn by their names): a
cheaper look at a share.

The old recipes ("held-out", "espeak") are measured as their committed figures were: festival's
voices the recipe left out and espeak-ng's held-out variants (+m1 +m5 +f1 +f5 +f3 +m2 on every
English base).
Takes: each phrase ("hey velmora", "ok velmora") alone and before held-out requests, at rates
130, 165 and 200 and, where the voice can change its pitch, pitches 30, 50 and 70 (espeak-ng's
scale): 27 takes per voice and phrase; festival's voices of other languages say "ok" as
training has them say it ("okei velmora", texts.second_phrase), not as its letters. A take is
detected when the model spots it with its own phrase's label ("Hey_Velmora", "Ok_Velmora").
Other speech: every held-out sentence of texts.py (never trained on) said twice, by a festival
voice (every installed one in turn, trained-on ones included) and by an espeak-ng held-out
voice (in turn), and every near miss ("hey velma", "ok velma, what is the time", ...) said by
every left-out festival voice and six espeak-ng held-out voices. A spot of either phrase in it
is a false alarm, counted per hour of it, in all and by synthesizer.
Near misses make most of the hours of other speech here (each is said by many voices), and few
of a car's: where other speech is counted whole (the rates in all and by synthesizer, the curves,
the goals and the operating point) its near misses count at one sentence in sixteen of it
(NEAR_SHARE: each near miss recording weighs less, each other recording one), so that a rate an
hour is one of a car's talk with its near misses in it; each kind's own rate (sentences, near
misses, requests) is reported as it is, and so is the whole material's.
Conditions: each take and sentence is levelled (-26 dBFS over its speech), padded with 0.5 s
of silence before and 0.8 s after, and goes through a cabin response of its own (a generator
seeded by its name); "clean" is that alone, "20 dB" and "10 dB" add car noise (the
measurement's own tracks, not training's) at that ratio to the speech's power.
Speech is synthesized once and kept in WORK/speech (keyed by synthesizer, voice, rate, pitch
and text, and by the content of wwe-speak or festival_speech.py), so a run with another model
synthesizes nothing. Recordings are mixed, heard by both engines and removed a chunk of takes at
a time, so that a share's seven conditions never lie on disk whole.

The chain: the model's printing twin, built here from the model directory (its net and search)
with make-wakeword-model.py's description and a printing filter for the callback, run over all
recordings by `wwe-model run --batch`; its curve by a threshold on the printed phrase score and,
when the chain qualifies its spots after the search (a post-qualification filter), by one on the
qualifier's score (the twin's filter lets every spot through, `--pq-features` prints its score).
The curves: detection of "hey velmora" against false alarms an hour, both engines on the same
takes, in all conditions and in each; ours lies above pocketsphinx's over 0.1-10 an hour when at
0.1 and at each pocketsphinx point in that range ours detects as much with no more false alarms.

The anchor: Debian's pocketsphinx (python3-pocketsphinx, its en-us model) spots the keyphrase
"hey velmora" in the same recordings (the "ok velmora" takes left out), "velmora" added to its
dictionary as V EH L M AO R AH (espeak-ng's "v'Elmo@r@"; also with OW). Each recording is one
utterance decoded by a decoder of its own (a decoder carries its feature statistics from one
utterance into the next, which would make a recording's result depend on what went before).
Its keyphrase path on espeak-ng's speech scores far below the default search beam (1e-48),
which prunes it before its last phone: nothing is spotted there, at any threshold (festival's
voices fare better). So the beam is swept with -kws_threshold (a grid); one pass per beam
decodes every threshold at once, as one copy of the keyphrase per threshold (copies of one
phrase score alike and prune alike; only the threshold at which each reports differs). Its
table row is the grid point that detects most festival takes (espeak-ng's when festival is
absent) with at most one false alarm an hour of other speech (chosen on the test set itself, so
in its favour).
Real-time factors are CPU seconds over audio seconds, each engine on one core a process: ours
includes process starts and model loads (a process a processor), pocketsphinx's is timed on a
sample of its recordings at its chosen point with the keyphrase alone, its decoders' loading
not counted.

usage: scripts/wakeword-heldout.py WWE-MODEL-TOOL WORK [--model-dir models/wakeword] [--png FILE]
                                   [--table FILE] [--no-pocketsphinx] [--wwe-speak PATH] [--quick] [--dev]
                                   [--share dev|test] [--sample N] [--other-conditions LIST]
                                   [--choose JSON [--target 0.5]] [--operating-point JSON]
"""
import argparse
import hashlib
import importlib.util
import json
import math
import multiprocessing
import os
import re
import resource
import sys
import time
import zlib
from collections import Counter, namedtuple

import numpy as np
import scipy.io.wavfile
import scipy.signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "keyword"))
import augment  # noqa: E402
import texts  # noqa: E402
import voices  # noqa: E402
from common import batches, speak_all  # noqa: E402

try:
    import festival_speech  # noqa: E402
except ImportError:
    festival_speech = None

RATE = 16000
RATES = (130, 165, 200)
PITCHES = (30, 50, 70)
TAKES = 27  # per voice and phrase
PAD = (0.5, 0.8)  # seconds of silence before and after each recording
LEVEL_DBFS = -26.0  # speech power
Condition = namedtuple("Condition", "name kind snr")
# The old recipes' conditions (car noise alone, as their committed figures were measured) and the
# split's: each noise of the goals at 20 and 10 dB.
HELD_OUT_CONDITIONS = (Condition("clean", None, None), Condition("20 dB", "car", 20.0), Condition("10 dB", "car", 10.0))
SPLIT_CONDITIONS = (Condition("clean", None, None),) + tuple(
    Condition("%s %d" % (kind, snr), kind, float(snr)) for kind in ("car", "fan", "babble") for snr in (20, 10))
CONDITIONS = list(HELD_OUT_CONDITIONS)  # the run's, set in main before any pool forks
CAR_TRACKS = 4
NOISE_TRACKS = 4  # the split's tracks of each kind
BABBLE_SOURCES = 24  # training sentences by training voices, the split's babble made of them
# How often each sentence of a share is said (by a voice of each synthesizer in turn): the test
# share's 1,469 sentences twice make 3.9 h; the development share's 385 six times make about 3 h.
SAYINGS = {"dev": 6, "test": 2}
# The phrases the model spots and the labels its search gives them.
PHRASES = ((texts.KEYWORD, "Hey_Velmora"), (texts.SECOND, "Ok_Velmora"))
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")
# --quick: a smoke run of a minute or two.
QUICK = dict(festival=2, espeak=["en-us+m1", "en-gb-x-rp+f3", "en-029+f5"], sentences=20, near=5, near_espeak=1,
             requests=3, babble=6)

PS_MODEL = "/usr/share/pocketsphinx/model/en-us/"
PS_BEAMS = (1e-48, 1e-150)  # its default, and one wide enough (1e-80 and 1e-150 agree down to 1e-70)
PS_THRESHOLDS = (1e-5, 1e-10, 1e-20, 1e-30, 1e-40, 1e-50, 1e-60, 1e-80, 1e-100)
PS_TIMING_SHARE = 10  # every tenth recording is timed again at the chosen point
PS_CHUNK = 40  # recordings a pool task

SYNTHS = {"festival": "festival", "espeak": "espeak-ng"}
Take = namedtuple("Take", "name synth voice rate pitch text phrase group")
# group: "festival" or "espeak" for a phrase's takes (phrase 0 or 1), "other" for other speech
# (phrase None).


def stage(what, started=time.monotonic()):
    print("[%6.1f s] %s" % (time.monotonic() - started, what), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The material

def festival_left_out(model_dir):
    """The recipe and the festival voices its training left out, from the model's figures.txt."""
    with open(os.path.join(model_dir, "net", "figures.txt")) as f:
        for line in f:
            if line.startswith("recipe:"):
                parts = [p.strip() for p in line.split(";")]
                recipe = parts[0].split(":", 1)[1].strip()
                left = next((p.split(":", 1)[1].split() for p in parts if p.startswith("left out:")), [])
                return recipe, [v for v in left if v != "(none)"], True
    return "held-out", voices.RECIPES["held-out"], False


def pitches_of(synth, voice):
    """Unit selection keeps its recordings' pitch; every other voice takes ours."""
    if synth == "festival" and "unit selection" in festival_speech.kind_of(voice):
        return (50,)
    return PITCHES


def phrase_takes(group, synth, voice, quick, requests, spell=False):
    """TAKES takes of each phrase (3 with --quick): every rate and pitch, the phrase alone first
    and then before requests, the requests in turn; `spell`: the first phrase as the voice's
    language spells it (the split's shares, texts.first_phrase)."""
    if quick:
        plan = [(165, 50, [None]), (130, 50, [0]), (200, 50, [1])]
    else:
        combos = [(r, p) for r in RATES for p in pitches_of(synth, voice)]
        per = TAKES // len(combos)
        plan = [(r, p, [None] + [(c * (per - 1) + j) % len(requests) for j in range(per - 1)])
                for c, (r, p) in enumerate(combos)]
    takes = []
    language = festival_speech.language_of(voice) if synth == "festival" else "en"
    for k, (phrase, label) in enumerate(PHRASES):
        # "ok" (and in the split, "hey") as training has them say it
        phrase = texts.second_phrase(language, spell) if k == 1 else texts.first_phrase(language) if spell else phrase
        for rate, pitch, chosen in plan:
            for j, request in enumerate(chosen):
                text = phrase if request is None else phrase + ", " + requests[request]
                takes.append(Take("%s-%s-%s-%d-%d-%d" % (group, label.lower(), voice, rate, pitch, j), synth, voice,
                                  rate, pitch, text, k, group))
    return takes


def other_speech(sentences, festival_all, espeak_all, near_voices, near_misses):
    """Each sentence by a festival voice and an espeak-ng voice, both in turn; every near miss by
    every near-miss voice."""
    takes = []
    for i, text in enumerate(sentences):
        rate = RATES[i % len(RATES)]
        for synth, pool in (("festival", festival_all), ("espeak", espeak_all)):
            if pool:
                voice = pool[i % len(pool)]
                pitches = pitches_of(synth, voice)
                takes.append(Take("other-%s-%04d-%s" % (synth, i, voice), synth, voice, rate,
                                  pitches[(i // len(RATES)) % len(pitches)], text, None, "other"))
    for synth, voice in near_voices:
        for i, text in enumerate(near_misses):
            pitches = pitches_of(synth, voice)
            takes.append(Take("near-%s-%02d-%s" % (synth, i, voice), synth, voice, RATES[i % len(RATES)],
                              pitches[(i // len(RATES)) % len(pitches)], text, None, "other"))
    return takes


# --dev: training's own voices saying its development sentences and its requests, its close
# negatives for the near misses: where the search's settings are chosen, never on the voices,
# sentences and near misses measured here.
DEV_ESPEAK_VARIANTS = ["", "+Andy", "+f2", "+klatt", "+m3", "+steph"]


def material(quick, left_out, festival_all, dev=False):
    espeak_held = voices.espeak_held_out()
    espeak_takes = QUICK["espeak"] if quick else espeak_held
    festival_takes = left_out[:QUICK["festival"]] if quick else left_out
    # A few espeak-ng voices for the near misses: each held-out variant once, on a base of its own.
    near_espeak = [voices.ESPEAK_BASES[k % len(voices.ESPEAK_BASES)] + v
                   for k, v in enumerate(voices.ESPEAK_HELD_OUT_VARIANTS)]
    sentences, near_misses = texts.sentences()[2], texts.NEAR_MISSES
    if dev:
        espeak_held = [b + v for b in voices.ESPEAK_BASES for v in DEV_ESPEAK_VARIANTS]
        espeak_takes = espeak_held
        near_espeak = espeak_held[::len(DEV_ESPEAK_VARIANTS) + 1]
        sentences, near_misses = texts.sentences()[1], texts.CLOSE_NEGATIVES
    if not sentences:
        sys.exit("no held-out sentences: the fortunes are not installed (scripts/install-deps.sh)")
    if quick:
        sentences, near_misses = sentences[:QUICK["sentences"]], near_misses[:QUICK["near"]]
        near_espeak = near_espeak[:QUICK["near_espeak"]]
    requests = texts.REQUESTS if dev else texts.HELD_OUT_REQUESTS
    takes = [t for v in festival_takes for t in phrase_takes("festival", "festival", v, quick, requests)]
    takes += [t for v in espeak_takes for t in phrase_takes("espeak", "espeak", v, quick, requests)]
    other = other_speech(sentences, festival_all, espeak_held,
                         [("festival", v) for v in festival_takes] + [("espeak", v) for v in near_espeak], near_misses)
    return takes + other


# The three-way split: a share's own voices (festival's with the warped speakers of its HTS voice,
# espeak-ng's variants of the share on every base), requests and near misses of the share, and
# the development sentences (share "dev") or the held-out ones (share "test").
SHARE_OF_RECIPE = {"dev": "dev", "test": "test"}


def share_to_measure(recipe, asked):
    """The share a model of `recipe` is measured on (None: the old recipes' material): its own
    share, or the one asked for where the recipe allows it; never one a split recipe trained on."""
    own = SHARE_OF_RECIPE.get(recipe)
    if asked is None:
        if recipe == "all":
            sys.exit("recipe all trained on every voice: no share is left out of it (--share test runs the "
                     "test share anyway, its figures not blind)")
        return own
    if own is not None and asked != own:
        sys.exit("recipe %s trained on the %s share: it is measured on its own share, %s, alone" % (recipe, asked, own))
    return asked


def share_voices(share, festival_all):
    return voices.festival_share(share, festival_all), voices.espeak_held_out(share=share)


def trained_on_share(recipe, share, festival_all):
    """The share's voices the recipe trained on (none for a split recipe measured on its own share)."""
    festival, espeak = share_voices(share, festival_all)
    trained = set(voices.festival_training(recipe, festival_all)) | set(voices.espeak_training(recipe=recipe))
    return [v for v in festival + espeak if v in trained]


def share_material(share, quick, sample, festival_all):
    """The share's takes and other speech (sample: about one in `sample` of them, drawn by name)."""
    festival, espeak = share_voices(share, festival_all)
    sentences = texts.sentences()[1 if share == "dev" else 2]
    if not sentences:
        sys.exit("no %s sentences: the fortunes are not installed (scripts/install-deps.sh)" % share)
    near, asked = texts.near_misses(share), texts.requests(share)
    sayings = SAYINGS[share]
    if quick:  # a warped speaker of the share's HTS voice and its last voice
        festival = [festival[1 if len(festival) > 1 else 0], festival[-1]][:QUICK["festival"]] if festival else []
        sayings = min(sayings, 2)
        espeak = [espeak[0], espeak[len(espeak) // 2 + 1], espeak[-1]]
        sentences, near, asked = sentences[:QUICK["sentences"]], near[:QUICK["near"]], asked[:QUICK["requests"]]
    takes = [t for v in festival for t in phrase_takes("festival", "festival", v, quick, asked, spell=True)]
    takes += [t for v in espeak for t in phrase_takes("espeak", "espeak", v, quick, asked)]
    takes += share_speech(sayings, sentences, near, asked, festival, espeak)
    # A sample by each take's name: a stride would meet the material's own periods (a sentence's
    # sayings alternate synthesizers).
    return [t for t in takes if zlib.crc32(t.name.encode()) % sample == 0]


def share_speech(sayings, sentences, near, asked, festival, espeak):
    """Each sentence said `sayings` times, by a voice of each synthesizer in turn; every near miss
    and every request (alone) by every voice of the share, the rates and pitches in turn."""
    pools = [("festival", festival), ("espeak", espeak)]
    pools = [p for p in pools if p[1]]
    takes = []
    for i, text in enumerate(sentences):
        for s in range(sayings):
            synth, pool = pools[s % len(pools)]
            turn = s // len(pools)  # the synthesizer's saying of this sentence
            voice = pool[(i * -(-sayings // len(pools)) + turn) % len(pool)]
            pitches = pitches_of(synth, voice)
            takes.append(Take("other-%s-%04d-%d-%s" % (synth, i, s, voice), synth, voice, RATES[(i + s) % len(RATES)],
                              pitches[(i // len(RATES) + s) % len(pitches)], text, None, "other"))
    for prefix, said in (("near", near), ("request", asked)):
        for synth, pool in pools:
            for k, voice in enumerate(pool):
                pitches = pitches_of(synth, voice)
                for i, text in enumerate(said):
                    takes.append(Take("%s-%s-%03d-%s" % (prefix, synth, i, voice), synth, voice,
                                      RATES[(i + k) % len(RATES)], pitches[(i // len(RATES) + k) % len(pitches)],
                                      text, None, "other"))
    return takes


def babble_takes(recipe, share, festival_all, count):
    """Training sentences by training voices of the recipe, none of the measured share: what the
    measurement's babble is made of."""
    festival, espeak = share_voices(share, festival_all)
    measured = {festival_speech.base_voice(v) for v in festival} | set(espeak)
    pools = [("espeak", [v for v in voices.espeak_training(recipe=recipe) if v not in measured]),
             ("festival", [v for v in voices.festival_training(recipe, festival_all)
                           if festival_speech.base_voice(v) not in measured])]
    pools = [p for p in pools if p[1]]
    sentences = texts.sentences()[0]
    rng = augment.rng_of("measure-babble-" + share)
    takes = []
    for k in range(count):
        synth, pool = pools[k % len(pools)]
        voice = pool[int(rng.integers(len(pool)))]
        takes.append(Take("babble-%02d-%s" % (k, voice), synth, voice, 165, pitches_of(synth, voice)[0],
                          sentences[int(rng.integers(len(sentences)))], None, "babble"))
    return takes


# ---------------------------------------------------------------------------------------------
# Speech, kept in WORK/speech

def file_hash(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def speech_key(t, makers):
    """The take's speech by its synthesizer (its maker's content: a changed wwe-speak or
    festival_speech.py says it anew), voice, rate, pitch and text."""
    said = "%s|%s|%s|%d|%d|%s" % (t.synth, makers[t.synth], t.voice, t.rate, t.pitch, t.text)
    return hashlib.sha1(said.encode()).hexdigest()[:24]


def save_atomically(path, samples):
    np.save(path + ".part.npy", samples)
    os.replace(path + ".part.npy", path)


def _espeak_to_16k(job):
    raw, out = job
    rate, x = scipy.io.wavfile.read(raw)
    if rate != RATE:
        g = math.gcd(rate, RATE)
        x = np.clip(np.round(scipy.signal.resample_poly(x.astype(float), RATE // g, rate // g)), -32768, 32767)
    save_atomically(out, x.astype(np.int16))
    os.remove(raw)


def synthesize(takes, work, wwe_speak):
    """Each take's clean 16 kHz speech as a file in WORK/speech, synthesized when missing; None
    for a take its voice could not say."""
    cache = os.path.join(work, "speech")
    os.makedirs(cache, exist_ok=True)
    makers = {"espeak": file_hash(wwe_speak),
              "festival": file_hash(festival_speech.__file__) if festival_speech else ""}
    paths = [os.path.join(cache, speech_key(t, makers) + ".npy") for t in takes]
    missing = {}
    for t, path in zip(takes, paths):
        if not os.path.exists(path):
            missing.setdefault(path, t)
    espeak = [(p, t) for p, t in missing.items() if t.synth == "espeak"]
    festival = [(p, t) for p, t in missing.items() if t.synth == "festival"]
    if espeak:
        stage("espeak-ng: %d recordings to say" % len(espeak))
        speak_all(wwe_speak, [(t.voice, t.rate, t.pitch, p + ".raw.wav", t.text) for p, t in espeak])
        with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
            pool.map(_espeak_to_16k, [(p + ".raw.wav", p) for p, _ in espeak], chunksize=32)
    if festival:
        stage("festival: %d recordings to say" % len(festival))
        scratch = os.path.join(work, "festival-scratch")
        os.makedirs(scratch, exist_ok=True)
        # The warped models made here, once: festival's runs, one a thread, would each make them.
        for voice in sorted({t.voice for _, t in festival}):
            festival_speech.warped(voice, scratch)
        said = festival_speech.speak_all(
            [(os.path.basename(p)[:-4], t.voice, t.rate, t.pitch, t.text) for p, t in festival], scratch)
        for (p, _), s in zip(festival, said):
            # What a voice failed on is tried again next run (nothing is kept of it).
            if s is not None and len(s[0]):
                save_atomically(p, s[0].astype(np.int16))
        for name in os.listdir(scratch):
            if not name.endswith(".htsvoice"):
                os.remove(os.path.join(scratch, name))
    return [p if os.path.exists(p) else None for p in paths]


# ---------------------------------------------------------------------------------------------
# Recordings

NOISE = {}  # the noise tracks by kind and the tag of the run's draws, made before the mixing pool forks


def _recordings(job):
    """A take's recordings in the conditions given (indices into CONDITIONS): their files and
    its length in seconds."""
    name, source, out, conds = job
    tag = NOISE["tag"]
    x = np.load(source).astype(float)
    speech = len(x)
    x *= 32768.0 * 10 ** (LEVEL_DBFS / 20) / (np.sqrt(np.mean(x ** 2)) + 1e-9)
    x = np.concatenate([np.zeros(int(PAD[0] * RATE)), x, np.zeros(int(PAD[1] * RATE))])
    y = augment.through(augment.cabin_response(augment.rng_of(tag + "cabin-" + name)), x)
    rng = augment.rng_of(tag + "noise-" + name)
    # A track of each kind for the take, drawn in the conditions' order.
    track = {}
    for c in CONDITIONS:
        if c.kind and c.kind not in track:
            track[c.kind] = NOISE[c.kind][int(rng.integers(len(NOISE[c.kind])))]
    # add_noise measures the whole recording's power; the pads are silent, so the speech's ratio
    # is that less the pads' share.
    padding_db = 10 * math.log10(len(y) / speech)
    wavs = []
    for k, c in enumerate(CONDITIONS):
        z = y if c.kind is None else augment.add_noise(rng, y, track[c.kind], c.snr - padding_db)
        if k in conds:
            wavs.append("%s-%s.wav" % (out, c.name.replace(" ", "")))
            scipy.io.wavfile.write(wavs[-1], RATE, np.clip(np.round(z), -32768, 32767).astype(np.int16))
    return wavs, len(y) / RATE


def make_noise(split, babble):
    """The measurement's own noise tracks: the old recipes' car tracks ("heldout-"), or the
    split's car, fan and babble ("measure-"; babble of the given recordings)."""
    if split:
        made = augment.tracks(babble, NOISE_TRACKS, tag="measure-")
        NOISE.update(tag="measure-", **{k: made[k] for k in ("car", "fan", "babble")})
    else:
        NOISE.update(tag="heldout-", car=augment.tracks([], CAR_TRACKS, tag="heldout-")["car"])


def recordings_key(takes, sources, heard_in):
    """What makes the recordings: each take's name and speech (its file is named by what said
    it), the level, pads and conditions, the noise, and augment.py's code (the cabins and the
    noises)."""
    made = [file_hash(augment.__file__), repr((CONDITIONS, LEVEL_DBFS, PAD, CAR_TRACKS, NOISE_TRACKS)),
            NOISE["tag"], hashlib.sha1(b"".join(np.asarray(v, np.float32).tobytes() for k in sorted(NOISE) if k != "tag"
                                                for v in NOISE[k])).hexdigest()]
    made += ["%s %s %s" % (t.name, os.path.basename(s), heard_in(t)) for t, s in zip(takes, sources)]
    return hashlib.sha1("\n".join(made).encode()).hexdigest()


def mix(takes, sources, work, heard_in):
    """(take index, condition index, wav, seconds) of every recording, each take in the conditions
    heard_in(take) names."""
    folder = os.path.join(work, "recordings")
    os.makedirs(folder, exist_ok=True)
    jobs = [(t.name, s, os.path.join(folder, t.name), heard_in(t)) for t, s in zip(takes, sources)]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        made = pool.map(_recordings, jobs, chunksize=16)
    return [(i, c, wav, seconds) for i, ((wavs, seconds), job) in enumerate(zip(made, jobs))
            for c, wav in zip(job[3], wavs)]


# ---------------------------------------------------------------------------------------------
# Ours

QUALIFIERS = ("spotfilter-nnpq", "spotprobfilter-nnpq")
PQ = re.compile(r"^pq (\d+) (-?\d+)")


def printing_twin(model_tool, model_dir, work):
    """The model directory's chain with a printing filter, as make-wakeword-model.py checks it,
    and whether it qualifies its spots after the search: a post-qualification filter in it lets
    every spot through here (threshold 0), each with its score printed, so that its threshold can
    be swept like the phrase score's."""
    spec = importlib.util.spec_from_file_location("make_wakeword_model",
                                                  os.path.join(ROOT, "scripts", "make-wakeword-model.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    net_dir = os.path.join(os.path.abspath(model_dir), "net")
    garbage, pq = maker.GARBAGE, None
    own = os.path.join(os.path.abspath(model_dir), "hey-velmora.json")
    if os.path.exists(own):  # the garbage reference the model was made with, and its qualifier
        with open(own) as f:
            elements = json.load(f)["elements"]
        garbage = next(e["settings"]["garbage"] for e in elements if e["type"] == "acmodel-cdnn")
        pq = next((e["settings"]["config"] for e in elements if e["type"] in QUALIFIERS), None)
    description = maker.description(net_dir, net_dir + "/", maker.classes_of(net_dir), printing=True,
                                    garbage=garbage)
    if pq:  # its nets named as in the model directory ("net/pq-0.rec"), here inside net_dir
        pq = dict(pq, nets=[{"record": os.path.basename(n["record"])} for n in pq["nets"]])
        description = maker.with_pq(description, pq, net_dir + "/")
    qualified = False
    for e in description["elements"]:
        if e["type"] in QUALIFIERS:
            qualified = True
            for key, value in e["settings"].items():
                if key == "threshold":
                    e["settings"][key] = 0.0
                elif isinstance(value, dict) and "thresholds" in value:
                    value["thresholds"] = [0] * len(value["thresholds"])
    with open(os.path.join(work, "check.json"), "w") as f:
        json.dump(description, f, indent=1)
    maker.run(model_tool, "build", os.path.join(work, "check.json"), "-o", os.path.join(work, "check.wwe"))
    return os.path.join(work, "check.wwe"), qualified


def run_ours(model_tool, check, wavs, qualified):
    """The printing twin over each recording (wwe-model run --batch, a process a processor): what
    each run printed, in order; with the qualifier's scores ("pq" lines) where it has one."""
    printed = {}
    lines = ["--input audio-pcm=" + wav for wav in wavs]
    command = [model_tool, "run", check] + (["--pq-features"] if qualified else []) + ["--batch"]
    for share, out in batches(command, lines):
        parts = re.split(r"^batch (\d+)\n", out, flags=re.M)
        for number, text in zip(parts[1::2], parts[2::2]):
            printed[share[int(number) - 1]] = text
    return [printed[l] for l in lines]


def phrase_spots(printed):
    """(score, label, qualifier score) of every phrase a run printed; the qualifier's score is the
    last "pq" line before the spot's print (nan without one)."""
    level, spots, pending = None, [], float("nan")
    for line in printed.splitlines():
        q = PQ.match(line)
        if q:
            pending = float(q.group(2))
            continue
        if line.endswith(":") and not line.startswith(" "):
            level = line[:-1]
        m = PHRASE.match(line)
        if m and level == "phrase":
            spots.append((float(m.group(5)), m.group(6).strip(), pending))
            pending = float("nan")
    return spots


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


# ---------------------------------------------------------------------------------------------
# pocketsphinx

def ps_files(work):
    """Its dictionary and keyphrase list: one copy of the keyphrase per threshold, each with a
    "hey" of its own ("hey3" is HH EY too) so that its spots say which threshold they passed."""
    dictionary, kws = os.path.join(work, "pocketsphinx.dict"), os.path.join(work, "pocketsphinx.kws")
    with open(dictionary, "w") as f:
        f.write("".join("hey%d HH EY\n" % k for k in range(len(PS_THRESHOLDS))) +
                "hey HH EY\nvelmora V EH L M AO R AH\nvelmora(2) V EH L M OW R AH\n")
    with open(kws, "w") as f:
        f.write("".join("hey%d velmora /%g/\n" % (k, t) for k, t in enumerate(PS_THRESHOLDS)))
    return dictionary, kws


def ps_config(dictionary, beam, kws=None, threshold=None):
    from pocketsphinx import Decoder
    config = Decoder.default_config()
    for key, value in (("-hmm", PS_MODEL + "en-us"), ("-dict", dictionary), ("-logfn", os.devnull)):
        config.set_string(key, value)
    if kws:
        config.set_string("-kws", kws)
    else:
        config.set_string("-keyphrase", texts.KEYWORD)
        config.set_float("-kws_threshold", threshold)
    config.set_float("-beam", beam)
    return config


def _ps_chunk(task):
    """Spots per recording and threshold (a row a recording), and the CPU seconds decoding took."""
    from pocketsphinx import Decoder
    dictionary, beam, kws, threshold, wavs = task
    config = ps_config(dictionary, beam, kws, threshold)
    counts, cpu = np.zeros((len(wavs), len(PS_THRESHOLDS) if kws else 1), int), 0.0
    for n, wav in enumerate(wavs):
        pcm = scipy.io.wavfile.read(wav)[1].astype(np.int16).tobytes()
        decoder = Decoder(config)
        started = time.process_time()
        decoder.start_utt()
        decoder.process_raw(pcm, False, True)
        decoder.end_utt()
        cpu += time.process_time() - started
        for seg in decoder.seg():
            m = re.match(r"hey(\d+) ", seg.word)
            counts[n, int(m.group(1)) if m else 0] += 1
    return counts, cpu


def ps_run(wavs, work, key):
    """Spots per recording and threshold at each beam ({beam: array}), and its dictionary. Its
    counts are kept in WORK keyed by what made the recordings (`key`) and its grid: a run with
    another model of ours over the same recordings takes them again rather than decoding for
    most of an hour."""
    dictionary, kws = ps_files(work)
    grid = "|".join("%g" % v for v in PS_BEAMS + PS_THRESHOLDS)
    kept = os.path.join(work, "pocketsphinx-%s.npz" % hashlib.sha1((key + grid).encode()).hexdigest()[:16])
    if os.path.exists(kept):
        with np.load(kept) as z:
            if all("b%d" % b in z and len(z["b%d" % b]) == len(wavs) for b in range(len(PS_BEAMS))):
                stage("pocketsphinx: its counts over these recordings taken from %s" % os.path.basename(kept))
                return {beam: z["b%d" % b] for b, beam in enumerate(PS_BEAMS)}, dictionary
    chunks = [wavs[k:k + PS_CHUNK] for k in range(0, len(wavs), PS_CHUNK)]
    tasks = [(dictionary, beam, kws, None, chunk) for beam in PS_BEAMS for chunk in chunks]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        done = pool.map(_ps_chunk, tasks, chunksize=1)
    counts = {beam: np.concatenate([c for c, _ in done[b * len(chunks):(b + 1) * len(chunks)]])
              for b, beam in enumerate(PS_BEAMS)}
    np.savez(kept + ".part.npz", **{"b%d" % b: counts[beam] for b, beam in enumerate(PS_BEAMS)})
    os.replace(kept + ".part.npz", kept)
    return counts, dictionary


def ps_timing(sample, dictionary, beam, threshold):
    """CPU seconds of decoding a sample of the recordings with the keyphrase alone, and their
    audio seconds."""
    chunks = [sample[k:k + PS_CHUNK] for k in range(0, len(sample), PS_CHUNK)]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        done = pool.map(_ps_chunk, [(dictionary, beam, None, threshold, c) for c in chunks], chunksize=1)
    audio = sum(len(scipy.io.wavfile.read(w)[1]) for w in sample) / RATE
    return sum(c for _, c in done), audio


# ---------------------------------------------------------------------------------------------
# Both engines over the recordings, a chunk of takes at a time

CHUNK = 2500  # takes a chunk: their recordings (up to seven each) exist on disk together


def listened_by_ps(t):
    """pocketsphinx listens for the first phrase only: its takes and the other speech."""
    return t.phrase == 0 or t.group == "other"


def measure(args, check, qualified, takes, sources, work, heard_in):
    """Mixes a chunk's recordings, runs ours and pocketsphinx over them and removes them (but a
    sample kept for pocketsphinx's timing). Returns the recordings (take index, condition index,
    wav, seconds), ours' spots on each, ours' CPU seconds, pocketsphinx's counts ({beam: rows of
    its recordings}) and the sample's wavs."""
    recs, spots, ours_cpu, ps_counts, timing = [], [], 0.0, [], []
    dictionary = None
    for start in range(0, len(takes), CHUNK):
        part, part_sources = takes[start:start + CHUNK], sources[start:start + CHUNK]
        made = mix(part, part_sources, work, heard_in)
        made = [(i + start, c, wav, seconds) for i, c, wav, seconds in made]
        before = children_cpu()
        spots += [phrase_spots(p) for p in run_ours(args.model, check, [wav for _, _, wav, _ in made], qualified)]
        ours_cpu += children_cpu() - before
        kept = set()
        if not args.no_pocketsphinx:
            ps_wavs = [wav for i, _, wav, _ in made if listened_by_ps(takes[i])]
            first = sum(len(c[PS_BEAMS[0]]) for c in ps_counts)
            if ps_wavs:
                counts, dictionary = ps_run(ps_wavs, work, recordings_key(part, part_sources, heard_in))
            else:
                counts = {beam: np.zeros((0, len(PS_THRESHOLDS)), int) for beam in PS_BEAMS}
            ps_counts.append(counts)
            sample = [w for n, w in enumerate(ps_wavs) if (first + n) % PS_TIMING_SHARE == 0]
            kept = set(sample)
            timing += sample
        for _, _, wav, _ in made:
            if wav not in kept:
                os.remove(wav)
        recs += made
        stage("recordings %d-%d of %d takes: %d, both engines done" % (start, start + len(part), len(takes), len(made)))
    ps = {beam: np.concatenate([c[beam] for c in ps_counts]) for beam in PS_BEAMS} if ps_counts else {}
    return recs, spots, ours_cpu, ps, dictionary, timing


# ---------------------------------------------------------------------------------------------
# The tally

class Tally:
    """Detections and false alarms over the recordings, given per recording its spot count."""

    def __init__(self, takes, recs):
        self.takes, self.recs = takes, recs
        self.cond = np.array([c for _, c, _, _ in recs])
        self.seconds = np.array([s for _, _, _, s in recs])
        self.phrase = np.array([-1 if takes[i].phrase is None else takes[i].phrase for i, _, _, _ in recs])
        self.group = np.array([takes[i].group for i, _, _, _ in recs])
        self.synth = np.array([takes[i].synth for i, _, _, _ in recs])
        self.voice = np.array([takes[i].voice for i, _, _, _ in recs])
        # Other speech by kind, the first word of its name: "other" (sentences), "near", "request".
        self.kind = np.array([takes[i].name.split("-")[0] for i, _, _, _ in recs])
        # pocketsphinx listens for the first phrase only: its takes and the other speech.
        self.ps_index = np.flatnonzero((self.phrase == 0) | (self.group == "other"))
        # Each recording's weight in a rate an hour: a near miss's makes near misses NEAR_SHARE of
        # the other speech's hours (in every condition alike: each holds the same speech).
        near = (self.group == "other") & (self.kind == "near")
        rest = (self.group == "other") & ~near
        near_s, rest_s = float(self.seconds[near].sum()), float(self.seconds[rest].sum())
        self.weight = np.ones(len(recs))
        if near_s and rest_s:
            self.weight[near] = NEAR_SHARE / (1 - NEAR_SHARE) * rest_s / near_s
        self.near_hours_share = near_s / (near_s + rest_s) if near_s + rest_s else 0.0

    def select(self, cond=None, **fields):
        mask = np.ones(len(self.recs), bool) if cond is None else self.cond == cond
        for field, value in fields.items():
            mask &= getattr(self, field) == value
        return mask

    def ps_hits(self, counts):
        """pocketsphinx's counts on its recordings spread over all of them (zero where it did
        not listen)."""
        full = np.zeros(len(self.recs))
        full[self.ps_index] = counts
        return full

    def detection(self, hits, mask):
        """% of the recordings in `mask` with a hit, and their count."""
        n = int(mask.sum())
        return (100.0 * float(np.sum((hits > 0) & mask)) / n if n else float("nan")), n

    def alarms(self, spots, mask, as_recorded=False):
        """False alarms per hour over the other speech in `mask` (its near misses weighted to
        NEAR_SHARE, or `as_recorded`), their count and its hours (unweighted)."""
        mask = mask & (self.group == "other")
        hours = float(self.seconds[mask].sum()) / 3600
        count = int(spots[mask].sum())
        w = np.ones(len(self.recs)) if as_recorded else self.weight
        weighted = float((self.seconds * w)[mask].sum()) / 3600
        return (float((spots * w)[mask].sum()) / weighted if weighted else float("nan")), count, hours


class Ours:
    """Our spots, flat: per spot its recording, phrase score, qualifier score and whether it is
    its take's own phrase; the hits at a pair of thresholds."""

    def __init__(self, t, spots):
        labels = [label for _, label in PHRASES]
        flat = [(r, score, q, t.phrase[r] >= 0 and label == labels[t.phrase[r]])
                for r, sp in enumerate(spots) for score, label, q in sp]
        self.t = t
        self.rec = np.array([f[0] for f in flat], int)
        self.score = np.array([f[1] for f in flat], float)
        self.q = np.array([f[2] for f in flat], float)
        self.own = np.array([f[3] for f in flat], bool)
        self.negative = (t.group == "other")[self.rec] if len(self.rec) else np.zeros(0, bool)
        self.qualified = bool(np.isfinite(self.q).any())
        # A take spotted as the other phrase (neither a hit nor a false alarm).
        crossed = np.bincount(self.rec[~self.own & ~self.negative], minlength=len(t.recs)) > 0
        self.crossed = int(crossed.sum())

    def at(self, threshold=-np.inf, qualifier=-np.inf):
        """Per recording: 1 when a take is spotted as its phrase above the thresholds; on other
        speech the count of spots above them (a spot without a qualifier score passes it)."""
        ok = (self.score > threshold) & ~(self.q < qualifier)
        n = len(self.t.recs)
        hits = (np.bincount(self.rec[ok & self.own], minlength=n) > 0).astype(float)
        alarms = np.bincount(self.rec[ok & self.negative], minlength=n).astype(float)
        return np.where(self.t.phrase >= 0, hits, alarms)

    def values(self, family):
        """The spots' values a family of thresholds reads: the phrase score, or the qualifier's
        score (a spot without one passes every qualifier threshold)."""
        return self.score if family == "score" else np.where(np.isnan(self.q), np.inf, self.q)

    def thresholds(self, family):
        """A family's thresholds where the false alarms change, the chain as it is first; a spot
        passes one when its value is above it (integer qualifier scores pass at v + 1)."""
        values = self.values(family)[self.negative]
        values = values[np.isfinite(values)]
        return np.concatenate([[-np.inf], np.unique(values) + (0.0 if family == "score" else 0.5)])

    def sweep(self, family, phrase, cond=None):
        """(false alarms an hour, % of the phrase's takes detected) at each of the family's
        thresholds, both in `cond` (the false alarms over all the other speech where `cond` has
        none)."""
        t, values = self.t, self.values(family)
        takes, other = t.select(cond, phrase=phrase), t.select(cond, group="other")
        if not t.seconds[other].sum():
            other = t.select(group="other")
        hours = float((t.seconds * t.weight)[other].sum()) / 3600
        best = np.full(len(t.recs), -np.inf)
        np.maximum.at(best, self.rec[self.own], values[self.own])
        heard = np.sort(best[takes])
        false = self.negative & other[self.rec]
        order = np.argsort(values[false], kind="stable")
        alarms, weights = values[false][order], t.weight[self.rec[false]][order]
        above = np.concatenate([np.cumsum(weights[::-1])[::-1], [0.0]])  # weight of the spots from k on
        thresholds = self.thresholds(family)
        found = len(heard) - np.searchsorted(heard, thresholds, side="right")
        fired = above[np.searchsorted(alarms, thresholds, side="right")]
        return list(zip(fired / hours if hours else np.full(len(thresholds), np.nan),
                        100.0 * found / len(heard) if len(heard) else np.full(len(thresholds), np.nan)))

    def candidates(self):
        """The thresholds where the false alarms change, phrase score first, then the
        qualifier's: (phrase threshold, qualifier threshold) pairs, the chain as it is first.
        A qualified chain offers its qualifier's alone: a phrase threshold would shift the
        scores the qualifier reads (make-wakeword-model.py refuses the two together)."""
        if self.qualified:
            return [(-np.inf, v) for v in self.thresholds("qualifier")]
        return [(v, -np.inf) for v in self.thresholds("score")]

    def families(self):
        return [("ours by phrase score", "score")] + ([("ours by qualifier", "qualifier")] if self.qualified else [])


def ps_name(choice):
    return "pocketsphinx %g/%g" % (choice[0], PS_THRESHOLDS[choice[1]])


def fmt(value, width=5):
    return ("%*.1f" % (width, value)) if value == value else " " * (width - 1) + "-"


def threshold_text(pair):
    th, q = pair
    parts = (["phrase score > %g" % th] if th > -np.inf else []) + (["qualifier >= %g" % math.ceil(q)] if q > -np.inf
                                                                    else [])
    return ", ".join(parts) or "as built"


# The goals: a phrase's takes detected (%) clean and at 10 dB in each noise, every voice at
# 10 dB, and false alarms an hour over enough other speech.
GOALS = {0: (95.0, 90.0), 1: (90.0, 80.0)}  # phrase -> (clean, 10 dB in each noise)
VOICE_GOAL = 80.0
ALARM_GOAL = (1.0, 3.0)  # at most this many an hour, over at least these hours
CURVE_RANGE = (0.1, 10.0)  # false alarms an hour the curves are compared over
NEAR_SHARE = 46 / 725  # near misses' share of the other speech a car hears, as the rates count them


def curve(t, hits_of, pairs, phrase, cond=None):
    """(false alarms an hour of the other speech (in `cond`, or all of it), % of the phrase's
    takes detected (in `cond`, or all)) at each pair of thresholds (pocketsphinx's grid points)."""
    takes, other = t.select(cond, phrase=phrase), t.select(cond)
    if not t.alarms(np.zeros(len(t.recs)), other)[2]:
        other = t.select()  # no other speech in this condition: all of it
    points = []
    for pair in pairs:
        hits = hits_of(pair)
        points.append((t.alarms(hits, other)[0], t.detection(hits, takes)[0]))
    return points


def best_within(points, alarms):
    """The best detection with at most `alarms` false alarms an hour (nan when none is that low)."""
    return max((d for a, d in points if a <= alarms + 1e-9), default=float("nan"))


def comparison(ours_points, ps_points):
    """Ours against pocketsphinx over CURVE_RANGE: at its lower end and at each pocketsphinx
    point inside it (where its curve steps up), (false alarms an hour, pocketsphinx's best
    detection at no more, ours at no more)."""
    at = [CURVE_RANGE[0]] + sorted(a for a, _ in ps_points if CURVE_RANGE[0] < a <= CURVE_RANGE[1])
    return [(a, best_within(ps_points, a), best_within(ours_points, a)) for a in at
            if best_within(ps_points, a) == best_within(ps_points, a)]


def verdict(rows):
    if not rows:
        return "pocketsphinx has no point at or under %g false alarms an hour" % CURVE_RANGE[1]
    below = [(a, d, o) for a, d, o in rows if not o >= d]
    worst = min(rows, key=lambda r: (r[2] if r[2] == r[2] else -1) - r[1])
    return "%s at %d of %d points in %g-%g an hour (closest: ours %s, pocketsphinx %.1f %% at %.2f an hour)" % (
        "ABOVE" if not below else "below", len(rows) - len(below), len(rows), *CURVE_RANGE,
        "%.1f %%" % worst[2] if worst[2] == worst[2] else "nothing", worst[1], worst[0])


def choose_point(t, ours, target):
    """The thresholds that detect most of both phrases' takes (all conditions) with at most
    `target` false alarms an hour of the other speech, and those figures."""
    best = None
    for pair in ours.candidates():
        hits = ours.at(*pair)
        alarms = t.alarms(hits, t.select())[0]
        if alarms <= target + 1e-9:
            found = (t.detection(hits, t.phrase >= 0)[0], -alarms, pair)
            if best is None or found[:2] > best[:2]:
                best = found
    return best[2] if best else None


def table(args, info, takes, recs, spots, ours_cpu, ps, ps_choice, ps_rtf, dropped, started):
    t = Tally(takes, recs)
    ours = Ours(t, spots)
    share, recipe, left_out, from_figures, festival_all, missing_left, trained_share = info
    conds = [c.name for c in CONDITIONS]
    heard = [c for c in range(len(conds)) if t.alarms(np.zeros(len(recs)), t.select(c))[2]]
    words = {"festival": "%s festival" % ("left-out" if share is None else share),
             "espeak": "%s espeak-ng" % ("held-out" if share is None else share)}
    lines = []
    add = lines.append
    add("model: %s; recipe %s%s" % (os.path.relpath(os.path.abspath(args.model_dir), ROOT), recipe,
                                     "" if from_figures else " (figures.txt names none: trained on espeak-ng alone)"))
    if share is None:
        add("festival voices left out: %s%s" % (" ".join(left_out) or "(none)",
                                                 "; not installed: " + " ".join(missing_left) if missing_left else ""))
    else:
        add("measured: the %s share%s%s" % (share, " (about one in %d of its takes and other speech)" % args.sample
                                            if args.sample > 1 else "", ", --quick" if args.quick else ""))
        if trained_share:
            add("NOT BLIND: recipe %s trained on %d of the share's voices (%s): these figures do not stand for "
                "voices never heard" % (recipe, len(trained_share), " ".join(trained_share[:8]) +
                                        (" ..." if len(trained_share) > 8 else "")))
    if festival_speech is None:
        add("festival: tests/keyword/festival_speech.py is missing: no festival rows")
    elif not festival_all:
        add("festival: no voice installed: no festival rows")
    for group in ("festival", "espeak"):
        n = len({tk.voice for tk in takes if tk.group == group})
        for k, (phrase, _) in enumerate(PHRASES):
            count = sum(1 for tk in takes if tk.group == group and tk.phrase == k)
            add("takes of %r by %d %s voices: %d, each %s" % (phrase, n, words[group], count, ", ".join(
                c.name if c.kind is None or c.kind in c.name else "%s %s" % (c.name, c.kind) for c in CONDITIONS)))
    for synth in ("festival", "espeak"):
        other = [tk for tk in takes if tk.group == "other" and tk.synth == synth]
        secs = sum(s for i, c, _, s in recs if c == heard[0] and takes[i].group == "other"
                   and takes[i].synth == synth) if heard else 0.0
        kinds = Counter(tk.name.split("-")[0] for tk in other)
        add("other speech by %s: %d sentences, %d near misses and %d requests by %d voices, %.2f h in each of %s" % (
            SYNTHS[synth], kinds["other"], kinds["near"], kinds["request"], len({tk.voice for tk in other}),
            secs / 3600, ", ".join(conds[c] for c in heard) if len(heard) < len(conds) else "its conditions"))
    if ours.qualified:
        add("the chain qualifies its spots: the printing twin lets every spot through with its qualifier's score")
    if ps:
        add("pocketsphinx B/T: its search beam B and -kws_threshold T")
    if dropped:
        add("not said (the voice failed on the text): %s" % ", ".join("%s %d" % kv for kv in sorted(dropped.items())))
    add("")

    point = None
    if args.operating_point:
        with open(args.operating_point) as f:
            chosen = json.load(f)
        point = tuple(-np.inf if chosen[k] is None else chosen[k] for k in ("phrase-score-threshold",
                                                                           "qualifier-threshold"))
        add("operating point (%s): chosen on the %s share with a model of recipe %s, at most %g false alarms an "
            "hour there (%s)" % (threshold_text(point), chosen["share"], chosen["recipe"],
                                 chosen["target-false-alarms-per-hour"], args.operating_point))
        add("")
    engines = [("ours", ours.at())] + ([("ours at the operating point (%s)" % threshold_text(point), ours.at(*point))]
                                       if point else [])
    if ps:
        engines.append((ps_name(ps_choice), t.ps_hits(ps[ps_choice[0]][:, ps_choice[1]])))
    width = max(58, max(len(n) for n, _ in engines) + 30)
    add("%-*s %s" % (width, "detected %", "  ".join("%9s" % c for c in conds + ["all"])))

    def detection_row(name, hits, **fields):
        cells = [t.detection(hits, t.select(c, **fields)) for c in range(len(conds))] + \
            [t.detection(hits, t.select(None, **fields))]
        if cells[-1][1]:
            add("%-*s %s  (of %d)" % (width, name, "  ".join(fmt(v, 9) for v, _ in cells), cells[-1][1]))

    for name, hits in engines:
        for group in ("festival", "espeak"):
            for k, (phrase, _) in enumerate(PHRASES):
                if k == 0 or not name.startswith("pocketsphinx"):
                    detection_row("%s, %s, %s" % (name, phrase, words[group]), hits, group=group, phrase=k)
    add("")
    add("false alarms per hour of other speech; in all and by synthesizer its near misses count at %.1f %% of it "
        "(%.1f %% of its hours as recorded; the whole material's rate, and each kind's, as recorded)" % (
            100 * NEAR_SHARE, 100 * t.near_hours_share))
    add("%-*s %s" % (width, "", "  ".join("%9s" % c for c in conds + ["all"])))

    def alarm_row(name, counts, as_recorded=False, **fields):
        cells = [t.alarms(counts, t.select(c, **fields), as_recorded) for c in range(len(conds))] + \
            [t.alarms(counts, t.select(None, **fields), as_recorded)]
        if cells[-1][2]:
            add("%-*s %s  (%d in %.2f h)" % (width, name, "  ".join(fmt(v, 9) for v, _, _ in cells), cells[-1][1],
                                             cells[-1][2]))

    for name, counts in engines:
        alarm_row("%s, all" % name, counts)
        alarm_row("%s, all as recorded" % name, counts, as_recorded=True)
        for synth in ("festival", "espeak"):
            alarm_row("%s, %s" % (name, SYNTHS[synth]), counts, synth=synth)
        for kind, words in (("other", "sentences"), ("near", "near misses"), ("request", "requests alone")):
            alarm_row("%s, %s" % (name, words), counts, kind=kind)
    add("takes also spotted as the other phrase: %d of %d" % (ours.crossed, int((t.phrase >= 0).sum())))
    alarms = Counter()
    for r, sp in enumerate(spots):
        if t.group[r] == "other" and sp:
            tk = takes[recs[r][0]]
            alarms[(tk.text, tk.voice, " ".join(sorted({l for _, l, _ in sp})))] += len(sp)
    if alarms:
        add("ours' false alarms, most first (spots in its %d conditions; text, voice, label):" % len(heard))
        for (text, voice, label), n in alarms.most_common(10):
            add("  %2d  %-50s %-24s %s" % (n, text[:50], voice, label))
    add("")

    if share is not None:
        for name, hits in engines[:1 + bool(point)]:
            goals(add, t, hits, name)
        add("")

    add("ours by voice, detected %%: %s | %s (%s)" % (PHRASES[0][0], PHRASES[1][0], " ".join(conds)))
    at_model = engines[-1 - bool(ps)][1]  # at the operating point when one is given

    def voice_row(name, mask):
        cells = [t.detection(at_model, mask & t.select(c, phrase=k))[0] for k in range(len(PHRASES))
                 for c in range(len(conds))]
        add("  %-30s %s | %s" % (name, " ".join(fmt(v) for v in cells[:len(conds)]),
                                 " ".join(fmt(v) for v in cells[len(conds):])))

    for v in sorted({tk.voice for tk in takes if tk.group == "festival"}):
        voice_row(v, t.select(group="festival", voice=v))
    espeak_voices = sorted({tk.voice for tk in takes if tk.group == "espeak"})
    for part, name in ((lambda v: "+" + v.split("+")[1] if "+" in v else "(none)", "variant"),
                       (lambda v: v.split("+")[0], "base")):
        for key in sorted({part(v) for v in espeak_voices}):
            voice_row("espeak-ng %s %s" % (name, key),
                      np.isin(t.voice, [v for v in espeak_voices if part(v) == key]) & t.select(group="espeak"))
    add("")

    add("ours by phrase score threshold (all conditions): detected % festival hey / ok, espeak-ng hey / ok; "
        "false alarms per hour")
    for threshold in our_thresholds(ours.score, coarse=True):
        hits = ours.at(threshold)
        cells = [t.detection(hits, t.select(None, group=g, phrase=k))[0] for g in ("festival", "espeak")
                 for k in range(len(PHRASES))]
        add("  > %-8s %s, %s" % ("%g" % threshold, " / ".join(fmt(v) for v in cells),
                                 fmt(t.alarms(hits, t.select())[0])))
    if ps:
        add("pocketsphinx by beam / threshold: detected %% of %r festival (%s), espeak-ng (all); "
            "false alarms per hour" % (texts.KEYWORD, " ".join(conds)))
        for beam in PS_BEAMS:
            for k, threshold in enumerate(PS_THRESHOLDS):
                hits = t.ps_hits(ps[beam][:, k])
                cells = [t.detection(hits, t.select(c, group="festival", phrase=0))[0] for c in range(len(conds))]
                add("  %-6g %-6g %s, %s, %s%s" % (
                    beam, threshold, " ".join(fmt(v) for v in cells),
                    fmt(t.detection(hits, t.select(None, group="espeak", phrase=0))[0]),
                    fmt(t.alarms(hits, t.select())[0], 6), "  <- its row" if (beam, k) == ps_choice else ""))
    add("")
    if ps:
        curves_text(add, t, ours, ps, conds)
    audio = float(t.seconds.sum())
    add("real-time factor over %.2f h of audio (CPU s / audio s): ours %.4f (wwe-model run --batch, a process a "
        "processor, starts and model loads included)%s" % (
            audio / 3600, ours_cpu / audio,
            ", pocketsphinx %.4f (decoding %.2f h at %g/%g, the keyphrase alone)" % (
                ps_rtf[0] / ps_rtf[1], ps_rtf[1] / 3600, ps_choice[0], PS_THRESHOLDS[ps_choice[1]]) if ps else ""))
    used = os.times()
    add("run time: %.0f s, %.0f CPU s on %d processors" % (time.monotonic() - started, sum(used[:4]),
                                                           len(os.sched_getaffinity(0))))
    return lines, t, ours


def goals(add, t, hits, name):
    """The goals, each held or not, for `name`'s hits."""
    conds = [c.name for c in CONDITIONS]
    tens = [k for k, c in enumerate(CONDITIONS) if c.snr == 10.0]
    add("goals, %s:" % name)
    for k, (phrase, _) in enumerate(PHRASES):
        clean, noisy = GOALS[k]
        d = t.detection(hits, t.select(conds.index("clean"), phrase=k))[0]
        add("  %-4s %r clean >= %g %%: %.1f %%" % ("ok" if d >= clean else "FAIL", phrase, clean, d))
        for c in tens:
            d = t.detection(hits, t.select(c, phrase=k))[0]
            add("  %-4s %r %s >= %g %%: %.1f %%" % ("ok" if d >= noisy else "FAIL", phrase, conds[c], noisy, d))
    worst = []
    for v in sorted(set(t.voice[t.phrase >= 0])):
        for k in range(len(PHRASES)):
            for c in tens:
                d, n = t.detection(hits, t.select(c, phrase=k, voice=v))
                if n:
                    worst.append((d, v, PHRASES[k][0], conds[c]))
    worst.sort()
    low = [w for w in worst if w[0] < VOICE_GOAL]
    if worst:
        add("  %-4s every voice >= %g %% at 10 dB (each phrase and noise): lowest %s" % (
            "ok" if not low else "FAIL", VOICE_GOAL, "; ".join("%s %r %s %.1f %%" % (v, p, c, d)
                                                              for d, v, p, c in worst[:max(3, min(len(low), 8))])))
    a, n, hours = t.alarms(hits, t.select())
    add("  %-4s at most %g false alarm an hour over >= %g h of other speech: %.2f an hour (%d in %.2f h, near misses "
        "at %.1f %%; as recorded %.2f an hour)" % ("ok" if a <= ALARM_GOAL[0] and hours >= ALARM_GOAL[1] else "FAIL",
                                                 *ALARM_GOAL, a, n, hours, 100 * NEAR_SHARE,
                                                 t.alarms(hits, t.select(), True)[0]))


def curves_text(add, t, ours, ps, conds):
    """Ours against pocketsphinx, both swept, on the same takes of the first phrase: at false
    alarm rates from 0.1 to 10 an hour, and at each pocketsphinx point in that range."""
    families = ours.families()
    grid = (0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0)
    add("%r detected %% at no more false alarms an hour than: %s" % (
        texts.KEYWORD, "  ".join("%5g" % g for g in grid)))
    ps_points = {}
    for c in [None] + list(range(len(conds))):
        where = "all" if c is None else conds[c]
        ps_points[c] = [curve(t, lambda pair: t.ps_hits(ps[pair[0]][:, pair[1]]), [(b, k)], 0, c)[0]
                        for b in PS_BEAMS for k in range(len(PS_THRESHOLDS))]
        for name, family in families:
            points = ours.sweep(family, 0, c)
            add("  %-10s %-28s %s" % (where, name, "  ".join(fmt(best_within(points, g)) for g in grid)))
            add("  %-10s %-28s %s" % ("", "  beside pocketsphinx: " + verdict(comparison(points, ps_points[c])), ""))
        add("  %-10s %-28s %s" % (where, "pocketsphinx (either beam)", "  ".join(
            fmt(best_within(ps_points[c], g)) for g in grid)))
    add("")


def our_thresholds(scores, coarse=False):
    """-inf (the model as it is) and thresholds over the range of its printed scores."""
    scores = scores[np.isfinite(scores)]
    if not len(scores):
        return [-np.inf]
    lo, hi = math.floor(scores.min() / 10) * 10, math.ceil(scores.max() / 10) * 10
    return [-np.inf] + list(np.arange(lo, hi + 1, 10.0) if coarse else np.linspace(lo, hi, 80))


def ps_choose(t, ps):
    """The grid point detecting most takes with at most one false alarm an hour (the fewest
    false alarms when none is that low)."""
    group = "festival" if t.select(group="festival", phrase=0).any() else "espeak"
    points = []
    for beam in PS_BEAMS:
        for k in range(len(PS_THRESHOLDS)):
            hits = t.ps_hits(ps[beam][:, k])
            points.append((t.alarms(hits, t.select())[0], t.detection(hits, t.select(group=group, phrase=0))[0],
                           t.detection(hits, t.select(group="espeak", phrase=0))[0], (beam, k)))
    fair = [p for p in points if p[0] <= 1.0]
    return max(fair, key=lambda p: (p[1], p[2]))[3] if fair else min(points, key=lambda p: p[0])[3]


def draw(path, t, ours, ps, title):
    """A panel a condition and one for all of them: detection of each phrase against false alarms
    per hour of the other speech in the same condition (all of it where the condition has none),
    ours swept by its phrase score (and its qualifier's), pocketsphinx by its beam and threshold."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    conds = [c.name for c in CONDITIONS]
    families = [(name, family, style) for (name, family), style in zip(ours.families(), ("-", "--"))]
    panels = [None] + list(range(len(conds)))
    cols = 4
    rows = -(-len(panels) // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.6 * rows), squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.axis("off")
    for ax, c in zip(axes.flat, panels):
        for name, family, style in families:
            for k, (phrase, _) in enumerate(PHRASES):
                points = sorted(ours.sweep(family, k, c))
                ax.step([a for a, _ in points], [d for _, d in points], style, where="post",
                        color=("tab:blue", "tab:green")[k], label="%s, %s" % (name, phrase))
        if ps:
            for b, (beam, marker) in enumerate(zip(PS_BEAMS, "sx")):
                points = sorted(curve(t, lambda pair: t.ps_hits(ps[pair[0]][:, pair[1]]),
                                      [(beam, k) for k in range(len(PS_THRESHOLDS))], 0, c))
                ax.plot([a for a, _ in points], [d for _, d in points], ":" + marker, color="tab:red", markersize=4,
                        label="pocketsphinx beam %g, %s" % (beam, texts.KEYWORD))
        ax.axvspan(*CURVE_RANGE, color="0.93", zorder=0)
        ax.set_xscale("symlog", linthresh=0.1)
        ax.set_xlim(0, 100)
        ax.set_ylim(0, 100)
        ax.grid(True, alpha=0.3)
        ax.set_title("all conditions" if c is None else conds[c], fontsize=9)
        ax.set_xlabel("false alarms an hour", fontsize=8)
        ax.set_ylabel("takes detected (%)", fontsize=8)
        ax.tick_params(labelsize=7)
    axes.flat[0].legend(fontsize=6, loc="lower right")
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def chain_thresholds(pair, qualified):
    """A chosen (phrase, qualifier) pair as the chain applies it, each passing a score above it.
    The sweep passes an integer qualifier score at or above v (v a score + 0.5): above floor(v)
    in the filter. A qualified chain's "every spot" is what the printing twin let through, its
    filter's thresholds at 0: written so, for the model script replaces the qualifier's own
    thresholds with it (null would keep them, and the chain would drop spots the point counted)."""
    phrase = None if pair[0] == -np.inf else float(pair[0])
    if pair[1] == -np.inf:
        return phrase, (0.0 if qualified else None)
    return phrase, float(math.floor(pair[1]))


def write_point(path, args, t, ours, share, recipe, target):
    """The operating point chosen on the development share, for the model script to apply."""
    pair = choose_point(t, ours, target)
    if pair is None:
        return "no threshold keeps false alarms at or under %g an hour" % target
    hits = ours.at(*pair)
    alarms, count, hours = t.alarms(hits, t.select())
    point = {
        "recipe": recipe, "share": share, "model-dir": os.path.relpath(os.path.abspath(args.model_dir), ROOT),
        "target-false-alarms-per-hour": target,
        # In the chain's terms: a spot passes with a phrase score above the first and a qualifier
        # score above the second; null: no threshold.
        **dict(zip(("phrase-score-threshold", "qualifier-threshold"), chain_thresholds(pair, ours.qualified))),
        "false-alarms-per-hour": round(alarms, 3), "near-miss-share": round(NEAR_SHARE, 4),
        "false-alarms-per-hour-as-recorded": round(t.alarms(hits, t.select(), True)[0], 3),
        "false-alarms": count, "other-speech-hours": round(hours, 3),
        "detected-percent": {phrase: {c.name: round(t.detection(hits, t.select(k2, phrase=k))[0], 2)
                                      for k2, c in enumerate(CONDITIONS)} for k, (phrase, _) in enumerate(PHRASES)},
        "quick": bool(args.quick), "sample": args.sample,
    }
    with open(path + ".part", "w") as f:
        json.dump(point, f, indent=1)
    os.replace(path + ".part", path)
    return "operating point (%s): %.2f false alarms an hour (%d in %.2f h), %s detected; written to %s" % (
        threshold_text(pair), alarms, count, hours, " / ".join(
            "%s %.1f %%" % (p, t.detection(hits, t.select(phrase=k))[0]) for k, (p, _) in enumerate(PHRASES)), path)


def main():
    started = time.monotonic()
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model", help="the wwe-model tool")
    parser.add_argument("work")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--png")
    parser.add_argument("--table", help="also write the table here")
    parser.add_argument("--no-pocketsphinx", action="store_true")
    parser.add_argument("--wwe-speak", default=os.path.join(ROOT, "build", "tools", "wwe-speak"))
    parser.add_argument("--quick", action="store_true", help="a few voices, takes and sentences: a smoke run")
    parser.add_argument("--dev", action="store_true",
                        help="the old recipes' development set: training's own voices, its development sentences "
                             "and requests and its close negatives")
    parser.add_argument("--share", choices=("dev", "test"),
                        help="the split's share to measure (default: the recipe's own; a recipe dev or test model "
                             "is never measured on a share it trained on)")
    parser.add_argument("--sample", type=int, default=1, metavar="N",
                        help="about one in N of the share's takes and other speech: a cheaper look")
    parser.add_argument("--other-conditions", metavar="LIST",
                        help="the conditions other speech is heard in, comma-separated (default: every one)")
    parser.add_argument("--choose", metavar="JSON",
                        help="development share: write the operating point that keeps false alarms at or under "
                             "--target an hour here")
    parser.add_argument("--target", type=float, default=0.5, help="false alarms an hour (default %(default)s)")
    parser.add_argument("--operating-point", metavar="JSON", help="a development run's --choose: the table also there")
    args = parser.parse_args()
    if not args.no_pocketsphinx:
        try:
            import pocketsphinx  # noqa: F401
        except ImportError:
            sys.exit("python3-pocketsphinx is not installed (scripts/install-deps.sh; or --no-pocketsphinx)")
    for program in (args.model, args.wwe_speak):
        if not os.access(program, os.X_OK):
            sys.exit("%s: not an executable" % program)
    if args.dev and args.share:
        sys.exit("--dev is the old recipes' development set; --share the split's: one or the other")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    recipe, left_out, from_figures = festival_left_out(args.model_dir)
    festival_all = festival_speech.available() if festival_speech else []
    share = None if args.dev else share_to_measure(recipe, args.share)
    if args.choose and share != "dev":
        sys.exit("--choose: the operating point is chosen on the development share alone")
    if args.sample != 1 and share is None:
        sys.exit("--sample: for a share of the split")
    check, qualified = printing_twin(args.model, args.model_dir, work)
    missing_left = [v for v in left_out if v not in festival_all]
    trained_share = []
    if share is None:
        if args.dev:
            left_out = voices.festival_training(recipe, festival_all)
        takes = material(args.quick, [v for v in left_out if v in festival_all], festival_all, args.dev)
        babble = []
    else:
        CONDITIONS[:] = SPLIT_CONDITIONS
        trained_share = trained_on_share(recipe, share, festival_all)
        takes = share_material(share, args.quick, args.sample, festival_all)
        babble = babble_takes(recipe, share, festival_all, QUICK["babble"] if args.quick else BABBLE_SOURCES)
    names = [c.name for c in CONDITIONS]
    other_in = list(range(len(names)))
    if args.other_conditions:
        asked = [c.strip() for c in args.other_conditions.split(",")]
        unknown = [c for c in asked if c not in names]
        if unknown:
            sys.exit("--other-conditions: no condition %s (there are: %s)" % (", ".join(unknown), ", ".join(names)))
        other_in = [names.index(c) for c in asked]
    all_in = list(range(len(names)))

    sources = synthesize(takes + babble, work, args.wwe_speak)
    make_noise(share is not None, [np.load(s) for s in sources[len(takes):] if s])
    sources = sources[:len(takes)]
    dropped = Counter(t.voice for t, s in zip(takes, sources) if s is None)
    takes = [t for t, s in zip(takes, sources) if s is not None]
    sources = [s for s in sources if s is not None]
    stage("speech: %d takes" % len(takes))

    recs, spots, ours_cpu, ps, dictionary, timing = measure(
        args, check, qualified, takes, sources, work, lambda t: other_in if t.group == "other" else all_in)
    stage("recordings: %d, %.2f h; both engines done" % (len(recs), sum(r[3] for r in recs) / 3600))

    ps_choice, ps_rtf = None, None
    if ps:
        ps_choice = ps_choose(Tally(takes, recs), ps)
        ps_rtf = ps_timing(timing, dictionary, ps_choice[0], PS_THRESHOLDS[ps_choice[1]])
        stage("pocketsphinx: timed")
    for wav in timing:
        os.remove(wav)

    lines, t, ours = table(
        args, (share, recipe, left_out, from_figures, festival_all, missing_left, trained_share), takes, recs, spots,
        ours_cpu, ps, ps_choice, ps_rtf, dropped, started)
    if args.choose:
        lines.append(write_point(args.choose, args, t, ours, share, recipe, args.target))
    print("\n".join(lines))
    if args.table:
        with open(args.table, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.png:
        draw(args.png, t, ours, ps, '"%s", "%s" on the %s: ours swept by its phrase score%s%s' % (
            texts.KEYWORD, texts.SECOND, "%s share" % share if share else "left-out voices",
            " and its qualifier's" if ours.qualified else "",
            ", pocketsphinx by beam and -kws_threshold (%g to %g)" % (PS_THRESHOLDS[0], PS_THRESHOLDS[-1])
            if ps else " (pocketsphinx not run)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
