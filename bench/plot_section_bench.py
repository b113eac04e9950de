#!/usr/bin/python3
"""Runs dsp_section_bench and plots ns per sample and section against the channel count.

Usage: plot_section_bench.py <dsp_section_bench> <out.png>

The float and fract32 cascade classes at 1, 2, 4 and 6 channels, with the plain one-channel
loop and the float single section as horizontal anchors.
"""
import json
import subprocess
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    bench, png = sys.argv[1:3]
    done = subprocess.run([bench, "--benchmark_filter=Cascade|Section", "--benchmark_format=json",
                           "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                          capture_output=True, text=True, check=True)
    rows = [b for b in json.loads(done.stdout)["benchmarks"] if b.get("aggregate_name") == "median"]
    series = {}
    for b in rows:
        name = b["run_name"]
        family, _, arg = name.partition("/")
        series.setdefault(family, []).append((int(arg.split(":")[-1]) if arg else 1, b["per_sample_section"] * 1e9))
    fig, ax = plt.subplots(figsize=(6, 4))
    for family in ("BM_FloatCascade", "BM_FractCascade"):
        points = sorted(series.get(family, []))
        ax.plot([p[0] for p in points], [p[1] for p in points], "o-", label=family[3:])
    for family in ("BM_PlainCascadeLoop", "BM_FloatSection"):
        for _, value in series.get(family, []):
            ax.axhline(value, linestyle="--", label=family[3:] + " (1 channel)", color="grey" if "Plain" in family
                       else "black")
    ax.set_xlabel("channels")
    ax.set_ylabel("ns per sample and section")
    ax.set_xticks([1, 2, 4, 6])
    ax.set_ylim(bottom=0)
    ax.legend()
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=120)
    for family, points in sorted(series.items()):
        print(family, ", ".join("%s: %.2f ns" % p for p in sorted(points)))


if __name__ == "__main__":
    main()
