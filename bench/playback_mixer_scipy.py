#!/usr/bin/python3
"""The test-audio mixer's real-time factor beside scipy.signal.lfilter on the same sections.

Usage: playback_mixer_scipy.py <bench_playback_mixer> <mixer-probe> [--plot FILE.png]

Runs the mixer benchmark (no bands, 3 bands per channel in each design, the 81-filter build per
design, memcpy), then times lfilter over the same fourth-order sections (3 bands on each of 4
channels, 1 s of 48 kHz noise) in this process, and prints one table. With --plot, the responses
of the four designs at +-6 dB are drawn, and the share of real time the mixer takes.
"""
import json
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy import signal

RATE = 48000
CHANNELS = 4
BANDS = ((250, 100, -6), (1000, 200, 6), (4000, 800, 3))  # as in the C++ benchmark
DESIGNS = ("butterworth", "chebyshev1", "chebyshev2", "elliptic")
RUNS = 7


def probe(tool, *args):
    return json.loads(subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout)


def sections_for(tool, design):
    out = []
    for centre, width, gain in BANDS:
        out += probe(tool, "--design", design, "--centre", str(centre), "--width", str(width), "--gain", str(gain),
                     "--samples", "1")["sections"]
    return out


def lfilter_seconds(sections):
    x = np.random.default_rng(1).uniform(-0.25, 0.25, (CHANNELS, RATE))
    def run():
        y = x
        for s in sections:
            y = signal.lfilter(s["b"], s["a"], y, axis=-1)
        return y
    run()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    bench, tool = sys.argv[1], sys.argv[2]
    plot = sys.argv[sys.argv.index("--plot") + 1] if "--plot" in sys.argv else None
    raw = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"], check=True, capture_output=True, text=True)
    results = {b["run_name"]: b for b in json.loads(raw.stdout)["benchmarks"] if b["aggregate_name"] == "median"}

    def rtf(name):
        return results[name]["audio_s_per_s"]

    print(f"{'4 ch at 48 kHz, blocks of 1024 frames':44s} {'audio s per s':>14s}")
    print(f"{'memcpy of the block (anchor)':44s} {rtf('memcpyBlock'):14.0f}")
    print(f"{'mixer, no bands (as used)':44s} {rtf('mixerNoBands'):14.0f}")
    ratios = {}
    for i, design in enumerate(DESIGNS, 1):
        ours = rtf(f"mixerThreeBands/design:{i}")
        theirs = 1.0 / lfilter_seconds(sections_for(tool, design))
        ratios[design] = (ours, theirs)
        print(f"{'mixer, 3 bands, ' + design:44s} {ours:14.1f}")
        print(f"{'  scipy lfilter, same sections (anchor)':44s} {theirs:14.1f}")
    print()
    for i, design in enumerate(DESIGNS, 1):
        r = results[f"buildBandFilters/design:{i}"]
        print(f"81 filters of one band, {design:12s} {r['real_time']:9.1f} {r['time_unit']}")

    if plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, (ax, bars) = plt.subplots(1, 2, figsize=(12, 4.5), gridspec_kw={"width_ratios": [2, 1]})
        f = np.geomspace(200, 5000, 2000)
        for design in DESIGNS:
            for gain in (6, -6):
                r = probe(tool, "--design", design, "--gain", str(gain), "--samples", "1")
                h = np.ones(len(f), complex)
                for s in r["sections"]:
                    h *= signal.freqz(s["b"], s["a"], worN=f, fs=RATE)[1]
                ax.semilogx(f, 20 * np.log10(np.abs(h)), label=f"{design} {gain:+d} dB")
        ax.set(xlabel="Hz", ylabel="dB", title="Band 1000/200 Hz, order 4")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        x = np.arange(len(DESIGNS))
        bars.bar(x - 0.2, [100 / ratios[d][0] for d in DESIGNS], 0.4, label="mixer")
        bars.bar(x + 0.2, [100 / ratios[d][1] for d in DESIGNS], 0.4, label="scipy lfilter")
        bars.set_xticks(x, ["Butterworth", "Cheb. I", "Cheb. II", "elliptic"])
        bars.set(ylabel="% of real time", title="3 bands x 4 channels")
        bars.legend()
        fig.tight_layout()
        fig.savefig(plot, dpi=110)
        print("plot:", plot)


if __name__ == "__main__":
    main()
