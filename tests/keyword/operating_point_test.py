#!/usr/bin/python3
"""The operating point a development run chooses, as make-wakeword-model.py puts it into the
chain: a phrase-score threshold T becomes the decoder's score offset, and the chain built with it
must make exactly the spots the chain without it makes with a printed phrase score above T, with
the same labels, each printed T lower (a spot at T or below is not made; nothing else moves).

Takes: espeak-ng (wwe-oracle) saying the phrases and near misses in several voices, over the
committed model's net and search; T is set between the spots' scores, so that some are held
back and some kept.

usage: tests/keyword/operating_point_test.py BUILD-TREE WORK
"""
import importlib.util
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("make_wakeword_model", os.path.join(ROOT, "scripts", "make-wakeword-model.py"))
maker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(maker)

TEXTS = ("hey velmora, play some jazz", "ok velmora, what is the weather", "hey bellmora, call home",
         "say vel more to me", "hey velma, play some jazz", "okay vel mortar")
VOICES = ("en-us", "en-us+f3", "en-gb-x-rp+m2", "en-029+f5")


def chain(net_dir, classes, threshold, work, name):
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(maker.description(net_dir, net_dir + "/", classes, True, threshold=threshold), f)
    maker.run(tools["wwe-model"], "build", path, "-o", os.path.join(work, name + ".wwe"))
    return os.path.join(work, name + ".wwe")


tree, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
os.makedirs(work, exist_ok=True)
tools = {t: maker.find_tool(tree, t) for t in ("wwe-model", "wwe-oracle")}
net_dir = os.path.join(ROOT, "models", "wakeword", "net")
if not os.path.exists(os.path.join(net_dir, "search.rec")):
    print("the committed model has no search in %s" % net_dir)
    sys.exit(77)
classes = maker.classes_of(net_dir)
wavs = []
for k, (text, voice) in enumerate((t, v) for t in TEXTS for v in VOICES):
    wavs.append(os.path.join(work, "take-%02d.wav" % k))
    maker.run(tools["wwe-oracle"], "--text", text, "--voice", voice, "-o", wavs[-1], "--pad-ms", 600)

plain = chain(net_dir, classes, None, work, "plain")
before = [maker.spots_in(tools["wwe-model"], plain, w) for w in wavs]
scores = sorted(s for found in before for _, s in found)
if len(scores) < 4:
    sys.exit("too few spots to set a threshold between: %s" % scores)
failures = []
for threshold in (scores[len(scores) // 3], scores[2 * len(scores) // 3]):
    threshold = threshold + 0.005  # between two printed scores: ties say nothing
    held = chain(net_dir, classes, threshold, work, "held")
    for wav, found in zip(wavs, before):
        expected = [(label, s - threshold) for label, s in found if s > threshold]
        got = maker.spots_in(tools["wwe-model"], held, wav)
        if [l for l, _ in got] != [l for l, _ in expected] or any(
                abs(a - b) > 0.02 for (_, a), (_, b) in zip(got, expected)):
            failures.append("%s at %.2f: %s, not %s" % (os.path.basename(wav), threshold, got, expected))
    kept = sum(s > threshold for s in scores)
    print("threshold %.2f: %d of %d spots kept, as the chain without it scored them" % (threshold, kept, len(scores)))
for failure in failures:
    print("FAIL " + failure)
sys.exit(1 if failures else 0)
