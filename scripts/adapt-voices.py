#!/usr/bin/python3
"""Continuous adaptation on voices of two synthesizers, over the product wake-word model.

Builds a PCA speaker model over the wake word's filter bank and phrase ("hey velmora") from
background voices: espeak-ng training variants and festival's training voices of the model's
recipe (--espeak-only: espeak-ng alone, as the test fixture's model is made), and an EFT task
over the model's net with it (wwe-adapt taskgen --pca). Then the speaker decisions of a session,
through wwe-adapt ca-replay: voices the PCA model never heard (the split's test share: its
espeak-ng variants and festival voices, which a model of the recipe "test" never heard and one of
"all" trained on; an older recipe's held-out voices) take turns in pairs (clustering 0.7, eight
turns) and triples (0.9, ten turns) in car noise at 20-35 dB; then ten new takes a voice at 20-40
dB are decided. Each group speaks in the order named and reversed. A voice's user is the learnt
user most of its turns went to; a take counts when it is decided to that user and no other voice
of the run has the same one. A voice's learning turn that lands in another voice's user is a
misplaced turn: such sessions are listed, and the run fails when there is one.

Voices: --voices test (the default) measures on the voices the figures are quoted for; --voices
dev on the development share's voices of tests/keyword/voices.py that neither net heard (espeak-ng
variants of the development share on other bases, festival's development voices the recipe left
out and warps of its HTS voice), where every choice is made.

Prints the runs, the misplaced turns and merges by group and the decisions by voice and SNR (also
to --table). With --quick, five groups in both orders plus the smallest group in which a new user
absorbed the voices waiting in the pool (four clean spots: A, B, C, A), a run of a minute. It
fails when a voice's takes lack the phrase, so that a run always covers the voices it names.

  adapt-voices.py --tools build/tools [--model-dir models/wakeword] [--work DIR] [--espeak-only]
                  [--voices test|dev] [--quick] [--table FILE]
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

# Tested: the split's test share's variants, held out of the PCA model (the test recipe's net never
# heard them; the committed net, trained on every voice, has). The background's en-us+f4 and en+m6
# are of that share too, and never tested.
TEST_ESPEAK = ["en-us+Michael", "en-us+Annie", "en+klatt3", "en-us+Alicia"]
# The development share's espeak-ng variants on bases the tested voices do not use.
DEV_ESPEAK = ["en-gb-x-rp+m1", "en-029+f5", "en-gb-scotland+f3", "en-us-nyc+m5"]
# The development share's festival voices the committed recipe left out (its HTS voice, Catalan,
# does not say the phrase).
DEV_FESTIVAL = ["suo_fi_lj_diphone"]
# (words a minute, pitch, SNR) of the learning turns and of the new takes, as the session test says them.
LEARN = [(150, 50, 30), (175, 50, 25), (200, 50, 35), (165, 50, 20)]
HELD = [(160, 50, 20), (185, 50, 25), (140, 50, 30), (195, 50, 40), (170, 50, 20)]
NEW_TAKES = 10
SNRS = tuple(sorted({snr for _, _, snr in HELD}))
LEARNING = {2: (0.7, 8), 3: (0.9, 10)}  # voices in a run: clustering threshold, turns
QUICK_RUNS = [("en-us+Michael", "en-us+Annie"), ("ked_diphone", "cmu_us_slt_arctic_hts", "czech_machac"),
              ("en-us+Annie", "cmu_us_slt_arctic_hts"),
              # Two development voices whose takes score high on each other's young nets: their
              # first takes made one user, or a user of one took the other's pooled takes in.
              ("en-gb-scotland+f3", "en-029+f5"), ("en-gb-x-rp+m1", "en-029+f5", "en-gb-scotland+f3")]
# The smallest group in which a new user took in the voices waiting in the pool: four clean
# spots (A, B, C, A) at clustering 0.9, then one new take each (clean).
POOL_RUN = ("ked_diphone", "en-us+Michael", "cmu_us_slt_arctic_hts")
POOL_ORDER = (0, 1, 2, 0)
MIN_OWN = 8  # of NEW_TAKES: a session below it for a voice is listed


def replay(args, task_rec, tag, spots, new, threshold):
    """ca-replay of the spots [(voice, wav)] and new takes [(voice, SNR, wav)]: the users' turns by
    voice and, per new take, (voice, SNR, decided user or "")."""
    spot_list, new_list = (os.path.join(args.work, "%s-%s.txt" % (kind, tag)) for kind in ("spots", "new"))
    with open(spot_list, "w") as f:
        f.writelines("%s %s.txt\n" % (w, w) for _, w in spots)
    with open(new_list, "w") as f:
        f.writelines("%s %s.txt\n" % (w, w) for _, _, w in new)
    out = tool(args.adapt, "ca-replay", "--task", task_rec, "--spots", spot_list, "--held-out", new_list,
               "--min-pool", 3, "--cluster-threshold", threshold, "--eval-threshold", threshold)
    lines = [line.split() for line in out.splitlines()]
    users = {f[1]: Counter(spots[int(i)][0] for i in f[2:]) for f in lines if f and f[0] == "user"}
    decided = [f for f in lines if f and f[0] == "decide"]
    assert len(decided) == len(new), (len(decided), len(new))
    return users, [(v, snr, f[4].rsplit("=", 1)[0] if len(f) > 4 and f[3] == "1" else "")
                   for (v, snr, _), f in zip(new, decided)]


def misplaced(users):
    """Learning turns in a user whose most turns are another voice's."""
    return sum(sum(c.values()) - max(c.values()) for c in users.values() if c)


