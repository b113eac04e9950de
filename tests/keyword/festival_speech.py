"""Festival as a batch synthesizer: many utterances, each a 16 kHz mono int16 waveform and its
phones as the acoustic model's classes with their times.

The acoustic model learns English phones from more than one synthesizer, so that it does not
learn one engine's voice in place of the phones. Festival brings three English voices and
voices of other languages that read English text with their own phones (accents). One festival
process runs per processor over a share of the items sorted by voice, so that a process loads
a voice once; a generated Scheme script says every utterance and saves its wave and the end of
each segment. Rate and pitch follow espeak-ng's scales, so that a corpus draws them alike for
both synthesizers. An HTS voice also takes a warp of its spectral envelope ("name@0.41", see
`warped`): another speaker of the same voice.
"""
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile
import scipy.signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phones  # noqa: E402

RATE = 16000
VOICE_ROOT = "/usr/share/festival/voices"
# The working voices: name -> (language, what it is). Debian's Hindi, Marathi and Telugu voices
# do not load (their phone set files are missing).
FESTIVAL_VOICES = {
    "kal_diphone": ("en", "American English male, diphone"),
    "ked_diphone": ("en", "American English male, diphone"),
    "cmu_us_slt_arctic_hts": ("en", "American English female, HTS"),
    "upc_ca_ona_hts": ("ca", "Catalan female, HTS"),
    "czech_dita": ("cs", "Czech female, diphone"),
    "czech_krb": ("cs", "Czech female, diphone"),
    "czech_machac": ("cs", "Czech male, diphone"),
    "czech_ph": ("cs", "Czech male, diphone"),
    "lp_diphone": ("it", "Italian female, diphone"),
    "pc_diphone": ("it", "Italian male, diphone"),
    "suo_fi_lj_diphone": ("fi", "Finnish female, diphone"),
    "hy_fi_mv_diphone": ("fi", "Finnish male, diphone"),
    "msu_ru_nsh_clunits": ("ru", "Russian male, unit selection"),
}
# What festival cannot change in a voice, done after it by sox (tempo and pitch, both WSOLA):
# voice -> (rate, pitch). HTS voices take a speed but no pitch shift (festival's HTS module
# ignores "-fm"); unit selection keeps the recorded durations and pitch.
AFTER_SYNTHESIS = {
    "cmu_us_slt_arctic_hts": (False, True),
    "upc_ca_ona_hts": (False, True),
    "msu_ru_nsh_clunits": (True, True),
}
# Time a voice takes for an utterance, as a multiple of kal_diphone's (measured; 2 for the other
# diphone voices): what balances the processes' shares.
SLOWNESS = {"kal_diphone": 1, "ked_diphone": 1, "cmu_us_slt_arctic_hts": 11, "upc_ca_ona_hts": 12,
            "msu_ru_nsh_clunits": 11}
WORDS_ONLY = ("fi", "it", "ru")  # languages whose voices get the words without punctuation
NORMAL_RATE = 175  # espeak-ng's words a minute, said at the voice's own speed
# espeak-ng's pitch 0-100 as the factor on its voice's F0 (measured on en-us: 72, 84, 104,
# 133 and 172 Hz at 0, 25, 50, 75, 99).
PITCH_SCALE = ((0, 25, 50, 75, 100), (0.70, 0.81, 1.0, 1.28, 1.68))
COMPLETE = "(complete)"  # a segment file's last line

