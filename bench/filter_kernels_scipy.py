#!/usr/bin/python3
"""Biquad cascades and FIRs beside scipy.signal on the same data, in one Python process.

Usage: filter_kernels_scipy.py <path of the kernels' C-interface library> [--plot FILE.png]

- BiquadCascade / 2Ch / 4Ch (6 channels: 4Ch then 2Ch) against sosfilt, float32 data of 48000
  frames, in ns per sample and section;
- Fir and FirDecimator (factor 2) at 64 and 512 taps against lfilter (and upfirdn for the
  decimator), in multiply-adds per ns.
Times are medians of several runs. With --plot, designed responses are drawn beside scipy's.
"""
import ctypes
import statistics
import sys
import time

import numpy as np
from scipy import signal

FRAMES = 48000
RUNS = 7


def median_seconds(fn, runs=RUNS):
    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    vp, i32, f32 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_float
    for name in ("BiquadCascade", "BiquadCascade2Ch", "BiquadCascade4Ch"):
        getattr(lib, "qwk_" + name).argtypes = [vp, i32, vp, i32, vp, vp, i32, i32]
    lib.qwk_Fir.argtypes = [vp, i32, vp, i32, vp, vp, i32, i32]
    lib.qwk_FirDecimator.argtypes = [vp, i32, vp, i32, vp, vp, vp, i32, i32, i32, i32]
    lib.qwk_DesignBiquad.argtypes = [i32, vp, f32, f32, f32, f32]
    lib.qwk_DesignFromPrototype.argtypes = [i32, i32, vp, f32, f32]
    lib.qwk_DesignHighOrderSections.argtypes = [i32, vp, f32, f32, f32, f32]

    rng = np.random.default_rng(3)
    print("Biquad cascades against scipy.signal.sosfilt (float32, %d frames), ns per sample and section" % FRAMES)
    print("%-9s %-9s %12s %12s %8s" % ("channels", "sections", "kernels", "sosfilt", "ratio"))
    for channels in (1, 2, 4, 6):
        for sections in (1, 4, 8):
            sos = signal.butter(2 * sections, 0.1, output="sos")
            coeffs = np.ascontiguousarray(np.column_stack([sos[:, :3], sos[:, 4:]]).ravel(), dtype=np.float32)
            x = rng.standard_normal((FRAMES, channels)).astype(np.float32)
            out = np.zeros_like(x)
            state = np.zeros(2 * sections * channels, dtype=np.float32)
            px, po, pc, ps = x.ctypes.data, out.ctypes.data, coeffs.ctypes.data, state.ctypes.data

            def kernels():
                ch = 0
                while ch + 4 <= channels:
                    lib.qwk_BiquadCascade4Ch(px + 4 * ch, channels, po + 4 * ch, channels, pc,
                                             ps + 4 * 2 * sections * ch, sections, FRAMES)
                    ch += 4
                while ch + 2 <= channels:
                    lib.qwk_BiquadCascade2Ch(px + 4 * ch, channels, po + 4 * ch, channels, pc,
                                             ps + 4 * 2 * sections * ch, sections, FRAMES)
                    ch += 2
                while ch < channels:
                    lib.qwk_BiquadCascade(px + 4 * ch, channels, po + 4 * ch, channels, pc,
                                          ps + 4 * 2 * sections * ch, sections, FRAMES)
                    ch += 1

            sos32 = sos.astype(np.float32)
            ours = median_seconds(kernels)
            theirs = median_seconds(lambda: signal.sosfilt(sos32, x, axis=0))
            per = 1e9 / (FRAMES * channels * sections)
            print("%-9d %-9d %12.3f %12.3f %8.2f" % (channels, sections, ours * per, theirs * per, ours / theirs))

    print("\nFIRs against scipy.signal.lfilter (float32, %d samples), multiply-adds per ns" % FRAMES)
    print("%-22s %6s %10s %10s %10s" % ("kernel", "taps", "kernels", "lfilter", "upfirdn"))
    for taps in (64, 512):
        h = (rng.standard_normal(taps) / taps).astype(np.float32)
        x = rng.standard_normal(FRAMES).astype(np.float32)
        out = np.zeros(FRAMES, dtype=np.float32)
        history = np.zeros(taps - 1 + FRAMES, dtype=np.float32)
        hr = np.ascontiguousarray(h[::-1])
        fir = median_seconds(lambda: lib.qwk_Fir(x.ctypes.data, 1, out.ctypes.data, 1, hr.ctypes.data,
                                                  history.ctypes.data, FRAMES, taps))
        lf = median_seconds(lambda: signal.lfilter(h, [1.0], x))
        macs = FRAMES * taps * 1e-9
        print("%-22s %6d %10.3f %10.3f %10s" % ("Fir", taps, macs / fir, macs / lf, "-"))
        circ = np.zeros(taps + 1, dtype=np.float32)
        index = np.zeros(1, dtype=np.int32)
        dec = median_seconds(lambda: lib.qwk_FirDecimator(x.ctypes.data, 1, out.ctypes.data, 1, h.ctypes.data,
                                                          circ.ctypes.data, index.ctypes.data, FRAMES // 2, taps,
                                                          taps + 1, 2))
        up = median_seconds(lambda: signal.upfirdn(h, x, down=2))
        half = macs / 2
        print("%-22s %6d %10.3f %10.3f %10.3f" % ("FirDecimator (x1/2)", taps, half / dec, macs / lf, half / up))

    if "--plot" in sys.argv:
        plot(lib, sys.argv[sys.argv.index("--plot") + 1])


