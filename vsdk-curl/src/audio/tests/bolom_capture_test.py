#!/usr/bin/python3
"""The outside-library front end through afe-capture with the stand-in libraries: the exported
entry points, the version gates and the engine stream against a numpy model of the stand-in.

usage: bolom_capture_test.py <afe-capture> <stand-in dir>
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fifo_capture import FifoCapture  # noqa: E402

ENTRY_POINTS = {"Bolom_Init", "Bolom_Version", "Bolom_UnInit", "Bolom_Render", "Bolom_SetParam", "Bolom_GetInfo",
                "bolom_downsample_init", "bolom_downsample_processing", "bolom_downsample_uninit",
                "bolom_telemetry_init", "bolom_telemetry_poll", "bolom_telemetry_uninit"}


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


def model(samples, blocks):
    """The engine stream the stand-in gives: per 1920-frame block, channel 0 and channel 0 two
    frames ahead (the last two repeat the last frame), every third frame, a = 2 in0 + 0.5 in4,
    x 32767 truncated, low 16 bits, in all three slots."""
    out = []
    scale = np.float32(1.0 / 2147483648.0)
    for b in range(blocks):
        block = samples[1920 + 1920 * b:1920 + 1920 * (b + 1)]
        in0 = block[:, 0].astype(np.float32) * scale
        in4 = np.concatenate([in0[2:], in0[-1:], in0[-1:]])
        a = in0[0::3] * np.float32(2.0) + in4[0::3] * np.float32(0.5)
        v = ((a * np.float32(32767)).astype(np.int64) & 0xFFFF).astype(np.uint16).view(np.int16)
        out.append(np.repeat(v[:, None], 3, axis=1))
    return np.concatenate(out)


def run(tool, library, samples, frames):
    capture = FifoCapture(samples, 16, 48000, chunk_frames=1920)
    out = os.path.join(capture.dir, "out.raw")
    with capture:
        result = subprocess.run([tool, "--afe", "bolom", "--device", "filecap", "--model", library, "-o", out,
                                 "--frames", str(frames)], env=capture.env(), capture_output=True, text=True,
                                timeout=60)
    return result, (np.fromfile(out, dtype="<i2").reshape(-1, 3) if os.path.exists(out) else None)


def main():
    tool, libraries = sys.argv[1], sys.argv[2]
    path = lambda tag: os.path.join(libraries, "libbolom-%s.so" % tag)  # noqa: E731

    symbols = subprocess.run(["nm", "-D", "--defined-only", path("27.0.0")], capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in symbols.splitlines() if line.strip()}
    check(ENTRY_POINTS <= exported, "the stand-in exports the twelve entry points: %s" % sorted(exported))

    rng = np.random.default_rng(114)
    blocks = 12
    samples = rng.integers(-2**31, 2**31, size=(1920 * (blocks + 4), 4), dtype=np.int64).astype("<i4")
    samples[1920:1920 + 64, 0] = np.int32(2**31 - 1)  # full scale: 2.5 x 32767 wraps
    samples[1920 + 64:1920 + 128, 0] = np.int32(-2**31)
    expected = model(samples, blocks)
    for tag, version, channels in (("26.5.0", 2605000, 1), ("26.6.3", 2606003, 1), ("27.0.0", 2700000, 3),
                                   ("noversion", 0, 1)):
        result, got = run(tool, path(tag), samples, 640 * blocks)
        check(result.returncode == 0, "%s: %s %s" % (tag, result.stdout, result.stderr))
        check("Bolom version: %d" % version in result.stdout, "%s logs its version: %s" % (tag, result.stdout))
        check("Bolom num output channels: %d" % channels in result.stdout, "%s channel count" % tag)
        check(np.array_equal(got, expected), "%s: engine stream equals the numpy model" % tag)

    result, _ = run(tool, path("nopoll"), samples, 640)
    check(result.returncode == 3 and "Cannot find required symbol(s) in " + path("nopoll") in result.stdout,
          "a library without bolom_telemetry_poll is refused: " + result.stdout)
    result, _ = run(tool, os.path.join(libraries, "missing.so"), samples, 640)
    check(result.returncode == 3 and "Cannot find dynamic library" in result.stdout, "a missing library: " + result.stdout)
    print("bolom front end: entry points, versions and the engine stream as expected")


if __name__ == "__main__":
    main()
