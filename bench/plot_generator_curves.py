#!/usr/bin/python3
"""Plots two curves of the oscillator and modulated-delay family measured through the module
harness: the fract32 gain computer's settled gain against its static curve, and the fract32
four-point weights against the Lagrange formula over the fraction.

Usage: plot_generator_curves.py <module harness library> <png>
"""
import os
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dsp-runtime", "modules", "tests"))
import module_reference as ref  # noqa: E402
import spectral_reference  # noqa: E402
from generator_reference import lagrange4  # noqa: E402
from spectral_reference import fw  # noqa: E402

ref.LIB = ref.load(sys.argv[1])
Q31 = 2.0 ** 31


def layout(wires, modules):
    return ref.Layout(spectral_reference.describe(wires, modules))


levels = np.arange(-70.0, 0.1, 2.5)
gains = []
for level_db in levels:
    lay = layout({"x": (32, 1, False), "g": (32, 1, False)},
                 [("gc", 0xBEEF0CB2, ["x"], ["g"], [fw(-20.0), fw(-3.0), fw(4.0)] + [0] * 14)])
    lay.write("x", np.full((32, 1), int(round(10 ** (level_db / 20) * (Q31 - 1))), np.int32))
    for _ in range(8):
        lay.pump()
    gains.append(20 * np.log10(lay.read("g", np.int32)[-1, 0] / Q31))
    lay.close()

fractions = np.arange(64) / 64
taps = []
for u in fractions:
    lay = layout({"c": (16, 1, False), "x": (16, 1, False), "y": (16, 1, False)},
                 [("d", 0xBEEF0CE7, ["c", "x"], ["y"], [32, fw(5 + u), 0, 0, 0, 0, 0, 0])])
    impulse = np.zeros((16, 1), np.int32)
    impulse[0] = 0x7FFFFFFF
    lay.write("x", impulse)
    lay.pump()
    taps.append(lay.read("y", np.int32)[3:7, 0] / Q31)
    lay.close()
taps = np.array(taps)

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
left.plot(levels, gains, "o", label="module, settled")
left.plot(levels, -3.0 - np.maximum(levels + 20.0, 0) * 0.75, label="static curve: -20 dB, 4:1, -3 dB")
left.set_xlabel("input level (dBFS)")
left.set_ylabel("gain (dB)")
left.set_title("fract32 gain computer")
left.grid(alpha=0.3)
left.legend(fontsize=8)
exact = np.array([lagrange4(u) for u in fractions])
for k, name in enumerate(("h(-1)", "h(0)", "h(1)", "h(2)")):
    right.plot(fractions, taps[:, k], ".", label=name + " module")
    right.plot(fractions, exact[:, k], "-", alpha=0.5)
right.set_xlabel("fraction u")
right.set_ylabel("weight")
right.set_title("four-point Q31 weights (dots) and Lagrange (lines)")
right.grid(alpha=0.3)
right.legend(fontsize=8)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
print("largest weight error against Lagrange: %.2e" % np.max(np.abs(taps - exact)))
