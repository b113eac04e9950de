#!/usr/bin/python3
"""scripts/wakeword-heldout.py at CI scale: a model is never measured on a share its recipe trained
on, and --quick measures the committed model on the development share (its seven conditions, the
goals, the operating point written for the model script; other speech in two conditions).

usage: heldout_quick_test.py WWE-MODEL WWE-SPEAK WORK   (exit 77: skipped, the fortunes missing)
"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import texts  # noqa: E402

SCRIPT = os.path.join(ROOT, "scripts", "wakeword-heldout.py")
CONDITIONS = ("clean", "car 20", "car 10", "fan 20", "fan 10", "babble 20", "babble 10")
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def measure(tools, work, *options):
    model, speak = tools
    return subprocess.run(["/usr/bin/python3", SCRIPT, model, work, "--wwe-speak", speak, "--no-pocketsphinx"] +
                          list(options), capture_output=True, text=True)


def model_of_recipe(work, recipe):
    """A model directory whose figures name `recipe` (the refusals come before the model is read)."""
    folder = os.path.join(work, "recipe-" + recipe)
    os.makedirs(os.path.join(folder, "net"), exist_ok=True)
    with open(os.path.join(folder, "net", "figures.txt"), "w") as f:
        f.write("recipe: %s; festival voices trained on: none; left out: none\n" % recipe)
    return folder


def refusals(tools, work):
    cases = [  # recipe, options, what the refusal says
        ("dev", ["--share", "test"], "recipe dev trained on the test share"),
        ("test", ["--share", "dev"], "recipe test trained on the dev share"),
        ("all", [], "recipe all trained on every voice"),
        ("test", ["--choose", os.path.join(work, "point.json")], "chosen on the development share alone"),
        ("held-out", ["--sample", "4"], "--sample: for a share of the split"),
    ]
    for recipe, options, said in cases:
        done = measure(tools, os.path.join(work, "refused"), "--model-dir", model_of_recipe(work, recipe), *options)
        check(done.returncode != 0 and said in done.stderr,
              "a model of recipe %s with %s is refused (%s)" % (recipe, " ".join(options) or "no share",
                                                               done.stderr.strip().splitlines()[-1:]))


def quick_dev(tools, work):
    table, point = os.path.join(work, "dev.txt"), os.path.join(work, "point.json")
    for path in (table, point):
        if os.path.exists(path):
            os.remove(path)
    # Other speech in two conditions: half the recordings, and the option's path.
    done = measure(tools, os.path.join(work, "dev"), "--quick", "--share", "dev", "--table", table,
                   "--choose", point, "--target", "2", "--other-conditions", "clean,babble 10")
    check(done.returncode == 0, "--quick --share dev runs (%s)" % (done.stderr.strip().splitlines()[-1:]))
    if done.returncode != 0:
        print(done.stdout + done.stderr)
        return
    with open(table) as f:
        lines = f.read().splitlines()
    head = next((l for l in lines if l.startswith("detected %")), "")
    check(all(c in head for c in CONDITIONS), "the table has a column a condition: %s" % head.split("%", 1)[-1])
    check("measured: the dev share, --quick" in lines, "the table names the share")
    check(any(l.startswith("other speech by") and l.endswith("in each of clean, babble 10") for l in lines),
          "the table says which conditions other speech was heard in")
    goals = [l for l in lines if l.startswith(("  ok ", "  FAIL "))]
    check(len(goals) == 2 * (1 + 3) + 2, "the goals: each phrase clean and at 10 dB in each noise, every voice, "
          "false alarms (%d lines)" % len(goals))
    voices_said = {l.split()[0] for l in lines if l.startswith("  ") and "|" in l}
    check(any("@" in v for v in voices_said), "a warped speaker of the share's HTS voice has its row (%s)" %
          " ".join(sorted(voices_said)))
    with open(point) as f:
        chosen = json.load(f)
    check(chosen["share"] == "dev" and chosen["false-alarms-per-hour"] <= 2 and
          set(chosen["detected-percent"]) == {texts.KEYWORD, texts.SECOND} and
          set(chosen["detected-percent"][texts.KEYWORD]) == set(CONDITIONS),
          "the operating point keeps false alarms at or under the target and says what it detects (%s, %s)" % (
              chosen["phrase-score-threshold"], chosen["false-alarms-per-hour"]))


def near_miss_weighting():
    """Near misses count at their share of a car's talk wherever other speech is counted whole,
    and the sweep's rates are the tally's: one hour each of sentences and near misses, a spot in
    each near miss and one in one sentence."""
    spec = importlib.util.spec_from_file_location("wakeword_heldout", SCRIPT)
    heldout = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(heldout)
    Take = heldout.Take
    takes = [Take("kw-0", "espeak", "en", 165, 50, texts.KEYWORD, 0, "espeak")] + \
        [Take("other-%d" % k, "espeak", "en", 165, 50, "a sentence", None, "other") for k in range(4)] + \
        [Take("near-%d" % k, "espeak", "en", 165, 50, "hey velma", None, "other") for k in range(4)]
    recs = [(k, 0, "", 900.0) for k in range(len(takes))]
    label = heldout.PHRASES[0][1]
    spots = [[(90.0, label, np.nan)], [(50.0, label, np.nan)], [], [], []] + [[(70.0, label, np.nan)]] * 4
    t = heldout.Tally(takes, recs)
    ours = heldout.Ours(t, spots)
    share = heldout.NEAR_SHARE
    expected = (1 + 4 * share / (1 - share)) / (1 + share / (1 - share))
    rate, count, hours = t.alarms(ours.at(), t.select())
    check(abs(rate - expected) < 1e-9 and count == 5 and hours == 2.0,
          "other speech's rate counts near misses at their share (%.3f an hour, %.3f expected; %d in %g h)" % (
              rate, expected, count, hours))
    check(t.alarms(ours.at(), t.select(), True)[0] == 2.5 and t.alarms(ours.at(), t.select(kind="near"))[0] == 4.0,
          "the material's rate as recorded and a kind's own rate are left as they are")
    swept = dict(zip(ours.thresholds("score"), ours.sweep("score", 0)))
    agree = [abs(swept[th][0] - t.alarms(ours.at(th), t.select())[0]) < 1e-9 for th in swept]
    check(len(agree) == 3 and all(agree), "the sweep's false alarms are the tally's at each threshold (%s)" % (
        ", ".join("%g: %.3f" % (th, a) for th, (a, _) in swept.items())))
    # With a qualifier the point is chosen on its threshold alone, though a phrase threshold
    # (score > 70) would drop every false spot here: the offset would shift what it reads.
    qualified = [[(90.0, label, 9.0)], [(50.0, label, 9.0)], [], [], []] + [[(70.0, label, 5.0)]] * 4
    pair = heldout.choose_point(t, heldout.Ours(t, qualified), 10.0)
    check(pair == (-np.inf, 5.5), "a qualified chain's operating point is a qualifier threshold (%s)" % (pair,))
    # The chain passes a score above its threshold: what the sweep passed, no more and no less.
    cases = [((-np.inf, 5.5), True, (None, 5.0)), ((-np.inf, -np.inf), True, (None, 0.0)),
             ((-np.inf, -np.inf), False, (None, None)), ((70.0, -np.inf), False, (70.0, None))]
    wrong = [(c, heldout.chain_thresholds(c[0], c[1])) for c in cases if heldout.chain_thresholds(c[0], c[1]) != c[2]]
    check(not wrong, "the chosen thresholds are written in the chain's terms (%s)" % (wrong or "every case"))


def main():
    near_miss_weighting()
    tools, work = sys.argv[1:3], sys.argv[3]
    if not texts.sentences()[1]:
        print("skipped: the fortunes are not installed (no development sentences)")
        return 77
    if shutil.which("sox") is None:
        print("skipped: sox is not installed")
        return 77
    os.makedirs(work, exist_ok=True)
    refusals(tools, work)
    quick_dev(tools, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
