#!/usr/bin/python3
"""Continuous adaptation on voices of two synthesizers, over the product wake-word model.

Builds a PCA speaker model over the wake word's filter bank and phrase ("hey velmora") from
background voices: espeak-ng training variants and festival's training voices of the model's
recipe (--espeak-only: espeak-ng alone, as the test fixture's model is made), and an EFT task
over the model's net with it (wwe-adapt taskgen --pca). Then the speaker decisions of a session,
through wwe-adapt ca-replay: voices the model and the PCA model never heard (held-out espeak-ng
variants, the festival voices the recipe left out) take turns in pairs (clustering 0.7, eight
turns) and triples (0.9, ten turns) in car noise at 20-35 dB; then ten new takes a voice at 20-40
dB are decided. A voice's user is the learnt user most of its turns went to; a take counts when it
is decided to that user and no other voice of the run has the same one.

Prints the runs, the merges by group and the decisions by voice and SNR (also to --table). With
--quick, three pairs only (espeak-ng, festival, one of each), a run of seconds. It fails when a
voice's takes lack the phrase, so that a run always covers the voices it names.

  adapt-voices.py --tools build/tools [--model-dir models/wakeword] [--work DIR] [--espeak-only]
                  [--quick] [--table FILE]
"""
import argparse
import itertools
import json
import os
import subprocess
import sys
from collections import Counter, defaultdict

import numpy as np
import scipy.io.wavfile
import scipy.signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "keyword"))
sys.path.insert(0, os.path.join(ROOT, "tests", "adapt"))
import augment  # noqa: E402
import phones  # noqa: E402
import voices  # noqa: E402
from common import speak_all  # noqa: E402
from make_pca_task import model as pca_model_lines  # noqa: E402

try:
    import festival_speech  # noqa: E402
except ImportError:
    festival_speech = None

RATE = 16000
PAD = 0.4  # seconds of silence around each take
PHRASE = "hey velmora"
CHAIN = phones.PHRASES[PHRASE]
TASK_PARAMS = os.path.join(ROOT, "tests", "adapt", "task-params.txt")
# Background: espeak-ng variants the model trained on, and festival's training voices.
BACKGROUND_ESPEAK = [b + v for b in ("en-us", "en") for v in ("", "+m3", "+m4", "+m6", "+m7", "+f2", "+f4", "+m8",
                                                               "+f6", "+croak")]
BACKGROUND_STYLES = [(150, 50), (190, 50), (170, 30), (170, 70)]
FESTIVAL_EXTRA_STYLES = [(140, 50), (200, 50), (160, 40), (185, 60)]
# Tested: held out of the model's training and of the PCA model.
TEST_ESPEAK = ["en-us+m2", "en-us+f3", "en+m5", "en-us+f1"]
# (words a minute, pitch, SNR) of the learning turns and of the new takes, as the session test says them.
LEARN = [(150, 50, 30), (175, 50, 25), (200, 50, 35), (165, 50, 20)]
HELD = [(160, 50, 20), (185, 50, 25), (140, 50, 30), (195, 50, 40), (170, 50, 20)]
NEW_TAKES = 10
SNRS = tuple(sorted({snr for _, _, snr in HELD}))
LEARNING = {2: (0.7, 8), 3: (0.9, 10)}  # voices in a run: clustering threshold, turns
QUICK_RUNS = [("en-us+m2", "en-us+f3"), ("ked_diphone", "cmu_us_slt_arctic_hts", "czech_machac"),
              ("en-us+f3", "cmu_us_slt_arctic_hts")]


