#!/usr/bin/python3
"""Spotted held-out takes against false alarms over the recognition-score threshold, for a base
and an adapted spotting model.

    spot_curve.py <scores> <png>

<scores> holds one line per recording and model: "<model> held-out|other <best score or ->"
("-": nothing spotted). Prints, per model, the spotted counts at a few thresholds and writes the
curve of spotted held-out takes against spotted other recordings, every threshold a point. When
no run scored at all, the curve is empty and the output and the figure say so.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

EMPTY_CURVE = "no run scored: the curve is empty"


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    runs = {}
    for line in open(sys.argv[1]):
        model, kind, score = line.split()
        runs.setdefault(model, {}).setdefault(kind, []).append(None if score == "-" else float(score))
    scores = sorted({s for kinds in runs.values() for ss in kinds.values() for s in ss if s is not None})
    if scores:
        thresholds = [scores[0] - 1] + scores + [scores[-1] + 1]
    else:
        # Nothing spotted anywhere (a voice neither model spots): each model is one point at
        # no spots, and the figure says so.
        thresholds = [0]
        print(EMPTY_CURVE)
    plt.figure(figsize=(5, 4))
    for model, kinds in sorted(runs.items()):
        held, other = kinds.get("held-out", []), kinds.get("other", [])
        count = lambda ss, t: sum(1 for s in ss if s is not None and s >= t)
        xs = [count(other, t) for t in thresholds]
        ys = [100.0 * count(held, t) / max(len(held), 1) for t in thresholds]
        plt.step(xs, ys, where="post", marker=".", label=model)
        print("%-8s %s" % (model, "  ".join("%g: %d/%d, %d" % (t, count(held, t), len(held), count(other, t))
                                           for t in (0, 50, 100, 200))))
    plt.xlabel("other recordings spotted (false alarms)")
    plt.ylabel("held-out takes spotted (%)")
    plt.title("enrolled voice, base and adapted model" + ("" if scores else "\n(" + EMPTY_CURVE + ")"))
    if runs:
        plt.legend()
    plt.grid(alpha=0.3)
    plt.tight_layout()
    plt.savefig(sys.argv[2], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
