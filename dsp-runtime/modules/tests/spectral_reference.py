#!/usr/bin/python3
"""The spectral core of the voice front end run inside the runtime against numpy and scipy.

Usage: spectral_reference.py <path of the module harness library>

FFT classes against numpy.fft for every size they take; the Kalman echo cancellers on speech
made with espeak-ng through a numpy room response, beside speexdsp's canceller on the same
signals.
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import module_reference as ref

COMPLEX_FRACT, COMPLEX_FLOAT, REAL_FRACT, REAL_FLOAT, INVERSE_FRACT, INVERSE_FLOAT = (
    0xBEEF0CCD, 0xBEEF0CCE, 0xBEEF0CF4, 0xBEEF0CF5, 0xBEEF0D08, 0xBEEF0D09)
FLOAT_SIZES = [2 ** k for k in range(2, 15)]
FRACT_SIZES = [2 ** k for k in range(2, 11)]


def fw(value):
    return int(ref.words(np.float32(value))[0])


def describe(wires, modules):
    """wires: {name: (frames, channels, complex[, sampleRate])}; modules as module_reference's,
    with an optional sixth field of scratch wires."""
    description = ref.describe({n: s[:3] for n, s in wires.items()}, [m[:5] for m in modules])
    for entry, shape in zip(description["wires"], wires.values()):
        if len(shape) > 3:
            entry["sampleRate"] = shape[3]
    for entry, m in zip(description["modules"], modules):
        if len(m) > 5:
            entry["scratch"] = m[5]
    return description


class Test(unittest.TestCase):
    def open(self, wires, modules, heap_words=1 << 18):
        layout = ref.Layout(describe(wires, modules), heap_words)
        self.addCleanup(layout.close)
        return layout


def relative_error(y, x):
    return float(np.linalg.norm(y - x) / max(np.linalg.norm(x), 1e-30))


def snr_db(y, x):
    return float(10 * np.log10(np.sum(np.abs(x) ** 2) / max(np.sum(np.abs(y - x) ** 2), 1e-30)))


def interleaved(spectrum):
    """(frames, channels) complex -> (frames, 2 * channels) float32 words of a complex wire."""
    frames, channels = spectrum.shape
    out = np.empty((frames, 2 * channels), np.float32)
    out[:, 0::2] = spectrum.real
    out[:, 1::2] = spectrum.imag
    return out


def complex_of(words, channels):
    """The words of a complex wire (any shape) -> (points, channels) complex."""
    words = words.reshape(-1, 2 * channels)
    return words[:, 0::2].astype(np.float64) + 1j * words[:, 1::2].astype(np.float64)


class FftModules(Test):
    CHANNELS = 2

    def test_float_transforms_match_numpy_for_every_size(self):
        rng = np.random.default_rng(1)
        c = self.CHANNELS
        for n in FLOAT_SIZES:
            with self.subTest(n=n):
                layout = self.open({
                    "x": (n, c, False), "bins": (n + 2, c, True), "back": (n + 2, c, False),
                    "z": (2 * n, c, True), "zf": (2 * n, c, True), "zb": (2 * n, c, True), "s": (2 * n + 2, 1, False),
                }, [
                    ("rf", REAL_FLOAT, ["x"], ["bins"], [], ["s"]),
                    ("ri", INVERSE_FLOAT, ["bins"], ["back"], [], ["s"]),
                    ("cf", COMPLEX_FLOAT, ["z"], ["zf"], [0], ["s"]),
                    ("ci", COMPLEX_FLOAT, ["zf"], ["zb"], [0xFFFFFFFF], ["s"]),
                ], heap_words=1 << 20)
                x = rng.uniform(-1, 1, (n, c)).astype(np.float32)
                z = (rng.uniform(-1, 1, (n, c)) + 1j * rng.uniform(-1, 1, (n, c)))
                layout.write("x", x)
                layout.write("z", interleaved(z))
                layout.pump()
                spectrum = complex_of(layout.read("bins"), c)[: n // 2 + 1]
                self.assertLessEqual(relative_error(spectrum, np.fft.rfft(x.astype(np.float64), axis=0)), 1e-5)
                self.assertLessEqual(relative_error(layout.read("back")[:n], x), 1e-5)
                forward = complex_of(layout.read("zf"), c)
                z32 = z.astype(np.complex64).astype(np.complex128)
                self.assertLessEqual(relative_error(forward, np.fft.fft(z32, axis=0)), 1e-5)
                self.assertLessEqual(relative_error(complex_of(layout.read("zb"), c), z32), 1e-5)

    def test_fract_transforms_match_the_scaled_dft(self):
        rng = np.random.default_rng(2)
        c = self.CHANNELS
        for n in FRACT_SIZES:
            with self.subTest(n=n):
                layout = self.open({
                    "x": (n, c, False), "bins": (n + 2, c, True), "back": (n, c, False),
                    "z": (2 * n, c, True), "zf": (2 * n, c, True), "s": (2 * n, 1, False),
                }, [
                    ("rf", REAL_FRACT, ["x"], ["bins"], [], ["s"]),
                    ("ri", INVERSE_FRACT, ["bins"], ["back"], [int(round(2 ** 31 / n))], ["s"]),
                    ("cf", COMPLEX_FRACT, ["z"], ["zf"], [0, 0], ["s"]),
                ])
                # Amplitudes that keep every bin inside fract32.
                scale = 0.25 / np.sqrt(n)
                x = np.round(rng.uniform(-scale, scale, (n, c)) * 2 ** 31).astype(np.int32)
                z = np.round(rng.uniform(-scale, scale, (n, 2 * c)) * 2 ** 31).astype(np.int32)
                layout.write("x", x)
                layout.write("z", z)
                layout.pump()
                bins = complex_of(layout.read("bins", np.int32), c)[: n // 2 + 1]
                snr = snr_db(bins, np.fft.rfft(x.astype(np.float64), axis=0))
                self.assertGreater(snr, 60.0 if n >= 16 else 50.0, n)
                back = layout.read("back", np.int32).astype(np.float64)
                self.assertGreater(snr_db(back, x.astype(np.float64)), 50.0, n)
                forward = complex_of(layout.read("zf", np.int32), c)
                self.assertGreater(snr_db(forward, np.fft.fft(complex_of(z, c), axis=0)), 60.0 if n >= 16 else 50.0, n)


class LevelTracker(Test):
    def test_pre_filter_is_scipys_butterworth_high_pass(self):
        import scipy.signal
        for fs in (16000.0, 48000.0):
            with self.subTest(fs=fs):
                layout = self.open({"x": (256, 1, False, fs), "d": (1, 1, False)},
                                   [("lt", 0xBEEF4360, ["x"], ["d"], [fw(-30), fw(10)])])
                record = layout.get("lt", 10, 21, np.float32, pointer=True)
                b, a = scipy.signal.butter(2, 500, "highpass", fs=fs)
                np.testing.assert_allclose(record[12:15], b, rtol=2e-6, atol=1e-7)
                np.testing.assert_allclose(record[15:17], a[1:], rtol=2e-6, atol=1e-7)
                _, h = scipy.signal.freqz(record[12:15].astype(np.float64),
                                          np.r_[1.0, record[15:17].astype(np.float64)], worN=[500.0, 50.0], fs=fs)
                db = 20 * np.log10(np.abs(h))
                self.assertAlmostEqual(db[0], -3.01, delta=0.01)
                self.assertAlmostEqual(db[1], -40.0, delta=0.1)


def gain_table(name, rows):
    """A gain table as the library's source types it."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "GainTables.cpp")) as f:
        source = f.read()
    body = source.split("constexpr float %s[" % name)[1].split("{", 1)[1].split("};", 1)[0]
    values = [float(v.strip().rstrip("f")) for v in body.replace("\n", " ").split(",") if v.strip()]
    return np.array(values, np.float64).reshape(rows, rows)


