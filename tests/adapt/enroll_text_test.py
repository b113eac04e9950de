#!/usr/bin/python3
"""A phrase of the user's own choosing, given as text, enrolled into the fixture's UDT task through
wwe-adapt and spotted afterwards in held-out takes.

A held-out espeak-ng voice says the phrase ("hello marvin", the manifest's udt-phrase) three times;
`enroll --transcription` with the phrase typed as a user would ("Hello, Marvin!") puts each take
through the task's text to phones, whose pronunciation every enrollment carries: the dictionary's
(espeak-ng's phonemes of both words). `model --adapt` checks and adapts the user (within the user:
the UDT task has no background bank), and spot-compare runs held-out takes (other speeds, one in
sox white noise) through a UDT spotting template: the adapted model spots every one. The task has
no model of its own (the phrase is the user's), so there is no base. Other voices' sentences are
spotted too, weakly: their best score is printed beside the takes', not held.

  enroll_text_test.py <wwe-adapt> <wwe-speak> <wwe-model> <task-data dir> <keyword-model dir> <work dir>
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from adapt_common import manifest, missing, run, say_all  # noqa: E402
import spot_template  # noqa: E402

ADAPT, SPEAK, MODEL, TASK_DIR, KEYWORD_DIR, WORK = sys.argv[1:7]
VOICE = "en-gb-scotland+m2"
TYPED = "Hello, Marvin!"
USER = "marvin"
ENROLL_RATES = (140, 160, 180)
HELD_OUT_RATES = (150, 170, 200)
OTHERS = (("en-us", "en+m3", "en-029+f1"), ("the birch canoe slid on the smooth planks", "open the crate"))
# The UDT net's context (make_task_data.py): eight frames either side, every other one.
UDT_CONTEXT = (8, 8, sum(1 << (o + 8) for o in range(-8, 9, 2)))


def main():
    why = missing(os.path.join(TASK_DIR, "task-data.txt"))
    if why:
        print("SKIPPED:", why)
        return 77
    m = manifest(os.path.join(TASK_DIR, "task-data.txt"))
    if VOICE not in m["held-out-voices"].split():
        print("FAIL %s is no held-out voice of the task data" % VOICE)
        return 1
    os.makedirs(WORK, exist_ok=True)
    path = lambda name: os.path.join(WORK, name)  # noqa: E731
    task = os.path.join(TASK_DIR, m["udt"])
    phrase = m["udt-phrase"]
    failures = []

    def expect(condition, text):
        print(("ok   " if condition else "FAIL ") + text)
        if not condition:
            failures.append(text)

    def tool(*args):
        done = run(ADAPT, *args)
        if done.returncode != 0:
            raise RuntimeError("wwe-adapt %s: %s" % (args[0], done.stderr.strip()))
        return done.stdout

    # Every take first, in one wwe-speak run a worker.
    takes = [(VOICE, r, 50, phrase, path("enroll-%d.wav" % r)) for r in ENROLL_RATES]
    held = [(VOICE, r, 50, phrase, path("held-%d.wav" % r)) for r in HELD_OUT_RATES]
    others = [(v, 170, 50, s, path("other-%d-%d.wav" % (k, j))) for k, v in enumerate(OTHERS[0])
              for j, s in enumerate(OTHERS[1])]
    say_all(SPEAK, takes + held + others)
    takes, held, others = ([t[-1] for t in group] for group in (takes, held, others))
    users = path("users.rec")
    enrolled = json.loads(tool("enroll", task, "--user", USER, "--transcription", TYPED, *takes, "--save", users))
    with open(os.path.join(TASK_DIR, "ttp-dict.txt")) as f:
        dictionary = dict(line.rstrip("\n").split("\t")[0::2] for line in f)
    expected = " ".join(dictionary[w] for w in phrase.split())
    got = [e["pronunciation"] for e in enrolled["enrollments"]]
    expect(got == [expected] * len(takes), "every enrollment carries the dictionary's pronunciation of %r (%s): %s"
           % (TYPED, expected, got))
    adapted = path("adapted.rec")
    made = tool("model", task, "--users", users, "--user", USER, "--adapt", "--save-users", adapted)
    expect('user "%s"' % USER in made and "search yes" in made, "the user checked and adapted: " + made.strip())

    noisy = path("held-%d-noisy.wav" % HELD_OUT_RATES[0])
    noise = path("noise.wav")
    seconds = run("soxi", "-D", held[0]).stdout.strip()
    subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", noise, "synth", seconds, "whitenoise",
                    "vol", "0.02"], check=True)
    subprocess.run(["sox", "-R", "-m", held[0], noise, noisy], check=True)
    held.append(noisy)
    templ = spot_template.build(MODEL, KEYWORD_DIR, path("template"), os.path.join(TASK_DIR, "udt-net.rec"),
                                os.path.join(TASK_DIR, "udt-names.rec"), os.path.join(TASK_DIR, m["udt-search"]),
                                context=UDT_CONTEXT)
    out = tool("spot-compare", templ, "--task", task, "--users", adapted, "--user", USER, *(held + others))
    print(out)
    scores = {os.path.basename(f): (None if s == "-" else float(s))
              for f, b, s in re.findall(r"^utterance (\S+): base (\S+) adapted (\S+)$", out, re.M)}
    held_scores = [scores.get(os.path.basename(h)) for h in held]
    other_scores = [scores.get(os.path.basename(o)) for o in others]
    expect(all(s is not None for s in held_scores), "the adapted model spots every held-out take: %s" % held_scores)
    expect(all(b == "-" for b in re.findall(r"^utterance \S+: base (\S+)", out, re.M)), "the UDT task has no base model")
    print("best held-out score %.2f, best score of the other voices' sentences %s" % (
        max(s for s in held_scores if s is not None) if any(held_scores) else float("nan"),
        max([s for s in other_scores if s is not None], default="-")))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
