#!/usr/bin/python3
"""Enrollment over the product wake word on voices of two synthesizers: what an adapted model
gains on the enrolled voice and whether it fires on other people more than the base model.

The enrollment task is the EFT task of tests/adapt/product_ca.py over models/wakeword (its PCA
model over espeak-ng's and festival's training voices) with a background bank of those voices
saying the phrase at two rates, and the adaptation parameters enrollment uses by default against
a bank (taskgen --background --training). Each enrollee, held out of the bank (the split's test
share, which the test recipe's net never heard and the committed one trained on), enrolls three takes
(wwe-adapt user --enroll, model --adapt). wwe-adapt spot-compare then runs the base and the
adapted model side by side, in a spotting model of the wake word's front end around the task's
net and search, over six new takes of the enrollee and over other voices: sentences (requests
training never used, and one that nearly rhymes with the keyword) and near misses of the phrase,
by espeak-ng and festival voices other than the enrollee. Counts are of recordings whose best
spot reaches each threshold (the search's log units); the last, OPERATING_POINT, is where the
spotter fires. Each row ends with what enrollment makes of the user (wwe-adapt model prints how
the task's and the adapted net spot its own takes and each take kept back in turn from an
adaptation on the others, and the element's verdict): kept, or turned away with reason "spot".

Other recordings are judged one by one, not by counts: after each enrollment every other
recording that crosses the operating point under the adapted model and did not under the base
model is listed, and so is every rise towards it (one that newly reaches RISE_LEVEL, or gains
RISE_BY or more on the way up to the operating point). With --quick, two enrollees and fewer other
voices. It fails when an adapted model newly crosses the operating point on any other recording.

  adapt-enroll-voices.py --tools build/tools [--model-dir models/wakeword] [--work DIR] [--quick] [--table FILE]
"""
import argparse
import json
import os
import re
import shutil
import sys

import numpy as np
import scipy.io.wavfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "adapt"))
from product_ca import (BACKGROUND_ESPEAK, PAD, RATE, TASK_PARAMS, Material, background_task,  # noqa: E402
                        festival_speech, recipe_voices, tool)
import spot_template  # noqa: E402
from common import speak_all  # noqa: E402

ENROLLEES = ["en-us+Michael", "en-us+Annie", "cmu_us_slt_arctic_hts", "ked_diphone", "lp_diphone"]
QUICK_ENROLLEES = ["en-us+Michael", "cmu_us_slt_arctic_hts"]
ENROLL_STYLES = [(150, 50), (165, 50), (180, 50)]
NEW_STYLES = [(140, 40), (160, 60), (175, 45), (190, 55), (200, 50), (155, 65)]
BANK_STYLES = [(150, 50), (190, 50)]
SENTENCES = ["play some jazz", "what is the time", "take me home", "call my brother",
             "the birch canoe slid on the smooth planks", "a pot of tea helps to pass the evening",
             "play some quiet music for the children"]
NEAR_MISSES = ["hey velma", "hey vera", "well more", "hey elmo", "velvet morning", "hey bella, open the window"]
OTHER_ESPEAK = ["en-gb-x-rp+Michael", "en-029+Annie", "en-us-nyc+klatt3", "en-gb-scotland+Alicia"]
THRESHOLDS = (0, 50, 100)
OPERATING_POINT = THRESHOLDS[-1]
RISE_LEVEL = 50  # a recording newly reaching it is a rise towards the operating point
RISE_BY = 25  # and so is one that gains this much below the operating point


