#!/usr/bin/python3
"""Plots of the DSP arithmetic kernels.

Usage: plot_arithmetic_kernels.py <dsp_arithmetic_kernel_bench> <libdsp_kernels_cabi.so> <output directory>

Writes
- arithmetic-kernel-throughput.png: bytes read plus written per second against the vector
  length, each streaming kernel beside memcpy from the same run;
- decibel-kernel-error.png: the error of the fast decibel kernels against the true values,
  beside the exact (logf/expf) forms, across their range.
Run the benchmark on a quiet core (taskset -c 0) for figures worth comparing.
"""
import ctypes
import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

STREAMING = ["Memcpy", "VecAdd", "VecMulFract", "VecMacFract", "VecMacSmooth", "VecScaleOffsetFract",
             "VecFloatToFract"]


def throughput(bench, out_dir):
    run = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.2",
                          "--benchmark_filter=BM_(" + "|".join(STREAMING) + ")/"],
                         check=True, capture_output=True, text=True)
    results = json.loads(run.stdout)["benchmarks"]
    fig, ax = plt.subplots(figsize=(8, 5))
    for name in STREAMING:
        points = sorted((int(r["name"].split("/")[1]), r["bytes_per_second"] / 1e9)
                        for r in results if r["name"].startswith("BM_" + name + "/"))
        sizes, rates = zip(*points)
        ax.plot(sizes, rates, marker="o", label=name, linestyle="--" if name == "Memcpy" else "-")
        print(f"{name:22s} " + "  ".join(f"{s:>8d}: {r:7.2f} GB/s" for s, r in points))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("elements")
    ax.set_ylabel("GB/s (bytes read + written)")
    ax.set_title("Streaming DSP kernels beside memcpy (one run)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "arithmetic-kernel-throughput.png"), dpi=110)


def decibel_errors(library, out_dir):
    lib = ctypes.CDLL(library)
    for name in ("VecDb20", "VecDb20Approx", "VecUndb20", "VecUndb20Approx"):
        getattr(lib, "qwk_" + name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32]

    def run(name, x):
        out = np.zeros_like(x)
        getattr(lib, "qwk_" + name)(x.ctypes.data, out.ctypes.data, len(x))
        return out

    levels = np.float32(10.0 ** np.linspace(-6, 1, 20001))
    true_db = 20 * np.log10(levels.astype(np.float64))
    db = np.float32(np.linspace(-120, 20, 20001))
    true_gain = 10.0 ** (db.astype(np.float64) / 20)

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7))
    top.plot(true_db, run("VecDb20Approx", levels) - true_db, label="VecDb20Approx", lw=0.8)
    top.plot(true_db, run("VecDb20", levels) - true_db, label="VecDb20 (logf)", lw=0.8)
    top.set_xlabel("level (dB)")
    top.set_ylabel("error (dB)")
    top.set_title("Linear to decibels: error against 20 log10|x|")
    top.legend()
    top.grid(alpha=0.3)
    bottom.plot(db, 20 * np.log10(run("VecUndb20Approx", db) / true_gain), label="VecUndb20Approx", lw=0.8)
    bottom.plot(db, 20 * np.log10(run("VecUndb20", db) / true_gain), label="VecUndb20 (expf)", lw=0.8)
    bottom.set_xlabel("gain (dB)")
    bottom.set_ylabel("error (dB)")
    bottom.set_title("Decibels to linear: error against 10^(x/20)")
    bottom.legend()
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "decibel-kernel-error.png"), dpi=110)


def main():
    bench, library, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    throughput(bench, out_dir)
    decibel_errors(library, out_dir)


if __name__ == "__main__":
    main()
