#!/usr/bin/python3
"""The wake-word model on voices, sentences and noises its training never used.

Voices: espeak-ng variants no training voice used (+m1 +m5 +f1 +f5, and the held-out +f3 +m2) on
American, English and Received Pronunciation bases, at rates 130-200 and pitches 30-70.
Keyword recordings: "hey velmora, <a request>" and "ok velmora, <a request>", each counted as
detected when the model spots it with its own phrase's label ("Hey_Velmora", "Ok_Velmora");
negatives: other requests, near misses ("hey velma", "hey vera", "ok velma", ...) and
conversation in the car (about 2.5 h of negative speech in all), where a spot of either phrase is
a false alarm. No text is one training says. Noises made here with numpy: car (low-passed brown), fan (band-passed
white with a hum) and babble (four other held-out voices' sentences), each recording with one of
them in turn, at 20 and 10 dB SNR.
The chain: the model's printing twin, built here from the model directory (its net and search)
with make-wakeword-model.py's description and a printing filter for the callback; its curve by a
threshold on the printed phrase score. Prints the table (detection per condition, false alarms
per hour of negative speech) and draws detection against false alarms per hour (PNG).

The anchor: Debian's pocketsphinx (python3-pocketsphinx, its en-us model) spots the keyphrase
"hey velmora" in the same recordings (the "ok velmora" ones left out), "velmora" added to its dictionary as V EH L M AO R AH
(espeak-ng's "v'Elmo@r@"; also with OW). Each recording is one utterance (the features'
mean taken over the whole of it). Its keyphrase path on espeak-ng's speech scores far below
the default search beam (1e-48), which prunes it before its last phone: nothing is ever
spotted, at any threshold. With the beam at 1e-150 it is, and -kws_threshold is swept from
1e-40 to 1e-80 for its curve (at 1e-30 it spots nothing, at 1e-100 it raises hundreds of false
alarms an hour). Its table row is the threshold that detects most with at most
one false alarm per hour on these negatives (chosen on the test set itself, so in its favour).
Both real-time factors are CPU seconds over audio seconds, each engine on one core a process.

usage: scripts/wakeword-heldout.py WWE-MODEL-TOOL WORK-DIR [--model-dir models/wakeword] [--png FILE]
                                   [--table FILE] [--no-pocketsphinx]
"""
import argparse
import importlib.util
import json
import multiprocessing
import os
import re
import resource
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile
import scipy.signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASES = ["en-us", "en-us-nyc", "en", "en-gb-x-rp"]
VARIANTS = ["+m1", "+m5", "+f1", "+f5", "+f3", "+m2"]
RATES, PITCHES = (130, 165, 200), (30, 70)
REQUESTS = ["play some jazz", "what is the time", "take me home", "call my brother"]
NEGATIVES = ["how far is the next petrol station", "open the sunroof a little",
             "hey velma, play some jazz", "hey vera, what is the time", "hey elmo, take me home",
             "hey melanie, call my brother", "the elm by the velodrome", "hey bella, open the window",
             "ok velma, what is the time", "okay, open the window"]
# Other speech in the car, said by every held-out voice besides the near misses above, so that
# the false alarms are counted over hours.
CONVERSATION = [
    "did you remember to lock the front door", "we should stop for lunch in about an hour",
    "the traffic is heavy near the bridge today", "can you pass me the water bottle please",
    "my phone battery is almost empty again", "let us take the scenic route along the coast",
    "how was your day at school sweetheart", "the weather forecast said it would rain later",
    "I think we missed the turn back there", "turn left after the second roundabout",
    "the kids are asleep in the back finally", "what time does the museum close on sunday",
    "she said the meeting moved to thursday morning", "there is a strange noise coming from the engine",
    "we need to buy milk eggs and some bread", "have you seen my sunglasses anywhere",
    "the concert last night was absolutely amazing", "hey look at that beautiful old castle",
    "hey, mind the cyclist on your right", "hey, are we nearly there yet",
    "my brother moved to a new flat in the city", "the parking garage is full so we will go round",
    "velvet sofas are back in fashion apparently", "more or less on time for once"]
BABBLE = ["the meeting starts at nine in the big hall", "she bought apples and a loaf of bread",
          "the train was late again this morning", "put the books back on the shelf"]
