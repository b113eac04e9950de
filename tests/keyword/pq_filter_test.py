#!/usr/bin/python3
"""The wake word's post-qualification stage end to end at a small scale: pq_model.py --scale ci
trains a two-phrase model on the spots the committed chain makes of espeak-ng takes (the phrases;
near misses, among them the phrases with one phone changed), sets its thresholds on a
development voice and measures on a held-back voice, where the filtered chain must let through
exactly the spots the element scored above their phrase's threshold (pq_model.py checks each
recording). Here: the filtered chain still spots each phrase and drops false spots, and
make-wakeword-model.py --pq builds the daemon's model with the filter between the decoder and
the callback, the voice layer's maps as without it, and refuses an operating point's phrase
threshold beside the filter.

usage: tests/keyword/pq_filter_test.py BUILD-TREE WORK
"""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for module in ("numpy", "scipy", "torch", "matplotlib"):
    try:
        __import__(module)
    except ImportError:
        print("%s is not installed" % module)
        sys.exit(77)


def run(*args):
    done = subprocess.run([sys.executable] + [str(a) for a in args], capture_output=True, text=True)
    print(done.stdout + done.stderr)
    if done.returncode != 0:
        sys.exit("%s failed (%d)" % (os.path.basename(str(args[0])), done.returncode))
    return done.stdout


tree, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
tools = [os.path.join(tree, "tools", t) for t in ("wwe-model", "wwe-net", "wwe-speak")]
trainer = os.path.join(ROOT, "tests", "keyword", "pq_model.py")
run(trainer, "--scale", "ci", *tools, work)
measured = run(trainer, "--scale", "ci", "--test", *tools, work)
failures = []
for phrase in ("Hey_Velmora", "Ok_Velmora"):
    m = re.search(r"^test %s: threshold \d+; positive spots (\d+), kept (\d+)" % phrase, measured, re.M)
    if not m or int(m.group(2)) == 0:
        failures.append("the filtered chain no longer spots %s" % phrase)
removed = sum(int(n) for n in re.findall(r"false spots \d+, removed (\d+)", measured))
if removed == 0:
    failures.append("the filter dropped no false spot")

model = os.path.join(work, "model")
run(os.path.join(ROOT, "scripts", "make-wakeword-model.py"), "--scale", "ci", "--no-build", "--tree", tree,
    "--net", os.path.join(ROOT, "models", "wakeword", "net"), "--pq", os.path.join(work, "pq"), "--out", model,
    "--work", os.path.join(work, "model-work"))
with open(os.path.join(model, "hey-velmora.json")) as f:
    daemon = json.load(f)
with open(os.path.join(ROOT, "models", "wakeword", "hey-velmora.json")) as f:
    committed = json.load(f)
names = [e["name"] for e in daemon["elements"]]
if names[-3:] != ["d", "pq", "cb"] or daemon["elements"][-2]["type"] != "spotprobfilter-nnpq":
    failures.append("the filter is not between the decoder and the callback: %s" % names)
if ["d.spot-result", "pq.spot-result"] not in daemon["connections"] or \
        ["pq.spot-result", "cb.spot-result"] not in daemon["connections"] or \
        ["d.spot-result", "cb.spot-result"] in daemon["connections"]:
    failures.append("the spots do not run through the filter: %s" % daemon["connections"])
if daemon["maps"] != committed["maps"] or daemon["header"] != committed["header"]:
    failures.append("the voice layer's maps or the task header changed")
if not os.path.getsize(os.path.join(model, "hey-velmora.wwe")):
    failures.append("no daemon model")
# A phrase threshold (the decoder's score offset) would shift the scores the filter reads: the
# script refuses the pair before it builds anything.
point = os.path.join(work, "point.json")
with open(point, "w") as f:
    json.dump({"phrase-score-threshold": 50.0, "qualifier-threshold": None}, f)
refused = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-wakeword-model.py"), "--scale", "ci",
                          "--no-build", "--tree", tree, "--net", os.path.join(ROOT, "models", "wakeword", "net"),
                          "--pq", os.path.join(work, "pq"), "--operating-point", point, "--out", os.path.join(work, "refused"),
                          "--work", os.path.join(work, "refused-work")], capture_output=True, text=True)
if refused.returncode == 0 or "post-qualification" not in refused.stderr or os.path.exists(os.path.join(work, "refused")):
    failures.append("a phrase threshold with a qualifier was not refused: %d %s" % (refused.returncode, refused.stderr))
for failure in failures:
    print("FAIL " + failure)
sys.exit(1 if failures else 0)
