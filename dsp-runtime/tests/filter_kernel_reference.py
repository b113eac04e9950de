#!/usr/bin/python3
"""The float biquads and the filter design routines against scipy.signal.

Usage: filter_kernel_reference.py <path of the kernels' C-interface library>

Kernels run on float32 data split into odd-sized blocks (the state carries across calls) and
are compared with sosfilt in float64 on the same float32 coefficients. Designs are compared
with butter, freqz and group_delay at their landmarks.
"""
import ctypes
import sys
import unittest

import numpy as np
from scipy import signal

LIB = None
I32, F32, VP = ctypes.c_int32, ctypes.c_float, ctypes.c_void_p
SECTION_KERNELS = ("Biquad", "BiquadPairNeon", "BiquadQuadNeon", "BiquadDf1", "BiquadCoupled", "BiquadCoupled4")
CASCADE_KERNELS = ("BiquadCascade", "BiquadCascade2Ch", "BiquadCascade4Ch", "BiquadCoupledCascade",
                   "BiquadCoupled4Cascade")
PRECISION_MODES = ("BiquadFractMode0", "BiquadFractMode1", "BiquadFractMode2", "BiquadFractMode3")
BLOCKS = (1, 7, 8, 15, 16, 17, 33, 3, 100, 1, 31)  # odd sizes and the unrolled lengths


def load(path):
    lib = ctypes.CDLL(path)
    sig = {name: [VP, I32, VP, I32, VP, VP, I32] for name in SECTION_KERNELS}
    sig.update({name: [VP, I32, VP, I32, VP, VP, I32, I32] for name in CASCADE_KERNELS})
    sig.update({
        "BiquadCascade2ChSeparate": [VP, I32, VP, I32, VP, VP, VP, I32, I32],
        "DesignBiquad": [I32, VP, F32, F32, F32, F32],
        "DesignFromPrototype": [I32, I32, VP, F32, F32],
        "DesignFirstOrderFromTau": [I32, VP, F32, F32],
        "DesignHighOrderSections": [I32, VP, F32, F32, F32, F32],
        "BiquadToCoupledForm": [VP, VP],
        "DesignFractionalDelayTaps": [VP, F32],
        "FractionalDelayTable": [VP],
        "BiquadFract": [VP, I32, VP, I32, VP, VP, I32, I32],
        "BiquadCascadeFract": [VP, I32, VP, I32, VP, VP, VP, I32, I32],
        "BiquadCascadeFractMono": [VP, VP, VP, VP, VP, I32, I32],
    })
    sig.update({name: [VP, I32, VP, I32, VP, VP, ctypes.c_int16, ctypes.c_int16, I32] for name in PRECISION_MODES})
    sig.update({
        "Fir": [VP, I32, VP, I32, VP, VP, I32, I32],
        "FirFract": [VP, I32, VP, I32, VP, VP, I32, I32, VP, I32],
        "FirDecimator": [VP, I32, VP, I32, VP, VP, VP, I32, I32, I32, I32],
        "FirDecimatorFract": [VP, I32, VP, I32, VP, VP, VP, I32, I32, I32, I32, I32],
        "FirInterpolator": [VP, I32, VP, VP, I32, VP, VP, I32, I32, I32],
        "FirInterpolatorFract": [VP, I32, VP, I32, VP, VP, VP, I32, I32, I32, I32, I32],
        "FirSampleMultiChannel": [VP, VP, VP, VP, VP, VP, I32],
        "AllpassDelay16": [VP, I32, VP, VP, F32, VP, VP, VP, I32],
        "AllpassDelay16Fract": [VP, I32, VP, VP, VP, VP, VP, I32, I32, I32],
    })
    for name, args in sig.items():
        fn = getattr(lib, "qwk_" + name)
        fn.restype = None
        fn.argtypes = args
    lib.qwk_ButterworthPrototype.restype = I32
    lib.qwk_ButterworthPrototype.argtypes = [I32, I32, VP]
    return lib


