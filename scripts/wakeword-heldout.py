#!/usr/bin/python3
"""The wake-word model on voices, sentences and noises its training never used.

Voices (tests/keyword/voices.py): festival's voices the model's recipe left out (read from the
"recipe: ...; left out: ..." line of the model's figures.txt; a model without that line was
trained on espeak-ng alone, and its left-out voices are the "held-out" recipe's), and
espeak-ng's held-out variants (+m1 +m5 +f1 +f5 +f3 +m2 on every English base).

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
Conditions: each take and sentence is levelled (-26 dBFS over its speech), padded with 0.5 s
of silence before and 0.8 s after, and goes through a cabin response of its own (a generator
seeded by its name); "clean" is that alone, "20 dB" and "10 dB" add car noise (the
measurement's own tracks, not training's) at that ratio to the speech's power.
Speech is synthesized once and kept in WORK/speech (keyed by synthesizer, voice, rate, pitch
and text, and by the content of wwe-speak or festival_speech.py), so a run with another model
synthesizes nothing.

The chain: the model's printing twin, built here from the model directory (its net and search)
with make-wakeword-model.py's description and a printing filter for the callback, run over all
recordings by `wwe-model run --batch`; its curve by a threshold on the printed phrase score.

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
from collections import Counter, namedtuple

import numpy as np
import scipy.io.wavfile
import scipy.signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "keyword"))
import augment  # noqa: E402
import texts  # noqa: E402
import voices  # noqa: E402
from common import run_all, speak_all  # noqa: E402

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
CONDITIONS = (("clean", None), ("20 dB", 20.0), ("10 dB", 10.0))
CAR_TRACKS = 4
# The phrases the model spots and the labels its search gives them.
PHRASES = ((texts.KEYWORD, "Hey_Velmora"), (texts.SECOND, "Ok_Velmora"))
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")
# --quick: a smoke run of a minute or two.
QUICK = dict(festival=2, espeak=["en-us+m1", "en-gb-x-rp+f3", "en-029+f5"], sentences=20, near=5, near_espeak=1)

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


def phrase_takes(group, synth, voice, quick, requests):
    """TAKES takes of each phrase (3 with --quick): every rate and pitch, the phrase alone first
    and then before requests, the requests in turn."""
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
        phrase = texts.second_phrase(language) if k == 1 else phrase  # "ok" as training has them say it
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
        said = festival_speech.speak_all(
            [(os.path.basename(p)[:-4], t.voice, t.rate, t.pitch, t.text) for p, t in festival], scratch)
        for (p, _), s in zip(festival, said):
            # What a voice failed on is tried again next run (nothing is kept of it).
            if s is not None and len(s[0]):
                save_atomically(p, s[0].astype(np.int16))
        for name in os.listdir(scratch):
            os.remove(os.path.join(scratch, name))
    return [p if os.path.exists(p) else None for p in paths]


# ---------------------------------------------------------------------------------------------
# Recordings

CAR = []  # the car noise tracks, made before the mixing pool forks


def _recordings(job):
    """A take's recordings in every condition: its files and its length in seconds."""
    name, source, out = job
    x = np.load(source).astype(float)
    speech = len(x)
    x *= 32768.0 * 10 ** (LEVEL_DBFS / 20) / (np.sqrt(np.mean(x ** 2)) + 1e-9)
    x = np.concatenate([np.zeros(int(PAD[0] * RATE)), x, np.zeros(int(PAD[1] * RATE))])
    y = augment.through(augment.cabin_response(augment.rng_of("heldout-cabin-" + name)), x)
    rng = augment.rng_of("heldout-noise-" + name)
    track = CAR[int(rng.integers(len(CAR)))]
    # add_noise measures the whole recording's power; the pads are silent, so the speech's ratio
    # is that less the pads' share.
    padding_db = 10 * math.log10(len(y) / speech)
    wavs = []
    for cond, snr in CONDITIONS:
        z = y if snr is None else augment.add_noise(rng, y, track, snr - padding_db)
        wavs.append("%s-%s.wav" % (out, cond.replace(" ", "")))
        scipy.io.wavfile.write(wavs[-1], RATE, np.clip(np.round(z), -32768, 32767).astype(np.int16))
    return wavs, len(y) / RATE


def recordings_key(takes, sources):
    """What makes the recordings: each take's name and speech (its file is named by what said
    it), the level, pads and conditions, and augment.py's code (the cabins and the car)."""
    made = [file_hash(augment.__file__), repr((CONDITIONS, LEVEL_DBFS, PAD, CAR_TRACKS))]
    made += ["%s %s" % (t.name, os.path.basename(s)) for t, s in zip(takes, sources)]
    return hashlib.sha1("\n".join(made).encode()).hexdigest()


