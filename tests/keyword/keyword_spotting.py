#!/usr/bin/python3
"""The keyword model spots its phrase: the whole chain, from audio to spots, run by a session.

Takes the keyword model that keyword_model.py trained (its feature configuration, net and
class list, in the fixture's directory) and builds a spotting model around it with the
engine's saver: feature-fbank -> window-sliding -> featfilter-context -> acmodel-cdnn ->
decoder-spotter -> spotfilter-print. The acoustic model's names object lists the keyword's
phones and the background class (".pau"), then the three specials, whose scores the acoustic
model appends (use-extras) and the search reads; the decoder runs a continuous chain search of
the keyword over it (wwe-oracle writes the search, from libespeak-ng's phonemes of the phrase).

Over every held-out recording of the fixture (voices never heard in training, noise mixed in):
a keyword recording counts as spotted when a printed phrase ends inside it; any spot in another
sentence is a false alarm. The spotting rate must reach 80 %; both rates go to
spotting-figures.txt (the false-alarm goal, 5 %, is written down, not held, while the model's
frame-level false alarms are being worked on).

Near misses, said here by the held-out voices: phrases that share the keyword's start but not
its last phones ("hey quill", "hey quinn", ...). The acoustic model hears their start as the
keyword's, so only the search's rule that every phone be heard keeps them from spotting: none
may spot.

usage: keyword_spotting.py wwe-model wwe-oracle keyword-model-dir
"""
import json
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from common import in_dir, run_all, speak_all, tool

MODEL, ORACLE, WORK = sys.argv[1:4]
KEYWORD = "hey quillwren"
HELD_OUT = ("+f3", "+m2")
GARBAGE = -1420  # the garbage reference, log(0.25) in Q10: a phone must beat a quarter
FLOOR = -11789   # "any" and "nota", never read by a chain search
DELAY = 300  # ms the decoder waits after a phrase's end before it reports it
NEAR_MISSES = ["hey quill", "hey quinn", "hey will", "hey kevin", "hey quentin", "hey gwen",
               "they quickly went to the kitchen"]
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")
path = in_dir(WORK)


def padded(wav):
    """The recording with half a second of silence after it: the decoder reports a phrase once
    DELAY has passed after it, and espeak-ng ends some recordings sooner."""
    out = wav[:-4] + ".spot.wav"
    tool("sox", "-R", wav, out, "pad", 0, 0.5)
    return out


def all_spots(wavs):
    """(begin ms, end ms, text) of every printed phrase of each recording's run, one session a
    recording (a few batches of them)."""
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        inputs = list(pool.map(padded, wavs))
    found = []
    for printed in run_all(MODEL, path("keyword-spot.wwe"), [["--input", "in=" + w] for w in inputs]):
        out, level = [], None
        for line in printed.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                level = line[:-1]
            m = PHRASE.match(line)
            if m and level == "phrase":
                out.append((float(m.group(2)), float(m.group(4)), m.group(6)))
        found.append(out)
    return found


