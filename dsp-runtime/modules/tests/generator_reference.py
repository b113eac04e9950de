#!/usr/bin/python3
"""Oscillators, generators, noise, modulated delays, allpasses and the fract32 gain computer
against numpy and scipy; a layout's oscillator on a WAV file against sox's stat effect.

Usage: generator_reference.py <module harness library> <dsp-layout>

Every oscillator class runs 10,000 blocks: its FFT peak lies on its frequency and its amplitude
is the same at the end as at the start. The white noise and random sources follow the LCG
exactly and have the statistics of uniform noise; modulated delays at offsets 10 and 10.5 equal
numpy's linear interpolation and the four-point Lagrange formula, and the fract32 four-point
weights stay within 4 units of it; allpasses equal scipy.signal.lfilter; the gain computer's
settled gain follows its static curve in dB.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from scipy import signal, stats

import module_reference as ref
import spectral_reference
from layout_chain_test import read_float_wav, write_float_wav
from spectral_reference import fw

TOOL = None
RATE = 48000.0
Q31 = 2.0 ** 31

MULTI, GLIDE, GLIDE_FRACT, QUAD, SAW, RAMP, NOISE = (
    0xBEEF0876, 0xBEEF0879, 0xBEEF08C4, 0xBEEF0FFB, 0xBEEF0FF3, 0xBEEF08B7, 0xBEEF087B)
PHASE_SINE, QUAD_CONTROL, QUAD_FIXED = 0xBEEF0D14, 0xBEEF08B4, 0xBEEF08C3
ALLPASS, MOD_ALLPASS, MOD_ALLPASS4, MOD_DELAY, MOD_DELAY_FRACT, MOD_DELAY4_FRACT = (
    0xBEEF0CB7, 0xBEEF0CBB, 0xBEEF0CBA, 0xBEEF0CE2, 0xBEEF0CE1, 0xBEEF0CE7)
GAIN_COMPUTER, RANDOM, RANDOM_FRACT = 0xBEEF0CB2, 0xBEEF0D1A, 0xBEEF0D19


def lcg(state, n):
    out = np.zeros(n, np.uint32)
    for k in range(n):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[k] = state
    return out


def lagrange4(u):
    """Weights of the points -1, 0, 1, 2 for a fraction u."""
    return np.array([-u * (u - 1) * (u - 2) / 6, (u + 1) * (u - 1) * (u - 2) / 2,
                     -(u + 1) * u * (u - 2) / 2, (u + 1) * u * (u - 1) / 6])


def model_weights(u):
    """The four-point weights with the modules' rounded constants, evaluated exactly."""
    sixth, third = 0.16667, 0.3333
    return np.array([-sixth * u ** 3 + 0.5 * u ** 2 - third * u, 0.5 * u ** 3 + (1 - (0.5 * u + u ** 2)),
                     -0.5 * u ** 3 + 0.5 * u ** 2 + u, (u ** 3 - u) * sixth])


def peak_frequency(x):
    """Frequency of the largest FFT bin of a Hann-windowed block, refined by a parabola."""
    spectrum = np.abs(np.fft.rfft((x - np.mean(x)) * np.hanning(len(x))))
    k = int(np.argmax(spectrum[1:-1])) + 1
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * RATE / len(x)


