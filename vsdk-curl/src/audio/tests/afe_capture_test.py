#!/usr/bin/python3
"""afe-capture against numpy: the dummy front end and the plain capture stream on a FIFO-fed
ALSA PCM, bit for bit.

usage: afe_capture_test.py <afe-capture>
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fifo_capture import FifoCapture  # noqa: E402


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


def run(tool, capture, args, timeout=60):
    out = os.path.join(capture.dir, "out.raw")
    with capture:
        result = subprocess.run([tool, "--device", "filecap", "-o", out] + args, env=capture.env(),
                                capture_output=True, text=True, timeout=timeout)
    check(result.returncode == 0, "afe-capture %s: %s %s" % (args, result.stdout, result.stderr))
    return np.fromfile(out, dtype="<i2"), result.stdout


def dummy(tool, rng):
    blocks = 40
    frames = 768 + 1024 * blocks
    samples = rng.integers(-2**31, 2**31, size=(frames, 4), dtype=np.int64).astype("<i4")
    samples[768, 0] = 0x12345678
    samples[768 + 3, 0] = np.int32(-32768)  # 0xFFFF8000
    wanted = 341 * blocks
    for inputs in (1, 4):
        got, log = run(tool, FifoCapture(samples, 16, 48000),
                       ["--afe", "dummy", "--input-channels", str(inputs), "--frames", str(wanted)])
        body = samples[768:].reshape(blocks, 1024, 4)
        expected = (body[:, 0:1021:3, 0] >> 16).astype("<i2").reshape(-1)
        check(len(got) == wanted, "dummy: %d samples of %d" % (len(got), wanted))
        check(np.array_equal(got, expected), "dummy A=%d: channel 0 of frames 0, 3, ... 1020 >> 16" % inputs)
        check(got[0] == 0x1234 and got[1] == -1, "dummy: 0x12345678 -> 0x1234, 0xFFFF8000 -> -1")
        check("inCount:4096 outCount:%d outCount1616:%d" % (1024 * inputs, 1024 * inputs // 3) in log,
              "dummy sizes logged: " + log)


def plain(tool, rng):
    frames = 16000
    stereo = rng.integers(-2**31, 2**31, size=(frames, 2), dtype=np.int64).astype("<i4")
    got, _ = run(tool, FifoCapture(stereo, 8, 16000),
                 ["--afe", "plain", "--record-bits", "32", "--record-channels", "2", "--frames", str(frames)])
    check(np.array_equal(got, (stereo[:, 0] >> 16).astype("<i2")), "plain 32-bit stereo: channel 0, upper 16 bits")

    mono = rng.integers(-2**15, 2**15, size=frames, dtype=np.int64).astype("<i2")
    got, _ = run(tool, FifoCapture(mono, 2, 16000),
                 ["--afe", "plain", "--record-bits", "16", "--record-channels", "1", "--frames", str(frames)])
    check(np.array_equal(got, mono), "plain 16-bit mono: the samples as they are")

    result = subprocess.run([tool, "--afe", "plain", "--device", "no_such_pcm", "-o", os.devnull],
                            capture_output=True, text=True, timeout=30)
    check(result.returncode == 2 and result.stdout.startswith("OPEN 4 ALSA error: "),
          "unknown device: open answers 4 with the ALSA text: " + result.stdout)


def main():
    tool = sys.argv[1]
    rng = np.random.default_rng(28)
    dummy(tool, rng)
    plain(tool, rng)
    print("afe-capture: dummy and plain streams match numpy")


if __name__ == "__main__":
    main()