def call(name, *args):
    getattr(LIB, "qwk_" + name)(*[a.ctypes.data if isinstance(a, np.ndarray) else a for a in args])


def f32(x):
    return np.ascontiguousarray(x, dtype=np.float32)


def design(kind, *args, sections=1):
    out = np.zeros(5 * sections, dtype=np.float32)
    if kind == "DesignBiquad":
        call(kind, args[0], out, *args[1:])
    elif kind == "DesignFromPrototype":
        call(kind, args[0], args[1], out, *args[2:])
    elif kind == "DesignHighOrderSections":
        call(kind, args[0], out, *args[1:])
    return out


def to_sos(sections):
    """{b0, b1, b2, a1, a2} records to scipy's sos rows in float64."""
    s = np.asarray(sections, dtype=np.float64).reshape(-1, 5)
    return np.column_stack([s[:, :3], np.ones(len(s)), s[:, 3:]])


def coupled(sections):
    s = f32(sections)
    out = np.zeros_like(s)
    for i in range(0, len(s), 5):
        call("BiquadToCoupledForm", s[i:i + 5].copy(), out[i:i + 5])
    return out


def run_blocks(kernel, x, channels, coeffs, state_words, sections=None):
    """Runs kernel over interleaved x (frames x channels) in odd-sized blocks."""
    frames = len(x) // channels
    out = np.zeros_like(x)
    state = np.zeros(state_words, dtype=np.float32)
    at, b = 0, 0
    while at < frames:
        n = min(BLOCKS[b % len(BLOCKS)], frames - at)
        src = x[at * channels:]
        dst = out[at * channels:]
        if sections is None:
            getattr(LIB, "qwk_" + kernel)(src.ctypes.data, channels, dst.ctypes.data, channels, coeffs.ctypes.data,
                                          state.ctypes.data, n)
        else:
            getattr(LIB, "qwk_" + kernel)(src.ctypes.data, channels, dst.ctypes.data, channels, coeffs.ctypes.data,
                                          state.ctypes.data, sections, n)
        at += n
        b += 1
    return out


def db(h):
    return 20 * np.log10(np.abs(h))


def response_db(sections, freqs, fs=48000.0):
    _, h = signal.sosfreqz(to_sos(sections), worN=np.asarray(freqs, dtype=np.float64), fs=fs)
    return db(h)


class Base(unittest.TestCase):
    rng = np.random.default_rng(20261214)

    def random_sos(self, count):
        """Stable sections with poles up to radius 0.98, as float32 records."""
        recs = []
        for _ in range(count):
            r, theta = self.rng.uniform(0.3, 0.98), self.rng.uniform(0.05, 3.0)
            b = self.rng.uniform(-1, 1, 3)
            recs += [b[0] + 1.5, b[1], b[2], -2 * r * np.cos(theta), r * r]
        return f32(recs)