def recordings(takes, sources, work):
    """(take index, condition index, wav, seconds) of every recording."""
    folder = os.path.join(work, "recordings")
    os.makedirs(folder, exist_ok=True)
    CAR[:] = augment.tracks([], CAR_TRACKS, tag="heldout-")["car"]
    jobs = [(t.name, s, os.path.join(folder, t.name)) for t, s in zip(takes, sources)]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        made = pool.map(_recordings, jobs, chunksize=16)
    return [(i, c, wav, seconds) for i, (wavs, seconds) in enumerate(made) for c, wav in enumerate(wavs)]


# ---------------------------------------------------------------------------------------------
# Ours

def printing_twin(model_tool, model_dir, work):
    """The model directory's chain with a printing filter, as make-wakeword-model.py checks it."""
    spec = importlib.util.spec_from_file_location("make_wakeword_model",
                                                  os.path.join(ROOT, "scripts", "make-wakeword-model.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    net_dir = os.path.join(os.path.abspath(model_dir), "net")
    garbage = maker.GARBAGE
    own = os.path.join(os.path.abspath(model_dir), "hey-velmora.json")
    if os.path.exists(own):  # the garbage reference the model was made with
        with open(own) as f:
            garbage = next(e["settings"]["garbage"] for e in json.load(f)["elements"] if e["type"] == "acmodel-cdnn")
    description = maker.description(net_dir, net_dir + "/", maker.classes_of(net_dir), printing=True,
                                    garbage=garbage)
    with open(os.path.join(work, "check.json"), "w") as f:
        json.dump(description, f, indent=1)
    maker.run(model_tool, "build", os.path.join(work, "check.json"), "-o", os.path.join(work, "check.wwe"))
    return os.path.join(work, "check.wwe")


def phrase_spots(printed):
    """(score, label) of every phrase a run printed."""
    level, spots = None, []
    for line in printed.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            level = line[:-1]
        m = PHRASE.match(line)
        if m and level == "phrase":
            spots.append((float(m.group(5)), m.group(6).strip()))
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


def ps_timing(wavs, dictionary, beam, threshold):
    """CPU seconds of decoding a sample of the recordings with the keyphrase alone, and their
    audio seconds."""
    sample = wavs[::PS_TIMING_SHARE]
    chunks = [sample[k:k + PS_CHUNK] for k in range(0, len(sample), PS_CHUNK)]
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        done = pool.map(_ps_chunk, [(dictionary, beam, None, threshold, c) for c in chunks], chunksize=1)
    audio = sum(len(scipy.io.wavfile.read(w)[1]) for w in sample) / RATE
    return sum(c for _, c in done), audio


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
        # pocketsphinx listens for the first phrase only: its takes and the other speech.
        self.ps_index = np.flatnonzero((self.phrase == 0) | (self.group == "other"))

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

    def alarms(self, spots, mask):
        """False alarms per hour over the other speech in `mask`, their count and its hours."""
        mask = mask & (self.group == "other")
        hours = float(self.seconds[mask].sum()) / 3600
        count = int(spots[mask].sum())
        return (count / hours if hours else float("nan")), count, hours


def ps_name(choice):
    return "pocketsphinx %g/%g" % (choice[0], PS_THRESHOLDS[choice[1]])


def fmt(value, width=5):
    return ("%*.1f" % (width, value)) if value == value else " " * (width - 1) + "-"


def table(args, model_info, takes, recs, spots, ours_cpu, ps, ps_choice, ps_rtf, dropped, started):
    t = Tally(takes, recs)
    recipe, left_out, from_figures, festival_all, missing_left = model_info
    conds = [c for c, _ in CONDITIONS]
    labels = [label for _, label in PHRASES]
    own = np.array([max([s for s, l in sp if l == labels[t.phrase[r]]], default=-np.inf) if t.phrase[r] >= 0
                    else -np.inf for r, sp in enumerate(spots)])
    crossed = np.array([t.phrase[r] >= 0 and any(l != labels[t.phrase[r]] for _, l in sp)
                        for r, sp in enumerate(spots)])
    neg_scores = [np.array([s for s, _ in sp]) if t.group[r] == "other" else np.zeros(0) for r, sp in enumerate(spots)]

    def ours_at(threshold):
        """Per recording: 1 when a take is spotted as its phrase above the threshold; on other
        speech the count of spots above it."""
        return np.array([float(own[r] > threshold) if t.phrase[r] >= 0 else float(np.sum(neg_scores[r] > threshold))
                         for r in range(len(recs))])

    lines = []
    add = lines.append
    add("model: %s; recipe %s%s" % (os.path.relpath(os.path.abspath(args.model_dir), ROOT), recipe,
                                     "" if from_figures else " (figures.txt names none: trained on espeak-ng alone)"))
    add("festival voices left out: %s%s" % (" ".join(left_out) or "(none)",
                                             "; not installed: " + " ".join(missing_left) if missing_left else ""))
    if festival_speech is None:
        add("festival: tests/keyword/festival_speech.py is missing: no festival rows")
    elif not festival_all:
        add("festival: no voice installed: no festival rows")
    for group, what in (("festival", "left-out festival voices"), ("espeak", "held-out espeak-ng voices")):
        n = len({tk.voice for tk in takes if tk.group == group})
        for k, (phrase, _) in enumerate(PHRASES):
            count = sum(1 for tk in takes if tk.group == group and tk.phrase == k)
            add("takes of %r by %d %s: %d, each clean, 20 dB and 10 dB car" % (phrase, n, what, count))
    for synth in ("festival", "espeak"):
        other = [tk for tk in takes if tk.group == "other" and tk.synth == synth]
        secs = sum(s for i, c, _, s in recs if c == 0 and takes[i].group == "other" and takes[i].synth == synth)
        near = sum(tk.name.startswith("near-") for tk in other)
        add("other speech by %s: %d sentences and %d near misses by %d voices, %.2f h in each condition" % (
            SYNTHS[synth], len(other) - near, near, len({tk.voice for tk in other}), secs / 3600))
    if ps:
        add("pocketsphinx B/T: its search beam B and -kws_threshold T")
    if dropped:
        add("not said (the voice failed on the text): %s" % ", ".join("%s %d" % kv for kv in sorted(dropped.items())))
    add("")

    at_model = ours_at(-np.inf)
    head = "%-58s %s" % ("detected %", "  ".join("%5s" % c for c in conds + ["all"]))
    add(head)

    def detection_row(name, hits, **fields):
        cells = [t.detection(hits, t.select(c, **fields)) for c in range(len(conds))] + \
            [t.detection(hits, t.select(None, **fields))]
        if cells[-1][1]:
            add("%-58s %s  (of %d)" % (name, "  ".join(fmt(v) for v, _ in cells), cells[-1][1]))

    for group, what in (("festival", "left-out festival"), ("espeak", "held-out espeak-ng")):
        for k, (phrase, _) in enumerate(PHRASES):
            detection_row("ours, %s, %s" % (phrase, what), at_model, group=group, phrase=k)
    if ps:
        beam, k = ps_choice
        hits = t.ps_hits(ps[beam][:, k])
        for group, what in (("festival", "left-out festival"), ("espeak", "held-out espeak-ng")):
            detection_row("%s, %s, %s" % (ps_name(ps_choice), texts.KEYWORD, what), hits,
                          group=group, phrase=0)
    add("")
    add("%-58s %s" % ("false alarms per hour of other speech", "  ".join("%5s" % c for c in conds + ["all"])))

    def alarm_row(name, counts, **fields):
        cells = [t.alarms(counts, t.select(c, **fields)) for c in range(len(conds))] + \
            [t.alarms(counts, t.select(None, **fields))]
        if cells[-1][2]:
            add("%-58s %s  (%d in %.2f h)" % (name, "  ".join(fmt(v) for v, _, _ in cells), cells[-1][1],
                                              cells[-1][2]))

    for engine, counts in [("ours", at_model)] + (
            [(ps_name(ps_choice), t.ps_hits(ps[ps_choice[0]][:, ps_choice[1]]))]
            if ps else []):
        alarm_row("%s, all" % engine, counts)
        for synth in ("festival", "espeak"):
            alarm_row("%s, %s" % (engine, SYNTHS[synth]), counts, synth=synth)
    add("takes also spotted as the other phrase: %d of %d" % (int(crossed.sum()), int((t.phrase >= 0).sum())))
    alarms = Counter()
    for r, sp in enumerate(spots):
        if t.group[r] == "other" and sp:
            tk = takes[recs[r][0]]
            alarms[(tk.text, tk.voice, " ".join(sorted({l for _, l in sp})))] += len(sp)
    if alarms:
        add("ours' false alarms, most first (spots in its three conditions; text, voice, label):")
        for (text, voice, label), n in alarms.most_common(10):
            add("  %2d  %-50s %-24s %s" % (n, text[:50], voice, label))
    add("")

    add("ours by voice, detected %%: %s | %s (clean 20 dB 10 dB)" % tuple(p for p, _ in PHRASES))

    def voice_row(name, **fields):
        cells = [t.detection(at_model, t.select(c, phrase=k, **fields))[0] for k in range(len(PHRASES))
                 for c in range(len(conds))]
        add("  %-30s %s | %s" % (name, " ".join(fmt(v) for v in cells[:3]), " ".join(fmt(v) for v in cells[3:])))

    for v in sorted({tk.voice for tk in takes if tk.group == "festival"}):
        voice_row(v, group="festival", voice=v)
    espeak_voices = sorted({tk.voice for tk in takes if tk.group == "espeak"})
    for part, name in ((lambda v: "+" + v.split("+")[1] if "+" in v else "(none)", "variant"), (lambda v: v.split("+")[0], "base")):
        for key in sorted({part(v) for v in espeak_voices}):
            mask = np.isin(t.voice, [v for v in espeak_voices if part(v) == key])
            cells = [t.detection(at_model, mask & t.select(c, phrase=k, group="espeak"))[0]
                     for k in range(len(PHRASES)) for c in range(len(conds))]
            add("  %-30s %s | %s" % ("espeak-ng %s %s" % (name, key), " ".join(fmt(v) for v in cells[:3]),
                                     " ".join(fmt(v) for v in cells[3:])))
    add("")

    add("ours by phrase score threshold (all conditions): detected % festival hey / ok, espeak-ng hey / ok; "
        "false alarms per hour")
    for threshold in our_thresholds(own, neg_scores, coarse=True):
        hits = ours_at(threshold)
        cells = [t.detection(hits, t.select(None, group=g, phrase=k))[0] for g in ("festival", "espeak")
                 for k in range(len(PHRASES))]
        add("  > %-8s %s, %s" % ("%g" % threshold, " / ".join(fmt(v) for v in cells),
                                 fmt(t.alarms(hits, t.select())[0])))
    if ps:
        add("pocketsphinx by beam / threshold: detected %% of %r festival (clean 20 dB 10 dB), espeak-ng (all); "
            "false alarms per hour" % texts.KEYWORD)
        for beam in PS_BEAMS:
            for k, threshold in enumerate(PS_THRESHOLDS):
                hits = t.ps_hits(ps[beam][:, k])
                cells = [t.detection(hits, t.select(c, group="festival", phrase=0))[0] for c in range(len(conds))]
                add("  %-6g %-6g %s, %s, %s%s" % (
                    beam, threshold, " ".join(fmt(v) for v in cells),
                    fmt(t.detection(hits, t.select(None, group="espeak", phrase=0))[0]),
                    fmt(t.alarms(hits, t.select())[0], 6), "  <- its row" if (beam, k) == ps_choice else ""))
    add("")
    audio = float(t.seconds.sum())
    add("real-time factor over %.2f h of audio (CPU s / audio s): ours %.4f (wwe-model run --batch, a process a "
        "processor, starts and model loads included)%s" % (
            audio / 3600, ours_cpu / audio,
            ", pocketsphinx %.4f (decoding %.2f h at %g/%g, the keyphrase alone)" % (
                ps_rtf[0] / ps_rtf[1], ps_rtf[1] / 3600, ps_choice[0], PS_THRESHOLDS[ps_choice[1]]) if ps else ""))
    used = os.times()
    add("run time: %.0f s, %.0f CPU s on %d processors" % (time.monotonic() - started, sum(used[:4]),
                                                           len(os.sched_getaffinity(0))))
    return lines, t, own, neg_scores, ours_at


def our_thresholds(own, neg_scores, coarse=False):
    """-inf (the model as it is) and thresholds over the range of its printed scores."""
    scores = np.concatenate([own[np.isfinite(own)]] + neg_scores)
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


def draw(path, t, own, neg_scores, ours_at, ps, ps_choice):
    """A panel a set of voices: detection against false alarms per hour of the other speech in
    the same condition; colour the condition, style the engine (pocketsphinx at its chosen beam
    and at the widest)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    conds = [c for c, _ in CONDITIONS]
    colours = ("tab:blue", "tab:orange", "tab:red")
    hits_at = [ours_at(th) for th in our_thresholds(own, neg_scores)]
    engines = [("ours, %s" % p, "o-" if k == 0 else "^:", k, hits_at) for k, (p, _) in enumerate(PHRASES)]
    if ps:
        for beam, style in sorted({ps_choice[0]: "s--", PS_BEAMS[-1]: "x-."}.items()):
            engines.append(("pocketsphinx, %s, beam %g" % (texts.KEYWORD, beam), style, 0,
                            [t.ps_hits(ps[beam][:, k]) for k in range(len(PS_THRESHOLDS))]))
    groups = [g for g in ("festival", "espeak") if t.select(group=g).any()]
    fig, axes = plt.subplots(1, len(groups), figsize=(7 * len(groups), 4.8), squeeze=False)
    top = 10.0
    for ax, group in zip(axes[0], groups):
        for c in range(len(conds)):
            for _, style, k, hits in engines:
                points = sorted((t.alarms(h, t.select(c))[0], t.detection(h, t.select(c, group=group, phrase=k))[0])
                                for h in hits)
                top = max(top, points[-1][0] * 1.5)
                ax.plot([x for x, _ in points], [y for _, y in points], style, markersize=3, color=colours[c])
        ax.set_title("%s voices training never heard" % SYNTHS[group], fontsize=9)
        ax.set_xlabel("false alarms per hour of other speech (logarithmic above 1)")
        ax.set_ylabel("takes detected (%)")
        ax.set_ylim(0, 100)
        ax.grid(True, alpha=0.3)
        ax.legend([Line2D([], [], color="black", linestyle=style[1:], marker=style[0], markersize=3)
                   for _, style, _, _ in engines] + [Line2D([], [], color=colour) for colour in colours],
                  [name for name, _, _, _ in engines] + conds, fontsize=7)
    for ax in axes[0]:
        # Linear up to one false alarm an hour, logarithmic beyond: both engines' ranges show.
        ax.set_xscale("symlog", linthresh=1.0)
        ax.set_xlim(0, top)
    fig.suptitle('"%s", "%s": ours swept by its phrase score%s' % (
        texts.KEYWORD, texts.SECOND, ", pocketsphinx by -kws_threshold (%g to %g)" % (
            PS_THRESHOLDS[0], PS_THRESHOLDS[-1]) if ps else " (pocketsphinx not run)"), fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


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
                        help="the development set: training's own voices, its development sentences and requests "
                             "and its close negatives, where the search's settings are tuned")
    args = parser.parse_args()
    if not args.no_pocketsphinx:
        try:
            import pocketsphinx  # noqa: F401
        except ImportError:
            sys.exit("python3-pocketsphinx is not installed (scripts/install-deps.sh; or --no-pocketsphinx)")
    for program in (args.model, args.wwe_speak):
        if not os.access(program, os.X_OK):
            sys.exit("%s: not an executable" % program)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    check = printing_twin(args.model, args.model_dir, work)

    recipe, left_out, from_figures = festival_left_out(args.model_dir)
    festival_all = festival_speech.available() if festival_speech else []
    missing_left = [v for v in left_out if v not in festival_all]
    if args.dev:
        left_out = voices.festival_training(recipe, festival_all)
    takes = material(args.quick, [v for v in left_out if v in festival_all], festival_all, args.dev)
    sources = synthesize(takes, work, args.wwe_speak)
    dropped = Counter(t.voice for t, s in zip(takes, sources) if s is None)
    takes = [t for t, s in zip(takes, sources) if s is not None]
    sources = [s for s in sources if s is not None]
    stage("speech: %d takes" % len(takes))
    recs = recordings(takes, sources, work)
    stage("recordings: %d, %.2f h" % (len(recs), sum(r[3] for r in recs) / 3600))

    before = children_cpu()
    printed = run_all(args.model, check, [["--input", "audio-pcm=" + wav] for _, _, wav, _ in recs])
    ours_cpu = children_cpu() - before
    spots = [phrase_spots(p) for p in printed]
    stage("ours: done")

    ps, ps_choice, ps_rtf = {}, None, None
    if not args.no_pocketsphinx:
        tally = Tally(takes, recs)
        ps_wavs = [recs[r][2] for r in tally.ps_index]
        ps, dictionary = ps_run(ps_wavs, work, recordings_key(takes, sources))
        ps_choice = ps_choose(tally, ps)
        ps_rtf = ps_timing(ps_wavs, dictionary, ps_choice[0], PS_THRESHOLDS[ps_choice[1]])
        stage("pocketsphinx: done")

    lines, t, own, neg_scores, ours_at = table(
        args, (recipe, left_out, from_figures, festival_all, missing_left), takes, recs, spots, ours_cpu, ps,
        ps_choice, ps_rtf, dropped, started)
    print("\n".join(lines))
    if args.table:
        with open(args.table, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.png:
        draw(args.png, t, own, neg_scores, ours_at, ps, ps_choice)
    return 0


if __name__ == "__main__":
    sys.exit(main())
