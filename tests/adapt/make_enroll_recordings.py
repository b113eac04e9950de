#!/usr/bin/python3
"""Recordings and task variants of the enrollment tests, made once per build tree (the
wakeword_adapt_enroll_recordings fixture), after the shared task data.

Recordings: held-out voices of task-data.txt (wwe-speak, with libespeak-ng's phoneme times) at
16 kHz, 500 ms of room either side and a microphone's noise floor (a few LSB of white noise, so
that no stretch is digital silence):
  eft-<voice>.wav     the EFT phrase, one a voice; its phonemes' times in recordings.json
  fault-<kind>-<voice>.wav   sox variants of three of them: vol 0.003 ("quiet"), gain 30 clipped
                      ("clipped"), the lead silence trimmed ("trimmed"), white noise at 0 dB SNR
                      ("noisy", the SNR by numpy in recordings.json), 300 ms of silence spliced
                      between the words ("gap")
  udt-<word>-<k>.wav  made-up words by one held-out voice at five speeds and pitches
Task variants (wwe-adapt taskgen over the fixture's parts, with enroll-params.txt): EFT without
noise waves (eft-clean.rec, one feature set an enrollment), with one wave at two levels
(eft-noise.rec, three) and with one wave at one level and two impulse responses (eft-reverb.rec,
four); UDT without noise waves (udt-clean.rec).

usage: make_enroll_recordings.py wwe-speak wwe-adapt keyword-model-dir task-data-dir params.txt out-dir
"""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keyword"))
from common import in_dir, tool  # noqa: E402
from adapt_common import speak_batch  # noqa: E402

SPEAK, ADAPT, KEYWORD_DIR, TASK_DIR, PARAMS, WORK = sys.argv[1:7]
path = in_dir(WORK)
keyword = in_dir(KEYWORD_DIR)
task = in_dir(TASK_DIR)
RATE = 16000
ROOM_S = 0.5
FLOOR_LSB = 4
FAULT_VOICES = 3
UDT_WORDS = ["zorbin", "kelmo", "tazmo", "fenlow"]
UDT_TAKES = [(140, 50), (155, 45), (170, 55), (185, 50), (200, 45)]
UDT_LEFT, UDT_RIGHT, UDT_OFFSETS = 8, 8, range(-8, 9, 2)


def read(name):
    return scipy.io.wavfile.read(name)[1].astype(np.float64)


def write(name, samples, seed):
    """With the microphone's floor: uniform noise of +-FLOOR_LSB."""
    noise = np.random.default_rng(seed).integers(-FLOOR_LSB, FLOOR_LSB + 1, len(samples))
    scipy.io.wavfile.write(name, RATE, np.clip(np.round(samples) + noise, -32768, 32767).astype(np.int16))


def speak_all(takes):
    """The speech of every (text, voice, rate, pitch, name) that speak() then pads, said by one
    wwe-speak run a worker; its lines by raw file."""
    return speak_batch(SPEAK, [(voice, rate, pitch, text, path(name + "-raw.wav"))
                               for text, voice, rate, pitch, name in takes])


def speak(name, spoken):
    """Speech with ROOM_S either side (no floor yet) and its phonemes' times in it, in ms, from
    the raw speech speak_all made (`spoken`)."""
    raw = path(name + "-raw.wav")
    lines = spoken[raw]
    plain = path(name + "-plain.wav")
    tool("sox", "-R", raw, "-r", RATE, "-b", 16, "-c", 1, plain, "pad", ROOM_S, ROOM_S)
    os.remove(raw)
    phones = [(p, int(a) + ROOM_S * 1000, int(b) + ROOM_S * 1000) for p, a, b in (l.split() for l in lines[1:])]
    return plain, phones


def faults(plain, phones, voice, seed):
    """The sox variants of one recording; the SNR of the noisy one by numpy."""
    out = {}
    variants = {
        "quiet": ["vol", "0.003"],
        "clipped": ["gain", "30"],
        # From the first phoneme on: nothing of the room before the phrase is left.
        "trimmed": ["trim", "%.3f" % (phones[0][1] / 1000)],
        # The pause goes between the words, where the second word begins.
        "gap": ["pad", "0.3@%.3f" % (phones[2][1] / 1000)],
    }
    for kind, effect in variants.items():
        name = path("fault-%s-%s.wav" % (kind, voice))
        scratch = path("scratch.wav")
        tool("sox", "-R", plain, scratch, *effect)
        write(name, read(scratch), seed)
        out[kind] = os.path.basename(name)
    speech = read(plain)
    begin, end = int(phones[0][1] * RATE / 1000), int(phones[-1][2] * RATE / 1000)
    noise = np.random.default_rng(seed + 1).normal(0, 1, len(speech))
    noise *= np.sqrt(np.mean(speech[begin:end] ** 2) / np.mean(noise[begin:end] ** 2))
    name = path("fault-noisy-%s.wav" % voice)
    write(name, speech + noise, seed)
    mixed = read(name)
    snr = 10 * np.log10(np.mean(speech[begin:end] ** 2) / np.mean((mixed - speech)[begin:end] ** 2))
    out["noisy"] = os.path.basename(name)
    out["noisySnrDb"] = snr
    os.remove(path("scratch.wav"))
    return out