def plot(lib, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fs = 48000.0
    freqs = np.geomspace(10, 23900, 800)

    def designed(kind, *args, sections=1):
        out = np.zeros(5 * sections, dtype=np.float32)
        if kind == "DesignBiquad":
            lib.qwk_DesignBiquad(args[0], out.ctypes.data, *args[1:])
        elif kind == "DesignFromPrototype":
            lib.qwk_DesignFromPrototype(args[0], args[1], out.ctypes.data, *args[2:])
        else:
            lib.qwk_DesignHighOrderSections(args[0], out.ctypes.data, *args[1:])
        s = out.astype(np.float64).reshape(-1, 5)
        return np.column_stack([s[:, :3], np.ones(len(s)), s[:, 3:]])

    def db(sos):
        _, h = signal.sosfreqz(sos, worN=freqs, fs=fs)
        return 20 * np.log10(np.maximum(np.abs(h), 1e-12))

    fig, axes = plt.subplots(1, 2, figsize=(13, 5))
    ax = axes[0]
    for order, variant, cutoff in ((6, 0, 1000.0), (9, 1, 300.0), (4, 0, 8000.0)):
        btype = "lowpass" if variant == 0 else "highpass"
        ax.semilogx(freqs, db(designed("DesignFromPrototype", order, variant, cutoff, fs, sections=(order + 1) // 2)),
                    label="DesignFromPrototype N=%d %s %g Hz" % (order, btype, cutoff))
        ax.semilogx(freqs, db(signal.butter(order, cutoff, btype, fs=fs, output="sos")), "k:", linewidth=1)
    ax.set_ylim(-80, 5)
    ax.set_title("Butterworth from the prototype table (dotted: scipy.signal.butter)")
    ax.set_xlabel("Hz")
    ax.set_ylabel("dB")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    ax = axes[1]
    for t, g, q, label in ((12, 9.0, 2.0, "peaking +9 dB Q 2"), (9, -6.0, 0.7071, "low shelf -6 dB"),
                           (11, 6.0, 0.7071, "high shelf +6 dB"), (17, 6.0, 0.0, "1st-order low shelf +6 dB"),
                           (21, 0.0, 2.0, "2nd-order lowpass Q 2")):
        ax.semilogx(freqs, db(designed("DesignBiquad", t, fs, 1000.0, g, q)), label="type %d %s" % (t, label))
    for order in (4, 8):
        ax.semilogx(freqs, db(designed("DesignHighOrderSections", order, 500.0, 2000.0, 6.0, fs, sections=order // 2)),
                    "--", label="band equaliser N=%d, 500-2000 Hz +6 dB" % order)
    ax.set_ylim(-20, 12)
    ax.set_title("DesignBiquad and DesignHighOrderSections at 1 kHz")
    ax.set_xlabel("Hz")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("\nplot written to", path)


if __name__ == "__main__":
    main()