def first_order(corner, fs):
    """b0, b1, a1 of the library's first-order low-pass, from scipy's bilinear Butterworth."""
    import scipy.signal
    b, a = scipy.signal.butter(1, corner, fs=fs)
    return b[0], b[1], a[1]


class GainTables(Test):
    RATE = 62.5
    BINS, CHANNELS, FRAMES = 16, 2, 120

    def model(self, x, decibels, min_db, over):
        """A numpy model of the per-bin algorithm; the look-ups by RegularGridInterpolator."""
        from scipy.interpolate import RegularGridInterpolator
        fs = self.RATE
        table = gain_table("T20", 20) if decibels else gain_table("T10", 10)
        axis = np.arange(table.shape[0], dtype=np.float64)
        lookup = RegularGridInterpolator((axis, axis), table)
        pb0, pb1, pa1 = first_order(12.0, fs)
        gb0, gb1, ga1 = first_order(5.0, fs)
        rise = 1 - np.exp(-1000.0 / (fs * 2000.0))
        beta = np.exp(-1 / (fs * 0.3119))
        rho = 10 ** (over / 10) if decibels else over
        shape = x.shape[1:]
        w_in, w_out, s_gain, background, previous = (np.zeros(shape) for _ in range(5))
        out = np.zeros_like(x)
        for t, frame in enumerate(x):
            w = np.abs(frame) ** 2 - pa1 * w_in
            s = np.abs(pb0 * w + pb1 * w_in)
            w_in = w
            background = np.where(s > background, rise * s + (1 - rise) * background, s)
            noise = rho * background + 3e-10
            v = np.clip(s - (noise if decibels else rho * background), 0, 1)
            current = v / noise
            blended = beta * previous + (1 - beta) * v
            if decibels:
                def db(r):
                    d = np.where(r >= 1.1754944e-38, 10 * np.log10(np.maximum(r, 1e-38)), -379.2978)
                    return np.minimum(np.maximum(d, min_db), 20)
                row = np.clip((1 + 0.05 * db(current)) * 9.5, 0, 18.9981)
                col = np.clip((1 + 0.05 * db(blended / noise)) * 9.5, 0, 18.9981)
                g = lookup(np.stack([row.ravel(), col.ravel()], -1)).reshape(shape)
                g = 10 ** (np.maximum(np.minimum(g, 5), min_db) / 20)
            else:
                row = np.clip(np.clip(blended / (blended + noise), 0, 1) * 9, 0, 8.9991)
                col = np.clip((0.066 * np.clip(current, 0.04, 30) - 0.0031000376) * 4.5, 0, 8.9991)
                g = lookup(np.stack([row.ravel(), col.ravel()], -1)).reshape(shape)
            s_new = g - ga1 * s_gain
            gs = gb0 * s_new + gb1 * s_gain
            s_gain = s_new
            if not decibels:
                gs = np.maximum(gs, 10 ** (min_db / 20))
            out[t] = gs * frame
            wo = np.abs(out[t]) ** 2 - pa1 * w_out
            previous = pb0 * wo + pb1 * w_out
            w_out = wo
        return out

    def test_tables_spot_checked(self):
        t10, t20 = gain_table("T10", 10), gain_table("T20", 20)
        self.assertEqual((t10[0, 0], t10[9, 0], t10[4, 6]), (0.23835, 0.11139, 0.70224))
        self.assertEqual((t20[0, 0], t20[19, 19], t20[9, 13], t20[14, 17]), (-21.092, -0.064713, 0.0051334, 0.00026957))
        self.assertTrue(np.all(np.diff(t20, axis=1) > 0), "gains rise along every row")

    def test_both_members_follow_the_model(self):
        rng = np.random.default_rng(5)
        b, c, n = self.BINS, self.CHANNELS, self.FRAMES
        # Speech-like levels: a noise floor with bursts in some bins.
        level = 0.01 * (1 + 30 * (rng.uniform(0, 1, (n, b, c)) > 0.8))
        x = level * (rng.standard_normal((n, b, c)) + 1j * rng.standard_normal((n, b, c)))
        for decibels, cls, channels, words in ((False, 0xBEEF43C4, 1, [fw(-20), fw(1.5)] + [0] * 13),
                                                (True, 0xBEEF43C5, c, [fw(-20), fw(2.0)] + [0] * 14)):
            with self.subTest(cls=hex(cls)):
                layout = self.open({"x": (2 * b, channels, True, self.RATE), "y": (2 * b, channels, True, self.RATE)},
                                   [("g", cls, ["x"], ["y"], words)])
                frames = x[:, :, :channels]
                expected = self.model(frames.astype(np.complex64).astype(np.complex128), decibels, -20.0,
                                      2.0 if decibels else 1.5)
                got = np.zeros_like(expected)
                for t in range(n):
                    layout.write("x", interleaved(frames[t]))
                    layout.pump()
                    got[t] = complex_of(layout.read("y"), channels)
                np.testing.assert_allclose(np.abs(got), np.abs(expected), rtol=2e-3, atol=1e-7)