def params_variant(levels, name):
    """The parameter file with other noise levels."""
    with open(PARAMS) as f:
        lines = [l for l in f if not l.startswith("noise-levels")]
    with open(path(name), "w") as f:
        f.writelines(lines + ["noise-levels %s\n" % " ".join(map(str, levels))])
    return path(name)


def impulse_responses():
    """Two short room responses of four channels (the speech's and three noises'): a direct
    sound and an exponentially decaying tail."""
    names = []
    rng = np.random.default_rng(11)
    for k, decay_ms in enumerate((8, 15)):
        n = 400
        t = np.arange(n) / RATE * 1000
        channels = []
        for c in range(4):
            h = rng.normal(0, 1, n) * np.exp(-t / decay_ms) * 0.3
            h[0] = 1.0
            channels.append(h / np.max(np.abs(h)) * 16000)
        name = path("room-%d.wav" % k)
        scipy.io.wavfile.write(name, RATE, np.stack(channels, axis=1).astype(np.int16))
        names.append(name)
    return names


def task_variants(manifest):
    with open(keyword("keyword.json")) as f:
        description = json.load(f)
    ctx = next(e for e in description["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    eft = ["--kind", "EFT", "--net", keyword("net-c.rec"), "--fbank", keyword("fbank-norm.rec"),
           "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]),
           "--names", task("eft-names.rec"), "--search", task("eft-search.rec")]
    subframes = sum(1 << (o + UDT_LEFT) for o in UDT_OFFSETS)
    udt = ["--kind", "UDT", "--net", task("udt-net.rec"), "--fbank", keyword("fbank-norm.rec"),
           "--context", "%d,%d,%d" % (UDT_LEFT, UDT_RIGHT, subframes), "--names", task("udt-names.rec")]
    white = ["--noise", task("white.wav")]
    rooms = sum((["--reverb", r] for r in impulse_responses()), [])
    variants = {
        "eft-clean.rec": eft + ["--params", PARAMS],
        "eft-noise.rec": eft + ["--params", params_variant([10, 20], "two-levels.txt")] + white,
        "eft-reverb.rec": eft + ["--params", params_variant([10], "one-level.txt")] + white + rooms,
        "udt-clean.rec": udt + ["--params", PARAMS],
    }
    for name, args in variants.items():
        print(tool(ADAPT, "taskgen", "--task-id", "enroll-test-" + name[:-4], *args, "-o", path(name)).strip())
    manifest["tasks"] = {"clean": "eft-clean.rec", "noise": "eft-noise.rec", "reverb": "eft-reverb.rec",
                         "udt": "udt-clean.rec"}
    manifest["featureSets"] = {"clean": 1, "noise": 3, "reverb": 4}


def main():
    os.makedirs(WORK, exist_ok=True)
    if os.path.exists(path("recordings.json")):
        os.remove(path("recordings.json"))
    if not os.path.exists(task("task-data.txt")):
        print("skipped: no task data in %s (the wakeword_adapt_task_data fixture made none)" % TASK_DIR)
        return 77
    for program in ("espeak-ng", "sox"):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77
    info = {}
    with open(task("task-data.txt")) as f:
        for line in f:
            key, _, rest = line.strip().partition(" ")
            info[key] = rest
    voices = info["held-out-voices"].split()
    phrase_phones = info["eft-phones"].split()
    manifest = {"phrase": info["eft-phrase"], "eft": [], "faults": [], "udt": {}}
    task_variants(manifest)

    udt_voice = voices[0]
    spoken = speak_all([(info["eft-phrase"], voice, 160, 50, "eft-%s" % voice) for voice in voices] +
                       [(word, udt_voice, rate, pitch, "udt-%s-%d" % (word, k))
                        for word in UDT_WORDS for k, (rate, pitch) in enumerate(UDT_TAKES)])
    for k, voice in enumerate(voices):
        plain, phones = speak("eft-%s" % voice, spoken)
        if [p for p, _, _ in phones] != phrase_phones:
            # The task's search holds one pronunciation of the phrase: a voice that says it with
            # other phonemes is no case of these tests.
            print("%s says the phrase with other phonemes (%s), left out" % (voice, " ".join(p for p, _, _ in phones)))
            os.remove(plain)
            continue
        name = "eft-%s.wav" % voice
        write(path(name), read(plain), k)
        entry = {"voice": voice, "file": name, "phonemes": phones}
        manifest["eft"].append(entry)
        if len(manifest["faults"]) < FAULT_VOICES:
            manifest["faults"].append(dict(faults(plain, phones, voice, 100 + k), voice=voice, clean=name))
        os.remove(plain)

    for word in UDT_WORDS:
        takes = []
        for k, (rate, pitch) in enumerate(UDT_TAKES):
            plain, phones = speak("udt-%s-%d" % (word, k), spoken)
            name = "udt-%s-%d.wav" % (word, k)
            write(path(name), read(plain), 300 + k)
            os.remove(plain)
            takes.append(name)
        said = subprocess.run(["espeak-ng", "-q", "-x", "--sep=_", "-v", udt_voice, word], capture_output=True,
                              text=True, check=True).stdout
        manifest["udt"][word] = {"voice": udt_voice, "files": takes, "espeak": said.strip()}
    manifest["udtPhonemes"] = info["udt-phonemes"].split()

    with open(path("recordings.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print("%d EFT recordings, %d fault sets, %d UDT words" % (len(manifest["eft"]), len(manifest["faults"]),
                                                             len(manifest["udt"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
