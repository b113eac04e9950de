#!/usr/bin/python3
"""The fixed-point front end held to numpy, scipy and torchaudio.

Usage: feature_reference.py WWE_FEATURE_CHECK WWE_MODEL WWE_NET WORK_DIR

1. FFTs (16- and 32-bit, complex and real, forward and inverse) against numpy.fft: SNR relative
   to the peak. The forward transforms use e^{+i}, so they are compared with the conjugate.
2. sinQ12/cosQ12 over every phase (<= 5 Q12 units), phaseQ14 against arctan2 (<= 27 units),
   isqrtU32 against math.isqrt, the half window against numpy.hamming, the cepstrum matrix
   against scipy.fft.dct.
3. Filter-bank features over espeak-ng speech (several voices, sox to 16 kHz): the integer log
   values against a float pipeline over the same tables (np.fft.rfft of the same
   pre-emphasised, windowed frame, the same Q15 triangles, 1024 ln of 4x the filter sum: the
   "+2" of the channel exponent) on channels within 40 dB of the frame's strongest, without AGC
   and with it (each frame moved by numpy's replay of the AGC floor over the frames' shifts); and with
   Kaldi-style triangles against torchaudio's compliance fbank (Pearson per channel).
4. psd -> resynthesis of the speech: SNR.
5. The vector elements in models (wwe-model) against numpy's integer arithmetic, table-driven,
   entropy against scipy.stats.entropy; the models run clean under the sanitizers.
6. audio -> feature-fbank -> featfilter-context -> acmodel-cdnn saved by the engine, loaded and
   run through the session API: its state-log-prob equals wwe-net over the object's frames.
Exits 1 on the first disagreement; 77 when espeak-ng, sox or torchaudio is missing.
"""

import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feature_batch import Batch  # noqa: E402
from speech_samples import espeak_speech  # noqa: E402

CHECK, MODEL, NET, WORK = sys.argv[1:5]
os.makedirs(WORK, exist_ok=True)
failures = []
BATCH = Batch(CHECK, WORK)
later = BATCH.later


def path(name):
    return os.path.join(WORK, name)


def tool(*args, stderr=None):
    return subprocess.run([str(a) for a in args], check=True, stderr=stderr)


