#!/usr/bin/python3
"""Plot of the FFT module classes' time per transform against the size, beside FFTW.

Usage: plot_spectral_modules.py <dsp_spectral_bench> <output directory>

Writes fft-module-time.png: ns per transform for N = 256 ... 4096 of the float classes (complex,
real, inverse real), the fract32 classes up to 1024, and fftwf's c2c, r2c and c2r plans, all from
one run. Run it on a quiet core (taskset -c 0) for figures worth comparing.
"""
import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NAMES = {"0xBEEF0CCE": "complex float", "0xBEEF0CF5": "real float", "0xBEEF0D09": "inverse real float",
         "0xBEEF0CCD": "complex fract32", "0xBEEF0CF4": "real fract32", "0xBEEF0D08": "inverse real fract32"}


def main(bench, out_dir):
    run = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2",
                          "--benchmark_filter=FftModule|Fftw"], check=True, capture_output=True, text=True)
    series = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        family, kind, size = b["name"].split("/")
        label = NAMES.get(kind, "fftwf " + kind) if family == "FftModule" else "fftwf " + kind
        series.setdefault(label, []).append((int(size), b["cpu_time"]))
    fig, ax = plt.subplots(figsize=(9, 6))
    for label, points in sorted(series.items()):
        points.sort()
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label,
                linestyle="--" if label.startswith("fftwf") else "-")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("N")
    ax.set_ylabel("ns per transform (one channel, module call included)")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "fft-module-time.png"), dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