class Oscillators(spectral_reference.Test):
    BLOCK, BLOCKS = 64, 10000

    def test_every_oscillator_holds_frequency_and_amplitude_over_ten_thousand_blocks(self):
        one = 0x3F800000
        # name, class, outputs (channels), words, inputs, frequency, amplitude, sample type
        oscillators = [
            ("sine", MULTI, 1, [0, fw(1000), fw(0.5)] + [0] * 10, 1000, 0.5),
            ("square", MULTI, 1, [1, fw(750), fw(0.5)] + [0] * 10, 750, 0.5),
            ("triangle", MULTI, 1, [2, fw(1500), fw(0.25)] + [0] * 10, 1500, 0.25),
            ("saw", MULTI, 1, [3, fw(3000), fw(0.75)] + [0] * 10, 3000, 0.75),
            ("glide", GLIDE, 1, [fw(1100), fw(5), 0, 0, 0, 0, 0], 1100, 1.0),
            ("glideq", GLIDE_FRACT, 1, [fw(2000), 0, 0, 0, 0, 0, 0], 2000, 1.0),
            ("quad", QUAD, 2, [fw(1500), 0, one, 0, 0, 0], 1500, 1.0),
            ("phase", PHASE_SINE, 1, [0, 0, fw(2 * np.pi * 875 / RATE)], 875, 1.0),
            ("quadc", QUAD_CONTROL, 2, [0, 0, 0, 0x7FFFFFFF, 0, 0], 1200, 1.0),
            ("quadf", QUAD_FIXED, 1, [fw(937.5), 0, 0x7FFFFFFF, 0, 0, 0], 937.5, 1.0),
            ("sawtooth", SAW, 1, [fw(600), 0, 0], 600, 1.0),
            ("ramp", RAMP, 1, [fw(480), 0, 0], 480, 1.0),
        ]
        fract = {"glideq", "quadc", "quadf", "ramp"}
        sines = {"sine", "glide", "glideq", "quad", "phase", "quadc", "quadf"}
        wires = {"zero": (self.BLOCK, 1, False), "hz": (self.BLOCK, 1, False)}
        modules = []
        for name, class_id, channels, words, _, _ in oscillators:
            wires[name] = (self.BLOCK, channels, False)
            inputs = {"phase": ["zero"], "quadc": ["hz"]}.get(name, [])
            modules.append((name + "_m", class_id, inputs, [name], words))
        layout = self.open(wires, modules, heap_words=1 << 20)
        layout.write("hz", np.full((self.BLOCK, 1), 1200.0, np.float32))
        keep = 400  # blocks kept at the start and at the end
        start = {name: [] for name, *_ in oscillators}
        end = {name: [] for name, *_ in oscillators}
        for b in range(self.BLOCKS):
            layout.pump()
            if b < keep or b >= self.BLOCKS - keep:
                for name, *_ in oscillators:
                    block = layout.read(name, np.int32 if name in fract else np.float32)
                    (start if b < keep else end)[name].append(block.astype(np.float64) / (Q31 if name in fract else 1))
        for name, _, channels, _, frequency, amplitude in oscillators:
            for part, blocks in (("start", start[name]), ("end", end[name])):
                x = np.concatenate(blocks)
                with self.subTest(name=name, part=part):
                    for ch in range(channels):
                        self.assertLess(abs(peak_frequency(x[:, ch]) - frequency), 1.0)
                    # Sampled edges of the non-sine shapes come within one step of their peak.
                    step = 2e-3 if name in sines else 4 * frequency / RATE
                    if name == "ramp":  # 0 ... full scale
                        self.assertAlmostEqual(np.ptp(x), 1.0, delta=step)
                    else:
                        self.assertAlmostEqual(np.max(np.abs(x)), amplitude, delta=step * amplitude)
                    if name in sines:
                        self.assertAlmostEqual(np.sqrt(np.mean(x ** 2)), amplitude / np.sqrt(2), delta=2e-3)

    def test_sox_stat_agrees_on_the_frequency_and_rms_of_the_wav_the_layout_tool_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            description = {
                "wires": [{"name": "in", "channels": 1, "blockSize": 256, "sampleRate": 48000},
                          {"name": "out", "channels": 1, "blockSize": 256, "sampleRate": 48000}],
                "modules": [{"name": "osc", "class": hex(MULTI), "outputs": ["out"],
                             "words": [0, 1000.0, 0.5] + [0] * 10}],
                "layouts": [{"name": "main", "modules": ["osc"]}],
                "bindings": [{"wire": "in", "pin": "input"}, {"wire": "out", "pin": "output"}],
            }
            path = lambda name: os.path.join(tmp, name)
            with open(path("osc.json"), "w") as f:
                json.dump(description, f)
            subprocess.run([TOOL, "build", path("osc.json"), "-o", path("osc.dlb")], check=True, capture_output=True)
            write_float_wav(path("in.wav"), np.zeros((48000, 1), np.float32), 48000)
            subprocess.run([TOOL, "run", path("osc.dlb"), "--input", path("in.wav"), "--output", path("out.wav")],
                           check=True, capture_output=True)
            y = read_float_wav(path("out.wav"))[:, 0]
            report = subprocess.run(["sox", path("out.wav"), "-n", "stat"], capture_output=True, text=True,
                                    check=True).stderr
        value = lambda key: float(re.search(key + r":\s+(-?[0-9.]+)", report).group(1))
        self.assertAlmostEqual(value("RMS     amplitude"), 0.5 / np.sqrt(2), delta=1e-3, msg=report)
        self.assertAlmostEqual(value("Rough   frequency"), 1000, delta=10, msg=report)
        self.assertAlmostEqual(value("Maximum amplitude"), 0.5, delta=1e-3, msg=report)
        self.assertAlmostEqual(peak_frequency(y), 1000, delta=0.5)