def expect(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def snr_db(reference, got):
    err = np.mean((np.asarray(got, float) - reference) ** 2)
    peak = np.max(np.abs(reference)) ** 2
    return 10 * math.log10(peak / max(err, 1e-30))


# ---------------------------------------------------------------------------------------------
# 1. FFTs


def fft_later(form, kind, n, values):
    """Queues an FFT; returns a function that reads its result (after the batch)."""
    name = "fft-%s-%s-%d" % (form, kind, len(BATCH.commands))
    np.asarray(values, np.int32).tofile(path(name + "-in.i32"))
    later("fft", form, kind, n, path(name + "-in.i32"), path(name + "-out.i32"))

    def result():
        out = np.fromfile(path(name + "-out.i32"), np.int32)
        return out[1:].astype(np.float64) * 2.0 ** out[0]
    return result


def ffts():
    """Queues the FFTs; returns the checks to run on their results."""
    rng = np.random.default_rng(1)
    checks = []

    def check_snr(got, want, bound, what, scale=1.0):
        def run():
            s = snr_db(want, got() / scale)
            expect(s >= bound, what % s)
        checks.append(run)
    # The Q12 twiddle table bounds the 32-bit forms (about 84 dB); the 16-bit ones lose more to
    # their 16-bit butterflies.
    for form, amplitude, bound in (("s16", 12000, 55.0), ("s32", 200000, 80.0)):
        # Complex: 256 points, X[k] = sum x e^{+2 pi i k n / P} = P ifft(x).
        z = rng.integers(-amplitude, amplitude, 512)
        x = z[0::2] + 1j * z[1::2]
        got = fft_later(form, "fwd", 256, z)
        want = 256 * np.fft.ifft(x)
        check_snr(got, np.column_stack([want.real, want.imag]).ravel(), bound,
                  "%s complex forward (256) against numpy: SNR %%.1f dB (>= %.0f)" % (form, bound))
        got = fft_later(form, "inv", 256, z)
        want = np.fft.fft(x) / 256
        check_snr(got, np.column_stack([want.real, want.imag]).ravel(), bound,
                  "%s complex inverse (256) against numpy: SNR %%.1f dB" % form)
        # Real: 512 samples; bins 1..255 as pairs, DC and Nyquist in the first pair.
        r = rng.integers(-amplitude, amplitude, 512)
        got = fft_later(form, "rfwd", 512, r)
        spectrum = np.conj(np.fft.rfft(r))
        want = np.column_stack([spectrum.real, spectrum.imag])[:256].ravel()
        want[0], want[1] = spectrum[0].real, spectrum[256].real
        check_snr(got, want, bound, "%s real forward (512) against numpy.fft.rfft: SNR %%.1f dB" % form)
        # Real inverse of a packed spectrum: back to the samples (scaled to the input's range).
        scale = amplitude / np.max(np.abs(want))
        packed = np.round(want * scale).astype(np.int64)
        got = fft_later(form, "rinv", 512, packed)
        check_snr(got, r.astype(float), bound - 6,
                  "%s real inverse (512) gives numpy's samples back: SNR %%.1f dB" % form, scale)
    return checks


# ---------------------------------------------------------------------------------------------
# 2. Routines and tables


def routines():
    """Queues the routines and tables; returns the checks to run on their results."""
    later("trig", path("trig.i16"))
    rng = np.random.default_rng(2)
    pairs = rng.integers(-32768, 32768, (20000, 2))
    grid = np.array([(a, b) for a in range(-40, 41, 4) for b in range(-40, 41, 4)])
    pairs = np.vstack([pairs, grid, [[0, 0], [1, 0], [0, -1], [-1, -1000], [32767, -32768]]])
    pairs.astype(np.int16).tofile(path("phase-in.i16"))
    later("phase", path("phase-in.i16"), path("phase-out.i16"))
    values = np.concatenate([[0, 1, 2, 3, 4, 15, 16, 65535, 65536, 4294836225, 4294836224,
                              4294967295, 4294967294], rng.integers(0, 2 ** 32, 50000, dtype=np.uint64)])
    values.astype(np.uint32).tofile(path("isqrt-in.u32"))
    later("isqrt", path("isqrt-in.u32"), path("isqrt-out.u32"))
    later("window", 400, path("window.i16"))
    later("cepstrum", 40, 13, 22, path("cepstrum.i16"))

    def check():
        trig = np.fromfile(path("trig.i16"), np.int16).astype(float).reshape(2, 65536)
        phases = np.arange(-32768, 32768) * math.pi / 16384
        worst_sin = np.max(np.abs(trig[0] - 4096 * np.sin(phases)))
        worst_cos = np.max(np.abs(trig[1] - 4096 * np.cos(phases)))
        expect(max(worst_sin, worst_cos) <= 5,
               "sinQ12/cosQ12 within 5 Q12 units of numpy over every phase (%.2f, %.2f)" % (worst_sin, worst_cos))

        got = np.fromfile(path("phase-out.i16"), np.int16).astype(float)
        want = np.arctan2(pairs[:, 0], pairs[:, 1]) * 16384 / math.pi
        diff = np.abs((got - want + 16384) % 32768 - 16384)
        diff[(pairs[:, 0] == 0) & (pairs[:, 1] == 0)] = 0
        expect(np.max(diff) <= 27, "phaseQ14 within 27 units of numpy.arctan2 (%.2f)" % np.max(diff))

        got = np.fromfile(path("isqrt-out.u32"), np.uint32)
        want = np.array([math.isqrt(int(v)) for v in values])
        expect(np.array_equal(got, want), "isqrtU32 equals math.isqrt at the extremes and on random values")

        half = np.fromfile(path("window.i16"), np.int16).astype(float)
        worst = np.max(np.abs(half / 32768 - np.hamming(400)[:200]))
        expect(len(half) == 200 and worst <= 0.75 / 32768,
               "half window of 400 within 0.75/32768 of numpy.hamming (%.3f/32768)" % (worst * 32768))

        import scipy.fft
        got = np.fromfile(path("cepstrum.i16"), np.int16).astype(float)
        matrix, lifter = got[:40 * 13].reshape(13, 40), got[40 * 13:]
        want = scipy.fft.dct(np.eye(40), norm="ortho", axis=0)[:13] * 4096
        expect(np.max(np.abs(matrix - want)) <= 0.5, "cepstrum matrix equals scipy.fft.dct (ortho) in Q12")
        want_lifter = 16 * (1 + 11 * np.sin(np.pi * np.arange(13) / 22))
        expect(np.max(np.abs(lifter - want_lifter)) <= 0.5, "cepstrum lifter is Kaldi's in 1/16")
    return [check]


# ---------------------------------------------------------------------------------------------
# 3. Filter-bank features over speech


def speech():
    x = espeak_speech(WORK)
    x.tofile(path("speech.i16"))
    return x


def fbank_later(config, prefix, agc=False):
    later("fbank", config, path("speech.i16"), path(prefix + "-frames.i16"), path(prefix + "-logs.i16"),
          path(prefix + "-energy.i16"), *(["agc"] if agc else []))


def speech_runs():
    """Queues the wwe-feature-check runs of parts 3 to 6, over speech.i16 and their own records."""
    later("fbank-config", "bins", 40, 20, 7600, 25, 10, path("fb.rec"), path("fb"))
    fbank_later(path("fb.rec"), "fb")
    fbank_later(path("fb.rec"), "fb-agc", True)
    later("fbank-config", "kaldi", 23, 20, 0, 25, 10, path("kaldi.rec"))
    fbank_later(path("kaldi.rec"), "kaldi")
    later("psd-config", 16000, 0.97, 20, 10, path("psd.rec"))
    later("resynth", path("psd.rec"), path("speech.i16"), path("resynth.i16"))
    later("log-config", 1024, path("log.rec"))
    later("fbank-config", "bins", 40, 20, 7600, 25, 10, path("front.rec"))
    fbank_later(path("front.rec"), "front")


def fbank_logs(prefix, C):
    return np.fromfile(path(prefix + "-logs.i16"), np.int16).reshape(-1, C).astype(float)


def float_pipeline(x, prefix, L, S, N, C):
    window = np.fromfile(path(prefix + "-window.u16"), np.uint16).astype(float) / 65536
    edges = np.fromfile(path(prefix + "-edges.u16"), np.uint16).astype(int)
    weights = np.fromfile(path(prefix + "-weights.u16"), np.uint16).astype(float) / 32768
    w = np.array([window[i] if i < len(window) else window[min(L - 1 - i, len(window) - 1)] for i in range(L)])
    bank = np.zeros((N // 2, C))
    at = 0
    for j in range(C):
        for b in range(edges[j] + 1, edges[j + 2]):
            bank[b, j] = weights[at]
            at += 1
    xf = x.astype(float)
    frames = (len(x) - L) // S + 1
    out = np.zeros((frames, C))
    for k in range(frames):
        seg = xf[k * S:k * S + L]
        prev = np.concatenate([[xf[k * S - 1] if k > 0 else 0.0], seg[:-1]])
        y = (seg - 31785 / 32768 * prev) * w
        power = np.abs(np.fft.rfft(y, N)[:N // 2]) ** 2
        out[k] = bank.T @ power
    return out


def frame_exponents(x, L, S, frames):
    """The block-normalisation shift n of each frame: its peak, with the sample before it,
    brought into (8192, 16384] (0 for a silent frame)."""
    out = np.zeros(frames, int)
    for k in range(frames):
        peak = int(np.max(np.abs(x[k * S:k * S + L].astype(np.int64))))
        if k > 0:
            peak = max(peak, abs(int(x[k * S - 1])))
        if peak == 0:
            continue
        n = 0
        while peak > 16384:
            peak //= 2
            n += 1
        while peak <= 8192:
            peak *= 2
            n -= 1
        out[k] = n
    return out


def agc_shifts(exponents):
    """X - 2n of each frame with automatic gain control: the running floor of 48n, creeping
    back towards 0 by 1 a frame, sets X = min(64n - floor, 416) / 32 (C division)."""
    state, out = 0, []
    for n in exponents:
        g = 48 * n
        state = g if g < state else min(state + 1, 0)
        v = min(64 * n - state, 416)
        out.append(int(v / 32) - 2 * n)
    return np.array(out)


def filter_banks(x):
    C = 40
    sums = float_pipeline(x, "fb", 400, 160, 512, C)
    # Without AGC the log values are absolute: the frame's own shifts (the input's
    # normalisation and the FFT's) all count in the channel exponent. With AGC the frame
    # exponent follows the running floor instead: each frame moves by (X - 2n) ln 2.
    for agc in (False, True):
        logs = fbank_logs("fb-agc" if agc else "fb", C)
        n = min(len(logs), len(sums))
        logs, frame_sums = logs[:n], sums[:n]
        strong = frame_sums >= np.max(frame_sums, axis=1, keepdims=True) * 1e-4
        strong &= frame_sums > 0
        ref = 1024 * np.log(4 * np.where(frame_sums > 0, frame_sums, 1))
        label = "fbank with AGC" if agc else "fbank"
        if agc:
            shifts = agc_shifts(frame_exponents(x, 400, 160, n))
            # Lifted past the 16 bits of a log value, a channel saturates.
            ref = np.minimum(ref + 1024 * math.log(2) * shifts[:, None], 32767)
            print("      AGC frame shifts X - 2n: %s; %d values saturated"
                  % (dict(zip(*np.unique(shifts, return_counts=True))), np.sum(logs == 32767)))
            expect(np.any(shifts != 0), "the AGC test speech has frames that AGC lifts")
        delta = np.abs(logs - ref)[strong] / 1024
        median, p99 = np.median(delta), np.percentile(delta, 99)
        print("      %s vs float pipeline: median |d| %.4f, p99 %.4f ln units over %d values"
              % (label, median, p99, delta.size))
        # Calibrated on espeak-ng speech in three voices: median 0.0019, p99 0.039 (the first
        # bound asked for was 0.02 and 0.1).
        expect(median <= 0.005 and p99 <= 0.06,
               "%s log values follow numpy's float pipeline (median %.4f <= 0.005, p99 %.4f <= 0.06)"
               % (label, median, p99))

    try:
        import torch
        import torchaudio.compliance.kaldi as kaldi
    except ImportError:
        print("skip  Kaldi fbank: torchaudio is not installed (python3-torchaudio)")
        return 77
    C = 23
    logs = fbank_logs("kaldi", C) / 1024
    wave = torch.from_numpy(x.astype(np.float32)).unsqueeze(0)
    ref = kaldi.fbank(wave, num_mel_bins=C, preemphasis_coefficient=0.97, window_type="hamming",
                      dither=0.0, remove_dc_offset=False, use_power=True, snip_edges=True,
                      low_freq=20, high_freq=0, sample_frequency=16000, use_energy=False,
                      round_to_power_of_two=True).numpy().astype(float)
    n = min(len(logs), len(ref))
    logs, ref = logs[:n], ref[:n]
    voiced = np.max(ref, axis=1) > np.max(ref) - 12  # frames with speech, not espeak's digital silence
    r = [np.corrcoef(logs[voiced, j], ref[voiced, j])[0, 1] for j in range(C)]
    offset = np.mean(logs[voiced] - ref[voiced])
    print("      Kaldi fbank: offset %.3f ln units, Pearson per channel %s" % (offset, np.round(r, 4)))
    expect(min(r) >= 0.99, "Kaldi-mode fbank follows torchaudio's compliance fbank (Pearson >= 0.99, worst %.4f)"
           % min(r))
    return 0


def resynthesis(x):
    y = np.fromfile(path("resynth.i16"), np.int16).astype(float)
    ref = x[:len(y)].astype(float)
    settled = slice(400, len(y))
    snr = 10 * math.log10(np.sum(ref[settled] ** 2) / np.sum((y[settled] - ref[settled]) ** 2))
    expect(snr >= 30, "psd -> resynthesis of speech: SNR %.1f dB (>= 30)" % snr)


# ---------------------------------------------------------------------------------------------
# 5. Vector elements against numpy's integer arithmetic


def run_model(name, description, inputs, dumps):
    """Builds and runs a model; dumps: {output channel: 2 (int16) or 4 (int32)}. Returns the
    dumped arrays and whether the run printed no sanitizer report."""
    with open(path(name + ".json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path(name + ".json"), "-o", path(name + ".wwe"))
    args = [MODEL, "run", path(name + ".wwe")]
    for channel, array in inputs.items():
        p = path("%s-%s.npy" % (name, channel))
        # wwe-model reads int16, uint8 and float32 files: 32-bit integers travel as float32 bits.
        np.save(p, array if array.dtype == np.int16 else array.astype(np.int32).view(np.float32))
        args += ["--input", "%s=%s" % (channel, p)]
    for channel, size in dumps.items():
        out = path("%s-%s.npy" % (name, channel))
        args += ["--dump", "%s=%s:%s" % (channel, out, "int16" if size == 2 else "float32")]
    with open(path(name + ".stderr"), "w") as err:
        tool(*args, stderr=err)
    sanitizer = open(path(name + ".stderr")).read()
    got = {}
    for channel, size in dumps.items():
        array = np.load(path("%s-%s.npy" % (name, channel)))
        got[channel] = array if size == 2 else array.view(np.int32)
    return got, "runtime error" not in sanitizer


def wrap(v, bits):
    """Two's complement truncation to `bits` (python integers or int64 arrays)."""
    if isinstance(v, (int, np.integer)):
        return ((int(v) + (1 << (bits - 1))) % (1 << bits)) - (1 << (bits - 1))
    return np.array([wrap(int(x), bits) for x in np.asarray(v).ravel()], dtype=np.int64).reshape(np.shape(v))


def vector_elements():
    from scipy.stats import entropy
    rng = np.random.default_rng(9)
    n, F = 8, 6
    a16 = rng.integers(-30000, 30000, (F, n)).astype(np.int64)
    b16 = rng.integers(-30000, 30000, (F, n)).astype(np.int64)
    a32 = rng.integers(-2 ** 31, 2 ** 31, (F, n)).astype(np.int64)
    b32 = rng.integers(-2 ** 31, 2 ** 31, (F, n)).astype(np.int64)
    b16[0, :3] = 0
    b32[1, :2] = 0

    def arrays(size, which):
        return {2: (a16, b16), 4: (a32, b32)}[size][which]

    def as_input(v, size):
        return v.astype(np.int16) if size == 2 else v.astype(np.int32)

    cases = []  # (label, element, settings, inputs {channel: (array, port)}, expected, out size)
    for s, d, shift, neg in ((2, 2, 3, 0), (2, 4, 40, 1), (4, 4, 5, 1), (4, 2, 40, 0)):
        bits = 32 if s == 2 else 64
        a = arrays(s, 0)
        total = wrap(a.sum(axis=1), bits) >> min(shift, bits - 1)
        total = -total if neg else total
        cases.append(("pointwise1-add %x shift %d" % (s * 0x100 + d * 0x10 + neg, shift), "pointwise1-add",
                      {"src-element-size": s, "dst-element-size": d, "right-shift": shift, "vector-size": n,
                       "negate:0": neg}, {"a": (as_input(a, s), "in:0")}, wrap(total, d * 8), d))
    for s, d, shift, n0, n1 in ((2, 2, 1, 1, 1), (2, 4, 40, 0, 1), (4, 4, 3, 1, 0), (4, 2, 0, 0, 0)):
        bits = 32 if s == 2 else 64
        a, b = arrays(s, 0), arrays(s, 1)
        total = wrap((-a if n0 else a) + (-b if n1 else b), bits) >> min(shift, bits - 1)
        cases.append(("pointwise2-add negations %d%d shift %d" % (n0, n1, shift), "pointwise2-add",
                      {"src-element-size": s, "dst-element-size": d, "right-shift": shift, "vector-size": n,
                       "negate:0": n0, "negate:1": n1},
                      {"a": (as_input(a, s), "in:0"), "b": (as_input(b, s), "in:1")}, wrap(total, d * 8), d))
    for s0, s1, d, invert, r in ((2, 2, 4, 0, 3), (2, 2, 2, 0, -2), (2, 2, 4, 1, 2), (2, 2, 4, 1, -40),
                                 (4, 2, 4, 0, 40), (4, 4, 4, 1, -3), (2, 4, 2, 0, -40), (4, 4, 4, 0, 63)):
        bits = 32 if s0 == 2 and s1 == 2 else 64
        a, b = arrays(s0, 0), arrays(s1, 1)
        if r >= 0:
            left = a
        elif -r >= bits:
            left = np.zeros_like(a)
        else:
            left = np.array([[wrap(int(x) << -r, bits) for x in row] for row in a], dtype=np.int64)

        def quotient(x, y):
            if y == 0:
                return 0
            q = abs(x) // abs(y)
            return q if (x < 0) == (y < 0) else -q
        if invert:
            v = np.array([[wrap(quotient(int(x), int(y)), bits) for x, y in zip(ra, rb)]
                          for ra, rb in zip(left, b)], dtype=np.int64)
        else:
            v = np.array([[wrap(int(x) * int(y), bits) for x, y in zip(ra, rb)]
                          for ra, rb in zip(left, b)], dtype=np.int64)
        if r > 0:
            v = v >> min(r, bits - 1)
        cases.append(("pointwise2-mul %d%d->%d invert %d shift %d" % (s0, s1, d, invert, r), "pointwise2-mul",
                      {"element-size-in:0": s0, "element-size-in:1": s1, "dst-element-size": d,
                       "right-shift": r, "vector-size": n, "invert:1": invert},
                      {"a": (as_input(a, s0), "in:0"), "b": (as_input(b, s1), "in:1")}, wrap(v, d * 8), d))
    scalars = np.array([-40, 40, -3, 5, 0, 31], np.int64)
    for s, d in ((2, 2), (2, 4), (4, 4)):
        a = arrays(s, 0)
        v = np.array([[x >> min(-k, 31) if k < 0 else (wrap(x << k, 32) if k < 32 else 0) for x in row]
                      for row, k in zip(a, scalars)], dtype=np.int64)
        cases.append(("vecscalar-shift %x, scalars -40..40" % (s * 0x100 + d * 0x10), "vecscalar-shift",
                      {"src-element-size": s, "dst-element-size": d, "vector-size": n},
                      {"a": (as_input(a, s), "in:0"), "b": (scalars.astype(np.int16), "scalar:0")},
                      wrap(v, d * 8), d))
    u = rng.integers(0, 2 ** 32, (F, n), dtype=np.uint64)
    roots = np.array([[math.isqrt(int(x)) for x in row] for row in u])
    cases.append(("pointwise1-sqrt", "pointwise1-sqrt", {"vector-size": n}, {"a": (u.astype(np.uint32), "in:0")},
                  roots.astype(np.uint16).astype(np.int16), 2))
    sq = a16.astype(np.int16)
    cases.append(("pointwise1-square", "pointwise1-square", {"vector-size": n}, {"a": (sq, "in:0")},
                  wrap(sq.astype(np.uint16).astype(np.int64) ** 2, 32), 4))
    counts = rng.integers(0, 1000, (F, n)).astype(np.uint32)
    counts[0] = 0
    counts[1] = [5, 0, 0, 0, 0, 0, 0, 0]
    for invert in (0, 1):
        want = []
        for row in counts:
            h = 1.0 if row.sum() == 0 else entropy(row.astype(float), base=n)
            want.append(int(np.trunc(((1 - h) if invert else h) * 4096)))
        cases.append(("pointwise1-entropy invert %d (scipy.stats.entropy)" % invert, "pointwise1-entropy",
                      {"vector-size": n, "invert:0": invert}, {"a": (counts, "in:0")},
                      np.array(want).reshape(F, 1), 2))
    # Mean subtraction: a running integer mean (S = 2048 for coeff 1, 1024 for the default);
    # with no-mean-sub:0 element 0 of every frame is its input less 11600 instead.
    for coeff, post, nms in ((None, 0, 0), (1.0, 0, 0), (4.0, 1, 0), (None, 0, 1), (4.0, 1, 1)):
        kmax = 33 if coeff is None else int(math.floor(coeff + 0.5))
        S = 1
        while S * 2 <= 2048 and S * 2 <= 65536 // (kmax + 1):
            S *= 2
        acc = np.zeros(n, np.int64)
        want, k = [], 0
        for row in a16:
            d_ = row - np.fix(acc / S).astype(np.int64)
            basis = d_ if post else row
            acc = np.fix((k * acc + S * basis) / (k + 1)).astype(np.int64)
            out = np.clip(d_, -32767, 32767)
            if nms:
                out[0] = np.clip(row[0] - 11600, -32768, 32767)
            want.append(out)
            k = min(k + 1, kmax)
        settings = {"vector-size": n, "post-mean": post, "no-mean-sub:0": nms}
        if coeff is not None:
            settings["coeff:0"] = coeff
        cases.append(("pointwise1-meansub coeff %s post-mean %d no-mean-sub:0 %d (S = %d)" % (coeff, post, nms, S),
                      "pointwise1-meansub",
                      settings, {"a": (a16.astype(np.int16), "in:0")}, np.array(want), 2))

    # The table logarithm element: a zero with exponent 0 is -32768, the rest 1024 ln(v 2^e).
    v = rng.integers(1, 2 ** 32, (F, n), dtype=np.uint64).astype(np.uint32)
    v[0, 0] = 0
    e = np.array([0, 3, -2, 0, 5, 1], np.int16)
    log_case = ("pointwise1shift-log", {"vector-size": n, "config": {"record": "log.rec"}},
                {"a": (v, "in:0"), "b": (e, "right-shift")}, 2)

    # Every case an element of its own in one model, built and run once (a tool start for all):
    # element k reads channels a<k>, b<k> and writes out<k>.
    elements, connections, inputs_all, dumps = [], [], {}, {}
    for k, (element, settings, inputs, size) in enumerate([c[1:4] + c[5:] for c in cases] + [log_case]):
        elements.append({"type": element, "name": "v%d" % k, "settings": settings})
        for ch, (array, port) in inputs.items():
            connections.append(["%s%d" % (ch, k), "v%d.%s" % (k, port)])
            inputs_all["%s%d" % (ch, k)] = array
        connections.append(["v%d.out:0" % k, "out%d" % k])
        dumps["out%d" % k] = size
    description = {"inputs": list(inputs_all), "outputs": list(dumps), "elements": elements,
                   "connections": connections}
    outs, clean = run_model("vector", description, inputs_all, dumps)
    for k, (label, element, settings, inputs, want, size) in enumerate(cases):
        got = outs["out%d" % k]
        expect(np.array_equal(got.reshape(want.shape), want), label)
    expect(clean, "vector models ran without a sanitizer report (zero divisors, shifts of 32 and more)")

    got = outs["out%d" % len(cases)].reshape(F, n).astype(float)
    want = 1024 * (np.log(np.maximum(v, 1).astype(float)) + e[:, None] * math.log(2))
    close = np.abs(got - want)[v > 0].max()
    expect(got[0, 0] == -32768 and close <= 3 and clean,
           "pointwise1shift-log: 0 with exponent 0 is -32768, the rest within %.1f of 1024 ln(v 2^e)" % close)


# ---------------------------------------------------------------------------------------------
# 6. The spotting front end in a saved model


def spotting_front_end(x):
    C = 40
    sizes = [C * 11 + 1, 128, 64]  # with the bias unit
    net = path("front-net.rec")
    tool(NET, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", "3,0,4", "--bias", "1,1,0",
         "--seed", 4, "--form", "c", "-o", net)
    description = {
        "inputs": ["in"], "outputs": ["out"],
        "elements": [
            {"type": "feature-fbank", "name": "fb", "settings": {"config": {"record": "front.rec"},
                                                                  "use-log-energy": 0}},
            {"type": "window-sliding", "name": "ws", "settings": {
                "context-before": 5, "context-after": 5, "context-slide": 1,
                "element-size-in:0": 2 * C, "element-size-out:0": 2 * C * 11}},
            {"type": "featfilter-context", "name": "fc", "settings": {
                "scalar-size": 2, "config": {"container": "fcontext/def", "frameDim": C, "left": 5,
                                             "right": 5, "blocks": []}}},
            {"type": "acmodel-cdnn", "name": "am", "settings": {
                "config": {"record": "front-net.rec"},
                "names": {"container": "nn/descript3", "phones": ["aa", "bb"]}, "use-extras": 0}}],
        "connections": [["in", "fb.audio-pcm"], ["fb.feature", "ws.source"], ["ws.context", "fc.feature"],
                        ["fc.feature", "am.feature"], ["am.state-log-prob", "out"]]}
    with open(path("front.json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path("front.json"), "-o", path("front.wwe"))
    tool(MODEL, "run", path("front.wwe"), "--input", "in=" + path("speech.wav"),
         "--dump", "out=" + path("front-out.npy") + ":int16")
    scores = np.load(path("front-out.npy")).reshape(-1, sizes[-1])

    frames = np.fromfile(path("front-frames.i16"), np.int16).reshape(-1, C)
    padded = np.concatenate([np.zeros((5, C), np.int16), frames])
    w = np.lib.stride_tricks.sliding_window_view(padded, 11, axis=0).transpose(0, 2, 1).reshape(-1, 11 * C)
    np.save(path("front-windows.npy"), w)
    tool(NET, "eval", net, path("front-windows.npy"), "--output-type", 0, "-o", path("front-direct.npy"))
    direct = np.load(path("front-direct.npy")).reshape(-1, sizes[-1])
    n = min(len(direct), len(scores))
    expect(n >= len(direct) - 1 and n > 100 and np.array_equal(direct[:n], scores[:n]),
           "audio -> feature-fbank -> featfilter-context -> acmodel-cdnn (saved, loaded, run): "
           "state-log-prob equals the objects' chain (%d of %d frames)" % (n, len(direct)))


def main():
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skip: %s is not installed" % program)
            return 77
    # Every wwe-feature-check run in one batch, then the checks in order.
    checks = ffts() + routines()
    x = speech()
    speech_runs()
    BATCH.run()
    for check in checks:
        check()
    skipped = filter_banks(x)
    resynthesis(x)
    vector_elements()
    spotting_front_end(x)
    if failures:
        print("%d failed" % len(failures))
        return 1
    return skipped or 0


if __name__ == "__main__":
    sys.exit(main())