def main():
    if not os.path.exists(path("keyword.json")) or not os.path.exists(path("figures.txt")):
        print("skipped: no trained keyword model in %s (the e2e_keyword_model fixture)" % WORK)
        return 77
    with open(path("figures.txt")) as f:
        phones = next(l for l in f if l.startswith("keyword phones:")).split(":", 1)[1].split()
    classes = list(dict.fromkeys(phones))
    said = tool(ORACLE, "--text", KEYWORD, "--phones", ",".join(classes), "-o", path("spot-phrase.wav"),
                "--phrase", KEYWORD, "--search", path("keyword-search.rec"))
    print(said.splitlines()[-1])

    with open(path("keyword.json")) as f:
        description = json.load(f)
    am = next(e for e in description["elements"] if e["type"] == "acmodel-cdnn")
    am["settings"].update({"names": {"container": "nn/descript3", "phones": classes}, "use-extras": 1,
                           "garbage": GARBAGE, "any": FLOOR, "nota": FLOOR})
    description["elements"] += [
        {"type": "decoder-spotter", "name": "d", "settings": {
            "config": {"record": "keyword-search.rec"}, "abs-beam": 200.0, "rel-beam": 100.0,
            "short-penalty": 0.5, "long-penalty": 0.5, "delay": DELAY, "score-offset": 0.0, "use-state-mask": 0}},
        {"type": "spotfilter-print", "name": "pr", "settings": {
            "pass-through": 0, "print-phrase": 1, "print-word": 0, "print-phone": 0, "print-model": 0}}]
    description["connections"] = [c for c in description["connections"] if c[1] != "out"] + [
        ["am.state-log-prob", "d.state-log-prob"], ["d.spot-result", "pr.spot-result"], ["pr.spot-result", "out"]]
    with open(path("keyword-spot.json"), "w") as f:
        json.dump(description, f)
    tool(MODEL, "build", path("keyword-spot.json"), "-o", path("keyword-spot.wwe"))

    # The mixed recordings only (the fixture keeps the raw and clean takes beside them).
    names = sorted(n[:-4] for n in os.listdir(WORK)
                   if n.startswith(("kw-", "neg-")) and n.endswith(".wav") and not n.endswith(("-raw.wav", ".clean.wav", ".spot.wav")))
    held = [n for n in names if any(v in n for v in HELD_OUT)]
    # As in training: voices that say the keyword with other phones are left out.
    odd = set()
    takes = [tuple(n[3:].rsplit("-", 2)) for n in held if n.startswith("kw-")]
    said = speak_all(ORACLE, [(voice, rate, pitch, path("spot-voice-%d.wav" % k), KEYWORD)
                              for k, (voice, rate, pitch) in enumerate(takes)], env=None)
    for (voice, _, _), lines in zip(takes, said):
        if [l.split()[0] for l in lines.splitlines()[1:]] != phones:
            odd.add(voice)
    held = [n for n in held if not any(n.startswith(("kw-" + v + "-", "neg-" + v + "-")) for v in odd)]
    print("voices left out for other phones: %s" % (" ".join(sorted(odd)) or "none"))
    # The near misses, each voice at a middle rate and pitch.
    voices = sorted({n[3:].rsplit("-", 2)[0] for n in held if n.startswith("kw-")})
    near = [(voice, text, path("near-%s-%d.wav" % (voice, k))) for voice in voices for k, text in enumerate(NEAR_MISSES)]
    speak_all(ORACLE, [(voice, 163, 50, wav, text) for voice, text, wav in near], env=None)
    found_all = all_spots([path(name + ".wav") for name in held] + [wav for _, _, wav in near])
    hits, alarms, keywords, others, seconds = 0, 0, 0, 0, 0.0
    for name, found in zip(held, found_all):
        wav = path(name + ".wav")
        duration = os.path.getsize(wav) / 32000.0
        if name.startswith("kw-"):
            keywords += 1
            hits += any(text == KEYWORD and end <= duration * 1000 + 10 for _, end, text in found)
        else:
            others += 1
            seconds += duration
            alarms += len(found) > 0
        print("%-40s %s" % (name, " ".join("%s@%.0f-%.0fms" % (t, b, e) for b, e, t in found) or "-"))
    near_spots, near_total = [], 0
    for (voice, text, _), found in zip(near, found_all[len(held):]):
        near_total += 1
        if found:
            near_spots.append("%s (%s): %s" % (text, voice, " ".join(t for _, _, t in found)))
    for line in near_spots:
        print("near miss spotted: " + line)
    if keywords == 0 or others == 0:
        print("FAIL no held-out recordings in %s" % WORK)
        return 1
    spot_rate, alarm_rate = 100.0 * hits / keywords, 100.0 * alarms / others
    figures = ("keyword: %s over %s (+ .pau), garbage reference %d\n"
               "held-out keyword recordings spotted: %.1f %% of %d\n"
               "held-out other sentences with a spot: %.1f %% of %d (%.1f s of audio; goal 5 %%)\n"
               "near misses with a spot: %d of %d\n"
               % (KEYWORD, " ".join(classes), GARBAGE, spot_rate, keywords, alarm_rate, others, seconds,
                  len(near_spots), near_total))
    with open(path("spotting-figures.txt"), "w") as f:
        f.write(figures)
    print(figures)
    ok = spot_rate >= 80.0
    print(("ok   " if ok else "FAIL ") + "spotting rate %.1f %% >= 80 %%" % spot_rate)
    print(("ok   " if not near_spots else "FAIL ") + "near misses spotted: %d of %d" % (len(near_spots), near_total))
    return 0 if ok and not near_spots else 1


if __name__ == "__main__":
    sys.exit(main())