# `wwe_say` selects the voice when it changes, sets the rate and pitch, and writes the wave and
# one "name end" line per segment, then COMPLETE; an utterance the voice fails on leaves no
# segment file, or one without that line, and the run goes on. Diphone voices (UniSyn) take the
# rate as Duration_Stretch and the pitch as a factor on their F0 targets, applied just before
# the units are joined; HTS voices take the rate as their engine's speed ("-r").
SCHEME = r"""
(define wwe_voice nil)
(define wwe_own_hts nil)
(define wwe_own_unisyn nil)
(define wwe_f0_factor 1.0)

(define (wwe_hooks h) (cond ((consp h) h) (h (list h)) (t nil)))

(define (wwe_shift_targets utt)
  (mapcar (lambda (tg) (item.set_feat tg "f0" (* wwe_f0_factor (item.feat tg "f0"))))
          (utt.relation.items utt 'Target))
  utt)

(define (wwe_select voice)
  (if (not (equal? voice wwe_voice))
      (begin
        (eval (list (intern (string-append "voice_" voice))))
        (set! wwe_voice voice)
        (set! wwe_own_hts (if (boundp 'hts_engine_params) hts_engine_params nil))
        (set! wwe_own_unisyn (wwe_hooks (if (boundp 'UniSyn_module_hooks) UniSyn_module_hooks nil))))))

(define (wwe_write_segments utt name)
  (let ((fd (fopen name "w")))
    (mapcar (lambda (s) (format fd "%s %f\n" (item.name s) (item.feat s "end")))
            (utt.relation.items utt 'Segment))
    (format fd "%s\n" "COMPLETE")
    (fclose fd)))

(define (wwe_say voice model stretch speed factor text wav seg)
  (unwind-protect
    (let ((utt nil))
      (wwe_select voice)
      (set! wwe_f0_factor factor)
      (set! UniSyn_module_hooks (cons wwe_shift_targets wwe_own_unisyn))
      (Parameter.set 'Duration_Stretch stretch)
      ;; a warped copy of the voice's model comes first, so that its "-m" is the one read
      (set! hts_engine_params (append (if (equal? model "") nil (list (list "-m" model)))
                                      wwe_own_hts (list (list "-r" speed))))
      (set! utt (utt.synth (eval (list 'Utterance 'Text text))))
      (utt.save.wave utt wav 'riff)
      (wwe_write_segments utt seg))
    (format stderr "wwe: %s failed on %s\n" voice text)))
""".replace("COMPLETE", COMPLETE)


WARP = "@"  # "cmu_us_slt_arctic_hts@0.41": the voice with its envelope warped
ALPHA = re.compile(rb"ALPHA=([0-9.]+)")


def base_voice(voice):
    """The festival voice a name says with ("cmu_us_slt_arctic_hts" of "cmu_us_slt_arctic_hts@0.41")."""
    return voice.split(WARP, 1)[0]


def language_of(voice):
    return FESTIVAL_VOICES[base_voice(voice)][0]


def kind_of(voice):
    return FESTIVAL_VOICES[base_voice(voice)][1]


def warped(voice, work):
    """The model file an HTS voice name says with: "" for the voice's own, else a copy of its
    .htsvoice whose all-pass constant (the frequency warp of its mel-cepstral envelope) is the
    name's, made once in `work`. A smaller constant moves the formants up (a shorter vocal
    tract), a larger one down. The constant is written in as many characters as the original,
    so that the file's offsets stay right."""
    if WARP not in voice:
        return ""
    base, alpha = voice.split(WARP, 1)
    out = os.path.join(os.path.abspath(work), "hts-%s.htsvoice" % voice.replace(WARP, "-"))
    if os.path.exists(out):
        return out
    found = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(VOICE_ROOT, language_folder(base)))
             for f in files if f.endswith(".htsvoice")]
    if len(found) != 1:
        raise ValueError("%s: no single .htsvoice to warp (%s)" % (voice, found))
    with open(found[0], "rb") as f:
        model = f.read()
    own = ALPHA.search(model)
    if own is None:
        raise ValueError("%s: its model names no ALPHA" % base)
    width = len(own.group(1))
    value = ("%.*f" % (width - 2, float(alpha))).encode()[:width]
    tmp = "%s.%d-%d.part" % (out, os.getpid(), threading.get_ident())  # festival's runs warp side by side
    with open(tmp, "wb") as f:
        f.write(model[:own.start(1)] + value + model[own.end(1):])
    os.replace(tmp, out)
    return out


def language_folder(voice):
    """The folder under VOICE_ROOT that holds the voice."""
    for language in os.listdir(VOICE_ROOT):
        if os.path.isdir(os.path.join(VOICE_ROOT, language, voice)):
            return os.path.join(language, voice)
    raise ValueError("%s is not installed" % voice)