class Beams(Test):
    def test_filter_and_sum_is_einsum(self):
        rng = np.random.default_rng(7)
        bins, channels, sets = 33, 4, 5
        w = rng.standard_normal((sets, bins, channels)) + 1j * rng.standard_normal((sets, bins, channels))
        x = rng.standard_normal((bins, channels)) + 1j * rng.standard_normal((bins, channels))
        side = rng.standard_normal((bins, sets)).astype(np.float32)
        layout = self.open({"x": (2 * bins, channels, True), "y": (2 * bins, sets, True), "side": (bins, sets, False),
                            "sel": (1, 1, False), "one": (2 * bins, 1, True), "col": (bins, 1, False)}, [
            ("all", 0xBEEF42FD, ["x"], ["y", "side"], [sets, 2 * sets * bins * channels, bins]),
            ("pick", 0xBEEF42FD, ["sel", "x"], ["one", "col"], [sets, 2 * sets * bins * channels, bins]),
        ])
        for module in ("all", "pick"):
            self.assertEqual(layout.set(module, 8 + 3, interleaved(w.reshape(-1, 1)), pointer=True), 0)
            self.assertEqual(layout.set(module, 8 + 4, side, pointer=True), 0)
        layout.write("x", interleaved(x))
        layout.write("sel", np.array([3], np.int32))
        layout.pump()
        w32 = w.astype(np.complex64).astype(np.complex128)
        x32 = x.astype(np.complex64).astype(np.complex128)
        expected = np.einsum("khc,hc->hk", w32, x32)
        np.testing.assert_allclose(complex_of(layout.read("y"), sets), expected, rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(layout.read("side"), side)
        np.testing.assert_allclose(complex_of(layout.read("one"), 1)[:, 0], expected[:, 3], rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(layout.read("col")[:, 0], side[:, 3])


class OverlapStages(Test):
    def test_fold_fft_inverse_overlap_add_reconstructs_on_stft_framing(self):
        import scipy.signal
        n, hop, blocks = 512, 256, 40
        window = np.sqrt(scipy.signal.get_window("hann", n)).astype(np.float32)  # periodic: w^2 sums to 1
        rng = np.random.default_rng(3)
        x = rng.uniform(-1, 1, hop * blocks).astype(np.float32)
        # The inverse transform's output wire is N + 2 long: its last two frames stay 0 and the
        # synthesis window is 0 there.
        synthesis = np.r_[window, np.zeros(2, np.float32)]
        layout = self.open({"x": (hop, 1, False), "frame": (n, 1, False), "bins": (n + 2, 1, True),
                            "time": (n + 2, 1, False), "y": (hop, 1, False), "s": (n + 2, 1, False)}, [
            ("fold", 0xBEEF0D4B, ["x"], ["frame"], [n, 1, 0]),
            ("fft", REAL_FLOAT, ["frame"], ["bins"], [], ["s"]),
            ("ifft", INVERSE_FLOAT, ["bins"], ["time"], [], ["s"]),
            ("ola", 0xBEEF0D1E, ["time"], ["y"], [n + 2 + hop, 1]),
        ])
        self.assertEqual(layout.set("fold", 8 + 3, window, pointer=True), 0)
        self.assertEqual(layout.set("ola", 8 + 2, np.r_[synthesis, np.zeros(hop, np.float32)], pointer=True), 0)
        _, _, stft = scipy.signal.stft(x, window=window, nperseg=n, noverlap=n - hop, boundary=None, padded=False)
        y = []
        for b in range(blocks):
            layout.write("x", x[b * hop:(b + 1) * hop])
            layout.pump()
            y.append(layout.read("y")[:, 0].copy())
            if b >= 1:
                # The history now holds frame b - 1 of scipy's framing; scipy scales by 1 / sum(w).
                spectrum = complex_of(layout.read("bins"), 1)[: n // 2 + 1, 0] / window.sum()
                np.testing.assert_allclose(spectrum, stft[:, b - 1], rtol=1e-4, atol=1e-6)
        y = np.concatenate(y)
        # One block of delay: output block b is input block b - 1 once two frames overlap.
        np.testing.assert_allclose(y[2 * hop:], x[hop:-hop], atol=1e-5)


# ---- Echo cancellation on speech -----------------------------------------------------------------

RATE, FFT, HOP = 16000, 1024, 256  # four frames overlap: the per-bin filters then model the room well
FAR_TEXT = ("The weather tomorrow will be mostly sunny with a light breeze from the west, and temperatures "
            "will climb to twenty degrees by the middle of the afternoon before the evening turns cool again.")
OTHER_TEXT = ("Please remember that the meeting moved to the large room on the second floor, right next to "
              "the kitchen, and that lunch will be served at noon for everybody who signed up.")
NEAR_TEXT = "Call my sister and tell her I am running late."


def speech(text, voice, seconds, directory):
    """espeak-ng speech at 16 kHz, float in -1 ... 1, cut or padded to the length."""
    raw, wav = os.path.join(directory, voice + ".raw.wav"), os.path.join(directory, voice + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", raw, text], check=True, capture_output=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-b", "16", wav], check=True, capture_output=True)
    import scipy.io.wavfile
    _, data = scipy.io.wavfile.read(wav)
    x = data.astype(np.float64) / 32768.0
    n = int(seconds * RATE)
    return np.pad(x, (0, max(0, n - len(x))))[:n]


def room_response(rng, delay, length):
    """A direct path after `delay` samples and an exponentially decaying tail."""
    t = np.arange(length)
    h = rng.standard_normal(length) * np.exp(-t / (0.02 * RATE)) * 0.3
    h[:delay] = 0
    h[delay] += 0.8
    return h


def stft_frames(x):
    window = np.sqrt(np.hanning(FFT + 1)[:FFT])
    count = (len(x) - FFT) // HOP + 1
    return np.stack([np.fft.rfft(window * x[k * HOP:k * HOP + FFT]) for k in range(count)])


class SpeexEcho:
    """speexdsp's echo canceller through ctypes, on 16-bit frames of HOP samples."""

    def __init__(self, tail):
        self.lib = ctypes.CDLL(ctypes.util.find_library("speexdsp") or "libspeexdsp.so.1")
        self.lib.speex_echo_state_init.restype = ctypes.c_void_p
        self.lib.speex_echo_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
        self.lib.speex_echo_cancellation.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int16)] * 3
        self.lib.speex_echo_state_destroy.argtypes = [ctypes.c_void_p]
        self.lib.speex_echo_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        self.state = self.lib.speex_echo_state_init(HOP, tail)
        rate = ctypes.c_int(RATE)
        self.lib.speex_echo_ctl(self.state, 24, ctypes.byref(rate))  # SPEEX_ECHO_SET_SAMPLING_RATE

    def run(self, mic, far):
        out = np.zeros(len(mic), np.int16)
        p16 = ctypes.POINTER(ctypes.c_int16)
        m16 = np.clip(mic * 32767, -32768, 32767).astype(np.int16)
        f16 = np.clip(far * 32767, -32768, 32767).astype(np.int16)
        for k in range(0, len(mic) - HOP + 1, HOP):
            o = np.zeros(HOP, np.int16)
            self.lib.speex_echo_cancellation(self.state, m16[k:k + HOP].ctypes.data_as(p16),
                                             f16[k:k + HOP].ctypes.data_as(p16), o.ctypes.data_as(p16))
            out[k:k + HOP] = o
        self.lib.speex_echo_state_destroy(self.state)
        return out.astype(np.float64) / 32767


