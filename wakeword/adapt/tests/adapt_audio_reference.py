#!/usr/bin/python3
"""The adaptation layer's audio routines against numpy, scipy, sox and espeak-ng.

Usage: adapt_audio_reference.py <path of the audio routines' C-interface library> <scratch dir>

fftDouble must match numpy.fft within 1e-9 relative; reverbConvolve scipy's fftconvolve within
1 LSB; the Q12 shaping sections scipy's lfilter within the recursion's rounding (4 LSB up to
22.05 kHz, 16 at 44.1 kHz); resampleWave 0.8 x resample_poly by correlation and length. Levels
and SNRs set by waveSetLevel, noisyWav and noiseReverbAugment are measured again with numpy.
End points are checked on espeak-ng speech that sox pads with known silence, clean and with sox
white noise at 20 and 10 dB; the quality check on sox sines and sox re-quantised speech.
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import unittest
import wave as wavefile

import numpy as np
from scipy import signal

LIB = None
SCRATCH = None
I16P = ctypes.POINTER(ctypes.c_int16)
U32, I32, F32, F64, VP = ctypes.c_uint32, ctypes.c_int32, ctypes.c_float, ctypes.c_double, ctypes.c_void_p

SECTIONS = {8000: (2331, -4662, 2331, -3862, 1365), 11025: (2731, -5461, 2731, -4993, 1834),
            16000: (3101, -6202, 3101, -5956, 2351), 18655: (3227, -6454, 3227, -6267, 2544),
            22050: (3348, -6696, 3348, -6558, 2738), 44100: (3703, -7407, 3703, -7369, 3349)}


class CntrWave(ctypes.Structure):
    _fields_ = [("sampleCount", U32), ("samples", I16P), ("valueCount", U32), ("values", ctypes.POINTER(F32))]


class QualityParams(ctypes.Structure):
    _fields_ = [("saturationLevel", F32), ("saturationSlope", F32), ("minConstantRunMs", F32),
                ("clippingLevel", I32), ("verbose", I32)]


class QualityResult(ctypes.Structure):
    _fields_ = [("flaggedFrames", F32), ("clippedMs", F32), ("clippedFraction", F32), ("effectiveBitRate", F32),
                ("saturatedMs", F32), ("saturatedFraction", F32), ("constantRuns", I32)]


class Segment(ctypes.Structure):
    _fields_ = [("begin", U32), ("end", U32)]


def load(path):
    lib = ctypes.CDLL(path)
    sig = {
        "fftDouble": ([I32, I32, VP, VP], None),
        "reverbConvolve": ([VP, VP, U32, VP, U32, U32, I32], I32),
        "filterdba": ([VP, U32, I32, I32], I16P),
        "dbaLevelDb": ([VP, U32, I32, I32], F64),
        "resampleWave": ([VP, ctypes.POINTER(CntrWave), I32], ctypes.POINTER(CntrWave)),
        "waveSetLevel": ([ctypes.POINTER(CntrWave), U32, U32, I32, F64, F64, I32], None),
        "noisyWav": ([VP, VP, U32, VP, U32, VP, I32, I32, I32, F32, ctypes.POINTER(Segment), I32,
                      ctypes.POINTER(I32), ctypes.POINTER(I32), ctypes.POINTER(I16P)], I32),
        "findSpeechEndpoints": ([ctypes.POINTER(CntrWave), ctypes.POINTER(I32), ctypes.POINTER(I32), F32, F32, F32,
                                 F32], I32),
        "waveQualityCheck": ([VP, U32, ctypes.POINTER(QualityParams), F32, F32], ctypes.POINTER(QualityResult)),
        "waveOverlapAdd": ([VP, U32, I32, I32, I32, I32, ctypes.POINTER(I16P), ctypes.POINTER(U32)], I32),
        "noiseReverbAugment": ([VP, U32, I32, VP, F64, U32, U32, VP, VP, U32, U32, VP, VP, I32, I32], I16P),
        "memFree": ([VP], None),
    }
    for name, (args, res) in sig.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res
    return lib


def ptr(a):
    return a.ctypes.data_as(VP)


def take(p, n):
    """Copies n samples from a library array and frees it."""
    out = np.ctypeslib.as_array(p, shape=(n,)).copy()
    LIB.memFree(ctypes.cast(p, VP))
    return out


def make_wave(x, values):
    x = np.ascontiguousarray(x, dtype=np.int16)
    v = np.ascontiguousarray(values, dtype=np.float32)
    w = CntrWave(len(x), x.ctypes.data_as(I16P), len(v), v.ctypes.data_as(ctypes.POINTER(F32)))
    w._keep = (x, v)
    return w


def free_wave(p):
    LIB.memFree(ctypes.cast(p.contents.samples, VP))
    LIB.memFree(ctypes.cast(p.contents.values, VP))
    LIB.memFree(ctypes.cast(p, VP))


def read_wav(path):
    with wavefile.open(path) as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype=np.int16).copy(), f.getframerate()


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def speech(rate, name="speech", text="hey velmora, play the next song"):
    """espeak-ng speech at `rate` (made once per scratch directory)."""
    path = os.path.join(SCRATCH, f"{name}-{rate}.wav")
    if not os.path.exists(path):
        raw = os.path.join(SCRATCH, f"{name}-raw.wav")
        if not os.path.exists(raw):
            subprocess.run(["espeak-ng", "-w", raw, text], check=True, capture_output=True)
        sox(raw, "-r", str(rate), "-b", "16", "-c", "1", path)
    return path


def shaped(x, rate):
    b0, b1, b2, a1, a2 = SECTIONS[rate]
    return signal.lfilter(np.array([b0, b1, b2]) / 4096, np.array([4096, a1, a2]) / 4096, x.astype(np.float64))


def correlation(a, b):
    n = min(len(a), len(b))
    a, b = a[:n].astype(np.float64), b[:n].astype(np.float64)
    return float(np.dot(a, b) / np.sqrt(np.dot(a, a) * np.dot(b, b)))


class Transforms(unittest.TestCase):
    def test_fft_matches_numpy(self):
        rng = np.random.default_rng(1)
        for log2 in (1, 4, 10, 16):
            n = 1 << log2
            z = rng.standard_normal(n) + 1j * rng.standard_normal(n)
            re, im = np.ascontiguousarray(z.real), np.ascontiguousarray(z.imag)
            LIB.fftDouble(1, log2, ptr(re), ptr(im))
            ref = np.fft.fft(z) / n
            self.assertLessEqual(np.linalg.norm(re + 1j * im - ref) / np.linalg.norm(ref), 1e-9, n)
            back_re, back_im = re.copy(), im.copy()
            LIB.fftDouble(0, log2, ptr(back_re), ptr(back_im))
            self.assertLessEqual(np.linalg.norm(back_re + 1j * back_im - z) / np.linalg.norm(z), 1e-9, n)

    def test_reverb_matches_fftconvolve(self):
        rng = np.random.default_rng(2)
        x = rng.integers(-3000, 3000, 20000).astype(np.int16)
        h = (rng.standard_normal(600) * 400 * np.exp(-np.arange(600) / 120)).astype(np.int16)
        out = np.zeros_like(x)
        self.assertEqual(LIB.reverbConvolve(ptr(x), ptr(out), len(x), ptr(h), len(h), 1, 0), 0)
        ref = np.floor(0.5 + signal.fftconvolve(x.astype(np.float64), h / 4096.0)[:len(x)])
        self.assertLess(np.max(np.abs(ref)), 32767)
        self.assertLessEqual(np.max(np.abs(out - ref)), 1)
        # Keep-energy: the input's energy, the peak held at 32000.
        self.assertEqual(LIB.reverbConvolve(ptr(x), ptr(out), len(x), ptr(h), len(h), 1, 1), 0)
        ratio = np.sum(out.astype(np.float64) ** 2) / np.sum(x.astype(np.float64) ** 2)
        self.assertAlmostEqual(ratio, 1.0, delta=0.01)
        loud = np.full(4000, 30000, dtype=np.int16)
        self.assertEqual(LIB.reverbConvolve(ptr(loud), ptr(out[:4000]), 4000, ptr(h), len(h), 1, 1), 0)
        self.assertLessEqual(np.max(np.abs(out[:4000])), 32000)


class ShapingFilter(unittest.TestCase):
    def test_sections_match_lfilter_within_the_q12_rounding(self):
        rng = np.random.default_rng(3)
        x = np.clip(rng.standard_normal(20000) * 3000, -32768, 32767).astype(np.int16)
        for rate in SECTIONS:
            p = LIB.filterdba(ptr(x), len(x), rate, 1)
            ours = take(p, len(x)).astype(np.float64)
            ref = shaped(x, rate)
            self.assertLess(np.max(np.abs(ref)), 32767, rate)
            # Each output rounds by at most 1/2 and the rounding runs on through the poles: the
            # worst case is 1/2 x the L1 norm of 1/A's impulse response (1.3 LSB at 8 kHz, 14 at 44.1).
            b0, b1, b2, a1, a2 = SECTIONS[rate]
            impulse = np.zeros(4000)
            impulse[0] = 1
            bound = 0.5 * np.sum(np.abs(signal.lfilter([1.0], [1.0, a1 / 4096, a2 / 4096], impulse)))
            self.assertLessEqual(np.max(np.abs(ours - ref)), bound, rate)

    def test_the_1khz_high_pass_response(self):
        # "dBA" here is a 2nd-order 1 kHz high-pass: -3 dB at 1 kHz, -28 dB at 200 Hz (16 kHz).
        t = np.arange(16000) / 16000
        for freq, gain_db in ((200, -28.2), (500, -12.5), (1000, -3.0)):
            x = (10000 * np.sin(2 * np.pi * freq * t)).astype(np.int16)
            level = LIB.dbaLevelDb(ptr(x), len(x), 16000, 1)
            self.assertAlmostEqual(level - 10 * np.log10(np.var(x.astype(np.float64))), gain_db, delta=0.3)


class Resampling(unittest.TestCase):
    def check(self, x, source, target, delay=0.0):
        w = make_wave(x, [source])
        p = LIB.resampleWave(None, ctypes.byref(w), target)
        self.assertTrue(p)
        out = np.ctypeslib.as_array(p.contents.samples, shape=(p.contents.sampleCount,)).copy()
        free_wave(p)
        g = np.gcd(source, target)
        L, M = target // g, source // g
        self.assertEqual(len(out), int(np.floor(len(x) * L / M + 0.5)))
        y = x.astype(np.float64)
        if delay:
            # Even tap counts centre the filter half a source sample late: a fixed delay.
            spectrum = np.fft.rfft(y)
            y = np.fft.irfft(spectrum * np.exp(-2j * np.pi * np.fft.rfftfreq(len(y)) * delay), len(y))
        ref = 0.8 * signal.resample_poly(y, L, M)
        return out, ref

    def test_speech_and_a_sine_against_resample_poly(self):
        x, rate = read_wav(speech(22050))
        out, ref = self.check(x, 22050, 16000)
        self.assertGreaterEqual(correlation(out, ref), 0.999)
        for source in (48000, 44100):  # 486 and 446 taps
            y, _ = read_wav(speech(source))
            out, ref = self.check(y, source, 16000, delay=0.5)
            self.assertGreaterEqual(correlation(out, ref), 0.999, source)
        y, _ = read_wav(speech(11025))  # 235 taps, upward
        out, ref = self.check(y, 11025, 16000)
        self.assertGreaterEqual(correlation(out, ref), 0.999)
        t = np.arange(48000) / 48000
        sine = (8000 * np.sin(2 * np.pi * 1000 * t)).astype(np.int16)
        out, ref = self.check(sine, 48000, 16000, delay=0.5)
        self.assertGreaterEqual(correlation(out[100:-100], ref[100:-100]), 0.999)
        rms = np.sqrt(np.mean(out[100:-100].astype(np.float64) ** 2) / np.mean(ref[100:-100] ** 2))
        self.assertAlmostEqual(rms, 1.0, delta=0.01)


class Levels(unittest.TestCase):
    def test_set_level_reaches_the_target_numpy_measures(self):
        x, _ = read_wav(speech(16000))
        for weighted, target in ((1, 62.0), (0, 5.0)):
            w = make_wave(x.copy(), [16000])
            LIB.waveSetLevel(ctypes.byref(w), 0, len(x), weighted, target, 0.0, 1)
            y = w._keep[0].astype(np.float64)
            level = 10 * np.log10(np.var(shaped(y, 16000))) if weighted else 10 * np.log10(np.var(np.floor(y / 4096)))
            self.assertAlmostEqual(level, target, delta=0.5 if weighted else 1.5)

    def test_noisy_wav_reaches_the_snr_numpy_measures(self):
        x, _ = read_wav(speech(16000))
        x = (x.astype(np.float64) * 0.3).astype(np.int16)
        rng = np.random.default_rng(5)
        padded = np.concatenate([np.zeros(8000), x, np.zeros(8000)]) + rng.normal(0, 20, len(x) + 16000)
        padded = padded.astype(np.int16)
        noise = rng.integers(-3000, 3000, 16000).astype(np.int16)
        word = Segment(8000 // 160, (8000 + len(x)) // 160)
        for target in (20, 10, 0):
            original, new = I32(), I32()
            out = I16P()
            code = LIB.noisyWav(None, ptr(padded), len(padded), ptr(noise), len(noise), None, target * 1024, -1, 16000,
                                160.0, ctypes.byref(word), 0, ctypes.byref(original), ctypes.byref(new),
                                ctypes.byref(out))
            self.assertEqual(code, 0)
            y = take(out, len(padded)).astype(np.float64)
            b, e = word.begin * 160, word.end * 160
            s = shaped(padded, 16000)
            background = np.mean(np.concatenate([s[:b], s[e:]]) ** 2)
            sig = np.mean(s[b:e] ** 2) - background
            added = shaped(y - padded, 16000)
            snr = 10 * np.log10(sig / (background + np.mean(added[b:e] ** 2)))
            self.assertAlmostEqual(snr, target, delta=0.5)
            self.assertAlmostEqual(original.value / 1024, 10 * np.log10(sig / background), delta=0.05)
            outside = np.mean(np.concatenate([shaped(y, 16000)[:b], shaped(y, 16000)[e:]]) ** 2)
            self.assertAlmostEqual(new.value / 1024, 10 * np.log10(sig / outside), delta=0.1)

    def test_noise_reverb_augment_keeps_the_snr_when_the_noise_sum_is_halved(self):
        x, _ = read_wav(speech(16000))
        rng = np.random.default_rng(6)
        noises = [rng.integers(-20000, 20000, len(x)).astype(np.int16) for _ in range(4)]
        table = (I16P * 4)(*[n.ctypes.data_as(I16P) for n in noises])
        for snr in (15.0, 5.0):
            p = LIB.noiseReverbAugment(ptr(x), len(x), 16000, ctypes.cast(table, VP), snr, 4, 0, None, None, 0, 0,
                                       None, None, 1, 0)
            both = take(p, 2 * len(x)).astype(np.float64)
            clean, noise = both[0::2], both[1::2]
            measured = 10 * np.log10(np.var(shaped(clean, 16000)) / np.var(shaped(noise, 16000)))
            self.assertAlmostEqual(measured, snr, delta=0.3)
            self.assertLessEqual(np.max(np.abs(clean + noise)), 32700)


def endpoints(x, rate, min_ms=250.0):
    w = make_wave(x, [rate])
    b, e = I32(), I32()
    assert LIB.findSpeechEndpoints(ctypes.byref(w), ctypes.byref(b), ctypes.byref(e), min_ms, 0.95, 6.0, 10.0) == 0
    return b.value, e.value


def reference_endpoints(x, rate):
    """First and last 15 ms block of the unpadded speech within 20 dB of the loudest."""
    t = rate * 15 // 1000
    blocks = x[:len(x) // t * t].astype(np.float64).reshape(-1, t)
    energy = np.sum(blocks ** 2, axis=1)
    loud = np.nonzero(energy > energy.max() * 1e-2)[0]
    return loud[0] * t, (loud[-1] + 1) * t


class Endpoints(unittest.TestCase):
    def test_padded_speech_clean_and_in_white_noise(self):
        rate = 16000
        clean_path = speech(rate)
        x, _ = read_wav(clean_path)
        ref_b, ref_e = reference_endpoints(x, rate)
        padded_path = os.path.join(SCRATCH, "padded.wav")
        sox(clean_path, padded_path, "pad", "0.6", "0.8")
        padded, _ = read_wav(padded_path)
        self.assertEqual(len(padded), len(x) + int(1.4 * rate))
        noise_path = os.path.join(SCRATCH, "white.wav")
        sox("-n", "-r", str(rate), "-b", "16", "-c", "1", noise_path, "synth", str(len(padded) / rate), "whitenoise",
            "vol", "0.3")
        noise, _ = read_wav(noise_path)
        noise = noise[:len(padded)].astype(np.float64)
        speech_power = np.mean(x.astype(np.float64)[ref_b:ref_e] ** 2)
        tolerance = 3 * rate * 15 // 1000
        offset = int(0.6 * rate)
        for snr in (None, 20, 10):
            y = padded.astype(np.float64)
            if snr is not None:
                y = y + noise * np.sqrt(speech_power / 10 ** (snr / 10) / np.mean(noise ** 2))
            b, e = endpoints(np.clip(np.round(y), -32768, 32767).astype(np.int16), rate)
            self.assertLessEqual(abs(b - (offset + ref_b)), tolerance, (snr, b, offset + ref_b))
            self.assertLessEqual(abs(e - (offset + ref_e)), tolerance, (snr, e, offset + ref_e))
        self.assertEqual(endpoints(np.zeros(16000, dtype=np.int16), rate), (0, 15999))


class Quality(unittest.TestCase):
    PARAMS = QualityParams(0.88, 0.02, 1.0, 32000, 0)

    def check(self, x, rate):
        p = LIB.waveQualityCheck(ptr(x), len(x), ctypes.byref(self.PARAMS), 10.0, float(rate))
        result = QualityResult.from_buffer_copy(p.contents)
        LIB.memFree(ctypes.cast(p, VP))
        return result

    def test_a_clipped_sine_is_flagged_and_passes_18_db_lower(self):
        clipped = os.path.join(SCRATCH, "clipped.wav")
        quiet = os.path.join(SCRATCH, "quiet.wav")
        sox("-n", "-r", "16000", "-b", "16", "-c", "1", clipped, "synth", "1", "sine", "440", "gain", "+6")
        sox("-n", "-r", "16000", "-b", "16", "-c", "1", quiet, "synth", "1", "sine", "440", "gain", "-12")
        x, _ = read_wav(clipped)
        r = self.check(x, 16000)
        self.assertGreater(r.flaggedFrames, 50)
        self.assertGreater(r.clippedMs, 100)
        y, _ = read_wav(quiet)
        r = self.check(y, 16000)
        self.assertEqual((r.flaggedFrames, r.clippedMs, r.saturatedMs), (0, 0, 0))

    def test_requantised_speech_loses_the_bits_sox_stats_reports(self):
        original = speech(16000)
        eight, back = os.path.join(SCRATCH, "eight.wav"), os.path.join(SCRATCH, "back.wav")
        sox(original, "-b", "8", eight)
        sox(eight, "-b", "16", back)

        def sox_bits(path):
            stats = subprocess.run(["sox", path, "-n", "stats"], capture_output=True, text=True).stderr
            used, of = re.search(r"Bit-depth\s+(\d+)/(\d+)", stats).groups()
            return int(used)

        self.assertEqual((sox_bits(original), sox_bits(back)), (16, 8))
        x, _ = read_wav(original)
        y, _ = read_wav(back)
        before, after = self.check(x, 16000).effectiveBitRate, self.check(y, 16000).effectiveBitRate
        nonzero = np.count_nonzero(y) / len(y)
        drop_per_sample = (before - after) / 16000 / nonzero
        self.assertAlmostEqual(drop_per_sample, sox_bits(original) - sox_bits(back), delta=0.8)


class OverlapAdd(unittest.TestCase):
    def test_speed_changes_length_not_pitch(self):
        # Fixed marks every 60 ms: the cross-fade offset (spacing - stretch length) is then a whole
        # number of the tone's periods at both speeds, so the tone keeps its pitch.
        rate = 16000
        t = np.arange(rate * 2) / rate
        x = (8000 * np.sin(2 * np.pi * 200 * t)).astype(np.int16)
        for speed in (1200, 800):
            out, count = I16P(), U32()
            self.assertEqual(LIB.waveOverlapAdd(ptr(x), len(x), rate, speed, 6000, 0, ctypes.byref(out),
                                                ctypes.byref(count)), 0)
            y = take(out, count.value).astype(np.float64)
            span = (len(x) // 960 - 1) * 960  # the stretches between the first and last mark
            expected = span * 1000 / speed
            self.assertLess(abs(len(y) / expected - 1), 0.01, speed)
            spectrum = np.abs(np.fft.rfft(y * np.hanning(len(y))))
            peak = np.argmax(spectrum) * rate / len(y)
            self.assertLess(abs(peak - 200), 2, speed)
            # sox tempo is the length comparator.
            src, dst = os.path.join(SCRATCH, "tone.wav"), os.path.join(SCRATCH, f"tempo{speed}.wav")
            with wavefile.open(src, "wb") as f:
                f.setnchannels(1), f.setsampwidth(2), f.setframerate(rate), f.writeframes(x.tobytes())
            sox(src, dst, "tempo", str(speed / 1000))
            z, _ = read_wav(dst)
            self.assertLess(abs(len(y) / (len(z) * span / len(x)) - 1), 0.01, speed)


if __name__ == "__main__":
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    LIB = load(sys.argv[1])
    SCRATCH = sys.argv[2]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
