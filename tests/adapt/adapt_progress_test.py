#!/usr/bin/python3
"""wwe-adapt adapt --progress on the fixture's EFT task: a held-out voice says the phrase three
times (wwe-speak, sox pads and resamples to 16 kHz), the user is enrolled, checked and adapted
within itself; the printed percentages never fall and end at 100, and the within step is
reported. A recording that is no WAV file is refused with a message, never a crash.

  adapt_progress_test.py <wwe-adapt> <wwe-speak> <task-data directory>
"""
import os
import shutil
import subprocess
import sys
import tempfile


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300)


def manifest(directory):
    entries = {}
    with open(os.path.join(directory, "task-data.txt")) as f:
        for line in f:
            key, _, rest = line.strip().partition(" ")
            entries[key] = rest
    return entries


def main():
    adapt, speak, directory = sys.argv[1:4]
    if not os.path.exists(os.path.join(directory, "task-data.txt")):
        print("SKIPPED: the task-data fixture made nothing")
        return 77
    if shutil.which("sox") is None:
        print("SKIPPED: sox is not installed")
        return 77
    m = manifest(directory)
    task = os.path.join(directory, m["eft"])
    voice = m["held-out-voices"].split()[0]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        wavs = []
        for k, rate in enumerate((150, 175, 200)):
            raw, wav = os.path.join(scratch, "raw%d.wav" % k), os.path.join(scratch, "take%d.wav" % k)
            result = run(speak, "--voice", voice, "--rate", str(rate), "--text", m["eft-phrase"], "-o", raw)
            if result.returncode != 0:
                sys.exit("wwe-speak failed: " + result.stderr)
            subprocess.run(["sox", raw, "-r", "16000", "-b", "16", wav, "pad", "0.4", "0.4"], check=True)
            wavs.append(wav)

        result = run(adapt, "adapt", task, "--user", "alice", "--within", "20", "--progress", *wavs)
        print(result.stdout, result.stderr)
        if result.returncode != 0:
            failures.append("adapt failed: " + result.stderr)
        reports = [line.split() for line in result.stdout.splitlines() if line.startswith("progress ")]
        percents = [int(r[1]) for r in reports]
        if not percents or percents[-1] != 100:
            failures.append("the percentages %s do not end at 100" % percents)
        if any(b < a for a, b in zip(percents, percents[1:])):
            failures.append("the percentages %s fall" % percents)
        if not any(r[2] == "0" for r in reports):
            failures.append("no within step reported: %s" % reports)
        if "adapted alice: 3 enrollments, 1 acoustic models" not in result.stdout:
            failures.append("no summary of the adapted user")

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
