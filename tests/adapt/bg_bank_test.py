#!/usr/bin/python3
"""Across adaptation against the SV fixture's background bank through wwe-adapt: a held-out voice
enrolls three phrases and is adapted within and across (one user: across training has only its
background pseudo-user to learn from) with the library's traces on; every phrase triplet finds
its examples in the bank (a triplet inside the phrase among examples of the same phone context, one
at an edge among examples of the same one-sided context: the bank's contexts are the alignment's),
the progress reports hold an across step and the speaker net is made.
Then the refusals of bg-bank and taskgen --sv-from-bank.

  bg_bank_test.py <wwe-adapt> <wwe-speak> <task-data dir> <sv-task dir>
"""
import os
import re
import sys
import tempfile

from adapt_common import manifest, missing, run, say_all

WITHIN, ACROSS = 40, 80


def main():
    adapt, speak, task_dir, sv_dir = sys.argv[1:5]
    why = missing(os.path.join(sv_dir, "sv-task.txt"))
    if why:
        print("SKIPPED:", why)
        return 77
    m = manifest(os.path.join(task_dir, "task-data.txt"))
    voice = m["held-out-voices"].split()[0]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        wavs = [os.path.join(scratch, "e%d.wav" % r) for r in (150, 170, 190)]
        say_all(speak, [(voice, r, 50, m["eft-phrase"], w) for r, w in zip((150, 170, 190), wavs)])
        done = run(adapt, "adapt", os.path.join(sv_dir, "sv-task.rec"), "--user", "alice", "--within", WITHIN,
                   "--across", ACROSS, "--progress", "-v", 3, *wavs)
        out = done.stdout
        wanted = len(re.findall(r"^Finding %d background examples for triplet" % ACROSS, out, re.M))
        found = re.findall(r"FOUND = (\d+) loc, (\d+) vec", out)
        # Each triplet's trace: its classes on a line with ">>" (the last number of each part),
        # then the vectors each pass found.
        passes, contexts = [], None
        for line in out.splitlines():
            if line.startswith("\t") and ">>" in line:
                contexts = [int(re.findall(r"-?\d+", part)[-1]) for part in line.split(">>")]
            hit = re.search(r"FOUND = \d+ loc, \d+ vec  \((\d+) tri \+ (\d+) di", line)
            if hit and contexts:
                passes.append((contexts[0], contexts[-1], int(hit.group(1)), int(hit.group(2))))
                contexts = None
        for left, right, tri, di in passes:
            inside = left >= 0 and right >= 0
            if (tri if inside else di) == 0:
                failures.append("triplet %d >> %d found no %s example" % (left, right, "triphone" if inside else "diphone"))
        kinds = [int(k) for k in re.findall(r"^progress \d+ (\d+)$", out, re.M)]
        print("triplets %d, examples found %s, progress kinds %s" % (wanted, [int(f[0]) for f in found], kinds))
        print("(left, right, triphone vectors, diphone vectors) per triplet:", passes)
        if len(passes) != wanted:
            failures.append("%d triplet traces for %d triplets" % (len(passes), wanted))
        if done.returncode != 0:
            failures.append("adapt failed: " + done.stderr[-2000:])
        if wanted == 0 or len(found) != wanted or any(int(f[0]) != ACROSS for f in found):
            failures.append("not every triplet found its %d examples in the bank" % ACROSS)
        if 1 not in kinds:
            failures.append("no across step was reported")
        if "adapted alice: 3 enrollments, 1 acoustic models, speaker net yes" not in out:
            failures.append("the user was not adapted with a speaker net")

        # Refusals: a task without a search, a list of nothing, the speaker vectors without NNSV.
        empty = os.path.join(scratch, "empty.txt")
        open(empty, "w").close()
        listed = os.path.join(scratch, "one.txt")
        with open(listed, "w") as f:
            f.write("v %s\n" % wavs[0])
        bank = os.path.join(scratch, "bank.rec")
        cases = [
            ([adapt, "bg-bank", os.path.join(task_dir, m["udt"]), "--voices", listed, "-o", bank], "with a search"),
            ([adapt, "bg-bank", os.path.join(task_dir, m["eft"]), "--voices", empty, "-o", bank], "no recordings"),
            ([adapt, "bg-bank", os.path.join(task_dir, m["eft"]), "--voices", listed, "-o", bank], None),
            ([adapt, "taskgen", "--kind", "EFT", "--task-id", "t", "--net", bank, "--fbank", bank, "--context", "0,0,1",
              "--names", bank, "--search", bank, "--params", bank, "--background", bank, "--sv-from-bank",
              "-o", os.path.join(scratch, "t.rec")], "requires --nnsv"),
        ]
        for args, text in cases:
            r = run(*args)
            ok = r.returncode == 0 if text is None else r.returncode != 0 and text in r.stderr
            print("%s %s: exit %d %s" % (args[1], os.path.basename(args[2]), r.returncode, (r.stdout + r.stderr).strip()))
            if not ok:
                failures.append("%s: expected %s" % (" ".join(map(str, args[1:3])), text or "success"))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