class Kernels(Base):
    def assert_close(self, got, want):
        scale = np.max(np.abs(want))
        err = np.max(np.abs(got.astype(np.float64) - want)) / scale
        self.assertLess(err, 2e-5)

    def test_sections_and_cascades_equal_sosfilt(self):
        frames = 777
        for sections in (1, 2, 5):
            sos = self.random_sos(sections)
            cpl = coupled(sos)
            for channels, kernel, coeffs, words in [
                (1, "BiquadCascade", sos, 2 * sections), (2, "BiquadCascade2Ch", sos, 4 * sections),
                (4, "BiquadCascade4Ch", sos, 8 * sections), (6, "BiquadCascade4Ch", sos, 8 * sections),
                (1, "BiquadCoupledCascade", cpl, 2 * sections), (2, "BiquadCoupled4Cascade", cpl, 4 * sections)]:
                x = f32(self.rng.standard_normal(frames * channels))
                out = run_blocks(kernel, x, channels, coeffs, words, sections)
                served = 4 if kernel == "BiquadCascade4Ch" else channels
                for c in range(served):
                    want = signal.sosfilt(to_sos(coeffs if "Coupled" not in kernel else sos),
                                          x[c::channels].astype(np.float64))
                    with self.subTest(kernel=kernel, sections=sections, channel=c):
                        self.assert_close(out[c::channels], want)

        sos = self.random_sos(1)
        for kernel, channels, words, coeffs in [("Biquad", 1, 2, sos), ("BiquadPairNeon", 2, 4, sos),
                                                 ("BiquadQuadNeon", 4, 8, sos), ("BiquadDf1", 1, 4, sos),
                                                 ("BiquadCoupled", 1, 2, coupled(sos)),
                                                 ("BiquadCoupled4", 2, 4, coupled(sos))]:
            x = f32(self.rng.standard_normal(frames * channels))
            out = run_blocks(kernel, x, channels, coeffs, words)
            for c in range(channels):
                with self.subTest(kernel=kernel, channel=c):
                    self.assert_close(out[c::channels], signal.sosfilt(to_sos(sos), x[c::channels].astype(np.float64)))

    def test_separate_cascades_per_channel(self):
        a, b = self.random_sos(3), self.random_sos(3)
        x = f32(self.rng.standard_normal(2 * 301))
        out = np.zeros_like(x)
        state = np.zeros(12, dtype=np.float32)
        call("BiquadCascade2ChSeparate", x, 2, out, 2, a, b, state, 3, 301)
        self.assert_close(out[0::2], signal.sosfilt(to_sos(a), x[0::2].astype(np.float64)))
        self.assert_close(out[1::2], signal.sosfilt(to_sos(b), x[1::2].astype(np.float64)))


def quantise(values, shift):
    """Float coefficients scaled by 2^-shift to fract32 words (round half away from zero)."""
    v = np.asarray(values, dtype=np.float64) / 2.0 ** shift * 2.0 ** 31
    return np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5), -2 ** 31, 2 ** 31 - 1).astype(np.int32)


def error_db(got, want):
    return 10 * np.log10(np.mean((got.astype(np.float64) / 2 ** 31 - want) ** 2) + 1e-300)


