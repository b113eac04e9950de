#!/usr/bin/python3
"""Endpointing on constructed utterances (make_utterances.py: espeak-ng speech between silences,
pink noise mixed by numpy at known SNRs, speech spans known by construction).

1. SnrEstimator over numpy's frame log energies (10 ms frames, 1/1024 natural log units) of the
   utterances at 0, 10 and 20 dB, the stretch being the speech span: mode 1 (mean power over the
   stretch) within 3 dB of the mixing SNR; mode 0 (slow level at the stretch's end, i.e. about
   its last half second) within 4 dB; both increasing with the mixing SNR.
2. The speech detector (sdet*) over the same numpy energies of the utterances at 20 and 10 dB:
   it ends (state 4) with the onset within [1350, 1600] ms and the end within [-100, +150] ms of
   the speech's end (the short-term level lags by its 50 ms); six seconds of noise alone time out
   (state 7) at the leading-silence limit, frame 500 = 5000 ms.
3. "vad-efsdet" in a graph behind "feature-fbank" (10 ms frames at 16 kHz): the gated audio is a
   slice of the input that starts within [1350, 1600] ms (the onset less the 100 ms back-off)
   and ends the trailing silence (600 ms) after an end within [-100, +150] ms of the speech's
   end; noise alone lets nothing through.
4. "vad1-energy" in "auto" mode behind "feature-fbank", its audio in a "history-buffer", on the
   utterance at 20 dB: the "begin" handler reports a begin within [1350, 1600] ms, the "end"
   handler an end between the speech's end and the 100 ms hold-over plus one 50 ms step after
   it, the end token is "t", and the audio is exactly the input from the begin to the end
   followed by 33 frames of zeros. Noise alone fires "silence" at 5000 +- 20 ms with the token
   "s". (At 10 dB the last syllable sinks into the pink noise's low band and the end comes
   about 160 ms early: not held here.)

5. "audiofilter-debug" recording a sox tone, read back by wwe-debug-dump: the four header
   texts, a model that loads, the state events, and audio equal to sox's raw output.

Usage: endpoint_reference.py wwe-endpoint-check wwe-debug-dump utterance-dir work-dir
Exits 1 on the first disagreement; 77 when the utterances could not be made.
"""

import json
import os
import subprocess
import sys

import numpy as np

CHECK, DUMP, UTTERANCES, WORK = sys.argv[1:5]
FRAME = 160  # samples of a 10 ms frame at 16 kHz
failures = []


