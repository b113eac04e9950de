#!/usr/bin/python3
"""wwe-adapt adapt --progress on the fixture's EFT and UDT tasks: a held-out voice says the phrase
(EFT) or a word of its own (UDT) three times (wwe-speak, sox -R pads and resamples to 16 kHz), the
user is enrolled, checked and adapted within itself (the UDT user over its own word search, with
the task's speaker-verification method and so a background pseudo-user); the printed percentages
never fall and end at 100, and the within step is reported. sv-score refuses a task without
speaker-net parameters. A recording that is no WAV file is refused with a message, never a crash.

  adapt_progress_test.py <wwe-adapt> <wwe-speak> <task-data directory>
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
    task = os.path.join(directory, m["eft"])
    voice = m["held-out-voices"].split()[0]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for kind, text in (("eft", m["eft-phrase"]), ("udt", "marble")):
            wavs = []
            for k, rate in enumerate((150, 175, 200)):
                wavs.append(say(speak, voice, rate, text, os.path.join(scratch, "%s-take%d.wav" % (kind, k))))

            task = os.path.join(directory, m[kind])
            result = run(adapt, "adapt", task, "--user", "alice", "--within", "20", "--progress", *wavs)
            print(kind, result.stdout, result.stderr)
            if result.returncode != 0:
                failures.append("%s: adapt failed: %s" % (kind, result.stderr))
            reports = [line.split() for line in result.stdout.splitlines() if line.startswith("progress ")]
            percents = [int(r[1]) for r in reports]
            if not percents or percents[-1] != 100:
                failures.append("%s: the percentages %s do not end at 100" % (kind, percents))
            if any(b < a for a, b in zip(percents, percents[1:])):
                failures.append("%s: the percentages %s fall" % (kind, percents))
            if not any(r[2] == "0" for r in reports):
                failures.append("%s: no within step reported: %s" % (kind, reports))
            if "adapted alice: 3 enrollments, 1 acoustic models" not in result.stdout:
                failures.append("%s: no summary of the adapted user" % kind)

        # sv-score needs speaker-net parameters, which these tasks do not carry.
        result = run(adapt, "sv-score", task, "--user", "bob", "--enroll", wavs[0], wavs[1])
        if result.returncode != 1 or "no speaker-net parameters" not in result.stderr:
            failures.append("sv-score without speaker-net parameters gave %d: %s" % (result.returncode, result.stderr))

        bogus = os.path.join(scratch, "bogus.wav")
        open(bogus, "wb").write(b"RIFF\x10\x00\x00\x00WAVEnope")
        result = run(adapt, "adapt", task, "--user", "bob", "--progress", bogus)
        if result.returncode != 1 or "bogus.wav" not in result.stderr:
            failures.append("a broken WAV file gave %d: %s" % (result.returncode, result.stderr))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