def available():
    """The working voices that are installed, in FESTIVAL_VOICES' order."""
    installed = set()
    if os.path.isdir(VOICE_ROOT):
        for language in os.listdir(VOICE_ROOT):
            installed.update(os.listdir(os.path.join(VOICE_ROOT, language)))
    return [v for v in FESTIVAL_VOICES if v in installed]


def pitch_factor(pitch):
    """espeak-ng's pitch (0-100, 50 the voice's own) as a factor on the voice's F0."""
    return float(np.interp(pitch, *PITCH_SCALE))


def voice_text(voice, text):
    """`text` as `voice` can say it. The Finnish, Italian and Russian voices stop on some
    punctuation (a comma in some phrases, "...", "U.S.", a lone colon, "PC's"), so they get the
    words alone; the Finnish ones also stop on a "z" that ends an utterance, so they get "ts"
    (what their letter rules make of it)."""
    if language_of(voice) in WORDS_ONLY:
        text = re.sub(r"\W+", " ", text.replace("'", ""))
    if language_of(voice) == "fi":
        text = text.replace("z", "ts").replace("Z", "Ts")
    return " ".join(text.split())


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def say_line(voice, rate, pitch, text, wav, seg, work):
    """One item as a call of the script's `wwe_say` (what festival cannot change left as it is)."""
    rate_after, pitch_after = AFTER_SYNTHESIS.get(base_voice(voice), (False, False))
    speed = 1.0 if rate_after else rate / NORMAL_RATE
    factor = 1.0 if pitch_after else pitch_factor(pitch)
    return "(wwe_say %s %s %.4f %.4f %.4f %s %s %s)\n" % (
        scheme_string(base_voice(voice)), scheme_string(warped(voice, work)), 1.0 / speed, speed, factor,
        scheme_string(voice_text(voice, text)), scheme_string(wav), scheme_string(seg))