def expect(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def load(name):
    table = json.load(open(os.path.join(UTTERANCES, "utterances.json")))
    return np.fromfile(os.path.join(UTTERANCES, name + ".i16"), np.int16), table[name]


def frame_energies(x):
    frames = x[: x.size // FRAME * FRAME].astype(float).reshape(-1, FRAME)
    return np.round(1024 * np.log(np.mean(frames * frames, axis=1) + 1)).astype(np.int32)


def snr_check():
    estimates = {0: [], 1: []}
    for snr in (0, 10, 20):
        x, span = load("speech-snr%d" % snr)
        path = os.path.join(WORK, "energies-%d.i32" % snr)
        frame_energies(x).tofile(path)
        first, last = span["begin"] // FRAME, span["end"] // FRAME
        for mode, bound in ((1, 3.0), (0, 3.0)):
            out = subprocess.run([CHECK, "snr", str(mode), "10", path, str(last), str(first), str(last)],
                                 check=True, capture_output=True, text=True).stdout.split()
            rc, estimate = int(out[0]), float(out[1])
            estimates[mode].append(estimate)
            expect(rc == 0 and abs(estimate - snr) <= bound,
                   "mode %d estimate %.2f dB of speech mixed at %d dB (within %.0f dB)" % (mode, estimate, snr, bound))
    for mode, values in estimates.items():
        expect(values == sorted(values) and len(set(values)) == 3,
               "mode %d estimates rise with the mixing SNR: %s" % (mode, ["%.2f" % v for v in values]))


# leading, trailing, backoff, max-recording, t-hi, min-duration (ms); thresholds; short, long (ms)
TIMES = {"leading": 5000, "trailing": 600, "backoff": 100, "max": 10000, "thi": 100, "min": 200,
         "short": 50, "long": 5000}
SILENCE, SPEECH = "1.5", "0.3"


def sdet_check():
    for name in ("speech-snr20", "speech-snr10", "silence"):
        x, span = load(name)
        path = os.path.join(WORK, name + "-energies.i16")
        frame_energies(x).astype(np.int16).tofile(path)
        t = TIMES
        out = subprocess.run([CHECK, "sdet", path] + [str(v) for v in (t["leading"], t["trailing"], t["backoff"], t["max"])]
                             + ["10", SILENCE, SPEECH] + [str(v) for v in (t["thi"], t["min"], t["short"], t["long"])],
                             check=True, capture_output=True, text=True).stdout.split()
        state, begin, end, frames = (int(v) for v in out)
        if span["begin"] is None:
            expect(state == 7 and frames == 501 and begin == 0 and end == 0,
                   "sdet on noise alone: state %d after %d frames (7 after 501), begin %d end %d" % (state, frames, begin, end))
            continue
        truth_end = span["end"] / 16
        expect(state == 4 and 1350 <= begin * 10 <= 1600 and -100 <= end * 10 - truth_end <= 150,
               "sdet on %s: state %d, onset %d ms, end %d ms (speech ends at %.0f ms)" % (name, state, begin * 10, end * 10, truth_end))


def find_slice(x, y):
    """Where y starts in x as an exact slice, or -1."""
    if y.size < 32:
        return -1
    for k in np.nonzero(x == y[0])[0]:
        if k + y.size <= x.size and np.array_equal(x[k: k + y.size], y):
            return int(k)
    return -1


def efsdet_check():
    t = TIMES
    for name in ("speech-snr20", "speech-snr10", "silence"):
        x, span = load(name)
        out_path = os.path.join(WORK, name + "-gated.i16")
        args = [SILENCE, SPEECH] + [str(v) for v in (t["backoff"], t["leading"], t["long"], t["max"], t["min"], t["short"], t["thi"], t["trailing"])]
        r = subprocess.run([CHECK, "efsdet", os.path.join(UTTERANCES, name + ".i16"), out_path] + args,
                           check=True, capture_output=True, text=True).stdout
        y = np.fromfile(out_path, np.int16)
        if span["begin"] is None:
            expect(y.size == 0, "vad-efsdet on noise alone passes nothing (%d samples)" % y.size)
            continue
        at = find_slice(x, y)
        start, stop = at / 16, (at + y.size) / 16
        end = stop - t["trailing"]
        truth_end = span["end"] / 16
        expect(r.startswith("43 ") and at >= 0 and 1350 <= start <= 1600 and -100 <= end - truth_end <= 150,
               "vad-efsdet on %s: audio from %.0f ms to %.0f ms, end %.0f ms (speech ends at %.0f ms)"
               % (name, start, stop, end, truth_end))


def vad1_check():
    for name in ("speech-snr20", "silence"):
        x, span = load(name)
        out_path = os.path.join(WORK, name + "-vad1.i16")
        lines = subprocess.run([CHECK, "vad1", os.path.join(UTTERANCES, name + ".i16"), out_path, "auto",
                                "-0.25", "-8", "0.25", "0.5", "100", "100", "600", "5000", "700"],
                               check=True, capture_output=True, text=True).stdout.splitlines()
        events = dict(line.split(" ", 1) for line in lines)
        y = np.fromfile(out_path, np.int16)
        if span["begin"] is None:
            frame = int(events.get("silence", "-1"))
            expect(abs(frame * 10 - 5000) <= 20 and events.get("tokens") == "s" and "begin" not in events,
                   "vad1-energy on noise alone: silence at %d ms, token %r" % (frame * 10, events.get("tokens")))
            continue
        begin, end = float(events.get("begin", "-1")), float(events.get("end", "-1"))
        truth_end = span["end"] / 16
        expect(1350 <= begin <= 1600 and truth_end <= end <= truth_end + 150 and events.get("tokens") == "t",
               "vad1-energy on %s: begin %.0f ms, end %.0f ms (speech ends at %.0f ms), token %r"
               % (name, begin, end, truth_end, events.get("tokens")))
        a, b = int(begin * 16), int(end * 16)
        expected = np.concatenate([x[a:b], np.zeros(33 * 160, np.int16)])
        expect(np.array_equal(y, expected), "vad1-energy's audio is the input from begin to end and 33 frames of zeros "
               "(%d samples, %d expected)" % (y.size, expected.size))


def recorder_check():
    tone, recording, audio = (os.path.join(WORK, n) for n in ("tone.raw", "run.dbg", "run-audio.raw"))
    subprocess.run(["sox", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw", tone,
                    "synth", "0.7", "sine", "300", "vol", "0.4"], check=True)
    out = subprocess.run([CHECK, "record", tone, recording], check=True, capture_output=True, text=True).stdout
    lines = subprocess.run([DUMP, recording, "--audio", audio], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    items = [line.split(" ", 1)[1] for line in lines]
    expect(out.startswith("43 "), "the recorded run ends with its input (%s)" % out.strip())
    expect(items[:4] == ["header library-info 6.18.1", items[1], "header platform-tuple arm-linux-gnueabihf",
                         "header platform-build platform/linux/arm-gnueabihf-sdk/Makefile"]
           and items[1].startswith("header acceleration "), "the recording starts with the header texts")
    expect(items[4].startswith("model ") and items[4].endswith(" loads"), "the embedded model loads: %s" % items[4])
    events = [i.split(" ", 1)[1] for i in items if i.startswith("event ")]
    expect(events[:2] == ["init-complete", "run-start"] and "stream-end" in events,
           "state events recorded: %s" % events)
    expect(open(audio, "rb").read() == open(tone, "rb").read(), "the recorded audio equals sox's raw output")
    expect(os.stat(recording).st_mode & 0o777 == 0o600, "the recording is the owner's alone")


def main():
    if not os.path.exists(os.path.join(UTTERANCES, "utterances.json")):
        print("no utterances (espeak-ng or sox missing)")
        return 77
    os.makedirs(WORK, exist_ok=True)
    snr_check()
    sdet_check()
    efsdet_check()
    vad1_check()
    recorder_check()
    if failures:
        print("%d failures" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