class Noise(spectral_reference.Test):
    def test_white_noise_is_one_lcg_sequence_across_outputs_with_uniform_statistics(self):
        layout = self.open({"a": (256, 2, False), "b": (256, 1, False)},
                           [("noise", NOISE, [], ["a", "b"], [12345])])
        words = []
        for _ in range(64):
            layout.pump()
            words.append(layout.read("a", np.uint32).ravel())
            words.append(layout.read("b", np.uint32).ravel())
        words = np.concatenate(words)
        np.testing.assert_array_equal(words, lcg(12345, len(words)))
        x = words.view(np.int32) / Q31
        n = len(x)
        self.assertLess(abs(np.mean(x)), 4 / np.sqrt(3 * n))
        self.assertAlmostEqual(np.var(x), 1 / 3, delta=0.01)
        self.assertLess(abs(np.corrcoef(x[:-1], x[1:])[0, 1]), 4 / np.sqrt(n))
        self.assertGreater(stats.kstest(x, stats.uniform(loc=-1, scale=2).cdf).pvalue, 1e-3)

    def test_random_steps_draw_the_lcg_every_n_samples(self):
        for class_id in (RANDOM, RANDOM_FRACT):
            layout = self.open({"y": (480, 1, False)},
                               [("steps", class_id, [], ["y"], [fw(1000), 0, 0, 0, 0, 7, 0, 0, 0])])
            blocks = []
            for _ in range(20):
                layout.pump()
                blocks.append(layout.read("y", np.float32 if class_id == RANDOM else np.int32)[:, 0])
            y = np.concatenate(blocks).astype(np.float64)
            if class_id == RANDOM_FRACT:
                y /= Q31
            draws = lcg(7, len(y) // 48).view(np.int32) / Q31
            np.testing.assert_allclose(y, np.repeat(draws, 48), atol=1e-7)
            self.assertLess(abs(np.mean(draws)), 4 / np.sqrt(3 * len(draws)))


class ModulatedDelays(spectral_reference.Test):
    N, BLOCK = 2048, 64

    def run_delay(self, class_id, words, x, fract):
        layout = self.open({"c": (self.BLOCK, 1, False), "x": (self.BLOCK, 2, False), "y": (self.BLOCK, 2, False)},
                           [("d", class_id, ["c", "x"], ["y"], words)])
        out = []
        for start in range(0, len(x), self.BLOCK):
            block = x[start:start + self.BLOCK]
            layout.write("x", np.round(block * Q31).astype(np.int32) if fract else block.astype(np.float32))
            layout.pump()
            out.append(layout.read("y", np.int32 if fract else np.float32).astype(np.float64) / (Q31 if fract else 1))
        return np.concatenate(out)

    def test_offsets_ten_and_ten_and_a_half_are_linear_and_lagrange_reads(self):
        t = np.arange(self.N)
        x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t / RATE), 0.3 * np.cos(2 * np.pi * 1300 * t / RATE)], 1)
        for offset in (10.0, 10.5):
            cases = [
                ("float linear", MOD_DELAY, [32, 0, fw(offset), 0, 0, 0], False, False),
                ("float four-point", MOD_DELAY, [32, 1, fw(offset), 0, 0, 0], False, True),
                ("fract32 linear", MOD_DELAY_FRACT, [32, 0, fw(offset), 0, 0, 0, 0, 0, 0], True, False),
                ("fract32 four-point", MOD_DELAY_FRACT, [32, 1, fw(offset), 0, 0, 0, 0, 0, 0], True, True),
                ("fract32 four-point only", MOD_DELAY4_FRACT, [32, fw(offset), 0, 0, 0, 0, 0, 0], True, True),
            ]
            for name, class_id, words, fract, four_point in cases:
                with self.subTest(name=name, offset=offset):
                    y = self.run_delay(class_id, words, x, fract)
                    whole, u = int(offset), offset - int(offset)
                    if four_point:  # the signal offset - 1 frames back through the four points
                        h = lagrange4(u)
                        want = sum(h[k] * np.roll(x, whole - 2 + k, axis=0) for k in range(4))
                    else:
                        want = (1 - u) * np.roll(x, whole, axis=0) + u * np.roll(x, whole + 1, axis=0)
                    # The four-point constants 0.16667 and 0.3333 stand for 1/6 and 1/3.
                    np.testing.assert_allclose(y[64:], want[64:], atol=3e-5 if four_point else 2e-6)

    def test_four_point_weights_are_lagrange_and_fract_ones_within_four_units_of_float(self):
        for class_id in (MOD_DELAY, MOD_DELAY_FRACT, MOD_DELAY4_FRACT):
            for k in range(0, 64, 3):
                u = k / 64
                offset = 5 + u
                words = {MOD_DELAY: [32, 1, fw(offset), 0, 0, 0],
                         MOD_DELAY_FRACT: [32, 1, fw(offset), 0, 0, 0, 0, 0, 0],
                         MOD_DELAY4_FRACT: [32, fw(offset), 0, 0, 0, 0, 0, 0]}[class_id]
                layout = self.open({"c": (16, 1, False), "x": (16, 1, False), "y": (16, 1, False)},
                                   [("d", class_id, ["c", "x"], ["y"], words)])
                fract = class_id != MOD_DELAY
                impulse = np.zeros((16, 1), np.int32 if fract else np.float32)
                impulse[0] = 0x7FFFFFFF if fract else 1.0
                layout.write("x", impulse)
                layout.pump()
                taps = layout.read("y", np.int32 if fract else np.float32)[:, 0].astype(np.float64)
                # The impulse leaves through the points -1 ... 2 at lags 3 ... 6.
                with self.subTest(class_id=hex(class_id), u=u):
                    self.assertTrue(np.all(taps[:3] == 0) and np.all(taps[7:] == 0))
                    if fract:  # 4 units of the weight, 1 more for the impulse just below 1.0
                        self.assertLessEqual(np.max(np.abs(taps[3:7] - model_weights(u) * Q31)), 4 + 1,
                                             (taps[3:7], model_weights(u) * Q31))
                    else:  # Lagrange within what the rounded constants allow (0.3333 u and 0.16667 u^3)
                        np.testing.assert_allclose(taps[3:7], model_weights(u), atol=2e-7)
                        np.testing.assert_allclose(taps[3:7], lagrange4(u), atol=4e-5)


