#!/usr/bin/python3
"""Plot of an enrollment's real-time factor and its shares against the number of noisy copies.

Usage: plot_enroll_bench.py <wakeword_enroll_bench> <output directory>

Writes enroll-copies.png: the real-time factor of one 3 s enrollment with 0, 6 and 18 copies,
stacked by the shares of resampling, copies (mixing and reverberation), features and search,
with the feature pass alone as the anchor line, all from one run.
"""
import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(bench, out_dir):
    run = subprocess.run([bench, "--benchmark_format=json"], check=True, capture_output=True, text=True)
    rows, anchor = [], None
    for b in json.loads(run.stdout)["benchmarks"]:
        if b["name"].startswith("BM_FeaturePassAlone"):
            anchor = b["rtf"]
        elif b["name"].startswith("BM_Enroll/"):
            rows.append((int(b["name"].split("/")[1]), b))
    rows.sort()
    parts = ["resample", "copies", "features", "search"]
    fig, ax = plt.subplots(figsize=(7, 5))
    bottom = [0.0] * len(rows)
    xs = [str(n) for n, _ in rows]
    for part in parts:
        heights = [b["rtf"] * b[part] for _, b in rows]
        ax.bar(xs, heights, bottom=bottom, label=part)
        bottom = [x + h for x, h in zip(bottom, heights)]
    ax.plot(xs, [b["rtf"] for _, b in rows], "ko-", label="enrollment (measured)")
    if anchor is not None:
        ax.axhline(anchor, color="gray", linestyle="--", label="feature pass alone")
    ax.set_xlabel("noisy copies")
    ax.set_ylabel("real-time factor (3 s recording)")
    ax.set_title("Enrollment of one 3 s recording")
    ax.legend()
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "enroll-copies.png")
    fig.savefig(path, dpi=100)
    print(path)
    for n, b in rows:
        print(f"{n:2d} copies: rtf {b['rtf']:.4f} " + " ".join(f"{p} {b[p]:.3f}" for p in parts))
    print(f"feature pass alone: rtf {anchor:.5f}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