def outcome(who, users, decided):
    """[(voice, SNR, decided to its own user)]: a voice's user holds most of its turns and no
    other voice's most."""
    own = {v: max(users, key=lambda u: users[u][v]) for v in who if any(users[u][v] for u in users)}
    shared = {u for u in own.values() if list(own.values()).count(u) > 1}
    return [(v, snr, best != "" and best == own.get(v) and best not in shared) for v, snr, best in decided]


def session(args, material, task_rec, who, learn, held):
    """One run: the voices' turns learnt, their new takes decided."""
    threshold, turns = LEARNING[len(who)]
    spots = []
    for t in range(turns):
        rate, pitch, snr = LEARN[t % len(LEARN)]
        spots += [(v, material.noisy(learn[(v, rate, pitch)], snr, t)) for v in who]
    new = []
    for t in range(NEW_TAKES):
        rate, pitch, snr = HELD[t % len(HELD)]
        new += [(v, snr, material.noisy(held[(v, rate, pitch)], snr, turns + t)) for v in who]
    users, decided = replay(args, task_rec, "-".join(who), spots, new, threshold)
    return users, outcome(who, users, decided)


def pool_session(args, task_rec, who, learn, held):
    """The smallest group: clean spots A, B, C, A, one clean new take each."""
    rate, pitch, _ = LEARN[0]
    spots = [(who[k], learn[(who[k], rate, pitch)]) for k in POOL_ORDER]
    new_rate, new_pitch, _ = HELD[0]
    new = [(v, 100, held[(v, new_rate, new_pitch)]) for v in who]
    users, decided = replay(args, task_rec, "pool-" + "-".join(who), spots, new, 0.9)
    return users, decided