@unittest.skipUnless(shutil.which("espeak-ng") and shutil.which("sox"), "espeak-ng and sox make the speech")
class EchoCancellation(Test):
    SECONDS, NEAR_START = 10.0, 7.0
    TAPS = 8

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(21)
        with tempfile.TemporaryDirectory() as directory:
            cls.far = speech(FAR_TEXT, "en-us", cls.SECONDS, directory)
            other = speech(OTHER_TEXT, "en-gb", cls.SECONDS, directory)
            near = speech(NEAR_TEXT, "en+f3", cls.SECONDS - cls.NEAR_START, directory)
        cls.near = np.r_[np.zeros(int(cls.NEAR_START * RATE)), near]
        # A second loudspeaker: the far end again, delayed and mixed with another talker.
        cls.far2 = 0.6 * np.r_[np.zeros(40), cls.far[:-40]] + 0.5 * other
        cls.h1 = room_response(rng, 30, 1200)
        cls.h2 = room_response(rng, 55, 1200)
        n = len(cls.far)
        cls.echo1 = np.convolve(cls.far, cls.h1)[:n]
        cls.echo2 = cls.echo1 + np.convolve(cls.far2, cls.h2)[:n]

    def cancel(self, cls, mic, references, lam=1.0, tau=20.0, start=1.0):
        """Runs the STFT frames through one canceller class; answers the error frames."""
        d = stft_frames(mic)
        xs = [stft_frames(r) for r in references]
        bins, nr = d.shape[1], len(references)
        taps = self.TAPS
        words = [taps, taps, fw(lam), fw(tau), 0, 0, 1, 0, 0, 0, 0]
        layout = self.open({"d": (2 * bins, 1, True, RATE / HOP), "x": (2 * bins, nr, True, RATE / HOP),
                            "e": (2 * bins, 1, True, RATE / HOP)}, [("aec", cls, ["d", "x"], ["e"], words)])
        # The variances start where the layout puts them (the diagonal array of either class).
        variances = 1 if nr == 1 else 2
        self.assertEqual(layout.set("aec", 8 + 11 + variances, np.full(bins * taps * nr, start, np.float32),
                                    pointer=True), 0)
        out = np.zeros_like(d)
        for k in range(len(d)):
            layout.write("d", interleaved(d[k][:, None]))
            layout.write("x", interleaved(np.stack(xs, -1)[k]))
            layout.pump()
            out[k] = complex_of(layout.read("e"), 1)[:, 0]
        return d, out

    def erle(self, d, e, lo, hi):
        frames = slice(int(lo * RATE / HOP), int(hi * RATE / HOP))
        return 10 * np.log10(np.sum(np.abs(d[frames]) ** 2) / np.sum(np.abs(e[frames]) ** 2))

    def test_one_reference_cancels_the_echo_of_speech(self):
        mic = self.echo1 + self.near
        d, e = self.cancel(0xBEEF429A, mic, [self.far])
        ours = self.erle(d, e, 2.0, self.NEAR_START - 0.2)
        cleaned = SpeexEcho(2048).run(mic, self.far)
        speex = self.erle(stft_frames(mic), stft_frames(cleaned), 2.0, self.NEAR_START - 0.2)
        print("\n  echo reduction over far-end-only frames after 2 s: 0xBEEF429A %.1f dB, speexdsp %.1f dB"
              % (ours, speex), file=sys.stderr)
        self.assertGreaterEqual(ours, 15.0)
        # The near-end talker is not cancelled away: it keeps most of its power.
        near_frames = slice(int((self.NEAR_START + 0.2) * RATE / HOP), None)
        kept = np.sum(np.abs(e[near_frames]) ** 2) / np.sum(np.abs(stft_frames(self.near)[near_frames]) ** 2)
        self.assertGreater(kept, 0.5)

    def test_two_correlated_references_beat_one(self):
        mic = self.echo2
        d1, e1 = self.cancel(0xBEEF429A, mic, [self.far])
        d2, e2 = self.cancel(0xBEEF429B, mic, [self.far, self.far2])
        one, two = self.erle(d1, e1, 2.0, self.SECONDS), self.erle(d2, e2, 2.0, self.SECONDS)
        print("\n  two loudspeakers: one reference %.1f dB, two references %.1f dB" % (one, two), file=sys.stderr)
        self.assertGreater(two, one + 6.0)

    def run_selector(self):
        """0xBEEF4428 with the far end on reference channel 1 and the talker the room actually plays
        on channel 2. Answers the frames of D, output 0, output 1 and the decision delay."""
        if hasattr(EchoCancellation, "selector_run"):
            return EchoCancellation.selector_run
        mic = np.convolve(self.far2, self.h2)[:len(self.far2)]
        d = stft_frames(mic)
        x = np.stack([stft_frames(self.far), stft_frames(self.far2)], -1)
        frames, bins = d.shape
        first, last = 8, 128  # 125 Hz ... 2 kHz decide
        measured, delay = last - first + 1, 1
        rate = RATE / HOP
        spectrum = lambda channels: (2 * bins, channels, True, rate)  # noqa: E731
        word, real = (1, 1, False, rate), (measured, 1, False, rate)
        wires = {"d": spectrum(1), "x": spectrum(2), "freeze": word, "out": spectrum(1), "both": spectrum(2)}
        shapes = [spectrum(1)] * 4 + [spectrum(2), word, (2 * measured, 1, True, rate)] + [real] * 3 + [word] * 2 + \
            [real] * 2 + [word] * 5 + [(measured, 3, False, rate)]
        scratch = {"w%d" % k: shape for k, shape in enumerate(shapes, 5)}
        wires.update(scratch)
        words = [0] * 5 + [self.TAPS, self.TAPS, 2, delay, first, last]
        layout = self.open(wires, [("sel", 0xBEEF4428, ["d", "x", "freeze"], ["out", "both"], words, list(scratch))],
                           heap_words=1 << 20)
        # Inner rows 2 and 3 (from 0) are the filters: their variances start at the prior, and their
        # residual-gain curves (7 points of dB in, dB out) are flat at 0 dB so that each error
        # leaves unscaled.
        flat = np.array([[x_db, 0.0] for x_db in np.linspace(-60, 0, 7)], np.float32).ravel()
        for row in (2, 3):
            inner = layout.id("sel") + 1 + row
            self.assertEqual(layout.set(inner, 8 + 11 + 1, np.full(bins * self.TAPS, 1.0, np.float32), pointer=True), 0)
            self.assertEqual(layout.set(inner, 8 + 11 + 8, flat, pointer=True), 0)
        layout.write("freeze", np.zeros((1, 1), np.uint32))
        out, both = np.zeros_like(d), np.zeros((frames, bins, 2), complex)
        for k in range(frames):
            layout.write("d", interleaved(d[k][:, None]))
            layout.write("x", interleaved(x[k]))
            layout.pump()
            out[k] = complex_of(layout.read("out"), 1)[:, 0]
            both[k] = complex_of(layout.read("both"), 2)
        EchoCancellation.selector_run = (d, out, both, delay)
        return EchoCancellation.selector_run

    def selected(self, out, both, delay):
        """Which filter's delayed error output 0 carries over the last 7 s, or None."""
        settled = slice(int(3.0 * RATE / HOP), len(out))
        delayed = np.roll(both, delay, axis=0)[settled]
        matches = [c for c in (0, 1) if relative_error(out[settled], delayed[:, :, c]) < 1e-6]
        return matches[0] if len(matches) == 1 else None

    def test_the_selector_settles_on_one_filters_delayed_error(self):
        d, out, both, delay = self.run_selector()
        first, second = (self.erle(d, both[:, :, c], 2.0, self.SECONDS) for c in (0, 1))
        print("\n  selector: far-end filter %.1f dB, true-source filter %.1f dB, output 0 carries filter %s"
              % (first, second, self.selected(out, both, delay)), file=sys.stderr)
        self.assertGreater(second, first + 6.0)
        self.assertIsNotNone(self.selected(out, both, delay))

    def test_the_selector_settles_on_the_filter_of_the_true_echo_source(self):
        d, out, both, delay = self.run_selector()
        self.assertEqual(self.selected(out, both, delay), 1)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    unittest.main(verbosity=2)
