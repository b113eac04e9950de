#!/usr/bin/python3
"""Equal error rate of speaker scores, and their DET curve.

    nnsv_eer.py <scores> <max eer> [<png>]

<scores> holds one line per scored utterance: "<voice> target|impostor <score>". Prints the
equal error rate (the point where the false-rejection and false-acceptance rates cross, by
linear interpolation over every threshold) and each voice's mean; writes the curve of false
rejections against false acceptances when a PNG path is given and matplotlib is present.
Exit 0 when the rate is at most <max eer>, 1 otherwise.
"""
import sys

import numpy as np


def rates(target, impostor):
    """False-rejection and false-acceptance rates at every distinct threshold."""
    thresholds = np.unique(np.concatenate([target, impostor, [np.inf]]))
    frr = np.array([(target < t).mean() for t in thresholds])
    far = np.array([(impostor >= t).mean() for t in thresholds])
    return frr, far


def equal_error_rate(target, impostor):
    frr, far = rates(target, impostor)
    diff = far - frr  # falls from above 0 to below 0 as the threshold rises
    k = int(np.argmax(diff <= 0))
    if k == 0:
        return float(far[0] + frr[0]) / 2
    d0, d1 = diff[k - 1], diff[k]
    w = d0 / (d0 - d1) if d0 != d1 else 0.5
    return float((1 - w) * (far[k - 1] + frr[k - 1]) / 2 + w * (far[k] + frr[k]) / 2)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    voices = {}
    for line in open(sys.argv[1]):
        voice, kind, score = line.split()
        voices.setdefault((voice, kind), []).append(float(score))
    target = np.array([s for (v, k), ss in voices.items() if k == "target" for s in ss])
    impostor = np.array([s for (v, k), ss in voices.items() if k == "impostor" for s in ss])
    eer = equal_error_rate(target, impostor)
    for (voice, kind), ss in sorted(voices.items()):
        print("%-4s %-8s mean %7.1f  min %6.0f  max %6.0f" % (voice, kind, np.mean(ss), min(ss), max(ss)))
    print("EER %.3f (%d target, %d impostor scores)" % (eer, len(target), len(impostor)))
    if len(sys.argv) > 3:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
            frr, far = rates(target, impostor)
            plt.figure(figsize=(4, 4))
            plt.plot(far * 100, frr * 100, marker=".")
            plt.plot([0, 100], [0, 100], linestyle=":", color="grey")
            plt.xlabel("false acceptances (%)")
            plt.ylabel("false rejections (%)")
            plt.title("speaker net, EER %.1f %%" % (eer * 100))
            plt.tight_layout()
            plt.savefig(sys.argv[3], dpi=80)
        except ImportError:
            pass
    return 0 if eer <= float(sys.argv[2]) else 1


if __name__ == "__main__":
    sys.exit(main())