def tested_voices(args, test_festival, dev_festival):
    if args.voices == "dev":
        return DEV_ESPEAK, dev_festival
    return TEST_ESPEAK, test_festival


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True, help="the build tree's tools directory")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--work", default="/tmp/adapt-voices")
    parser.add_argument("--espeak-only", action="store_true", help="PCA model of espeak-ng voices alone")
    parser.add_argument("--voices", choices=("test", "dev"), default="test",
                        help="the voices measured: the test voices, or the development share's")
    parser.add_argument("--quick", action="store_true", help="five groups in both orders and the pool group, checked")
    parser.add_argument("--table", help="write the decision table here")
    args = parser.parse_args()
    args.net = os.path.join(args.model_dir, "net")
    args.speak, args.adapt, args.search, args.grammar = (os.path.join(args.tools, t) for t in
                                                         ("wwe-speak", "wwe-adapt", "wwe-search", "wwe-grammar"))
    if festival_speech is None or not all(shutil.which(p) for p in ("festival", "sox")):
        print("skipped: festival or sox is not installed")
        return 77
    os.makedirs(args.work, exist_ok=True)
    background_festival, left_out = recipe_voices(args.net)
    installed = festival_speech.available()
    dev_festival = [v for v in DEV_FESTIVAL if v.split("@")[0] in installed and v not in background_festival]
    test_festival = [v for v in left_out if v not in DEV_FESTIVAL]
    if args.espeak_only:
        background_festival = []
    espeak_tested, festival_tested = tested_voices(args, test_festival, dev_festival)
    if args.quick:
        runs = QUICK_RUNS
        tested = sorted({v for r in runs + [POOL_RUN] for v in r})
    else:
        runs = [r for pool in (espeak_tested, festival_tested) for k in (2, 3) for r in itertools.combinations(pool, k)]
        runs += list(zip(espeak_tested, festival_tested)) + [tuple(espeak_tested[:1] + festival_tested[:2]),
                                                             tuple(espeak_tested[1:2] + festival_tested[2:4])]
        tested = espeak_tested + festival_tested
    # Which voice speaks first decides which takes open the first users: each group speaks in
    # both orders.
    runs = [r for r in runs if len(r) > 1]
    runs += [tuple(reversed(r)) for r in runs]

    material = Material(args)
    learn = material.say(tested, sorted({(r, p) for r, p, _ in LEARN}), "learn")
    held = material.say(tested, sorted({(r, p) for r, p, _ in HELD}), "new")
    task_rec = background_task(args, material, background_festival)

    espeak = set(TEST_ESPEAK + DEV_ESPEAK)
    table = defaultdict(lambda: [0, 0])
    merged = Counter()
    wrong, low = [], []
    ok = True
    for who in runs:
        if not all((v, r, p) in learn for v in who for r, p, _ in LEARN) or \
                not all((v, r, p) in held for v in who for r, p, _ in HELD):
            print("%s: left out (a take without the phrase)" % " ".join(who))
            ok = False
            continue
        users, results = session(args, material, task_rec, who, learn, held)
        group = "espeak-ng" if all(v in espeak for v in who) else \
            "festival" if not any(v in espeak for v in who) else "mixed"
        lost = misplaced(users)
        merged[(group, len(who), "misplaced")] += lost
        merged[(group, len(who), "sessions")] += lost > 0
        merged[(group, len(who), "runs")] += 1
        own = Counter(v for v, _, good in results if good)
        print("%s: %d misplaced turns; users %s; new takes to own user %s" % (
            " ".join(who), lost, {u: dict(c) for u, c in users.items()}, {v: own[v] for v in who}), flush=True)
        if lost:
            wrong.append("%s: %d turns in another voice's user %s" % (" ".join(who), lost,
                                                                       {u: dict(c) for u, c in users.items()}))
        low += ["%s: %s %d of %d" % (" ".join(who), v, own[v], NEW_TAKES) for v in who if own[v] < MIN_OWN]
        for v, snr, good in results:
            table[(v, snr)][0] += good
            table[(v, snr)][1] += 1
    if args.quick:
        for who in (POOL_RUN, tuple(reversed(POOL_RUN))):
            users, decided = pool_session(args, task_rec, who, learn, held)
            lost = misplaced(users)
            print("pool group %s: %d misplaced turns; users %s; new takes decided to %s" % (
                " ".join(who[k] for k in POOL_ORDER), lost, {u: dict(c) for u, c in users.items()},
                {v: best for v, _, best in decided}), flush=True)
            if lost:
                wrong.append("pool group %s: %d turns in another voice's user" % (" ".join(who), lost))
    lines = ["%s, %d voices: %d of %d sessions put a voice's turns into another voice's user (%d turns)"
             % (g, k, merged[(g, k, "sessions")], merged[(g, k, "runs")], merged[(g, k, "misplaced")])
             for g in ("espeak-ng", "festival", "mixed") for k in (2, 3) if merged[(g, k, "runs")]]
    lines.append("sessions with turns in another voice's user: %s" % ("; ".join(wrong) if wrong else "none"))
    lines.append("sessions with a voice below %d of %d: %s" % (MIN_OWN, NEW_TAKES, "; ".join(low) if low else "none"))
    lines.append("new takes decided to the voice's own user, by SNR: " + "  ".join("%d dB" % s for s in SNRS))
    for v in tested:
        row = [table[(v, s)] for s in SNRS]
        good, count = sum(r[0] for r in row), sum(r[1] for r in row)
        if count:
            lines.append("%-22s %s   all %d/%d (%.0f %%)" % (v, "  ".join("%d/%d" % tuple(r) for r in row), good,
                                                          count, 100.0 * good / count))
    print("\n".join(lines))
    if args.table:
        with open(args.table, "w") as f:
            f.write("PCA model: %s; voices: %s\n" % ("espeak-ng voices" if args.espeak_only else
                                                     "espeak-ng and festival voices", args.voices))
            f.write("\n".join(lines) + "\n")
    return 0 if ok and not wrong else 1


if __name__ == "__main__":
    sys.exit(main())