# Babble speakers: held-out variants too (training hears none of them), on other bases.
BABBLE_VOICES = ["en-gb-scotland+m5", "en-029+f1", "en-gb-x-gbclan+m1", "en-gb-x-gbcwmd+f5"]
SNRS = (None, 20, 10)
PS_MODEL = "/usr/share/pocketsphinx/model/en-us/"
PS_DICT = "hey HH EY\nvelmora V EH L M AO R AH\nvelmora(2) V EH L M OW R AH\n"
PS_BEAM = 1e-150
PS_THRESHOLDS = (1e-40, 1e-45, 1e-50, 1e-60, 1e-70, 1e-80)
THRESHOLDS = (0, 10, 20, 30, 40, 60, 80)  # ours: on the printed phrase score
WORKERS = 6
# The phrases the model spots, the labels its search gives them and the recordings' name prefixes.
PHRASES = (("hey velmora", "Hey_Velmora", "kw"), ("ok velmora", "Ok_Velmora", "kw2"))
PHRASE = re.compile(r"^  00 +(\d+) +(-?\d+)ms +(\d+) +(-?\d+)ms \( *(-?\d+\.\d\d)\) (.*)$")


def speak(text, voice, rate, pitch, path):
    raw = path + ".22k.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", path, "pad", "0.5", "0.8"], check=True)
    os.remove(raw)
    return scipy.io.wavfile.read(path)[1].astype(float)


