#!/usr/bin/python3
"""Speaker recordings for the speaker-net tests, made once per build tree.

    make_nnsv_speakers.py <out dir>

espeak-ng voices say sentences and a trigger phrase; sox brings each to 16 kHz mono 16-bit with
0.3 s of silence around it and a low white-noise floor (no digital silence). Roles:
  base      voices that train the base net and give the background vectors: several sentences
  enroll    en-us+m3 says the phrase three times (speeds 150, 165, 180), each with two noisy
            copies (white noise at 20 and 10 dB below the speech, sox's repeatable seeds)
  test      ten further phrase utterances of m3 and of the impostors f2, f4 and m7, at other
            speeds and pitches, half of them with white noise at 15 dB
The enrolled and scored voices are not among the base voices.

Writes <name>.i16 (raw little-endian samples) and corpus.txt, one line per recording:
"<role> <voice> <name>" (noisy copies as roles noisy1 and noisy2, named after their
recording). Exit 77 when espeak-ng or sox is missing. An existing corpus.txt is left alone.
"""
import os
import shutil
import subprocess
import sys
import tempfile

RATE = 16000
PHRASE = "hey computer play music"
SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "please turn the volume up a little bit",
    "what is the weather going to be like tomorrow",
    "call my sister and tell her I am running late",
]
BASE_VOICES = ["m1", "m2", "m4", "m5", "m6", "m8", "f1", "f3", "f5", "david", "linda", "paul"]
TARGET = "m3"
IMPOSTORS = ["f2", "f4", "m7"]
ENROLL_SPEEDS = [150, 165, 180]
# (speed, pitch, noisy) of the scored utterances: none repeats an enrollment's speed and pitch.
TEST_TAKES = [(140, 50, 0), (155, 45, 1), (160, 55, 0), (170, 50, 1), (175, 42, 0),
              (185, 58, 1), (190, 50, 0), (145, 48, 1), (158, 52, 0), (172, 46, 1)]
FLOOR = "0.0006"


def run(*args):
    """Runs a tool quietly; sox in its repeatable mode (fixed seeds for noise and dither)."""
    if args[0] == "sox" and args[1] != "-R":
        args = ("sox", "-R") + args[1:]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def with_noise(work, out_dir, source, name, level, raw_name=None):
    """`source` with white noise of amplitude `level` mixed in, also as <raw_name or name>.i16;
    returns the wav."""
    length = float(subprocess.run(["soxi", "-D", source], check=True, capture_output=True, text=True).stdout)
    noise = os.path.join(work, name + "-noise.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth", "%.4f" % length, "whitenoise",
        "vol", level)
    mixed = os.path.join(work, name + "-mixed.wav")
    run("sox", "-m", source, noise, mixed)
    run("sox", mixed, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
        os.path.join(out_dir, (raw_name or name) + ".i16"))
    return mixed


def speak(work, out_dir, name, voice, text, speed=160, pitch=50):
    """The utterance at 16 kHz with silence around it and the noise floor; returns the wav."""
    wav = os.path.join(work, name + ".wav")
    run("espeak-ng", "-v", "en-us+" + voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text)
    padded = os.path.join(work, name + "-padded.wav")
    run("sox", wav, "-r", str(RATE), "-c", "1", "-b", "16", padded, "pad", "0.3", "0.3")
    return with_noise(work, out_dir, padded, name, FLOOR)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out_dir = sys.argv[1]
    table = os.path.join(out_dir, "corpus.txt")
    if os.path.exists(table):
        return 0
    if shutil.which("espeak-ng") is None or shutil.which("sox") is None or shutil.which("soxi") is None:
        print("espeak-ng and sox are needed")
        return 77
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    with tempfile.TemporaryDirectory() as work:
        for voice in BASE_VOICES:
            for k, text in enumerate(SENTENCES):
                name = "base-%s-%d" % (voice, k)
                speak(work, out_dir, name, voice, text)
                lines.append("base %s %s" % (voice, name))
        for k, speed in enumerate(ENROLL_SPEEDS):
            name = "enroll-%s-%d" % (TARGET, k)
            clean = speak(work, out_dir, name, TARGET, PHRASE, speed)
            lines.append("enroll %s %s" % (TARGET, name))
            # Speech peaks near 0.3 of full scale: these are about 20 and 10 dB below it.
            for copy, level in ((1, "0.02"), (2, "0.06")):
                with_noise(work, out_dir, clean, "%s-n%d" % (name, copy), level)
                lines.append("noisy%d %s %s-n%d" % (copy, TARGET, name, copy))
        for voice in [TARGET] + IMPOSTORS:
            for k, (speed, pitch, add_noise) in enumerate(TEST_TAKES):
                name = "test-%s-%d" % (voice, k)
                clean = speak(work, out_dir, name, voice, PHRASE, speed, pitch)
                if add_noise:
                    with_noise(work, out_dir, clean, name + "-noisy", "0.035", raw_name=name)
                lines.append("test %s %s" % (voice, name))
    with open(table + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(table + ".tmp", table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