class FixedPoint(Base):
    """Fixed-point sections against sosfilt on the quantised coefficients: the error floors."""
    fs = 48000.0

    def setUp(self):
        # A peaking section with |b|, |a| up to 2 (shift 1) and a low shelf with a large b0.
        self.sections = [design("DesignBiquad", 12, self.fs, 200.0, 9.0, 2.0),
                         design("DesignBiquad", 21, self.fs, 3000.0, 0.0, 0.9)]
        t = np.arange(4801)
        x = 0.25 * np.sin(2 * np.pi * 997 * t / self.fs) + 0.05 * self.rng.standard_normal(len(t))
        self.x = quantise(x, 0)

    def reference(self, b, a, num_shift, den_shift):
        bq = quantise(b, num_shift).astype(np.float64) / 2 ** 31 * 2.0 ** num_shift
        aq = quantise(a, den_shift).astype(np.float64) / 2 ** 31 * 2.0 ** den_shift
        return signal.lfilter(bq, np.concatenate([[1.0], aq]), self.x.astype(np.float64) / 2 ** 31)

    def run_mode(self, mode, words, num_shift, den_shift):
        out = np.zeros_like(self.x)
        state = np.zeros(6, dtype=np.int32)
        at, b = 0, 0
        while at < len(self.x):
            n = min(BLOCKS[b % len(BLOCKS)], len(self.x) - at)
            getattr(LIB, "qwk_" + mode)(self.x[at:].ctypes.data, 1, out[at:].ctypes.data, 1, words.ctypes.data,
                                        state.ctypes.data, num_shift, den_shift, n)
            at, b = at + n, b + 1
        return out

    def test_precision_modes_against_sosfilt(self):
        # Floors measured on the first runs, with 6 dB of margin. The 200 Hz peak (poles at radius
        # 0.996) lifts every mode's rounding noise by its noise gain.
        floors = [{"BiquadFractMode0": -88, "BiquadFractMode1": -99, "BiquadFractMode2": -123, "BiquadFractMode3": -51},
                  {"BiquadFractMode0": -107, "BiquadFractMode1": -144, "BiquadFractMode2": -168,
                   "BiquadFractMode3": -95}]
        for sec, floor in zip(self.sections, floors):
            b, a = sec[:3].astype(np.float64), sec[3:].astype(np.float64)
            num_shift, den_shift = 2, 1
            words = np.concatenate([quantise(b, num_shift), quantise(a, den_shift)])
            want = self.reference(b, a, num_shift, den_shift)
            errors = {m: error_db(self.run_mode(m, words, num_shift, den_shift), want) for m in PRECISION_MODES}
            with self.subTest(section=sec.tolist(), errors=errors):
                for mode in PRECISION_MODES:
                    self.assertLess(errors[mode], floor[mode], mode)
                self.assertLess(errors["BiquadFractMode2"], min(errors[m] for m in PRECISION_MODES if m[-1] != "2") - 10)
                self.assertEqual(max(errors, key=errors.get), "BiquadFractMode3")
            low = self.run_mode("BiquadFractMode3", words, num_shift, den_shift)
            self.assertTrue(np.all(low & 0xFF == 0))

    def test_direct_form_and_cascades_against_sosfilt(self):
        shift = 1
        words = np.concatenate([quantise(sec, shift) for sec in self.sections])
        exact = [quantise(sec, shift).astype(np.float64) / 2 ** 31 * 2 ** shift for sec in self.sections]
        want = signal.sosfilt(to_sos(np.concatenate(exact)), self.x.astype(np.float64) / 2 ** 31)
        x = self.x
        # Two single sections one after the other.
        out = x.copy()
        for i in range(2):
            state = np.zeros(4, dtype=np.int32)
            call("BiquadFract", out, 1, out, 1, words[5 * i:5 * i + 5].copy(), state, shift, len(x))
        self.assertLess(error_db(out, want), -100)
        shifts = np.full(2, shift, dtype=np.int32)
        for kernel in ("BiquadCascadeFract", "BiquadCascadeFractMono"):
            out = np.zeros_like(x)
            state = np.zeros(8, dtype=np.int32)
            if kernel == "BiquadCascadeFract":
                call(kernel, x, 1, out, 1, words, state, shifts, len(x), 2)
            else:
                call(kernel, x, out, words, state, shifts, len(x), 2)
            with self.subTest(kernel=kernel):
                self.assertLess(error_db(out, want), -95, error_db(out, want))


