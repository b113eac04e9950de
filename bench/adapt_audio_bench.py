#!/usr/bin/python3
"""The adaptation layer's audio routines beside numpy and scipy on the same data, in one process.

Usage: adapt_audio_bench.py <path of the audio routines' C-interface library>

- resampleWave from 48, 44.1 and 22.05 kHz to 16 kHz (10 s) beside scipy's resample_poly and
  the sox command's "rate" (a whole process: start-up and file input and output included);
- fftDouble at 65536 points beside numpy.fft.fft;
- reverbConvolve (10 s at 16 kHz, a 0.5 s impulse response) beside scipy's fftconvolve;
- findSpeechEndpoints on 3, 10 and 60 s recordings (speech-like bursts in quiet noise).
Times are the best of several runs, in ms.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave as wavefile

import numpy as np
from scipy import signal

RUNS = 5
I16P = ctypes.POINTER(ctypes.c_int16)
U32, I32, F32, VP = ctypes.c_uint32, ctypes.c_int32, ctypes.c_float, ctypes.c_void_p


class CntrWave(ctypes.Structure):
    _fields_ = [("sampleCount", U32), ("samples", I16P), ("valueCount", U32), ("values", ctypes.POINTER(F32))]


def best_ms(fn, runs=RUNS):
    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000 * min(times)


def wave(x, rate):
    values = np.array([rate], dtype=np.float32)
    w = CntrWave(len(x), x.ctypes.data_as(I16P), 1, values.ctypes.data_as(ctypes.POINTER(F32)))
    w._keep = (x, values)
    return w


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.resampleWave.argtypes = [VP, ctypes.POINTER(CntrWave), I32]
    lib.resampleWave.restype = ctypes.POINTER(CntrWave)
    lib.fftDouble.argtypes = [I32, I32, VP, VP]
    lib.reverbConvolve.argtypes = [VP, VP, U32, VP, U32, U32, I32]
    lib.findSpeechEndpoints.argtypes = [ctypes.POINTER(CntrWave), ctypes.POINTER(I32), ctypes.POINTER(I32), F32, F32,
                                        F32, F32]
    lib.memFree.argtypes = [VP]
    rng = np.random.default_rng(1)

    def resample(w, target):
        p = lib.resampleWave(None, ctypes.byref(w), target)
        lib.memFree(ctypes.cast(p.contents.samples, VP))
        lib.memFree(ctypes.cast(p.contents.values, VP))
        lib.memFree(ctypes.cast(p, VP))

    print("resampleWave, 10 s to 16 kHz (ms)      ours   scipy resample_poly   sox rate")
    scratch = tempfile.mkdtemp()
    for rate, (up, down) in ((48000, (1, 3)), (44100, (160, 441)), (22050, (320, 441))):
        x = rng.integers(-8000, 8000, rate * 10).astype(np.int16)
        w = wave(x, rate)
        ours = best_ms(lambda: resample(w, 16000))
        ref = best_ms(lambda: signal.resample_poly(x.astype(np.float64), up, down))
        sox = float("nan")
        if shutil.which("sox"):
            src, dst = os.path.join(scratch, "in.wav"), os.path.join(scratch, "out.wav")
            with wavefile.open(src, "wb") as f:
                f.setnchannels(1), f.setsampwidth(2), f.setframerate(rate), f.writeframes(x.tobytes())
            sox = best_ms(lambda: subprocess.run(["sox", src, dst, "rate", "16000"], check=True), 3)
        print(f"  {rate:6d} Hz                         {ours:8.2f}  {ref:8.2f}          {sox:8.2f}")
    shutil.rmtree(scratch)

    z = rng.standard_normal(65536) + 1j * rng.standard_normal(65536)
    re, im = np.ascontiguousarray(z.real), np.ascontiguousarray(z.imag)
    ours = best_ms(lambda: lib.fftDouble(1, 16, re.ctypes.data_as(VP), im.ctypes.data_as(VP)), 20)
    ref = best_ms(lambda: np.fft.fft(z), 20)
    print(f"fftDouble 65536 points (ms)          {ours:8.3f}  numpy.fft {ref:8.3f}")

    x = rng.integers(-3000, 3000, 160000).astype(np.int16)
    h = (rng.standard_normal(8000) * 400 * np.exp(-np.arange(8000) / 1600)).astype(np.int16)
    out = np.zeros_like(x)
    ours = best_ms(lambda: lib.reverbConvolve(x.ctypes.data_as(VP), out.ctypes.data_as(VP), len(x),
                                              h.ctypes.data_as(VP), len(h), 1, 0))
    ref = best_ms(lambda: signal.fftconvolve(x.astype(np.float64), h / 4096.0))
    print(f"reverbConvolve 10 s, 0.5 s IR (ms)   {ours:8.2f}  fftconvolve {ref:8.2f}")

    print("findSpeechEndpoints (ms)")
    for seconds in (3, 10, 60):
        n = 16000 * seconds
        x = rng.normal(0, 30, n)
        for start in range(16000, n - 16000, 48000):
            x[start:start + 12000] += rng.normal(0, 3000, 12000)
        x = np.clip(x, -32768, 32767).astype(np.int16)
        w = wave(x, 16000)
        b, e = I32(), I32()
        ours = best_ms(lambda: lib.findSpeechEndpoints(ctypes.byref(w), ctypes.byref(b), ctypes.byref(e), 250.0, 0.95,
                                                       6.0, 10.0), 3)
        print(f"  {seconds:3d} s                              {ours:8.2f}")


if __name__ == "__main__":
    main()
