#!/usr/bin/python3
"""Microphone signals for the voice layout, made once per build tree.

Usage: make_voice_signals.py <directory>

For every room below writes <directory>/voice-in-<room>.wav, ten channels of 32-bit PCM at 48 kHz
as the voice front end pumps them (microphones 0-3, the echo reference on 4, zeros on 5-9), and
voice-parts-<room>.npz with the parts as the front end would hand them on without processing
(below the layout's 6.5 kHz corner, every third frame: 16 kHz): the echo in each microphone, the
near end and the whole of microphone 0, the far end, and the time stretches the test measures:

  0.0 - 8.0 s    far end only: espeak-ng voices played by the loudspeaker, their echo in every
                 microphone through its own room response
  8.0 - 11.0 s   double talk: a third voice near the microphones, 3 dB under the echo of
                 microphone 0
  11.0 - 20.0 s  far end only; at 12.0 s every echo path moves (new direct delay, reflections and
                 tail)
  20.5 - 23.0 s  near end only
  23.5 - 25.0 s  a 10 kHz tone in every microphone

Rooms: a bare 2 ms delay, and responses with the direct path after 2-2.5 ms, early reflections
and a random tail falling 60 dB in 60, 90 or 150 ms. Pink noise 45 dB under the echo lies under
everything. The files are rewritten only when this script changes. Exits 77 (skip) without
espeak-ng or sox.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy import fft, signal

RATE = 48000
SECONDS = 25.0
FAR = (0.0, 20.0)
DOUBLE_TALK = (8.0, 11.0)
CHANGE = 12.0
NEAR = (20.5, 23.0)
TONE = (23.5, 25.0)
TONE_HZ = 10000.0
MICS, CHANNELS = 4, 10
DECIMATION, CORNER_HZ = 3, 6500.0
ROOMS = {"delay": None, "room60": 0.06, "room90": 0.09, "room150": 0.15}  # 60 dB decay (s)
FAR_TEXTS = [
    ("en-us", "The weather tomorrow will be mostly sunny with a light breeze from the west, and temperatures "
              "will climb to twenty degrees by the afternoon."),
    ("en-gb", "Traffic on the ring road is heavy this morning because of roadworks near the river bridge, so "
              "allow an extra quarter of an hour."),
    ("en-us", "Your next appointment is on Thursday at half past three with the dentist in the old market "
              "square."),
    ("en-gb", "The museum opens at nine and closes at five, except on Mondays when it stays shut for repairs."),
]
NEAR_TEXT = ("en+f3", "Call my sister and tell her I am running late for dinner tonight, the traffic is terrible.")


def speech(voice, text, directory, name):
    """espeak-ng speech resampled to 48 kHz by sox, float in -1 ... 1."""
    raw, wav = os.path.join(directory, name + ".raw.wav"), os.path.join(directory, name + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text], check=True, capture_output=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-b", "16", wav], check=True, capture_output=True)
    with wave.open(wav) as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float64) / 32768.0


def stretch(t, span):
    return (t >= span[0]) & (t < span[1])


def faded(x, span, total):
    """x cut to the span (seconds) with 10 ms fades, in a signal of `total` samples."""
    start, end = (int(s * RATE) for s in span)
    x = x[:end - start].copy()
    ramp = np.linspace(0.0, 1.0, int(0.01 * RATE))
    x[:len(ramp)] *= ramp
    x[-len(ramp):] *= ramp[::-1]
    out = np.zeros(total)
    out[start:start + len(x)] = x
    return out


def room_response(rng, t60):
    """Direct path after 2-2.5 ms, four early reflections within 20 ms and a random tail falling
    60 dB over t60 seconds; a bare delay when t60 is None."""
    delay = int(rng.uniform(0.002, 0.0025) * RATE)
    if t60 is None:
        h = np.zeros(delay + 1)
        h[delay] = 0.7
        return h
    length = int(1.2 * t60 * RATE)
    t = np.arange(length)
    h = rng.standard_normal(length) * 10 ** (-3.0 * t / (t60 * RATE)) * 0.05
    h[:delay + int(0.001 * RATE)] = 0.0
    h[delay] += 0.7
    for at in rng.integers(delay + int(0.001 * RATE), delay + int(0.02 * RATE), 4):
        h[at] += rng.uniform(-0.3, 0.3)
    return h


def pink(rng, n):
    spectrum = fft.rfft(rng.standard_normal(n))
    spectrum /= np.sqrt(np.maximum(np.arange(len(spectrum)), 1.0))
    x = fft.irfft(spectrum, n)
    return x / np.sqrt(np.mean(x ** 2))


def echo_through(far, first, second, total):
    """far through `first` until the change and through `second` after it. Overlap-add: the
    responses are short beside the far end, so blocks cost far less than one transform of it all."""
    cut = int(CHANGE * RATE)
    return np.r_[signal.oaconvolve(far[:cut], first)[:cut], signal.oaconvolve(far[:total], second)[cut:total]]


def as_handed_on(x):
    """What the front end hands on of x without processing: below the corner, every third frame."""
    return np.float32(signal.sosfilt(signal.butter(10, CORNER_HZ, fs=RATE, output="sos"), x, axis=0)[::DECIMATION])


def write_room(directory, name, t60, far, near_voice, rng):
    total = len(far)
    t = np.arange(total) / RATE
    echoes = np.stack([echo_through(far, room_response(rng, t60), room_response(rng, t60), total)
                       for _ in range(MICS)], -1)
    # The talker is closer than the loudspeaker; the microphones lie a few centimetres apart.
    talker = [np.r_[np.zeros(20 + k % 2), 0.9, rng.standard_normal(480) * np.exp(-np.arange(480) / 60.0) * 0.02]
              for k in range(MICS)]
    nears = np.stack([signal.oaconvolve(near_voice, h)[:total] for h in talker], -1)
    far_only = stretch(t, (2.0, DOUBLE_TALK[0]))
    in_talk = stretch(t, DOUBLE_TALK)
    talk = np.sqrt(np.mean(echoes[in_talk, 0] ** 2) / np.mean(nears[in_talk, 0] ** 2)) * 10 ** (-3 / 20)
    nears[in_talk] *= talk
    noise = np.stack([pink(rng, total) for _ in range(MICS)], -1)
    noise *= np.sqrt(np.mean(echoes[far_only, 0] ** 2)) * 10 ** (-45 / 20)
    tone = np.where(stretch(t, TONE), 0.1 * np.sin(2 * np.pi * TONE_HZ * t), 0.0)
    mics = echoes + nears + noise + tone[:, None]

    frames = np.zeros((total, CHANNELS))
    frames[:, :MICS] = mics
    frames[:, MICS] = far
    frames *= 2.0 ** 31
    pcm = np.clip(np.round(frames, out=frames), -2.0 ** 31, 2.0 ** 31 - 1, out=frames).astype("<i4")
    with wave.open(os.path.join(directory, "voice-in-%s.wav" % name), "wb") as out:
        out.setnchannels(CHANNELS)
        out.setsampwidth(4)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())
    np.savez(os.path.join(directory, "voice-parts-%s.npz" % name), echo=as_handed_on(echoes),
             near=as_handed_on(nears[:, 0]), mic=as_handed_on(mics[:, 0]), far=as_handed_on(far),
             far_span=FAR, double_talk_span=DOUBLE_TALK, change=CHANGE, near_span=NEAR, tone_span=TONE,
             tone_power=0.1 ** 2 / 2, rate=RATE // DECIMATION)


def main():
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        print("espeak-ng and sox make the speech: skipped")
        return 77
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    with open(__file__, "rb") as me:
        stamp = hashlib.sha256(me.read()).hexdigest()
    stamp_path = os.path.join(directory, "voice-signals.stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp and all(
            os.path.exists(os.path.join(directory, "voice-parts-%s.npz" % name)) for name in ROOMS):
        print("voice signals already made")
        return 0
    total = int(SECONDS * RATE)
    with tempfile.TemporaryDirectory() as scratch:
        said = [speech(voice, text, scratch, "far%d" % k) for k, (voice, text) in enumerate(FAR_TEXTS)]
        pause = np.zeros(int(0.3 * RATE))
        far = 0.5 * np.concatenate([part for s in said for part in (s, pause)])
        near = speech(*NEAR_TEXT, scratch, "near")
    if len(far) < FAR[1] * RATE:
        far = np.tile(far, int(np.ceil(FAR[1] * RATE / len(far))))
    far = faded(far, FAR, total)
    near_voice = faded(near, DOUBLE_TALK, total) + faded(0.5 * near, NEAR, total)
    for k, (name, t60) in enumerate(ROOMS.items()):
        write_room(directory, name, t60, far, near_voice, np.random.default_rng(45 + k))
    with open(stamp_path, "w") as out:
        out.write(stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
