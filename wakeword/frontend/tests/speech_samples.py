"""Test speech for the front end's reference scripts: three espeak-ng voices, sox to 16 kHz."""

import os
import subprocess

import numpy as np

VOICES = [("en", "Hey there, turn the music up and play the next song please."),
          ("en-us+f3", "What is the weather like in Berlin tomorrow morning?"),
          ("en+m3", "Call my sister and tell her I will be late for dinner.")]


def espeak_speech(work):
    """The three utterances one after the other as int16 samples, also in work/speech.wav."""
    import scipy.io.wavfile
    parts = []
    for k, (voice, text) in enumerate(VOICES):
        raw, wav = os.path.join(work, "voice%d-raw.wav" % k), os.path.join(work, "voice%d.wav" % k)
        subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-b", "16", "-c", "1", wav], check=True)
        rate, data = scipy.io.wavfile.read(wav)
        parts.append(data.astype(np.int16))
    x = np.concatenate(parts)
    scipy.io.wavfile.write(os.path.join(work, "speech.wav"), 16000, x)
    return x
