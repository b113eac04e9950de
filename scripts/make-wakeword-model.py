#!/usr/bin/python3
"""Makes the daemon's wake-word model, "hey velmora" and "ok velmora", from synthetic speech with the project's tools.

1. The acoustic model: tests/keyword/phone_model.py (English phones in general, learnt from
   espeak-ng's voices and festival's, each recording augmented as a car microphone hears it;
   the committed model's recipe "all" trains on every voice, the recipes "dev" and "test" leave
   a share of them out, so that scripts/wakeword-heldout.py measures on voices training never
   heard: tests/keyword/voices.py), with
   classes of its own for the name "velmora" said in a phrase (--phrase-classes), so that the
   net tells the name from the same phones in other speech ("bell mortar", "say vel more").
2. The search: wwe-oracle writes a continuous search of chains side by side, each phrase's
   phones (as libespeak-ng's American voice speaks them, and the spellings people give it
   below; the name's phones in its own classes where the net has them), labelled "Hey_Velmora"
   and "Ok_Velmora", the phrases the voice layer opens a session for; a spot needs every phone
   of its chain heard.
3. The model: wwe-model builds feature-fbank -> window-sliding -> featfilter-context ->
   acmodel-cdnn -> decoder-spotter -> spotfilter-callback with the setting maps the voice layer
   reads ("^result", "text", "begin-sample", "end-sample", "audio-stream-last", "^sample-count",
   "operating-point", ...) and the task header it requires ("phrasespot" 1.0.0). Operating
   points 0 to 10 share the one search.
   With --pq DIR (tests/keyword/pq_model.py's output) a post-qualification filter,
   "spotprobfilter-nnpq" named "pq", sits between the decoder and the callback: its nets
   (pq-0.rec, pq-1.rec) are copied beside the acoustic model, its model and per-phrase
   thresholds (pq.json) go inline into the description.
4. The check: the same chain with a printing filter over "hey velmora, play some jazz" (spotted,
   as "Hey_Velmora"), "ok velmora, play some jazz" (as "Ok_Velmora") and near misses ("hey velma,
   play some jazz", "hey vera ...", "ok velma ...": not spotted).

With --mine (the default), step 1 runs twice: the first model spots over other speech of the
training share (tests/keyword/mine_negatives.py), and the second is trained with the texts it
spotted said again by other training voices (phone_model.py --hard). With --train-pq (the
default, unless --pq names one) the post-qualification model is trained on this model's spots
(tests/keyword/pq_model.py, its voices by the recipe's split) and put behind the decoder as --pq
puts one. --operating-point JSON (wakeword-heldout.py --choose on
the development share; by default the committed model's, models/wakeword/operating-point.json,
'' for none) sets the thresholds chosen there: the phrase score's as the decoder's
score offset (a spot whose printed phrase score is not above it is not made), the qualifier's as
the filter's per-phrase thresholds. A phrase threshold is refused beside a qualifier: the offset
shifts the scores the qualifier reads.

usage: scripts/make-wakeword-model.py [--scale full|ci] [--tree build] [--no-build]
                                      [--out models/wakeword] [--work DIR] [--net DIR] [--pq DIR]
                                      [--recipe all|held-out|espeak|dev|test] [--no-mine] [--no-train-pq]
                                      [--operating-point JSON]
With no options it remakes the committed model (recipe "all", mined, with its qualifier, at the
committed operating point).
--scale ci trains on a few voices of the same corpus for one epoch: every stage runs, the
quality checks of step 4 are written down, not held. Without --no-build the tools are built in
the release tree first. --net DIR takes the acoustic model's files from DIR (what step 1 saved,
phone_model.py --save) instead of training it again: steps 2 to 4 alone. A --mine run started
again in the same --work takes the first model's mined negatives (WORK/hard.json) from before.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "keyword"))
# classes_of: the acoustic model's phone classes in the order of its outputs (its figures.txt).
from phones import PHRASES as SPELT, in_net, net_classes as classes_of  # noqa: E402
from voices import RECIPES  # noqa: E402
KEYWORD = "hey velmora"
SECOND = "ok velmora"
# The search's words, in order: the keyword also without its h, as accents that drop it say it
# (and as a car's noise hides it), under the same label. Both synthesizers stress "VEL-mora";
# English names in -ora take the stress on "mo" (Zamora, Pandora), which leaves the first vowel
# reduced, "v@lmora": each phrase is also spotted so.
PHRASES = ((KEYWORD, "Hey_Velmora"), ("/eI v E l m o@ r @/", "Hey_Velmora"), (SECOND, "Ok_Velmora"),
           ("/h eI v @ l m o@ r @/", "Hey_Velmora"), ("/eI v @ l m o@ r @/", "Hey_Velmora"),
           ("/oU k eI v @ l m o@ r @/", "Ok_Velmora"))
# The thresholds chosen for the committed model on the development share.
COMMITTED_POINT = os.path.join(ROOT, "models", "wakeword", "operating-point.json")
GARBAGE = -1420  # the garbage reference, log(0.25) in Q10: a phone must beat a quarter
FLOOR = -11789   # "any" and "nota", never read by a chain search
DELAY = 300      # ms the decoder waits after a phrase's end before it reports it
POINTS = 11      # operating points 0..10 (the daemon's --wakeword-sensitivity)
TOOLS = ("wwe-speak", "wwe-feature-check", "wwe-train-check", "wwe-net", "wwe-model", "wwe-oracle")
SPOKEN = (("hey velmora, play some jazz", "Hey_Velmora"), ("ok velmora, play some jazz", "Ok_Velmora"))
NEAR_MISSES = ("hey velma, play some jazz", "hey vera, play some jazz", "hey elmo, play some jazz",
               "ok velma, play some jazz", "tell me more about the weather")
MAPS = [  # the voice layer's names -> element settings
    ("^result", "callback", ["cb"]), ("text", "text", ["cb"]), ("begin-sample", "begin-sample", ["cb"]),
    ("end-sample", "end-sample", ["cb"]), ("confidence-score", "confidence-score", ["cb"]),
    ("sample-count", "sample-count", ["fb"]), ("audio-stream-last", "sample-count", ["fb"]),
    ("^sample-count", "callback", ["fb"]), ("operating-point", "operating-point", ["d"]),
    ("samples-per-second", "samples-per-second", ["fb"])]  # the callback filter's sample rate
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")


def run(*args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


def find_tool(tree, name):
    for top in ("tools", "wakeword"):
        for folder, _, files in os.walk(os.path.join(tree, top)):
            if name in files and os.access(os.path.join(folder, name), os.X_OK):
                return os.path.join(folder, name)
    sys.exit("no %s in %s" % (name, tree))


def description(net_dir, records, classes, printing, garbage=GARBAGE, threshold=None):
    """The spotting chain around the trained acoustic model in `net_dir`, whose records the
    description names as `records` + file name; `printing`: a print filter instead of the
    callback, for the check; `threshold`: the phrase score (as the chain prints it) a spot must
    pass, or None for every spot the search makes."""
    with open(os.path.join(net_dir, "keyword.json")) as f:
        d = json.load(f)
    for e in d["elements"]:
        for value in e["settings"].values():
            if isinstance(value, dict) and "record" in value:
                value["record"] = records + value["record"]
    am = next(e for e in d["elements"] if e["type"] == "acmodel-cdnn")
    am["settings"].update({"names": {"container": "nn/descript3", "phones": classes}, "use-extras": 1,
                           "garbage": garbage, "any": FLOOR, "nota": FLOOR})
    search = {"record": records + "search.rec"}
    decoder = {"config": search, "abs-beam": 200.0, "rel-beam": 100.0, "short-penalty": 0.5,
               "long-penalty": 0.5, "delay": DELAY, "score-offset": score_offset(threshold), "use-state-mask": 0}
    decoder.update({"config:%d" % k: search for k in range(1, POINTS)})
    last = {"type": "spotfilter-print", "name": "cb", "settings": {
        "pass-through": 0, "print-phrase": 1, "print-word": 0, "print-phone": 0, "print-model": 0}} if printing else \
        {"type": "spotfilter-callback", "name": "cb", "settings": {"pass-through": 0}}
    d["elements"] += [{"type": "decoder-spotter", "name": "d", "settings": decoder}, last]
    d["inputs"], d["outputs"] = ["audio-pcm"], ["spots"]
    d["connections"] = [["audio-pcm" if a == "in" else a, b] for a, b in d["connections"] if b != "out"] + [
        ["am.state-log-prob", "d.state-log-prob"], ["d.spot-result", "cb.spot-result"], ["cb.spot-result", "spots"]]
    if not printing:
        d["maps"] = [{"name": n, "setting": s, "targets": [t + "." + s for t in targets]} for n, s, targets in MAPS]
        d["header"] = {"task-type": "phrasespot", "task-version": "1.0.0"}
    return d


def score_offset(threshold):
    """The decoder's offset to the phrases' entry scores (in the units the chain prints a phrase's
    score in) that holds back spots whose phrase score is not above `threshold`."""
    return 0.0 if threshold is None or threshold <= 0 else -float(threshold)


def with_pq(d, config, records):
    """The chain `d` with the post-qualification filter of `config` (pq_model.py's inline
    "nnpq/pqiC3", its nets' records named `records` + file name) between the decoder and the last
    filter; the filter reads the acoustic model's names object."""
    config = dict(config, nets=[{"record": records + n["record"]} for n in config["nets"]])
    last = next(k for k, e in enumerate(d["elements"]) if e["name"] == "cb")
    d["elements"].insert(last, {"type": "spotprobfilter-nnpq", "name": "pq",
                                "settings": {"config": config, "names-key": ".am.names"}})
    d["connections"] = [c for c in d["connections"] if c != ["d.spot-result", "cb.spot-result"]] + [
        ["d.spot-result", "pq.spot-result"], ["pq.spot-result", "cb.spot-result"]]
    return d


def pq_of(pq_dir, net_dir):
    """pq.json of `pq_dir`, its net records copied into `net_dir`; None without a directory."""
    if not pq_dir:
        return None
    with open(os.path.join(pq_dir, "pq.json")) as f:
        config = json.load(f)
    for net in config["nets"]:
        shutil.copyfile(os.path.join(pq_dir, net["record"]), os.path.join(net_dir, os.path.basename(net["record"])))
    return config


def train_net(args, tools, save, work, hard=None):
    """phone_model.py's acoustic model of the recipe into `save`, its corpus kept in WORK/net;
    False when it skipped (no espeak-ng or sox, or told to)."""
    trained = subprocess.run(
        ["/usr/bin/python3", os.path.join(ROOT, "tests", "keyword", "phone_model.py"), "--scale", args.scale,
         "--recipe", args.recipe, "--phrase-classes", "--save", save] + (["--hard", hard] if hard else []) +
        [tools[t] for t in TOOLS[:5]] + [os.path.join(work, "net")])
    if trained.returncode == 77:
        return False
    if trained.returncode != 0:
        sys.exit("the acoustic model failed its checks")
    return True


def write_search(tools, net_dir, work):
    """The search beside the acoustic model in `net_dir` (search.rec), each phrase labelled by its
    writer; the model's classes."""
    classes = classes_of(net_dir)
    os.makedirs(work, exist_ok=True)
    # A net with classes of its own for the name's phones said in a phrase has its chains in them.
    chains = [("/%s/" % " ".join(in_net(SPELT.get(phrase) or phrase.strip("/").split(), classes)), label)
              for phrase, label in PHRASES]
    labelled = [a for phrase, label in chains for a in ("--phrase", phrase, "--label", label)]
    said = run(tools["wwe-oracle"], "--text", KEYWORD, "--phones", ",".join(classes), "-o",
               os.path.join(work, "phrase.wav"), *labelled, "--search", os.path.join(net_dir, "search.rec"))
    print("\n".join(said.splitlines()[-len(chains):]))
    return classes


def operating_point(path):
    """The thresholds a development run chose (wakeword-heldout.py --choose), or None."""
    if not path:
        return None
    with open(path) as f:
        return json.load(f)


def spots_in(model, wwe, wav):
    """(label, printed phrase score) of every phrase the printing chain `wwe` spots in `wav`."""
    found, level = [], None
    for line in run(model, "run", wwe, "--input", "audio-pcm=" + wav).splitlines():
        if line.endswith(":") and not line.startswith(" "):
            level = line[:-1]
        m = PHRASE.match(line)
        if m and level == "phrase":
            found.append((m.group(6).strip(), float(m.group(5))))
    return found


def spotted(model, oracle, wwe, text, work):
    wav = os.path.join(work, "check.wav")
    run(oracle, "--text", text, "--voice", "en-us", "-o", wav, "--pad-ms", 600)
    return [label for label, _ in spots_in(model, wwe, wav)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", choices=("full", "ci"), default="full")
    parser.add_argument("--tree", default=os.path.join(ROOT, "build"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--out", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--net", default=None, help="the acoustic model's files, trained already")
    parser.add_argument("--pq", default=None, help="a post-qualification model (pq_model.py --out) to put behind the decoder")
    parser.add_argument("--recipe", choices=sorted(RECIPES), default="all",
                        help="the acoustic model's voices (tests/keyword/voices.py; default %(default)s)")
    parser.add_argument("--mine", action=argparse.BooleanOptionalAction, default=True,
                        help="train twice: the second time with what the first spotted in training's other speech")
    parser.add_argument("--train-pq", action=argparse.BooleanOptionalAction, default=True,
                        help="train the post-qualification model on this model's spots (pq_model.py; not with --pq)")
    parser.add_argument("--operating-point", metavar="JSON", default=COMMITTED_POINT,
                        help="the thresholds a development run chose (wakeword-heldout.py --choose; default the "
                             "committed model's, %(default)s; '' for none)")
    parser.add_argument("--garbage", type=int, default=GARBAGE,
                        help="the garbage reference (Q10 log probability) a phone must beat (default %(default)s)")
    args = parser.parse_args()
    point = operating_point(args.operating_point)
    if point and (point.get("phrase-score-threshold") or 0) > 0 and (args.pq or args.train_pq):
        # The threshold is the decoder's score offset, which also shifts the scores a qualifier
        # behind it reads: it would judge spots unlike those it was trained on.
        sys.exit("an operating point's phrase-score threshold cannot go with a post-qualification "
                 "filter (--pq, --train-pq): the decoder's offset would shift the scores the filter reads")
    work = os.path.abspath(args.work or os.path.join(args.tree, "wakeword-model-work"))
    out = os.path.abspath(args.out)
    if not args.no_build:
        run("cmake", "--build", args.tree, "--target", *TOOLS)
    tools = {name: find_tool(args.tree, name) for name in TOOLS}

    # 1. The acoustic model, trained and checked; its files go to the model directory. With
    # --mine a first model spots over training's other speech, and a second is trained with what
    # it spotted said again (the corpus said once, in the same work directory).
    net_dir = os.path.join(out, "net")
    if args.net:
        os.makedirs(net_dir, exist_ok=True)
        for name in os.listdir(args.net):
            if name != "search.rec":
                shutil.copyfile(os.path.join(args.net, name), os.path.join(net_dir, name))
    else:
        hard = None
        if args.mine:
            # A run taken up again in its work directory keeps the first model and what it mined.
            first, hard = os.path.join(work, "first"), os.path.join(work, "hard.json")
            if os.path.exists(hard):
                print("the first model's mined negatives: %s (from an earlier run)" % hard)
            elif not train_net(args, tools, os.path.join(first, "net"), work):
                return 77
            else:
                write_search(tools, os.path.join(first, "net"), work)
                run("/usr/bin/python3", os.path.join(ROOT, "tests", "keyword", "mine_negatives.py"), first,
                    os.path.join(work, "mine"), "--tools", os.path.dirname(tools["wwe-model"]), "--scale", args.scale,
                    "--out", hard)
        if not train_net(args, tools, net_dir, work, hard):
            return 77

    # 2. The search, each phrase labelled by its writer.
    classes = write_search(tools, net_dir, work)

    # The post-qualification model: given, or trained on the spots of this model's chain.
    pq_dir = args.pq
    if args.train_pq and not args.pq:
        pq_dir = os.path.join(work, "pq")
        run("/usr/bin/python3", os.path.join(ROOT, "tests", "keyword", "pq_model.py"), "--scale", args.scale,
            "--net", net_dir, "--out", pq_dir, tools["wwe-model"], tools["wwe-net"], tools["wwe-speak"],
            os.path.join(work, "pq-work"))
    pq = pq_of(pq_dir, net_dir)
    if point and point.get("qualifier-threshold") is not None:
        if not pq:
            sys.exit("the operating point has a qualifier threshold and the model no qualifier")
        pq["thresholds"] = [int(point["qualifier-threshold"])] * len(pq["thresholds"])

    # 3. The daemon's model; 4. its check through the printing twin.
    wwe = os.path.join(out, "hey-velmora.wwe")
    for printing, path, records, target in (
            (False, os.path.join(out, "hey-velmora.json"), "net/", wwe),
            (True, os.path.join(work, "check.json"), net_dir + "/", os.path.join(work, "check.wwe"))):
        d = description(net_dir, records, classes, printing, args.garbage,
                        point.get("phrase-score-threshold") if point else None)
        with open(path, "w") as f:
            json.dump(with_pq(d, pq, records) if pq else d, f, indent=1)
        run(tools["wwe-model"], "build", path, "-o", target)
    failures = []
    for text, label in SPOKEN:
        found = spotted(tools["wwe-model"], tools["wwe-oracle"], os.path.join(work, "check.wwe"), text, work)
        print("%-40s %s" % (text, " ".join(found) or "-"))
        if found != [label]:
            failures.append("%r gave %s, not %s" % (text, found, label))
    for text in NEAR_MISSES:
        found = spotted(tools["wwe-model"], tools["wwe-oracle"], os.path.join(work, "check.wwe"), text, work)
        print("%-40s %s" % (text, " ".join(found) or "-"))
        if found:
            failures.append("the near miss %r spotted %s" % (text, found))
    for failure in failures:
        print(("FAIL " if args.scale == "full" else "(at this scale not held) ") + failure)
    if failures and args.scale == "full":
        return 1
    print("model: %s (%d bytes); its description hey-velmora.json, the net and search in %s" %
          (wwe, os.path.getsize(wwe), net_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
