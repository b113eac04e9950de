#!/usr/bin/python3
"""Microphone signals for the voice layout, made once per build tree.

Usage: make_voice_signals.py <directory>

Writes <directory>/voice-in.wav, ten channels of 32-bit PCM at 48 kHz as the voice front end
pumps them (microphones 0-3, the echo reference on 4, zeros on 5-9), and voice-parts.npz with
what went into microphone 0 and the time stretches the test measures:

  0.0 - 6.0 s   far end only: an espeak-ng voice played by the loudspeaker, its echo in every
                microphone through a numpy room response
  6.5 - 10.0 s  near end only: another espeak-ng voice through its own room responses
  10.5 - 12.0 s a 10 kHz tone in every microphone

A -70 dBFS noise floor lies under everything. Exits 77 (skip) without espeak-ng or sox.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 48000
SECONDS = 12.0
FAR = (0.0, 6.0)
NEAR = (6.5, 10.0)
TONE = (10.5, 12.0)
TONE_HZ = 10000.0
MICS, CHANNELS = 4, 10
FAR_TEXT = ("The weather tomorrow will be mostly sunny with a light breeze from the west, and temperatures "
            "will climb to twenty degrees by the afternoon.")
NEAR_TEXT = "Call my sister and tell her I am running late for dinner tonight."


def speech(text, voice, directory):
    """espeak-ng speech resampled to 48 kHz by sox, float in -1 ... 1."""
    raw, wav = os.path.join(directory, voice + ".raw.wav"), os.path.join(directory, voice + ".wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text], check=True, capture_output=True)
    subprocess.run(["sox", raw, "-r", str(RATE), "-b", "16", wav], check=True, capture_output=True)
    with wave.open(wav) as w:
        return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float64) / 32768.0


def placed(x, span, total):
    """x cut to the span (seconds) with 10 ms fades, in a signal of `total` samples."""
    start, end = (int(t * RATE) for t in span)
    x = x[:end - start].copy()
    fade = int(0.01 * RATE)
    ramp = np.linspace(0.0, 1.0, fade)
    x[:fade] *= ramp
    x[-fade:] *= ramp[::-1]
    out = np.zeros(total)
    out[start:start + len(x)] = x
    return out


def room_response(rng, delay, direct, tail_level, length=2400, decay_ms=12.0):
    """A direct path after `delay` samples and an exponentially decaying diffuse tail."""
    t = np.arange(length)
    h = rng.standard_normal(length) * np.exp(-t / (decay_ms * 1e-3 * RATE)) * tail_level
    h[:delay] = 0.0
    h[delay] += direct
    return h


def main():
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        print("espeak-ng and sox make the speech: skipped")
        return 77
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    total = int(SECONDS * RATE)
    rng = np.random.default_rng(45)
    with tempfile.TemporaryDirectory() as scratch:
        far = placed(0.5 * speech(FAR_TEXT, "en-us", scratch), FAR, total)
        near = placed(0.5 * speech(NEAR_TEXT, "en+f3", scratch), NEAR, total)
    t = np.arange(total) / RATE
    tone = np.where((t >= TONE[0]) & (t < TONE[1]), 0.1 * np.sin(2 * np.pi * TONE_HZ * t), 0.0)
    # The loudspeaker is farther from the microphones than the talker; the microphones lie a
    # few centimetres apart, so the talker reaches them a sample or two apart.
    echoes = [np.convolve(far, room_response(rng, 70 + 9 * k, 0.6, 0.08))[:total] for k in range(MICS)]
    nears = [np.convolve(near, room_response(rng, 20 + k % 2, 0.9, 0.02))[:total] for k in range(MICS)]
    noise = rng.standard_normal((total, MICS)) * 10 ** (-70 / 20)
    mics = np.stack(echoes, -1) + np.stack(nears, -1) + tone[:, None] + noise

    frames = np.zeros((total, CHANNELS))
    frames[:, :MICS] = mics
    frames[:, MICS] = far
    pcm = np.clip(np.round(frames * 2.0 ** 31), -2.0 ** 31, 2.0 ** 31 - 1).astype("<i4")
    with wave.open(os.path.join(directory, "voice-in.wav"), "wb") as out:
        out.setnchannels(CHANNELS)
        out.setsampwidth(4)
        out.setframerate(RATE)
        out.writeframes(pcm.tobytes())
    f32 = np.float32
    np.savez(os.path.join(directory, "voice-parts.npz"), echo=f32(echoes[0]), near=f32(nears[0]), far=f32(far),
             tone=f32(tone), mic=f32(mics[:, 0]), far_span=FAR, near_span=NEAR, tone_span=TONE, rate=RATE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