def tool(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


class Material:
    """Takes of the phrase, each a 16 kHz wave with its phone labels (wav + ".txt", ms)."""

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.noise = augment.tracks([], count=3, tag="adapt-voices")["car"]

    def path(self, name):
        return os.path.join(self.work, name)

    def say(self, who, styles, tag):
        """{(voice, rate, pitch): wav} of the phrase said clean; a take the chain cannot be found
        in is reported and left out."""
        items = [("%s-%s-%d-%d" % (tag, v.replace("+", "_"), r, p), v, r, p) for v in who for r, p in styles]
        todo = [it for it in items if not os.path.exists(self.path(it[0] + ".wav.txt"))]
        said = {}
        espeak = [it for it in todo if it[1] not in voices.FESTIVAL_ENGLISH + voices.FESTIVAL_ACCENTS]
        festival = [it for it in todo if it not in espeak]
        if espeak:
            raw = [self.path(it[0] + "-raw.wav") for it in espeak]
            lines = speak_all(self.args.speak, [(it[1], it[2], it[3], w, PHRASE) for it, w in zip(espeak, raw)])
            for it, w, text in zip(espeak, raw, lines):
                rate, x = scipy.io.wavfile.read(w)
                os.remove(w)
                x = x.astype(float) if rate == RATE else scipy.signal.resample_poly(x.astype(float), RATE, rate)
                labels = [l.split() for l in text.splitlines()[1:]]
                said[it[0]] = (x, [(phones.espeak_class(n, it[1]), int(a) / 1000, int(b) / 1000)
                                                 for n, a, b in labels if phones.espeak_class(n, it[1])])
        if festival:
            made = festival_speech.speak_all([(it[0], it[1], it[2], it[3], PHRASE) for it in festival],
                                             self.path("festival"))
            for it, s in zip(festival, made):
                if s is not None:
                    said[it[0]] = s
        for name, (x, labels) in said.items():
            chain = phones.align_phrase(labels, CHAIN)
            if chain is None:
                print("left out: %s says %s" % (name, " ".join(c for c, _, _ in labels)), flush=True)
                continue
            pad = np.zeros(int(PAD * RATE))
            self.write(self.path(name + ".wav"), np.concatenate([pad, x, pad]),
                       [(c, a + PAD, b + PAD) for c, a, b in chain])
        return {(v, r, p): self.path(name + ".wav") for name, v, r, p in items
                if os.path.exists(self.path(name + ".wav.txt"))}

    @staticmethod
    def write(wav, x, chain):
        scipy.io.wavfile.write(wav, RATE, np.clip(np.round(x), -32768, 32767).astype(np.int16))
        with open(wav + ".txt", "w") as f:
            f.writelines("%s %d %d\n" % (c, round(a * 1000), round(b * 1000)) for c, a, b in chain)

    def noisy(self, wav, snr, k):
        """The take in car noise at `snr` dB, the k-th stretch of noise its own."""
        out = wav[:-4] + "-car%d-%d.wav" % (snr, k)
        if not os.path.exists(out + ".txt"):
            rng = augment.rng_of("adapt-voices-" + os.path.basename(out))
            x = scipy.io.wavfile.read(wav)[1].astype(float)
            scipy.io.wavfile.write(out, RATE, np.clip(np.round(augment.add_noise(rng, x, self.noise[k % 3], snr)),
                                                      -32768, 32767).astype(np.int16))
            with open(wav + ".txt") as src, open(out + ".txt", "w") as dst:
                dst.write(src.read())
        return out


def vectors(args, takes, name):
    """wwe-adapt pca-vectors of (owner, wav) takes: owners and vectors."""
    listing, out = os.path.join(args.work, name + "-list.txt"), os.path.join(args.work, name + "-vectors.txt")
    with open(listing, "w") as f:
        f.writelines("%s %s %s.txt\n" % (o, w, w) for o, w in takes)
    tool(args.adapt, "pca-vectors", "--fbank", os.path.join(args.net, "fbank-norm.rec"), "--phonemes", ",".join(CHAIN),
         "--list", listing, "-o", out)
    owners, rows = [], []
    with open(out) as f:
        for line in f:
            fields = line.split()
            owners.append(fields[0])
            rows.append([int(x) for x in fields[1:]])
    return owners, rows


def task(args, owners, rows):
    """The EFT task over the model's net with a PCA model of these background vectors."""
    lines, explained = pca_model_lines(rows, owners, CHAIN)
    print("PCA model: %d vectors of %d voices, 12 components explain %.1f %%"
          % (len(rows), len(set(owners)), 100 * explained), flush=True)
    p = lambda name: os.path.join(args.work, name)  # noqa: E731
    with open(p("pca-model.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(p("names.txt"), "w") as f:
        for c in phones.CLASSES:
            vowel = c in phones.VOWELS
            f.write("phone %s centre %s %d %d\n" % (c, "v" if vowel else "c", 40 if vowel else 20, 250 if vowel else 150))
    tool(args.search, "names", "--phone-set", p("names.txt"), "-o", p("names.rec"))
    with open(p("grammar.txt"), "w") as f:
        f.write("g = %s ;\ngarbage: $g 1250;\n" % PHRASE)
    with open(p("dict.txt"), "w") as f:
        f.write("hey %s\nvelmora %s\n" % (" ".join(CHAIN[:2]), " ".join(CHAIN[2:])))
    tool(args.grammar, "compile", p("grammar.txt"), "--names", p("names.rec"), "--dict", p("dict.txt"), "--keep-case",
         "-o", p("search.rec"))
    tool("sox", "-R", "-n", "-r", RATE, "-b", 16, "-c", 1, p("white.wav"), "synth", 2, "whitenoise", "vol", 0.3)
    with open(os.path.join(args.net, "keyword.json")) as f:
        ctx = next(e for e in json.load(f)["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    tool(args.adapt, "taskgen", "--kind", "EFT", "--task-id", "adapt-voices", "--net", os.path.join(args.net, "net-c.rec"),
         "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]), "--names", p("names.rec"),
         "--search", p("search.rec"), "--fbank", os.path.join(args.net, "fbank-norm.rec"), "--params", TASK_PARAMS,
         "--noise", p("white.wav"), "--pca", p("pca-model.txt"), "--pca-noise", p("white.wav"), "-o", p("task.rec"))
    return p("task.rec")


def session(args, material, task_rec, who, learn, held):
    """One run: the voices' turns learnt, their new takes decided. Returns the users' voices and
    [(voice, SNR, decided to its own user)]."""
    threshold, turns = LEARNING[len(who)]
    spots, owner_of = [], []
    for t in range(turns):
        rate, pitch, snr = LEARN[t % len(LEARN)]
        for v in who:
            spots.append(material.noisy(learn[(v, rate, pitch)], snr, t))
            owner_of.append(v)
    new = []
    for t in range(NEW_TAKES):
        rate, pitch, snr = HELD[t % len(HELD)]
        new += [(v, snr, material.noisy(held[(v, rate, pitch)], snr, turns + t)) for v in who]
    tag = "-".join(who)
    spot_list, new_list = (os.path.join(args.work, "%s-%s.txt" % (kind, tag)) for kind in ("spots", "new"))
    with open(spot_list, "w") as f:
        f.writelines("%s %s.txt\n" % (w, w) for w in spots)
    with open(new_list, "w") as f:
        f.writelines("%s %s.txt\n" % (w, w) for _, _, w in new)
    out = tool(args.adapt, "ca-replay", "--task", task_rec, "--spots", spot_list, "--held-out", new_list,
               "--min-pool", 3, "--cluster-threshold", threshold, "--eval-threshold", threshold)
    users = {}
    for fields in (line.split() for line in out.splitlines()):
        if fields and fields[0] == "user":
            users[fields[1]] = Counter(owner_of[int(i)] for i in fields[2:])
    own = {v: max(users, key=lambda u: users[u][v]) for v in who if any(users[u][v] for u in users)}
    shared = {u for u in own.values() if list(own.values()).count(u) > 1}
    decided = [fields for fields in (line.split() for line in out.splitlines()) if fields and fields[0] == "decide"]
    assert len(decided) == len(new), (len(decided), len(new))
    results = []
    for (v, snr, _), fields in zip(new, decided):
        best = fields[4].rsplit("=", 1)[0] if len(fields) > 4 else ""
        results.append((v, snr, fields[3] == "1" and best == own.get(v) and best not in shared))
    return {u: dict(c) for u, c in users.items()}, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True, help="the build tree's tools directory")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--work", default="/tmp/adapt-voices")
    parser.add_argument("--espeak-only", action="store_true", help="PCA model of espeak-ng voices alone")
    parser.add_argument("--quick", action="store_true", help="three pairs, checked")
    parser.add_argument("--table", help="write the decision table here")
    args = parser.parse_args()
    args.net = os.path.join(args.model_dir, "net")
    args.speak, args.adapt, args.search, args.grammar = (os.path.join(args.tools, t) for t in
                                                         ("wwe-speak", "wwe-adapt", "wwe-search", "wwe-grammar"))
    for program in ("festival", "sox"):
        if subprocess.run(["which", program], capture_output=True).returncode != 0 or festival_speech is None:
            print("skipped: %s is not installed" % program)
            return 77
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.net, "figures.txt")) as f:
        recipe = next(l for l in f if l.startswith("recipe:")).split(":", 1)[1].split(";")[0].strip()
    installed = festival_speech.available()
    test_festival = [v for v in voices.festival_left_out(recipe) if v in installed]
    background_festival = [] if args.espeak_only else voices.festival_training(recipe, installed)
    runs = QUICK_RUNS if args.quick else None
    tested = sorted({v for r in runs for v in r}) if runs else TEST_ESPEAK + test_festival
    assert not set(tested) & set(BACKGROUND_ESPEAK + background_festival)

    material = Material(args)
    learn = material.say(tested, sorted({(r, p) for r, p, _ in LEARN}), "learn")
    held = material.say(tested, sorted({(r, p) for r, p, _ in HELD}), "new")
    background = material.say(BACKGROUND_ESPEAK, BACKGROUND_STYLES, "bg")
    background.update(material.say(background_festival, BACKGROUND_STYLES + FESTIVAL_EXTRA_STYLES, "bg"))
    owners, rows = vectors(args, [(v, w) for (v, _, _), w in sorted(background.items())], "background")
    task_rec = task(args, owners, rows)

    if runs is None:
        espeak_tested = [v for v in tested if v in TEST_ESPEAK]
        runs = [r for pool in (espeak_tested, test_festival) for k in (2, 3) for r in itertools.combinations(pool, k)]
        runs += list(zip(espeak_tested, test_festival)) + [tuple(espeak_tested[:1] + test_festival[:2]),
                                                           tuple(espeak_tested[1:2] + test_festival[3:5])]
    table = defaultdict(lambda: [0, 0])
    merged = Counter()
    ok = True
    for who in runs:
        if not all((v, r, p) in learn for v in who for r, p, _ in LEARN) or \
                not all((v, r, p) in held for v in who for r, p, _ in HELD):
            print("%s: left out (a take without the phrase)" % " ".join(who))
            ok = False
            continue
        users, results = session(args, material, task_rec, who, learn, held)
        group = "espeak-ng" if all(v in TEST_ESPEAK for v in who) else \
            "festival" if not any(v in TEST_ESPEAK for v in who) else "mixed"
        merge = any(sum(1 for n in c.values() if n > 1) > 1 for c in users.values())
        merged[(group, len(who), "merged")] += merge
        merged[(group, len(who), "runs")] += 1
        own = Counter(v for v, _, good in results if good)
        print("%s: %s; users %s; new takes to own user %s" % (" ".join(who), "MERGED" if merge else "apart", users,
                                                             {v: own[v] for v in who}), flush=True)
        for v, snr, good in results:
            table[(v, snr)][0] += good
            table[(v, snr)][1] += 1
    lines = ["%s, %d voices: %d of %d runs merged two voices" % (g, k, merged[(g, k, "merged")], merged[(g, k, "runs")])
             for g in ("espeak-ng", "festival", "mixed") for k in (2, 3) if merged[(g, k, "runs")]]
    lines.append("new takes decided to the voice's own user, by SNR: " + "  ".join("%d dB" % s for s in SNRS))
    for v in tested:
        row = [table[(v, s)] for s in SNRS]
        good, count = sum(r[0] for r in row), sum(r[1] for r in row)
        lines.append("%-22s %s   all %d/%d (%.0f %%)" % (v, "  ".join("%d/%d" % tuple(r) for r in row), good, count,
                                                      100.0 * good / max(count, 1)))
    print("\n".join(lines))
    if args.table:
        with open(args.table, "w") as f:
            f.write("PCA model: %s\n" % ("espeak-ng voices" if args.espeak_only else "espeak-ng and festival voices"))
            f.write("\n".join(lines) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
