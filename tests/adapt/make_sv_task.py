#!/usr/bin/python3
"""The speaker-verification task of the adaptation tests, made once per build tree (the
wakeword_adapt_sv_task fixture), over the EFT task of the wakeword_adapt_task_data fixture.

Background voices: twenty espeak-ng variants of the keyword model's training voices (en-us and en,
each with its ten training variants) say the phrase at two rates (wwe-speak, sox to 16 kHz).
wwe-adapt sv-base puts each through the EFT task's enrollment pipeline, so the phrase frames are
those the forced alignment on the task's search finds, trains the speaker base net on them with
the front end's trainer (its labelled background vectors are not used here). wwe-adapt bg-bank
cuts the same aligned recordings into a background bank for across adaptation (examples of each
acoustic class in their phone context). taskgen then writes sv-task.rec: the EFT task's parts, SV
method 1, those parameters and the bank, whose vectors are also the speaker net's background
vectors (--sv-from-bank). The held-out voices (task-data.txt),
which the tests enroll and score, are in neither.

  make_sv_task.py wwe-speak wwe-adapt keyword-model-dir params.txt task-data-dir out-dir
"""
import json
import os
import sys
from concurrent.futures import ThreadPoolExecutor

from adapt_common import manifest, missing, run, say_all

SPEAK, ADAPT, KEYWORD_DIR, PARAMS, TASK_DIR, WORK = sys.argv[1:7]
BASES = ["en-us", "en"]
VARIANTS = ["", "+m1", "+m3", "+m4", "+m6", "+m7", "+f1", "+f2", "+f4", "+f5"]
RATES = (150, 190)


def tool(*args):
    done = run(*args)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def main():
    why = missing(os.path.join(TASK_DIR, "task-data.txt"))
    if why:
        print("skipped:", why)
        return 77
    m = manifest(os.path.join(TASK_DIR, "task-data.txt"))
    os.makedirs(WORK, exist_ok=True)
    path = lambda name: os.path.join(WORK, name)  # noqa: E731
    held = set(m["held-out-voices"].split())
    voices = [b + v for b in BASES for v in VARIANTS]
    assert not held & set(voices)
    jobs = [(v, r, path("bg-%s-%d.wav" % (v, r))) for v in voices for r in RATES]
    say_all(SPEAK, [(v, r, 50, m["eft-phrase"], w) for v, r, w in jobs])
    with open(path("voices.txt"), "w") as f:
        f.write("".join("%s %s\n" % (v, w) for v, _, w in jobs))
    # The speaker base net and the bank read the same recordings: both at once.
    with ThreadPoolExecutor(max_workers=2) as pool:
        made = [pool.submit(tool, ADAPT, sub, os.path.join(TASK_DIR, m["eft"]), "--voices", path("voices.txt"),
                            "-o", path(out)) for sub, out in (("sv-base", "nnsv.rec"), ("bg-bank", "bank.rec"))]
        for job in made:
            print(job.result().strip())

    # The EFT task's parts again, with SV method 1 and the speaker parameters.
    with open(PARAMS) as f:
        params = [l if not l.startswith("sv-method") else "sv-method 1\n" for l in f]
    with open(path("sv-params.txt"), "w") as f:
        f.writelines(params)
    keyword = lambda name: os.path.join(KEYWORD_DIR, name)  # noqa: E731
    with open(keyword("keyword.json")) as f:
        description = json.load(f)
    ctx = next(e for e in description["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    noises = []
    for colour in ("white", "pink", "brown"):
        noises += ["--noise", os.path.join(TASK_DIR, colour + ".wav")]
    print(tool(ADAPT, "taskgen", "--kind", "EFT", "--task-id", "adapt-test-sv", "--net", keyword("net-c.rec"),
               "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]),
               "--names", os.path.join(TASK_DIR, "eft-names.rec"), "--search", os.path.join(TASK_DIR, "eft-search.rec"),
               "--fbank", keyword("fbank-norm.rec"), "--params", path("sv-params.txt"), *noises,
               "--nnsv", path("nnsv.rec"), "--background", path("bank.rec"), "--sv-from-bank",
               "-o", path("sv-task.rec")).strip())
    for _, _, w in jobs:
        os.remove(w)
    with open(path("sv-task.txt"), "w") as f:
        f.write("sv sv-task.rec\nbackground-voices %s\n" % " ".join(voices))
    return 0


if __name__ == "__main__":
    sys.exit(main())