def noises(work, length):
    rng = np.random.default_rng(76)
    brown = np.cumsum(rng.standard_normal(length))
    brown -= scipy.signal.lfilter([1], [1, -0.999], brown) * 0.001
    car = scipy.signal.sosfilt(scipy.signal.butter(4, 200, "low", fs=16000, output="sos"), brown)
    fan = scipy.signal.sosfilt(scipy.signal.butter(2, [300, 3000], "band", fs=16000, output="sos"),
                               rng.standard_normal(length)) + 0.3 * np.sin(2 * np.pi * 120 * np.arange(length) / 16000)
    babble = np.zeros(length)
    for k, text in enumerate(BABBLE):
        voice = BABBLE_VOICES[k]
        said = speak(text, voice, 170, 50, os.path.join(work, "babble%d.wav" % k))
        reps = np.tile(said, length // len(said) + 1)[:length]
        babble += np.roll(reps, k * 4000) / (np.std(reps) + 1e-9)
    return {"car": car, "fan": fan, "babble": babble}


def mix(speech, noise, snr, offset):
    if snr is None:
        return speech
    n = noise[offset:offset + len(speech)]
    gain = np.sqrt(np.mean(speech ** 2) / (np.mean(n ** 2) * 10 ** (snr / 10)))
    return np.clip(speech + gain * n, -32768, 32767)


def printing_twin(model, model_dir, work):
    """The model directory's chain with a printing filter, as make-wakeword-model.py checks it."""
    spec = importlib.util.spec_from_file_location("make_wakeword_model",
                                                  os.path.join(ROOT, "scripts", "make-wakeword-model.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    net_dir = os.path.join(os.path.abspath(model_dir), "net")
    description = maker.description(net_dir, net_dir + "/", maker.classes_of(net_dir), printing=True)
    with open(os.path.join(work, "check.json"), "w") as f:
        json.dump(description, f, indent=1)
    subprocess.run([model, "build", os.path.join(work, "check.json"), "-o", os.path.join(work, "check.wwe")],
                   check=True, capture_output=True)
    return os.path.join(work, "check.wwe")


def ours(model, check, wav):
    """(score, label) of every phrase the model spots in one recording."""
    out = subprocess.run([model, "run", check, "--input", "audio-pcm=" + wav], capture_output=True, text=True).stdout
    level, spots = None, []
    for line in out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            level = line[:-1]
        m = PHRASE.match(line)
        if m and level == "phrase":
            spots.append((float(m.group(5)), m.group(6).strip()))
    return spots


def pocketsphinx_spots(task):
    """One worker's share of the recordings at one threshold: spots per recording, CPU seconds."""
    from pocketsphinx import Decoder
    threshold, wavs, dictionary = task
    config = Decoder.default_config()
    for key, value in (("-hmm", PS_MODEL + "en-us"), ("-dict", dictionary), ("-keyphrase", "hey velmora"),
                       ("-logfn", os.devnull)):
        config.set_string(key, value)
    config.set_float("-kws_threshold", threshold)
    config.set_float("-beam", PS_BEAM)
    decoder = Decoder(config)
    spots, cpu = [], 0.0
    for wav in wavs:
        pcm = scipy.io.wavfile.read(wav)[1].astype(np.int16).tobytes()
        started = time.process_time()
        decoder.start_utt()
        decoder.process_raw(pcm, False, True)
        decoder.end_utt()
        cpu += time.process_time() - started
        spots.append(sum(1 for _ in decoder.seg()))
    return spots, cpu


def pocketsphinx_run(wavs, work):
    """Spots per recording at each threshold, and the CPU seconds of the run at the first."""
    dictionary = os.path.join(work, "pocketsphinx.dict")
    with open(dictionary, "w") as f:
        f.write(PS_DICT)
    shares = [wavs[k::WORKERS] for k in range(WORKERS)]
    with multiprocessing.Pool(WORKERS) as pool:
        done = pool.map(pocketsphinx_spots, [(t, share, dictionary) for t in PS_THRESHOLDS for share in shares])
    spots, cpu = {}, {}
    for i, t in enumerate(PS_THRESHOLDS):
        parts = done[i * WORKERS:(i + 1) * WORKERS]
        order = [None] * len(wavs)
        for k, (counts, _) in enumerate(parts):
            order[k::WORKERS] = counts
        spots[t], cpu[t] = order, sum(c for _, c in parts)
    return spots, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model", help="the wwe-model tool")
    parser.add_argument("work")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "models", "wakeword"))
    parser.add_argument("--png")
    parser.add_argument("--table", help="also write the table here")
    parser.add_argument("--no-pocketsphinx", action="store_true")
    args = parser.parse_args()
    if not args.no_pocketsphinx:
        try:
            import pocketsphinx  # noqa: F401
        except ImportError:
            sys.exit("python3-pocketsphinx is not installed (scripts/install-deps.sh; or --no-pocketsphinx)")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    check = printing_twin(args.model, args.model_dir, work)
    items = []
    for b, base in enumerate(BASES):
        for v, variant in enumerate(VARIANTS):
            voice = base + variant
            for r, rate in enumerate(RATES):
                for pitch in PITCHES:
                    for k, (phrase, _, prefix) in enumerate(PHRASES):
                        items.append(("%s-%s-%d-%d" % (prefix, voice, rate, pitch), k,
                                      phrase + ", " + REQUESTS[(b + v + r + k) % len(REQUESTS)], voice, rate, pitch))
            for k, text in enumerate(NEGATIVES + CONVERSATION):
                items.append(("neg-%s-%d" % (voice, k), None, text, voice, RATES[k % 3], PITCHES[(k + v) % 2]))
    with ThreadPoolExecutor(max_workers=4) as pool:
        clean = list(pool.map(lambda i: speak(i[2], i[3], i[4], i[5], os.path.join(work, i[0] + ".wav")), items))
    noise = noises(work, 16000 * 60)
    rng = np.random.default_rng(7)
    jobs = []
    for n, ((name, keyword, *_), samples) in enumerate(zip(items, clean)):
        for snr in SNRS:
            # Each recording meets one noise, in turn.
            for kind in ["clean"] if snr is None else [("car", "fan", "babble")[n % 3]]:
                wav = os.path.join(work, "%s-%s.wav" % (name, kind if snr is None else "%s%d" % (kind, snr)))
                mixed = mix(samples, noise.get(kind, np.zeros(1)), snr, int(rng.integers(0, 16000 * 50)))
                scipy.io.wavfile.write(wav, 16000, mixed.astype(np.int16))
                jobs.append((wav, keyword, "clean" if snr is None else "%d dB" % snr, len(samples) / 16000.0))

    def children_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    before = children_cpu()
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        results = list(pool.map(lambda job: ours(args.model, check, job[0]), jobs))
    our_cpu = children_cpu() - before
    audio = sum(j[3] for j in jobs)
    # pocketsphinx listens for the first phrase only: its recordings and the negatives.
    ps_jobs = [j for j in jobs if j[1] in (0, None)]
    ps_spots, ps_cpu = ({}, {}) if args.no_pocketsphinx else pocketsphinx_run([j[0] for j in ps_jobs], work)

    conditions = ["clean", "20 dB", "10 dB"]

    def tally(cond, spotted, phrase=0, of=jobs):
        """Detected share of the phrase's recordings, false alarms, hours of negative speech;
        `spotted` per recording of `of`: the spots of the recording's own phrase (any, on a
        negative)."""
        picked = [(j, n) for j, n in zip(of, spotted) if cond == "all" or j[2] == cond]
        kw = [n for j, n in picked if j[1] == phrase]
        alarms = sum(n for j, n in picked if j[1] is None)
        hours = sum(j[3] for j, _ in picked if j[1] is None) / 3600.0
        return 100.0 * sum(n > 0 for n in kw) / len(kw), len(kw), alarms, hours

    def counted(threshold):
        """Per recording the spots above the threshold: of its own phrase, or of any on a negative."""
        return [sum(s > threshold and (j[1] is None or label == PHRASES[j[1]][1]) for s, label in r)
                for j, r in zip(jobs, results)]

    ours_at = {t: counted(t) for t in THRESHOLDS}
    curves = {("ours, " + phrase, c): [tally(c, ours_at[t], k) for t in THRESHOLDS]
              for k, (phrase, _, _) in enumerate(PHRASES) for c in conditions}
    curves.update({("pocketsphinx, hey velmora", c): [tally(c, ps_spots[t], of=ps_jobs) for t in PS_THRESHOLDS]
                   for c in conditions if ps_spots})
    lines = ["%-10s %s" % ("condition", "detected / false alarms per hour of negative speech (either phrase)")]
    rows = [("ours, %s:" % phrase, counted(float("-inf")), k, jobs) for k, (phrase, _, _) in enumerate(PHRASES)]
    if ps_spots:
        # Its operating point: the most detections overall with at most one false alarm an hour.
        fair = [t for t in PS_THRESHOLDS if tally("all", ps_spots[t], of=ps_jobs)[2] <= tally("all", ps_spots[t], of=ps_jobs)[3]] \
            or [PS_THRESHOLDS[0]]
        chosen = max(fair, key=lambda t: tally("all", ps_spots[t], of=ps_jobs)[0])
        rows.append(("pocketsphinx kws %g:" % chosen, ps_spots[chosen], 0, ps_jobs))
    for name, spotted, phrase, of in rows:
        lines.append(name)
        for cond in conditions + ["all"]:
            share, count, alarms, hours = tally(cond, spotted, phrase, of)
            lines.append("%-10s %5.1f %% of %d / %.1f (%d in %.2f h)" % (cond, share, count, alarms / hours, alarms, hours))
    crossed = [sum(label != PHRASES[j[1]][1] for _, label in r) for j, r in zip(jobs, results) if j[1] is not None]
    lines.append("phrase recordings also spotted as the other phrase: %d of %d" % (sum(n > 0 for n in crossed), len(crossed)))
    if ps_spots:
        lines.append("pocketsphinx by threshold (clean / 20 dB / 10 dB detected, false alarms per hour):")
        for t in PS_THRESHOLDS:
            cells = [tally(c, ps_spots[t], of=ps_jobs) for c in conditions + ["all"]]
            lines.append("  %-6g %5.1f / %5.1f / %5.1f %%, %.1f" % (t, cells[0][0], cells[1][0], cells[2][0],
                                                                   cells[3][2] / cells[3][3]))
    lines.append("real-time factor over %.2f h of audio (CPU s / audio s): ours %.4f (wwe-model run, a process a "
                 "recording, its start and model load included)%s" % (
                     audio / 3600.0, our_cpu / audio,
                     ", pocketsphinx %.4f (decoding only, beam %g)" % (ps_cpu[PS_THRESHOLDS[0]] / audio, PS_BEAM)
                     if ps_spots else ""))
    print("\n".join(lines))
    if args.table:
        with open(args.table, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.png:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        plt.figure(figsize=(7, 4.5))
        colours = dict(zip(conditions, ("tab:blue", "tab:orange", "tab:red")))
        for (engine, cond), points in sorted(curves.items()):
            points = sorted((a / h, share) for share, _, a, h in points)
            style = "s--" if engine.startswith("pocketsphinx") else "o-" if engine.endswith("hey velmora") else "^:"
            plt.plot([p[0] for p in points], [p[1] for p in points], style,
                     color=colours[cond], label="%s, %s" % (engine, cond))
        # Linear up to one false alarm an hour, logarithmic beyond: both engines' ranges show.
        plt.xscale("symlog", linthresh=1.0)
        plt.xlim(0, max(10.0, max(a / h for v in curves.values() for _, _, a, h in v) * 1.5))
        plt.ylim(0, 100)
        plt.xlabel("false alarms per hour of negative speech (logarithmic above 1)")
        plt.ylabel("keyword recordings detected (%)")
        plt.title('"hey velmora", "ok velmora" on held-out voices: ours (scores 0-80), pocketsphinx (1e-40 to 1e-80)',
                  fontsize=9)
        plt.grid(True, alpha=0.3)
        plt.legend(fontsize=7)
        plt.tight_layout()
        plt.savefig(args.png, dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
