#!/usr/bin/python3
"""Convergence of the adaptive filters over time, as a PNG.

Usage: plot_adaptive_convergence.py <path of the module harness library> [FILE.png]

Left: misalignment of the time-domain NLMS filters (float and fract32) identifying a random
16-tap FIR from white noise, per block of 64 samples. Right: residual error power of the
frequency-domain NLMS pair identifying a per-bin 3-tap complex FIR, per spectrum. The default
output is adaptive-convergence.png in the current directory.
"""
import os
import sys

import numpy as np
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dsp-runtime", "modules", "tests"))

import matplotlib  # noqa: E402
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import module_reference as ref  # noqa: E402


def main():
    ref.LIB = ref.load(sys.argv[1])
    out = sys.argv[2] if len(sys.argv) > 2 else "adaptive-convergence.png"
    import adaptive_reference as adaptive
    from spectral_reference import fw

    taps, block, blocks = adaptive.TAPS, adaptive.BLOCK, 120
    h = adaptive.unknown_system()
    x = np.random.default_rng(9).standard_normal(blocks * block) * 0.2
    d = signal.lfilter(h, 1.0, x)
    curves = {"float NLMS": [], "fract32 NLMS": []}
    float_layout = ref.Layout(ref.describe(
        {"d": (block, 1), "x": (block, 1), "y": (block, 1), "e": (block, 1), "w": (taps, 1)},
        [("nlms", 0xBEEF0D0C, ["d", "x"], ["y", "e", "w"], [taps, taps, fw(0.1), 0])]))
    fract_layout = ref.Layout(ref.describe(
        {"x": (block, 1), "d": (block, 1), "y": (block, 1), "e": (block, 1)},
        [("nlms", 0xBEEF0D0D, ["x", "d"], ["y", "e"], [taps, fw(0.1), 0, 0, 0, 0, 0, 0])]))
    q = 2.0 ** 31
    for b in range(blocks):
        part = slice(b * block, (b + 1) * block)
        float_layout.write("d", d[part, None].astype(np.float32))
        float_layout.write("x", x[part, None].astype(np.float32))
        float_layout.pump()
        curves["float NLMS"].append(adaptive.misalignment_db(float_layout.read("w")[:, 0].astype(np.float64), h))
        fract_layout.write("x", np.round(x[part, None] * q).astype(np.int32))
        fract_layout.write("d", np.round(d[part, None] * q).astype(np.int32))
        fract_layout.pump()
        w = fract_layout.get("nlms", 8 + 9, taps, np.int32, pointer=True)[::-1] / q
        curves["fract32 NLMS"].append(adaptive.misalignment_db(w, h))

    xs, ds = adaptive.spectral_problem(blocks=300)
    residual = {}
    for class_id, name in ((0xBEEF0D2D, "0xBEEF0D2D immediate"), (0xBEEF0D60, "0xBEEF0D60 deferred")):
        wire = (2 * xs.shape[1], 1, True)
        layout = ref.Layout(ref.describe({"x": wire, "d": wire, "y": wire, "e": wire},
                                         [("fd", class_id, ["x", "d"], ["y", "e"], [4, 3, fw(0.5), fw(1e-6), 0])]))
        _, e = adaptive.run_spectral(layout, xs, ds)
        residual[name] = 10 * np.log10(np.sum(np.abs(e) ** 2, axis=1) / np.sum(np.abs(ds) ** 2, axis=1))

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    for name, curve in curves.items():
        left.plot(np.arange(1, blocks + 1) * block, curve, label=name)
    left.set(xlabel="samples", ylabel="misalignment (dB)", title="time-domain NLMS, 16 taps, mu 0.1")
    for name, curve in residual.items():
        right.plot(curve, label=name, linestyle="--" if "deferred" in name else "-")
    right.set(xlabel="spectra", ylabel="residual / desired (dB)", title="per-bin NLMS, 33 bins, 3 taps")
    for axis in (left, right):
        axis.grid(True)
        axis.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(out)


if __name__ == "__main__":
    main()