class FirKernels(Base):
    def assert_close(self, got, want, tol=2e-6):
        self.assertLess(np.max(np.abs(np.asarray(got, dtype=np.float64) - want)) / np.max(np.abs(want)), tol)

    def test_fir_against_lfilter_in_blocks(self):
        for taps_n in (1, 5, 64, 131):
            h = f32(self.rng.standard_normal(taps_n) / taps_n)
            x = f32(self.rng.standard_normal(1000))
            out = np.zeros_like(x)
            history = np.zeros(taps_n - 1 + max(BLOCKS), dtype=np.float32)
            at, b = 0, 0
            while at < len(x):
                n = min(BLOCKS[b % len(BLOCKS)], len(x) - at)
                call("Fir", x[at:], 1, out[at:], 1, h[::-1].copy(), history, n, taps_n)  # time-reversed taps
                at, b = at + n, b + 1
            with self.subTest(taps=taps_n):
                self.assert_close(out, signal.lfilter(h.astype(np.float64), [1.0], x.astype(np.float64)))

    def test_fir_fract_against_lfilter(self):
        h = self.rng.uniform(-0.1, 0.1, 33)
        x = quantise(self.rng.uniform(-0.5, 0.5, 500), 0)
        out = np.zeros_like(x)
        circ = np.zeros(33, dtype=np.int32)
        index = np.array([7], dtype=np.int32)
        call("FirFract", x, 1, out, 1, quantise(h, 0), circ, 500, 33, index, 0)
        want = signal.lfilter(quantise(h, 0) / 2 ** 31, [1.0], x / 2 ** 31)
        self.assertLess(np.max(np.abs(out / 2 ** 31 - want)), 33 * 2 ** -31 * 2)

    def test_decimators_against_upfirdn(self):
        # One tap (the voice layout's every-third-frame pick) takes the kernel's one-tap path.
        for taps_n, factor in ((64, 2), (31, 3), (8, 4), (1, 3)):
            h = self.rng.uniform(-0.2, 0.2, taps_n)
            x = self.rng.uniform(-0.5, 0.5, factor * 200)
            want = signal.upfirdn(h, x, down=factor)[:200]
            out = np.zeros(200, dtype=np.float32)
            circ = np.zeros(taps_n + factor - 1, dtype=np.float32)
            index = np.zeros(1, dtype=np.int32)
            xf = f32(x)
            for m in range(0, 200, 50):
                call("FirDecimator", xf[m * factor:], 1, out[m:], 1, f32(h), circ, index, 50, taps_n, len(circ), factor)
            outq = np.zeros(200, dtype=np.int32)
            circq = np.zeros(taps_n + factor - 1, dtype=np.int32)
            index[0] = 0
            xq = quantise(x, 0)
            for m in range(0, 200, 50):
                call("FirDecimatorFract", xq[m * factor:], 1, outq[m:], 1, quantise(h, 0), circq, index, 50, taps_n,
                     len(circq), factor, 0)
            with self.subTest(taps=taps_n, factor=factor):
                self.assert_close(out, want)
                self.assert_close(outq / 2 ** 31, want, 1e-6)
                # The circle ends holding the newest samples, the newest just before the index.
                newest = (index[0] - 1 - np.arange(len(circ))) % len(circ)
                np.testing.assert_array_equal(circ[newest], xf[::-1][:len(circ)])

    def test_interpolators_against_upfirdn(self):
        # One tap per phase (the voice layout's hold for three frames) takes the one-tap path.
        for per_phase, factor, channels in ((16, 2, 1), (8, 3, 2), (4, 4, 3), (1, 3, 3)):
            h = self.rng.uniform(-0.3, 0.3, per_phase * factor)
            frames = 120
            x = self.rng.uniform(-0.5, 0.5, (frames, channels))
            out = np.zeros(frames * factor * channels, dtype=np.float32)
            circ = np.zeros(per_phase * channels, dtype=np.float32)
            index = np.zeros(1, dtype=np.int32)
            xf = f32(x.ravel())
            for at in range(0, frames, 40):
                call("FirInterpolator", xf[at * channels:], channels, out[at * factor * channels:], f32(h), len(circ),
                     circ, index, 40, factor, per_phase)
            got = out.reshape(-1, channels)
            for c in range(channels):
                want = signal.upfirdn(h, x[:, c], up=factor)[:frames * factor]
                with self.subTest(factor=factor, channel=c):
                    self.assert_close(got[:, c], want)
            newest = (index[0] - 1 - np.arange(len(circ))) % len(circ)
            np.testing.assert_array_equal(circ[newest], xf[::-1][:len(circ)])
            outq = np.zeros(frames * factor, dtype=np.int32)
            circq = np.zeros(per_phase, dtype=np.int32)
            index[0] = 0
            xq = quantise(x[:, 0], 0)
            call("FirInterpolatorFract", xq, 1, outq, 1, quantise(h, 0), circq, index, per_phase, frames, factor,
                 per_phase, 0)
            self.assert_close(outq / 2 ** 31, signal.upfirdn(quantise(h, 0) / 2 ** 31, xq / 2 ** 31, up=factor)
                              [:frames * factor], 1e-6)

    def test_per_bin_fir_against_numpy(self):
        bins, frames = 5, 40
        lengths = np.array([3, 2, 4, 1, 3], dtype=np.int32)
        words = [(2 if 0 < k < bins - 1 else 1) * int(l) for k, l in enumerate(lengths)]
        taps = f32(self.rng.uniform(-1, 1, sum(words)))
        circ = np.zeros(sum(words), dtype=np.float32)
        indices = np.zeros(bins, dtype=np.int32)
        frames_in = self.rng.uniform(-1, 1, (frames, 2 * (bins - 1) + 1))
        outs = np.zeros_like(frames_in)
        for t in range(frames):
            src, dst = f32(frames_in[t]), np.zeros(2 * (bins - 1) + 1, dtype=np.float32)
            call("FirSampleMultiChannel", src, dst, circ, taps, lengths, indices, bins)
            outs[t] = dst
        off = 0
        for k in range(bins):
            n = int(lengths[k])
            if 0 < k < bins - 1:
                h = taps[off:off + n].astype(np.float64) + 1j * taps[off + n:off + 2 * n]
                x = frames_in[:, 2 * k] + 1j * frames_in[:, 2 * k + 1]
                got = outs[:, 2 * k] + 1j * outs[:, 2 * k + 1]
            else:
                h = taps[off:off + n].astype(np.float64)
                x, got = frames_in[:, 2 * k], outs[:, 2 * k]
            off += words[k]
            with self.subTest(bin=k):
                np.testing.assert_allclose(got, np.convolve(x, h)[:frames], atol=1e-5)

    def test_allpass_against_its_lfilter_form(self):
        for g, delay in ((0.5, 7), (-0.7, 23), (0.0, 4)):
            length = delay + 5
            x = self.rng.uniform(-0.4, 0.4, 600)
            b = np.zeros(delay + 1)
            a = np.zeros(delay + 1)
            b[0], b[-1], a[0], a[-1] = -g, 1.0, 1.0, -g
            want = signal.lfilter(b, a, x)
            mem = np.zeros(length, dtype=np.int16)
            w, r = np.array([delay], dtype=np.int32), np.array([0], dtype=np.int32)
            out, dly = np.zeros(600, dtype=np.float32), np.zeros(600, dtype=np.float32)
            call("AllpassDelay16", mem, length, w, r, g, f32(x), out, dly, 600)
            memq = np.zeros(length, dtype=np.int16)
            w[0], r[0] = delay, 0
            outq, dlyq = np.zeros(600, dtype=np.int32), np.zeros(600, dtype=np.int32)
            call("AllpassDelay16Fract", memq, length, w, r, quantise(x, 0), outq, dlyq, quantise(g, 0), 0, 600)
            with self.subTest(g=g, delay=delay):
                # One Q15 step of the stored v, carried round the feedback loop.
                self.assertLess(np.max(np.abs(out - want)), 4 * 2 ** -15)
                self.assertLess(np.max(np.abs(outq / 2 ** 31 - want)), 4 * 2 ** -15)


