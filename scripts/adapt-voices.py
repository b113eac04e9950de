#!/usr/bin/python3
"""Continuous adaptation on voices of two synthesizers, over the product wake-word model.

Builds a PCA speaker model over the wake word's filter bank and phrase ("hey velmora") from
background voices: espeak-ng training variants and festival's training voices of the model's
recipe (--espeak-only: espeak-ng alone, as the test fixture's model is made), and an EFT task
over the model's net with it (wwe-adapt taskgen --pca). Then the speaker decisions of a session,
through wwe-adapt ca-replay: voices the model and the PCA model never heard (held-out espeak-ng
variants, the festival voices the recipe left out) take turns in pairs (clustering 0.7, eight
turns) and triples (0.9, ten turns) in car noise at 20-35 dB; then ten new takes a voice at 20-40
dB are decided. Each group speaks in the order named and reversed. A voice's user is the learnt
user most of its turns went to; a take counts when it is decided to that user and no other voice
of the run has the same one.

Prints the runs, the merges by group and the decisions by voice and SNR (also to --table). With
--quick, three pairs only (espeak-ng, festival, one of each), a run of seconds. It fails when a
voice's takes lack the phrase, so that a run always covers the voices it names.

  adapt-voices.py --tools build/tools [--model-dir models/wakeword] [--work DIR] [--espeak-only]
                  [--quick] [--table FILE]
"""
import argparse
import itertools
import os
import shutil
import sys
from collections import Counter, defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "adapt"))
from product_ca import Material, background_task, festival_speech, recipe_voices, tool  # noqa: E402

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
    if festival_speech is None or not all(shutil.which(p) for p in ("festival", "sox")):
        print("skipped: festival or sox is not installed")
        return 77
    os.makedirs(args.work, exist_ok=True)
    background_festival, test_festival = recipe_voices(args.net)
    if args.espeak_only:
        background_festival = []
    runs = QUICK_RUNS if args.quick else None
    tested = sorted({v for r in runs for v in r}) if runs else TEST_ESPEAK + test_festival

    material = Material(args)
    learn = material.say(tested, sorted({(r, p) for r, p, _ in LEARN}), "learn")
    held = material.say(tested, sorted({(r, p) for r, p, _ in HELD}), "new")
    task_rec = background_task(args, material, background_festival)

    if runs is None:
        espeak_tested = [v for v in tested if v in TEST_ESPEAK]
        runs = [r for pool in (espeak_tested, test_festival) for k in (2, 3) for r in itertools.combinations(pool, k)]
        runs += list(zip(espeak_tested, test_festival)) + [tuple(espeak_tested[:1] + test_festival[:2]),
                                                           tuple(espeak_tested[1:2] + test_festival[3:5])]
        # Which voice speaks first decides which takes open the first users: each group speaks in
        # both orders.
        runs += [tuple(reversed(r)) for r in runs]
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
