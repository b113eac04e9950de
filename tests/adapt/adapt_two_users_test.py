#!/usr/bin/python3
"""wwe-adapt adapt --progress with two users on the fixture's EFT task: two held-out voices each
say the phrase three times; bob is enrolled and adapted first, then alice within and across
(across needs the second user). Alice's percentages never fall, end at 100 and report the across
step. With a progress callback that answers 0 from its first report on, the adaptation ends with
36 after one report, and bob's slots are as the full run left them.

  adapt_two_users_test.py <wwe-adapt> <wwe-speak> <task-data directory>
"""
import os
import sys
import tempfile

from adapt_common import manifest, missing, run, say


def main():
    adapt, speak, directory = sys.argv[1:4]
    why = missing(os.path.join(directory, "task-data.txt"))
    if why:
        print("SKIPPED:", why)
        return 77
    m = manifest(os.path.join(directory, "task-data.txt"))
    held = m["held-out-voices"].split()
    task = os.path.join(directory, m["eft"])
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        takes = {}
        for who, voice in (("alice", held[0]), ("bob", held[2])):
            for rate in (150, 175, 200):
                wav = os.path.join(scratch, "%s-%d.wav" % (who, rate))
                takes.setdefault(who, []).append(say(speak, voice, rate, m["eft-phrase"], wav))

        def adapt_alice(*extra):
            return run(adapt, "adapt", task, "--user", "alice", "--within", 20, "--across", 20, "--progress",
                       "--adapt-other", "--other", "bob", "--other-wav", *takes["bob"], *extra, "--", *takes["alice"])

        def users(stdout):
            return {l.split(":")[0]: l for l in stdout.splitlines() if l.startswith("user ")}

        full = adapt_alice()
        print(full.stdout, full.stderr)
        reports = [l.split() for l in full.stdout.splitlines() if l.startswith("progress ")]
        percents = [int(r[1]) for r in reports]
        if full.returncode != 0:
            failures.append("adapt failed: " + full.stderr)
        if not percents or percents[-1] != 100 or any(b < a for a, b in zip(percents, percents[1:])):
            failures.append("the percentages %s fall or do not end at 100" % percents)
        if not any(r[2] == "1" for r in reports):
            failures.append("no across step reported: %s" % reports)

        stopped = adapt_alice("--stop-after", 1)
        print(stopped.stdout, stopped.stderr)
        if stopped.returncode != 1 or "failed with 36" not in stopped.stderr:
            failures.append("a callback answering 0 gave %d: %s" % (stopped.returncode, stopped.stderr))
        if len([l for l in stopped.stdout.splitlines() if l.startswith("progress ")]) != 1:
            failures.append("the adaptation went on after the callback answered 0")
        before, after = users(full.stdout).get("user bob"), users(stopped.stdout).get("user bob")
        if before is None or before != after:
            failures.append("bob's slots changed: %s / %s" % (before, after))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