def others(args, festival_voices, espeak_voices):
    """(voice, synthesizer, "sentence" or "near miss", wav, text) of every other recording."""
    out = []
    texts = [(t, "sentence") for t in SENTENCES] + [(t, "near miss") for t in NEAR_MISSES]
    items = [(v, 170, 50, os.path.join(args.work, "other-%s-%d.wav" % (v, k)), t)
             for v in espeak_voices for k, (t, _) in enumerate(texts)]
    todo = [i for i in items if not os.path.exists(i[3])]
    if todo:
        speak_all(args.speak, [(v, r, p, w + ".raw.wav", t) for v, r, p, w, t in todo])
        for _, _, _, w, _ in todo:
            tool("sox", "-R", w + ".raw.wav", "-r", RATE, "-b", 16, w, "pad", PAD, 2 * PAD)
            os.remove(w + ".raw.wav")
    out += [(v, "espeak-ng", texts[k % len(texts)][1], w, t) for k, (v, _, _, w, t) in enumerate(items)]
    names = [("other-%s-%d" % (v, k), v, 170, 50, t) for v in festival_voices for k, (t, _) in enumerate(texts)]
    todo = [n for n in names if not os.path.exists(os.path.join(args.work, n[0] + ".wav"))]
    if todo:
        for (name, *_), said in zip(todo, festival_speech.speak_all(todo, os.path.join(args.work, "festival"))):
            if said is not None:
                x = np.concatenate([np.zeros(int(PAD * RATE)), said[0], np.zeros(int(2 * PAD * RATE))])
                scipy.io.wavfile.write(os.path.join(args.work, name + ".wav"), RATE,
                                       np.clip(np.round(x), -32768, 32767).astype(np.int16))
    out += [(v, "festival", texts[k % len(texts)][1], os.path.join(args.work, n + ".wav"), t)
            for k, (n, v, _, _, t) in enumerate(names) if os.path.exists(os.path.join(args.work, n + ".wav"))]
    return out


def verdict(said):
    """What enrollment makes of the adapted user (the element's verdict, as wwe-adapt model
    prints it) with the figures it rests on."""
    m = re.search(r"own takes spotted: base (\d+) adapted (\d+) of (\d+); mean score base (\S+) adapted (\S+)", said)
    v = re.search(r"^enrollment verdict: (.*)$", said, re.M)
    if m is None or v is None:
        return "own takes not measured"
    figures = "own takes spotted %s->%s of %s, mean %.0f->%.0f" % (m.group(1), m.group(2), m.group(3),
                                                                  float(m.group(4)), float(m.group(5)))
    held = re.search(r"kept-back takes spotted: base (\d+) adapted without each (\d+) of (\d+); mean score base "
                     r"(\S+) adapted without each (\S+)", said)
    if held:
        figures += ", kept-back takes spotted %s->%s, mean %.0f->%.0f" % (
            held.group(1), held.group(2), float(held.group(4)), float(held.group(5)))
    return "%s: %s" % (figures, v.group(1))


def per_recording(names, pairs):
    """The other recordings the adapted model newly fires on and those that rose towards the
    operating point: ([(name, base, adapted)], [(name, base, adapted)])."""
    level = lambda x: -1e9 if x is None else x  # noqa: E731
    crossed, rose = [], []
    for name, (b, a) in zip(names, pairs):
        b, a = level(b), level(a)
        if b < OPERATING_POINT <= a:
            crossed.append((name, b, a))
        elif a < OPERATING_POINT and a > b and (b < RISE_LEVEL <= a or a - b >= RISE_BY):
            rose.append((name, b, a))
    return crossed, rose


def shown(items):
    return ", ".join("%s %s->%.1f" % (n, "none" if b < -1e8 else "%.1f" % b, a) for n, b, a in items) or "none"


def compare(args, template, task, users, wavs):
    """(base score or None, adapted score or None) of each recording's best spot."""
    out = tool(args.adapt, "spot-compare", template, "--task", task, "--users", users, "--user", "spk",
               "--threshold", -1000, *wavs)
    score = lambda s: None if s == "-" else float(s)  # noqa: E731
    pairs = re.findall(r"^utterance (\S+): base (\S+) adapted (\S+)$", out, re.M)
    assert len(pairs) == len(wavs), (len(pairs), len(wavs))
    return [(score(b), score(a)) for _, b, a in pairs]


