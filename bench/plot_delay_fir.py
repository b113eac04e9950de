#!/usr/bin/python3
"""Plots dsp_delay_fir_bench's JSON output: the partitioned-convolution chain and the FFTW
overlap-save anchor per 256-sample hop against the filter length.

Usage: plot_delay_fir.py <benchmark json> <png>
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

results = json.load(open(sys.argv[1]))["benchmarks"]
fig, ax = plt.subplots(figsize=(6, 4))
for prefix, label in (("PartitionedChain", "window, FFT, partitioned module, inverse, cut"),
                      ("FftwOverlapSave", "FFTW overlap-save, one FFT of twice the filter")):
    points = sorted((int(r["name"].split("/")[1]) * 256, 16000.0 * r["budget_pct"] / 100.0)
                    for r in results if r["name"].startswith(prefix + "/"))
    ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label)
ax.set_xscale("log", base=2)
ax.set_xlabel("filter length (taps)")
ax.set_ylabel("CPU time per 256-sample hop (us)")
ax.set_title("Partitioned convolution, release build")
ax.grid(True, which="both", alpha=0.3)
ax.legend(fontsize=8)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
