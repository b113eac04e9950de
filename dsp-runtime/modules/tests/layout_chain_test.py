#!/usr/bin/python3
"""A chain of library modules built into a layout file and run on a WAV file by the layout tool.

Usage: layout_chain_test.py <dsp-layout>

The chain: a float gain, a 4 -> 2 matrix mixer, float -> fract32, a -6 dB fract32 gain and back to
float. `dsp-layout classes` must list every class of the library; `dsp-layout build` writes the layout,
`dsp-layout run --input in.wav --output out.wav --profile` pumps a WAV file of 1000 frames (the
last block short) through it, and the output must equal a numpy model of the chain; the profile
names every module.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOL = None
FRAMES, BLOCK, RATE = 1000, 256, 48000


def write_float_wav(path, samples, rate):
    """samples: (frames, channels) float32, as a WAVE_FORMAT_IEEE_FLOAT file."""
    frames, channels = samples.shape
    data = np.ascontiguousarray(samples, np.float32).tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as out:
        out.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", "not a WAV file"
    pos, channels, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        chunk = raw[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            channels = struct.unpack("<H", chunk[2:4])[0]
            assert struct.unpack("<H", chunk[14:16])[0] == 32
        elif tag == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    return np.frombuffer(data, np.float32).reshape(-1, channels)


def fract32(x):
    """FloatToFract32: the half added in single precision, truncated, saturated."""
    y = x.astype(np.float32) * np.float32(2.0 ** 31)
    y = np.where(y > 0, y + np.float32(0.5), y - np.float32(0.5)).astype(np.float32)
    return np.clip(np.trunc(y.astype(np.float64)), -(2 ** 31), 2 ** 31 - 1).astype(np.int64)


class LayoutChain(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def tool(self, *args):
        done = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_classes_lists_the_library(self):
        lines = self.tool("classes").splitlines()
        self.assertEqual(len(lines), 64 + 80 + 54 + 23 + 36 + 22 + 7 + 10 + 7 + 17 + 2 + 53 + 36 + 15 + 22)  # the first families, arithmetic to switches, gains, dynamics and meters, the spectral core, filter sections, their compounds and equalisers, delay lines and shared buffers, FIR and multirate, block routing, measurement, complex and spectral, their compounds; element-wise functions, curves and tables, spectral smoothing and allpass, soft knees; oscillators, generators, modulated delays and sources; gain laws, adaptive filters and streamed buffers; parameter control, compound wrappers and diagnostics
        ids = [int(line.split()[0], 16) for line in lines]
        self.assertEqual(ids, sorted(ids))
        self.assertIn("0xBEEF0FE9 public 4 private 4", lines)

    def test_classes_equal_the_checked_in_list(self):
        listed = {int(line.split()[0], 16) for line in self.tool("classes").splitlines()}
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ClassIds.inc")) as f:
            expected = {int(word.strip(","), 16) for word in f.read().split() if word.startswith("0x")}
        self.assertEqual(len(expected), 448)
        self.assertEqual(listed - expected, set(), "classes outside the list")
        missing = expected - listed
        self.assertEqual(missing, set())

    def test_chain_on_a_wav_file_matches_numpy(self):
        rng = np.random.default_rng(21)
        mix = rng.uniform(-0.5, 0.5, (2, 4)).astype(np.float32)  # output-major
        description = {
            "wires": [{"name": "in", "channels": 4, "blockSize": BLOCK, "sampleRate": RATE},
                      {"name": "scaled", "channels": 4, "blockSize": BLOCK, "sampleRate": RATE},
                      {"name": "mixed", "channels": 2, "blockSize": BLOCK, "sampleRate": RATE},
                      {"name": "q", "channels": 2, "blockSize": BLOCK, "sampleRate": RATE},
                      {"name": "q6", "channels": 2, "blockSize": BLOCK, "sampleRate": RATE},
                      {"name": "out", "channels": 2, "blockSize": BLOCK, "sampleRate": RATE}],
            "modules": [{"name": "gain", "class": "0xBEEF0FF6", "inputs": ["in"], "outputs": ["scaled"],
                         "words": [0.75]},
                        {"name": "mix", "class": "0xBEEF0FE6", "inputs": ["scaled"], "outputs": ["mixed"]},
                        {"name": "toFract", "class": "0xBEEF0FDC", "inputs": ["mixed"], "outputs": ["q"]},
                        {"name": "db", "class": "0xBEEF08B9", "inputs": ["q"], "outputs": ["q6"],
                         "words": [-6.0, 0, 0]},
                        {"name": "toFloat", "class": "0xBEEF0FDE", "inputs": ["q6"], "outputs": ["out"]}],
            "layouts": [{"name": "main", "modules": ["gain", "mix", "toFract", "db", "toFloat"]}],
            "bindings": [{"wire": "in", "pin": "input"}, {"wire": "out", "pin": "output"}],
            "values": [{"at": "mix:8*", "words": [float(v) for v in mix.ravel()]}],
        }
        with open(self.path("chain.json"), "w") as f:
            json.dump(description, f)
        self.tool("build", self.path("chain.json"), "-o", self.path("chain.dlb"))
        x = rng.uniform(-1, 1, (FRAMES, 4)).astype(np.float32)
        write_float_wav(self.path("in.wav"), x, RATE)
        report = self.tool("run", self.path("chain.dlb"), "--input", self.path("in.wav"), "--output",
                           self.path("out.wav"), "--profile")
        y = read_float_wav(self.path("out.wav"))
        self.assertEqual(y.shape, (FRAMES, 2))

        # numpy model: gain, matmul (fused sums), truncating conversion, Q31 gain, back to float.
        scaled = x * np.float32(0.75)
        mixed = (scaled.astype(np.float64) @ mix.T.astype(np.float64)).astype(np.float32)
        q = np.clip(np.trunc(mixed.astype(np.float64) * 2.0 ** 31), -(2 ** 31), 2 ** 31 - 1).astype(np.int64)
        m, e = np.frexp(np.exp(np.float32(-6.0) * np.float32(0.115129255)).astype(np.float32))
        mantissa = int(fract32(np.array([m], np.float32))[0])
        q6 = np.clip(((q * mantissa) >> 31) << int(e) if e >= 0 else (q * mantissa) >> 31 >> -int(e),
                     -(2 ** 31), 2 ** 31 - 1)
        expected = (q6 / 2.0 ** 31).astype(np.float32)
        # The mixer's fused sums may differ from the float64 product in the last place, which the
        # truncating conversion can turn into one unit of the fract32 word.
        np.testing.assert_allclose(y, expected, rtol=0, atol=4e-7)

        profiled = [line for line in report.splitlines() if line.startswith("module ")]
        self.assertEqual(len(profiled), 5, report)
        for class_id in ("0xBEEF0FF6", "0xBEEF0FE6", "0xBEEF0FDC", "0xBEEF08B9", "0xBEEF0FDE"):
            self.assertTrue(any(class_id in line and line.endswith(" us") for line in profiled), report)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