def reached(pairs, threshold):
    """Recordings reaching the threshold under the base and the adapted model."""
    return (sum(b is not None and b >= threshold for b, _ in pairs),
            sum(a is not None and a >= threshold for _, a in pairs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True, help="the build tree's tools directory")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--work", default="/tmp/adapt-enroll-voices")
    parser.add_argument("--quick", action="store_true", help="two enrollees, checked")
    parser.add_argument("--table", help="write the table here")
    args = parser.parse_args()
    args.net = os.path.join(args.model_dir, "net")
    args.speak, args.adapt, args.search, args.grammar, model_tool = (
        os.path.join(args.tools, t) for t in ("wwe-speak", "wwe-adapt", "wwe-search", "wwe-grammar", "wwe-model"))
    if festival_speech is None or not all(shutil.which(p) for p in ("festival", "sox")):
        print("skipped: festival or sox is not installed")
        return 77
    if not os.path.exists(model_tool):
        print("skipped: no wwe-model in %s (a tree without tests)" % args.tools)
        return 77
    os.makedirs(args.work, exist_ok=True)
    background_festival, left_out = recipe_voices(args.net)
    enrollees = [v for v in (QUICK_ENROLLEES if args.quick else ENROLLEES) if v.startswith("en") or v in left_out]
    material = Material(args)
    task = background_task(args, material, background_festival)
    bank = material.say(BACKGROUND_ESPEAK[:10] + background_festival, BANK_STYLES, "bank")
    with open(os.path.join(args.work, "bank-voices.txt"), "w") as f:
        f.writelines("%s %s\n" % (v, w) for (v, _, _), w in sorted(bank.items()))
    p = lambda name: os.path.join(args.work, name)  # noqa: E731
    print(tool(args.adapt, "bg-bank", task, "--voices", p("bank-voices.txt"), "-o", p("bank.rec")).strip())
    enroll_task = p("enroll-task.rec")
    # The task's parts again, with the bank and enrollment's default adaptation parameters.
    with open(os.path.join(args.net, "keyword.json")) as f:
        ctx = next(e for e in json.load(f)["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    tool(args.adapt, "taskgen", "--kind", "EFT", "--task-id", "adapt-enroll-voices", "--net",
         os.path.join(args.net, "net-c.rec"), "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]), "--names", p("names.rec"),
         "--search", p("search.rec"), "--fbank", os.path.join(args.net, "fbank-norm.rec"), "--params", TASK_PARAMS,
         "--noise", p("white.wav"), "--background", p("bank.rec"), "--training", "-o", enroll_task)
    template = spot_template.build(model_tool, args.net, p("template"), os.path.join(args.net, "net-c.rec"),
                                   p("names.rec"), p("search.rec"))
    enroll = material.say(enrollees, ENROLL_STYLES, "enroll")
    new = material.say(enrollees, NEW_STYLES, "new")
    other = others(args, left_out if not args.quick else left_out[:2],
                   OTHER_ESPEAK if not args.quick else OTHER_ESPEAK[:2])
    lines = ["recordings reaching %s (base -> adapted)" % " / ".join(str(t) for t in THRESHOLDS)]
    ok = True
    for who in enrollees:
        takes = [enroll[(who, r, pitch)] for r, pitch in ENROLL_STYLES if (who, r, pitch) in enroll]
        users, adapted = p("users-%s.rec" % who), p("adapted-%s.rec" % who)
        tool(args.adapt, "user", enroll_task, "--add", "spk", "--enroll", "spk", *takes, "--save", users)
        said = tool(args.adapt, "model", enroll_task, "--users", users, "--user", "spk", "--adapt", "--save-users", adapted)
        groups = [("own new takes", [w for (v, _, _), w in sorted(new.items()) if v == who])]
        for synth in ("espeak-ng", "festival"):
            for kind, plural in (("sentence", "sentences"), ("near miss", "near misses")):
                groups.append(("%s %s" % (synth, plural),
                               [w for v, s, k, w, _ in other if s == synth and k == kind and v != who]))
        said_by = {w: '%s "%s"' % (v, t) for v, _, _, w, t in other}
        cells, crossed, rose = [], [], []
        for name, wavs in groups:
            pairs = compare(args, template, enroll_task, adapted, wavs)
            counts = [reached(pairs, t) for t in THRESHOLDS]
            cells.append("%s %s of %d" % (name, " / ".join("%d->%d" % c for c in counts), len(wavs)))
            if name != "own new takes":
                c, r = per_recording([said_by[w] for w in wavs], pairs)
                crossed += c
                rose += r
        ok = ok and not crossed
        lines.append("%s: %s; %s" % (who, "; ".join(cells), verdict(said)))
        lines.append("  other recordings newly crossing %d: %s" % (OPERATING_POINT, shown(crossed)))
        lines.append("  rises towards it: %s" % shown(rose))
        print("\n".join(lines[-3:]), flush=True)
    if args.table:
        with open(args.table, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
