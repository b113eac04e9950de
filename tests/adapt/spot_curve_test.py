#!/usr/bin/python3
"""spot_curve.py on score files as the enrollment session test writes them: runs that scored,
runs of which none scored (an enrolled voice neither model spots), and no runs at all. Every
case ends with status 0 and a PNG image; a curve without any score is drawn empty and the output
says so; the counts printed are those of the file.

  spot_curve_test.py <spot_curve.py> <work dir>

Exits 77 (skipped) when Debian's matplotlib is not installed.
"""
import os
import subprocess
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

CASES = [
    # (name, lines of the score file, texts the output must hold, whether it says the curve is empty)
    ("scored", ["base held-out 120", "base held-out -", "base other 30",
                "adapted held-out 250", "adapted held-out 180", "adapted other -"],
     ["base     0: 1/2, 1", "adapted  0: 2/2, 0", "100: 2/2, 0", "200: 1/2, 0"], False),
    ("nothing scored", ["base held-out -", "base other -", "adapted held-out -", "adapted other -"],
     ["base     0: 0/1, 0", "adapted  0: 0/1, 0"], True),
    ("no runs", [], [], True),
]
EMPTY = "no run scored: the curve is empty"


def main():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("skipped: matplotlib (python3-matplotlib) is not installed")
        return 77
    script, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    failures = []
    for name, lines, texts, empty in CASES:
        stem = os.path.join(work, name.replace(" ", "-"))
        with open(stem + ".txt", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        if os.path.exists(stem + ".png"):
            os.remove(stem + ".png")
        run = subprocess.run(["/usr/bin/python3", script, stem + ".txt", stem + ".png"], capture_output=True, text=True)
        print("%s: status %d\n%s%s" % (name, run.returncode, run.stdout, run.stderr))
        if run.returncode != 0:
            failures.append("%s: status %d" % (name, run.returncode))
            continue
        if not os.path.exists(stem + ".png") or open(stem + ".png", "rb").read(8) != PNG_SIGNATURE:
            failures.append("%s: no PNG image" % name)
        for text in texts:
            if text not in run.stdout:
                failures.append("%s: %r not printed" % (name, text))
        if (EMPTY in run.stdout) != empty:
            failures.append("%s: the output %s that the curve is empty" % (name, "does not say" if empty else "says"))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