class Allpasses(spectral_reference.Test):
    def test_fixed_and_modulated_allpasses_are_lfilter(self):
        d, a = 7, 0.6
        b_coeffs = np.zeros(d + 1)
        b_coeffs[0], b_coeffs[d] = -a, 1.0
        a_coeffs = np.zeros(d + 1)
        a_coeffs[0], a_coeffs[d] = 1.0, -a
        x = np.random.default_rng(5).uniform(-1, 1, (640, 2)).astype(np.float32)
        want = signal.lfilter(b_coeffs, a_coeffs, x.astype(np.float64), axis=0)
        cases = [
            ("fixed", ALLPASS, [], [12, d, fw(a), 0]),
            ("linear, offset D", MOD_ALLPASS, ["c"], [12, fw(d), 0, fw(a), 0]),
            # The four-point read at integer t is the frame t - 1 back.
            ("four-point, offset D + 1", MOD_ALLPASS4, ["c"], [12, fw(d + 1), 0, fw(a), 0]),
        ]
        for name, class_id, control, words in cases:
            with self.subTest(name=name):
                layout = self.open({"c": (32, 1, False), "x": (32, 2, False), "y": (32, 2, False)},
                                   [("ap", class_id, control + ["x"], ["y"], words)])
                y = []
                for start in range(0, len(x), 32):
                    layout.write("x", x[start:start + 32])
                    layout.pump()
                    y.append(layout.read("y").copy())
                np.testing.assert_allclose(np.concatenate(y), want, atol=1e-5)


class GainComputer(spectral_reference.Test):
    def test_settled_gain_follows_the_static_curve_in_db(self):
        threshold, ratio, below = -20.0, 4.0, -3.0
        for level_db in (-60.0, -40.0, -25.0, -20.0, -15.0, -10.0, -5.0, -1.0):
            layout = self.open({"x": (32, 1, False), "g": (32, 1, False)},
                               [("gc", GAIN_COMPUTER, ["x"], ["g"],
                                 [fw(threshold), fw(below), fw(ratio)] + [0] * 14)])
            level = int(round(10 ** (level_db / 20) * (Q31 - 1)))
            layout.write("x", np.full((32, 1), level, np.int32))
            for _ in range(8):
                layout.pump()
            gain_db = 20 * np.log10(layout.read("g", np.int32)[-1, 0] / Q31)
            want = below - max(level_db - threshold, 0.0) * (1 - 1 / ratio)
            with self.subTest(level=level_db):
                self.assertAlmostEqual(gain_db, want, delta=0.15)


if __name__ == "__main__":
    ref.LIB = ref.load(sys.argv.pop(1))
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