class Prototypes(Base):
    def prototype(self, variant, order):
        out = np.zeros(5 * 5, dtype=np.float64)
        count = LIB.qwk_ButterworthPrototype(variant, order, out.ctypes.data)
        self.assertEqual(count, (order + 1) // 2)
        return out[:5 * count].reshape(-1, 5)

    def test_rows_equal_butter_at_an_eighth_of_the_rate(self):
        for order in range(1, 11):
            for variant, btype in ((0, "lowpass"), (1, "highpass")):
                want = signal.butter(order, 0.25, btype, output="sos")
                got = self.prototype(variant, order)
                # scipy puts the real pole last and the gain in the first section.
                if order % 2:
                    want = np.vstack([want[-1:], want[:-1]])
                    want[[0, -1]] = want[[-1, 0]] if order > 1 else want[[0, -1]]
                want = signal.zpk2sos(*signal.butter(order, 0.25, btype, output="zpk"))
                # Compare as responses and as sorted denominators: both fix every coefficient.
                w = np.linspace(0.01, np.pi - 0.01, 64)
                _, hw = signal.sosfreqz(want, worN=w)
                _, hg = signal.sosfreqz(to_sos(got), worN=w)
                with self.subTest(order=order, btype=btype):
                    np.testing.assert_allclose(np.abs(hg), np.abs(hw), atol=1e-6)
                    radii = got[:, 4] if order % 2 == 0 else got[1:, 4]
                    self.assertTrue(np.all(np.diff(radii) > 0), "smallest pole radius first")
                    np.testing.assert_array_equal(got, got.astype(np.float32).astype(np.float64))
                    if variant == 0:
                        for rec in got[1:]:
                            np.testing.assert_array_equal(rec[:3], [1, 2, 1])
        # The printed rows.
        np.testing.assert_array_equal(self.prototype(0, 2)[0],
                                      [0.097631074488163, 0.195262148976326, 0.097631074488163,
                                       -0.9428090453147888, 0.3333333432674408])
        np.testing.assert_array_equal(self.prototype(1, 1)[0],
                                      [0.7071067690849304, -0.7071067690849304, 0, -0.4142135679721832, 0])
        np.testing.assert_allclose(self.prototype(0, 4),
                                   [[0.010209481231868267, 0.020418962463736534, 0.010209481231868267,
                                     -0.8553979396820068, 0.2097153514623642],
                                    [1, 2, 1, -1.1130298376083374, 0.574061930179596]], rtol=1e-7)

    def test_allpass_variant_has_unit_magnitude(self):
        for order in range(1, 11):
            _, h = signal.sosfreqz(to_sos(self.prototype(2, order)), worN=256)
            np.testing.assert_allclose(np.abs(h), 1.0, atol=1e-6)
        np.testing.assert_array_equal(self.prototype(2, 2)[0], [0.3333333432674408, -0.9428090453147888, 1,
                                                                 -0.9428090453147888, 0.3333333432674408])

    def test_design_from_prototype_equals_butter_at_other_cutoffs(self):
        freqs = np.geomspace(20, 23000, 200)
        for order in range(1, 11):
            for variant, btype in ((0, "lowpass"), (1, "highpass")):
                for cutoff in (100.0, 1000.0, 9000.0):
                    got = design("DesignFromPrototype", order, variant, cutoff, 48000.0, sections=(order + 1) // 2)
                    want = signal.butter(order, cutoff, btype, fs=48000, output="sos")
                    _, hw = signal.sosfreqz(want, worN=freqs, fs=48000)
                    g, w = response_db(got, freqs), db(hw)
                    # Sections stored as float32 move a low cutoff's response: butter's own sections
                    # rounded to float32 show by how much.
                    _, hr = signal.sosfreqz(want.astype(np.float32).astype(np.float64), worN=freqs, fs=48000)
                    keep = w > -60
                    rounding = np.max(np.abs(db(hr)[keep] - w[keep]))
                    with self.subTest(order=order, btype=btype, cutoff=cutoff):
                        self.assertLess(np.max(np.abs(g[keep] - w[keep])), max(1e-4, 3 * rounding))


class Designs(Base):
    fs = 48000.0

    def gain_at(self, sec, f):
        return response_db(sec, [f], self.fs)[0]

    def test_biquad_types_at_their_landmarks(self):
        f0 = 1000.0
        d = lambda t, g=0.0, q=0.7071: design("DesignBiquad", t, self.fs, f0, g, q)
        self.assertAlmostEqual(self.gain_at(d(1, 6), 3000), 6.0, places=5)
        self.assertAlmostEqual(self.gain_at(d(12, 9, 2), f0), 9.0, places=4)
        self.assertAlmostEqual(self.gain_at(d(12, -7, -1), f0), -7.0, places=4)
        for t in (8, 9):
            self.assertAlmostEqual(self.gain_at(d(t, 6), 1), 6.0, places=3)
            self.assertAlmostEqual(self.gain_at(d(t, 6), 23999), 0.0, places=3)
        for t in (10, 11):
            self.assertAlmostEqual(self.gain_at(d(t, 6), 1), 0.0, places=3)
            self.assertAlmostEqual(self.gain_at(d(t, 6), 23999), 6.0, places=3)
        for t in (3, 5, 21, 22, 2, 4):
            self.assertAlmostEqual(self.gain_at(d(t), f0), -3.0103, places=3, msg=t)
        for t in (6, 7):
            np.testing.assert_allclose(response_db(d(t, q=2), np.geomspace(10, 23000, 50)), 0.0, atol=1e-4)
        self.assertLess(self.gain_at(d(13, q=4), f0), -80)
        self.assertAlmostEqual(self.gain_at(d(14, q=3), f0), 0.0, places=4)
        for t, at_dc, at_nyq in ((17, 6, 0), (18, 0, 6), (19, 6, 0), (20, 0, 6)):
            sec = d(t, 6)
            self.assertAlmostEqual(self.gain_at(sec, 0.01), at_dc, places=3, msg=t)
            self.assertAlmostEqual(self.gain_at(sec, 24000), at_nyq, places=3, msg=t)
        self.assertAlmostEqual(self.gain_at(d(19, 6), f0), 3.0, places=1)
        self.assertAlmostEqual(self.gain_at(d(20, 6), f0), 3.0, places=1)
        # Bilinear without prewarping: -3 dB where the warped frequency lands.
        warped = np.arctan(np.pi * f0 / self.fs) * self.fs / np.pi
        for t in (15, 16):
            self.assertAlmostEqual(self.gain_at(d(t), warped), -3.0103, places=2)

    def test_high_order_band_equaliser(self):
        for order in (4, 8):
            sec = design("DesignHighOrderSections", order, 500.0, 2000.0, 6.0, self.fs, sections=order // 2)
            g = response_db(sec, [1000, 500, 2000, 300, 4000, 10, 20000], self.fs)
            with self.subTest(order=order):
                self.assertAlmostEqual(g[0], 6.0, delta=0.01)
                self.assertAlmostEqual(g[1], 3.0, delta=0.05)
                self.assertAlmostEqual(g[2], 3.0, delta=0.05)
                self.assertLess(abs(g[3]), 0.4)
                self.assertLess(abs(g[4]), 0.4)
                self.assertAlmostEqual(g[5], 0.0, delta=1e-3)

    def test_coupled_form_filters_like_its_section(self):
        sos = self.random_sos(1).astype(np.float64)
        k = coupled(sos).astype(np.float64)
        x = self.rng.standard_normal(300)
        s1 = s2 = 0.0
        y = np.empty_like(x)
        for i, v in enumerate(x):
            y[i] = k[3] * v + s1
            s1, s2 = k[4] * v + k[1] * s1 + s2, k[0] * v + k[2] * s1 + k[1] * s2
        want = signal.sosfilt(to_sos(sos), x)
        self.assertLess(np.max(np.abs(y - want)) / np.max(np.abs(want)), 1e-6)

    def test_fractional_delay_taps(self):
        table = np.zeros(35 * 42, dtype=np.float32)
        call("FractionalDelayTable", table)
        table = table.reshape(35, 42)
        self.assertAlmostEqual(float(table[1].max()), 0.86865, places=6)
        self.assertAlmostEqual(float(table[1].sum()), 1.00967, places=5)
        np.testing.assert_allclose(table[1], table[1][::-1][1:].tolist() + [0], atol=1e-7)  # symmetric about 20
        np.testing.assert_allclose(table[33][1:], table[1][:-1], atol=1e-7)
        np.testing.assert_allclose(table[0], table[2][::-1][1:].tolist() + [0], atol=1e-7)
        self.assertTrue(np.all(table[:, 0] == 0) and np.all(table[:, -1] == 0))
        for fraction in (0.0, 0.5, 0.1, 0.25, 0.5, 0.77, 0.99):
            taps = np.zeros(42, dtype=np.float32)
            call("DesignFractionalDelayTaps", taps, fraction)
            _, gd = signal.group_delay((taps.astype(np.float64), [1.0]), w=[0.01, 0.1, 0.5])
            # Rows are cut 20 - 1/32 taps either side of their centre where the window still
            # stands at 1 / I0(beta): rows between the symmetric ones lean up to 0.17 sample.
            with self.subTest(fraction=fraction):
                np.testing.assert_allclose(gd, 20 + fraction, atol=1e-5 if fraction in (0.0, 0.5) else 0.2)


if __name__ == "__main__":
    LIB = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
