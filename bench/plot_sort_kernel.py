#!/usr/bin/python3
"""Plot of SortFloats' time per element against the size, beside std::sort.

Usage: plot_sort_kernel.py <dsp_level_kernel_bench> <output directory>

Writes sort-kernel-time.png: ns per element for n = 32 ... 4096 random floats, both sorts from
one run. Run it on a quiet core (taskset -c 0) for figures worth comparing.
"""
import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(bench, out_dir):
    run = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2",
                          "--benchmark_filter=Sort"], check=True, capture_output=True, text=True)
    series = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        name, size, equal = b["name"].split("/")
        if equal == "0":  # random input; the all-equal rows are read from the table
            series.setdefault(name[3:], []).append((int(size), b["real_time"] / int(size)))
    fig, ax = plt.subplots(figsize=(7, 5))
    for name, points in sorted(series.items()):
        points.sort()
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=name)
    ax.set_xscale("log", base=2)
    ax.set_xlabel("n")
    ax.set_ylabel("ns per element")
    ax.set_title("Sorting random floats")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "sort-kernel-time.png"), dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
