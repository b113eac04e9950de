#!/usr/bin/python3
"""Makes the UDT phone net of the adaptation tests and commits it to tests/adapt/udt-net/.

The net (tests/adapt/udt_net.py) is trained from espeak-ng speech of the training voices over the
committed keyword model's filter bank (tests/keyword/model/fbank-norm.rec), with the project's
tools: wwe-speak, wwe-feature-check, wwe-train-check and wwe-net. The adaptation fixture
(tests/adapt/make_task_data.py) makes its UDT task of the committed net instead of training one
on every run; it refuses a net made over another filter bank than the keyword model's.

Written to the output directory: udt-net.rec (the stored net, "dnn/cC") and net.txt, one
"<key> <value>" a line: "phonemes" (the net's classes in order, ".pau" last), "context"
(LEFT,RIGHT,MASK of the feature context), "fbank-sha256" (of the filter bank it was trained
over), "corpus" (recordings and frames) and "training" (the trainer's last line).

usage: scripts/make-udt-net.py [--scale full|ci] [--tree build] [--no-build]
                               [--out tests/adapt/udt-net] [--work DIR]
--scale ci trains on two voices for one epoch: every stage runs (the test trees run it so). Without
--no-build the tools are built in the release tree first.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "adapt"))
import udt_net  # noqa: E402

TOOLS = ("wwe-speak", "wwe-feature-check", "wwe-train-check", "wwe-net")


def find_tool(tree, name):
    for top in ("tools", "wakeword"):
        for folder, _, files in os.walk(os.path.join(tree, top)):
            if name in files:
                return os.path.join(folder, name)
    sys.exit("%s not found under %s (build it, or give --tree)" % (name, tree))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", choices=("full", "ci"), default="full")
    parser.add_argument("--tree", default=os.path.join(ROOT, "build"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--out", default=os.path.join(ROOT, "tests", "adapt", "udt-net"))
    parser.add_argument("--fbank", default=os.path.join(ROOT, "tests", "keyword", "model", "fbank-norm.rec"))
    parser.add_argument("--work")
    args = parser.parse_args()
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    if not args.no_build:
        subprocess.run(["flock", "/tmp/qw-build.lock", "cmake", "--build", args.tree, "--target", *TOOLS], check=True)
    speak, check, train, net = (find_tool(args.tree, t) for t in TOOLS)
    os.makedirs(args.out, exist_ok=True)
    work = args.work or tempfile.mkdtemp(prefix="udt-net-")
    os.makedirs(work, exist_ok=True)
    scale = {} if args.scale == "full" else {"bases": udt_net.BASES[:1], "variants": udt_net.TRAIN_VARIANTS[:2],
                                             "epochs": 1}
    trainer = udt_net.Trainer(speak, check, train, net, args.fbank, work, **scale)
    phonemes, last, recordings, frames = trainer.train()
    shutil.copyfile(os.path.join(work, "udt-net.rec"), os.path.join(args.out, "udt-net.rec"))
    with open(args.fbank, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(args.out, "net.txt"), "w") as f:
        f.write("phonemes %s\ncontext %d,%d,%d\nfbank-sha256 %s\ncorpus %d recordings, %d frames\ntraining %s\n"
                % (" ".join(phonemes + [".pau"]), udt_net.LEFT, udt_net.RIGHT, udt_net.subframes(), digest,
                   recordings, frames, last))
    if not args.work:
        shutil.rmtree(work)
    print(open(os.path.join(args.out, "net.txt")).read().strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