def run_share(lines, segs, script):
    """Says the lines in order in one festival process. Festival can die on an utterance (seen:
    "malloc(): invalid size" on one text in thousands): the utterance it was saying then fails,
    and a new process says the ones after it."""
    start = 0
    while start < len(lines):
        with open(script, "w") as f:
            f.write(SCHEME + "".join(lines[start:]))
        done = subprocess.run(["festival", "-b", script], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if done.returncode == 0:
            return
        # The utterance after the last one saved is the one it died on (others it failed on
        # before are skipped by the script itself).
        said = max([k + 1 for k in range(start, len(lines)) if read_segments(segs[k]) is not None], default=start)
        if said == start and start == 0 and done.returncode > 0:
            raise RuntimeError("festival -b %s\n%s%s" % (script, done.stdout, done.stderr[-4000:]))
        print("festival stopped (exit %d) on its line %d; the next lines go on in a new process" % (
            done.returncode, said), file=sys.stderr)
        start = said + 1


def shares(costs, n):
    """Indices 0..len(costs)-1 cut into at most `n` runs of consecutive indices, of nearly equal
    total cost."""
    total, runs, run, spent = sum(costs), [], [], 0.0
    for k, each in enumerate(costs):
        run.append(k)
        spent += each
        if spent >= total * (len(runs) + 1) / n and len(runs) < n - 1:
            runs.append(run)
            run = []
    return runs + [run] if run else runs


def cost(voice, text):
    """A rough time to say `text` with `voice`."""
    return SLOWNESS.get(base_voice(voice), 2) * (len(text) + 10)


def synthesize(items, work):
    """Festival over (name, voice, rate, pitch, text) items (each name unique: it names the
    item's files, kept in `work`): for each item, in order, (its wave's path, its segments
    [(name, start, end)]), or None when the voice could not say it."""
    items = list(items)
    os.makedirs(work, exist_ok=True)
    files = [(os.path.join(work, name + ".wav"), os.path.join(work, name + ".seg")) for name, *_ in items]
    for _, seg in files:
        if os.path.exists(seg):
            os.unlink(seg)
    order = sorted(range(len(items)), key=lambda k: (items[k][1], k))  # a voice's items together
    n = max(1, min(len(items), len(os.sched_getaffinity(0))))
    runs = [[order[k] for k in run] for run in shares([cost(items[i][1], items[i][4]) for i in order], n)]

    def one(run):
        with tempfile.TemporaryDirectory(prefix="festival-") as tmp:
            run_share([say_line(*items[i][1:], *files[i], work) for i in run], [files[i][1] for i in run],
                      os.path.join(tmp, "say.scm"))

    with ThreadPoolExecutor(max_workers=max(1, len(runs))) as pool:
        list(pool.map(one, runs))
    segments = [read_segments(seg) for _, seg in files]
    return [None if s is None else (wav, s) for (wav, _), s in zip(files, segments)]


def read_segments(seg):
    """A saved utterance's segments [(name, start s, end s)], or None when the voice failed on it."""
    if not os.path.exists(seg):
        return None
    with open(seg) as f:
        lines = f.read().splitlines()
    if not lines or lines[-1] != COMPLETE:
        return None
    segments, start = [], 0.0
    for name, end in (l.split() for l in lines[:-1]):
        segments.append((name, start, float(end)))
        start = float(end)
    return segments


def read_wave(wav):
    """A saved wave as 16 kHz int16 samples; resample_poly keeps every sample where the segment
    times say."""
    rate, samples = scipy.io.wavfile.read(wav)
    if samples.ndim > 1:
        samples = samples[:, 0]
    if rate != RATE:
        g = math.gcd(rate, RATE)
        samples = scipy.signal.resample_poly(samples.astype(np.float64), RATE // g, rate // g)
        samples = np.clip(np.round(samples), -32768, 32767)
    return samples.astype(np.int16)


def changed_wave(wav, tempo, pitch):
    """A saved wave at 16 kHz with sox's tempo (a factor on the speed) and pitch (a factor on F0)
    applied; -R and -D (no dither) make it the same in every run."""
    effects = (["tempo", "-s", "%.4f" % tempo] if tempo != 1.0 else []) + \
              (["pitch", "%.1f" % (1200 * math.log2(pitch))] if pitch != 1.0 else [])
    raw = subprocess.run(["sox", "-R", "-D", wav, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-"]
                         + effects + ["rate", "-h", str(RATE)], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.int16)


def utterance(voice, rate, pitch, wav, segments):
    """A synthesized item as (16 kHz samples, [(class, start, end)] without pauses), with what
    festival could not do for its voice done by sox (its segment times scaled with the tempo)."""
    rate_after, pitch_after = AFTER_SYNTHESIS.get(base_voice(voice), (False, False))
    tempo = rate / NORMAL_RATE if rate_after else 1.0
    factor = pitch_factor(pitch) if pitch_after else 1.0
    if tempo == 1.0 and factor == 1.0:
        samples = read_wave(wav)
    else:
        samples = changed_wave(wav, tempo, factor)
        segments = [(name, start / tempo, end / tempo) for name, start, end in segments]
    said = [p for p in phones.festival_classes(base_voice(voice), segments) if p[0] is not None]
    return samples, said


def speak_all(items, work):
    """Speaks (name, voice, rate, pitch, text) items with festival (each name unique: it names
    the item's files, kept in `work`): for each item, in order, (16 kHz int16 samples,
    [(class, start s, end s)] without pauses), or None when the voice could not say it. `rate`
    is in words a minute (175 normal), `pitch` 0-100 (50 the voice's own), both as espeak-ng's."""
    items = list(items)
    done = synthesize(items, work)
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        return list(pool.map(lambda k: None if done[k] is None else utterance(*items[k][1:4], *done[k]),
                             range(len(items))))


def main():
    text = "hey velmora, play some jazz"
    items = [("%s-%d-%d" % (v, rate, pitch), v, rate, pitch, text)
             for v in available() for rate in (130, 230) for pitch in (20, 80)]
    with tempfile.TemporaryDirectory(prefix="festival-speech-") as work:
        for item, said in zip(items, speak_all(items, work)):
            if said is None:
                print("%-28s failed" % item[0])
                continue
            samples, ph = said
            print("%-28s %.2f s  %s" % (item[0], len(samples) / RATE,
                                        " ".join("%s %.2f" % (p, end) for p, _, end in ph)))


if __name__ == "__main__":
    main()
