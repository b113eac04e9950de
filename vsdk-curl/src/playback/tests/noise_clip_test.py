"""The looped noise clip against a single-precision numpy model of its crossfade, on recordings
made with sox."""
import os
import subprocess
import sys
import tempfile

import numpy as np

DUMP = sys.argv[1]


def wav_samples(path):
    """The samples of a 4-channel WAV as (frames, 4) int32, as sox decodes them."""
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i4").reshape(-1, 4)


def model(samples, rate=48000):
    frames = len(samples)
    crossfade = min(int(np.float32(rate) / np.float32(1000) * np.float32(500)), frames // 2)
    effective = frames - crossfade
    out = samples.copy()
    a, b = np.float32(1), np.float32(0)
    if crossfade:
        d = np.float32(1) / np.float32(crossfade)
        for i in range(crossfade):
            tail = samples[effective + i].astype(np.float32) * a
            head = samples[i].astype(np.float32) * b
            out[i] = (tail + head).astype(np.int32)
            a, b = np.float32(a - d), np.float32(b + d)
    return out[:effective], crossfade


def check(directory, name, sox_args, frames):
    wav = os.path.join(directory, name)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "4", "-b", "32", "-e", "signed-integer", wav] + sox_args,
                   check=True)
    samples = wav_samples(wav)
    assert samples.shape == (frames, 4), samples.shape
    raw = os.path.join(directory, name + ".raw")
    out = subprocess.run([DUMP, wav, raw], check=True, capture_output=True, text=True).stdout.splitlines()
    expected, crossfade = model(samples)
    assert out[0] == (f"30 read_noise_file: {wav} 4 ch {frames} frames, {crossfade} frames xfaded, "
                      f"{frames - crossfade} effective frames"), out[0]
    assert out[1] == f"4 {frames - crossfade}", out[1]
    got = np.fromfile(raw, dtype=np.int32).reshape(-1, 4)
    assert np.array_equal(got, expected), np.argwhere(got != expected)[:5]
    return crossfade


def main():
    with tempfile.TemporaryDirectory() as directory:
        cases = [  # name, sox effect, frames, crossfade
            ("short.wav", ["synth", "38400s", "pinknoise", "vol", "0.9"], 38400, 19200),
            ("long.wav", ["synth", "3", "pinknoise"], 144000, 24000),
            ("one.wav", ["synth", "1s", "sine", "440"], 1, 0),
        ]
        for name, effect, frames, crossfade in cases:
            assert check(directory, name, effect, frames) == crossfade, name
        missing = subprocess.run([DUMP, os.path.join(directory, "none.wav"), os.path.join(directory, "x.raw")],
                                 check=True, capture_output=True, text=True).stdout
        assert missing == "0 0\n", missing  # no log line for a file that cannot be opened
    print("ok")


main()
