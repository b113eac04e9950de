"""Helpers of the enrollment tests: wwe-adapt as a subprocess and the recordings fixture's
manifest (make_enroll_recordings.py)."""
import json
import os
import re
import subprocess
import sys
import tempfile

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

    def run_all(self, calls):
        """run() of every argument list of `calls`, in order, in one `wwe-adapt batch` process."""
        # Names that are no UTF-8 reach the tool as the bytes they stand for, as on a command line.
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8", errors="surrogateescape") as f:
            f.write("".join("\t".join(map(str, args)) + "\n" for args in calls))
            f.flush()
            done = subprocess.run([self.program, "batch", f.name], capture_output=True, text=True, errors="replace",
                                  timeout=120 * max(1, len(calls)), cwd=self.directory)
        outs = re.split(r"^@@ run \d+\n", done.stdout, flags=re.M)[1:]
        errs = re.split(r"^@@ run \d+\n", done.stderr, flags=re.M)[1:]
        results = []
        for args, out, err in zip(calls, outs, errs):
            status = re.search(r"^@@ exit (-?\d+)\n\Z", out, re.M)
            if status is None or int(status.group(1)) > 2 or "Sanitizer" in err:
                break
            results.append((int(status.group(1)), out[:status.start()], err))
        if done.returncode != 0 or len(results) != len(calls):
            args = calls[len(results)] if len(results) < len(calls) else calls[-1]
            sys.exit("wwe-adapt %s: exit %d\n%s" % (" ".join(map(str, args)), done.returncode,
                                                    errs[len(results)] if len(errs) > len(results) else done.stderr))
        return results

    def json_all(self, calls):
        """json() of every argument list of `calls`, in one `wwe-adapt batch` process."""
        parsed = []
        for args, (status, out, err) in zip(calls, self.run_all(calls)):
            if status != 0:
                sys.exit("wwe-adapt %s failed: %s" % (" ".join(map(str, args)), err))
            parsed.append(json.loads(out))
        return parsed


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]))
            diagonal = up
    return row[len(b)]
