#!/usr/bin/python3
"""The matrix mixers beside numpy's `in @ G` on the same data, in one Python process.

Usage: matrix_mix_numpy.py <path of the kernels' C-interface library> [ignored arguments]

10 interleaved inputs to 6 outputs, 768 frames (one 16 ms block at 48 kHz). Each kernel is
called through ctypes; the cost of an empty call through the same interface (zero frames) is
reported as well, so that the kernel's own time can be read off. Times are medians of runs of
many calls, in microseconds per block.
"""
import ctypes
import statistics
import sys
import time

import numpy as np

INPUTS, OUTPUTS, FRAMES = 10, 6, 768
CALLS, RUNS = 2000, 15


def per_call_us(fn):
    fn()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        for _ in range(CALLS):
            fn()
        times.append((time.perf_counter() - start) / CALLS * 1e6)
    return statistics.median(times)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    vp, i32 = ctypes.c_void_p, ctypes.c_int32
    lib.qwk_MatrixMix.argtypes = [vp, i32, vp, i32, vp, i32]
    lib.qwk_MatrixMixFract.argtypes = [vp, i32, vp, i32, vp, i32, i32]
    lib.qwk_MatrixMix.restype = lib.qwk_MatrixMixFract.restype = None

    rng = np.random.default_rng(1)
    x = rng.standard_normal((FRAMES, INPUTS)).astype(np.float32)
    gains = rng.standard_normal((INPUTS, OUTPUTS)).astype(np.float32)
    out = np.zeros((FRAMES, OUTPUTS), dtype=np.float32)
    xi = rng.integers(-2 ** 30, 2 ** 30, (FRAMES, INPUTS)).astype(np.int32)
    gi = rng.integers(-2 ** 27, 2 ** 27, (OUTPUTS, INPUTS)).astype(np.int32)
    outi = np.zeros((FRAMES, OUTPUTS), dtype=np.int32)
    px, pg, po = x.ctypes.data, gains.ctypes.data, out.ctypes.data
    pxi, pgi, poi = xi.ctypes.data, gi.ctypes.data, outi.ctypes.data
    xi64, gi64 = xi.astype(np.int64), gi.astype(np.int64)

    # Same results before timing anything.
    lib.qwk_MatrixMix(px, INPUTS, po, OUTPUTS, pg, FRAMES)
    np.testing.assert_allclose(out, x @ gains, rtol=1e-5, atol=1e-5)
    lib.qwk_MatrixMixFract(pxi, INPUTS, poi, OUTPUTS, pgi, 3, FRAMES)
    np.testing.assert_array_equal(outi, ((xi64 @ gi64.T) >> 28).astype(np.int32))

    rows = [
        ("MatrixMix (float, C ABI)", lambda: lib.qwk_MatrixMix(px, INPUTS, po, OUTPUTS, pg, FRAMES)),
        ("numpy float32 in @ G", lambda: np.matmul(x, gains, out=out)),
        ("MatrixMixFract (fract32, C ABI)", lambda: lib.qwk_MatrixMixFract(pxi, INPUTS, poi, OUTPUTS, pgi, 3,
                                                                           FRAMES)),
        ("numpy int64 (in @ G.T) >> 28", lambda: (xi64 @ gi64.T) >> 28),
        ("empty C ABI call (0 frames)", lambda: lib.qwk_MatrixMix(px, INPUTS, po, OUTPUTS, pg, 0)),
    ]
    print(f"Matrix mix, {INPUTS} inputs to {OUTPUTS} outputs, {FRAMES} frames; numpy {np.__version__}")
    for name, fn in rows:
        print(f"  {name:34s} {per_call_us(fn):8.2f} us per block")


if __name__ == "__main__":
    main()
