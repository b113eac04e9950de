"""Helpers of the enrollment tests: wwe-adapt as a subprocess and the recordings fixture's
manifest (make_enroll_recordings.py)."""
import json
import os
import subprocess
import sys

CHECKS = ["energy-min", "energy-stddev", "silence-begin", "silence-end", "snr", "rec-variance",
          "poor-rec-limit", "clipping", "vowel-duration", "repetition", "silence-in-phrase", "spot"]


class Tool:
    def __init__(self, program, directory):
        self.program = os.path.abspath(program)
        self.directory = os.path.abspath(directory)
        manifest = os.path.join(directory, "recordings.json")
        if not os.path.exists(manifest):
            print("SKIPPED: no recordings in %s (the wakeword_adapt_enroll_recordings fixture made none)" % directory)
            sys.exit(77)
        with open(manifest) as f:
            self.manifest = json.load(f)

    def path(self, name):
        return os.path.join(self.directory, name)

    def run(self, *args):
        """(exit status, standard output, standard error); a signal or a sanitizer report is a failure."""
        done = subprocess.run([self.program, *map(str, args)], capture_output=True, text=True, errors="replace", timeout=120,
                              cwd=self.directory)
        if done.returncode < 0 or done.returncode > 2 or "Sanitizer" in done.stderr:
            sys.exit("wwe-adapt %s: exit %d\n%s" % (" ".join(map(str, args)), done.returncode, done.stderr))
        return done.returncode, done.stdout, done.stderr

    def json(self, *args):
        status, out, err = self.run(*args)
        if status != 0:
            sys.exit("wwe-adapt %s failed: %s" % (" ".join(map(str, args)), err))
        return json.loads(out)


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]))
            diagonal = up
    return row[len(b)]
