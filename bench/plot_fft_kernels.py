#!/usr/bin/python3
"""Plot of the FFT kernels' time per transform against the size, beside their anchors.

Usage: plot_fft_kernels.py <dsp_fft_kernel_bench> <output directory>

Writes fft-kernel-time.png: ns per transform for N = 64 ... 1024 of the real FFT (ours, KissFFT,
the float plans, FFTW when built in) and the complex FFT (fract32, float, KissFFT, FFTW), all from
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
                          "--benchmark_filter=Fft"], check=True, capture_output=True, text=True)
    series = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        name, size = b["name"].split("/")
        series.setdefault(name, []).append((int(size), b["real_time"]))
    fig, axes = plt.subplots(1, 2, figsize=(12, 5))
    for ax, kind in zip(axes, ("RealFft", "ComplexFft")):
        for name, points in sorted(series.items()):
            if name.startswith(kind):
                points.sort()
                ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=name.split("_", 1)[1])
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("N")
        ax.set_ylabel("ns per transform")
        ax.set_title(kind)
        ax.legend()
        ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "fft-kernel-time.png"), dpi=100)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
