"""The wake word's wide training corpus: every English espeak-ng voice with every variant but
the held-out ones, each recording at its own rate and pitch, close negatives, and noises of five
kinds mixed at 0-20 dB.

Kept apart from scripts/wakeword-heldout.py: its variants (+m1 +m5 +f1 +f5 and keyword_model's
+f3 +m2) are never trained on, its requests and negatives are not among these texts, and its
noises come from other generators (car: brown noise low-passed at 200 Hz; fan: a 300-3000 Hz band
with a 120 Hz hum; babble: held-out voices), while these draw their cut-offs, hums and engines
per track, and their babble is made of training voices' own sentences. Every choice is drawn
from a generator seeded by the recording's name, so the corpus is the same in every run.
"""
import zlib

import numpy as np
import scipy.signal

RATE = 16000
BASES = ["en-us", "en-us-nyc", "en", "en-gb-x-rp", "en-029", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
# The held-out script's variants (and keyword_model's cross-validation ones).
HELD_OUT_VARIANTS = ["+m1", "+m5", "+f1", "+f5", "+f3", "+m2"]
# Every espeak-ng variant (espeak-ng --voices=variant), the held-out ones taken out below.
VARIANTS = [
    "adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio", "aunty", "belinda", "benjamin", "boris",
    "caleb", "david", "Demonic", "Denis", "Diogo", "ed", "edward", "edward2", "Gene", "Gene2", "gustave",
    "announcer", "Henrique", "Hugo", "iven", "iven2", "iven3", "iven4", "Jacky", "john", "kaukovalta", "Lee",
    "linda", "marcelo", "Marco", "Mario", "max", "Michael", "michel", "miguel", "Mike", "Mr", "Nguyen",
    "pablo", "paul", "pedro", "quincy", "RicishayMax", "RicishayMax2", "RicishayMax3", "rob", "robert",
    "robosoft", "robosoft2", "robosoft3", "robosoft4", "robosoft5", "robosoft6", "robosoft7", "robosoft8",
    "steph", "steph2", "steph3", "Storm", "Tweaky", "UniRobot", "zac", "anika", "anikaRobot", "AnxiousAndy",
    "fast", "f2", "f3", "f4", "f5", "whisperf", "grandpa", "klatt", "klatt2", "klatt3", "klatt4", "klatt5",
    "klatt6", "m2", "m3", "m4", "m5", "m6", "m7", "norbert", "sandro", "shelby", "travis", "victor",
    "whisper", "m8", "f1", "croak", "m1", "grandma"]
TRAIN_VARIANTS = [""] + ["+" + v for v in VARIANTS if "+" + v not in HELD_OUT_VARIANTS]
RATES, PITCHES = (110, 230), (10, 90)  # espeak-ng words a minute and pitch, drawn per recording
# Close negatives: "hey" and another name, and words sharing the keyword's start ("vel-", "velm-")
# or end ("-mora", "-ora"); none is a held-out negative's word (velma, vera, elmo, melanie, bella).
CLOSE_NEGATIVES = [
    "hey selma", "hey thelma", "hey paloma", "hey marlena", "hey valerie", "hey nora", "hey laura",
    "hey pandora", "hey aurora", "hey fedora", "hey vilma", "hey elvira", "hey melvin", "hey victoria",
    "hey homer", "hey gloria", "hey velvet", "hey morocco", "hey belmont", "hey delmar",
    "velvet curtains in the hall", "the velcro straps came loose", "a velvet morning", "vel and mora",
    "a new camera for aurora", "the menorah on the table", "an angora sweater", "signora, more coffee",
    "the flora of the valley", "a fedora and a coat", "elmore drove to the store", "hey, tell me more",
    "hey velvet, more of it", "say hey to the elm tree", "hey helmut", "well, more or less velvet"]
# Close negatives of the second phrase, "ok velmora": "ok" before other words and names.
SECOND_NEGATIVES = [
    "ok selma", "okay, tell me more", "ok, the camera is fine", "okay thelma", "ok nora, let us go",
    "okay, more of the velvet", "ok, call me later", "okay aurora"]
REQUESTS = ["turn the music up a little", "read me the last message", "navigate to the nearest fuel station",
            "set a timer for seven minutes", "answer the call from the office", "pause the podcast"]
NOISES = ("pink", "brown", "car", "fan", "babble", "music")
CLEAN_SHARE = 0.1
SNR_RANGE = (0.0, 20.0)
TRACK_SECONDS = 40
TRACKS = 3  # of each kind


# Accents' vowels taken for the reference's (British "O@", "a#"; Scottish "V").
SOUND_ALIKE = {"O@": "o@", "a#": "@", "V": "@", "@U": "oU"}


def accent_phones(phones, reference):
    """The keyword's stretch of `phones` ((phone, start, end), the keyword first) labelled with
    the reference's phones: sound-alike vowels taken for the reference's, an "l" after "E"
    joined to it, a dropped first "h" left out; None when it does not say the keyword so."""
    out, i, j = [], 0, 0
    if len(reference) > 1 and phones and phones[0][0] != reference[0] and \
            SOUND_ALIKE.get(phones[0][0], phones[0][0]) == reference[1]:
        j = 1
    while j < len(reference) and i < len(phones):
        p, a, b = phones[i]
        if SOUND_ALIKE.get(p, p) == reference[j]:
            out.append((reference[j], a, b))
            j += 1
        elif p == "l" and out and out[-1][0] == "E":
            out[-1] = ("E", out[-1][1], b)
        else:
            return None
        i += 1
    return out if j == len(reference) else None


def rng_of(name):
    return np.random.default_rng(zlib.crc32(name.encode()))


def voices(bases=BASES, variants=TRAIN_VARIANTS):
    return [b + v for b in bases for v in variants]


def items(voice_list, keyword, train_sentences, near_rhymes, per_voice, second=None):
    """(name, voice, rate, pitch, text) of the wide corpus: each voice says the keyword alone and
    before a request, a close negative, a near rhyme and `per_voice` training sentences, in turn;
    with a `second` phrase, that once too (alone or before a request, by turns), and every fourth
    voice one of its close negatives."""
    out = []
    for n, voice in enumerate(voice_list):
        rng = rng_of(voice)
        texts = [("kw", keyword), ("kwr", keyword + ", " + REQUESTS[n % len(REQUESTS)]),
                 ("close%d" % (n % len(CLOSE_NEGATIVES)), CLOSE_NEGATIVES[n % len(CLOSE_NEGATIVES)]),
                 ("rhyme%d" % (n % len(near_rhymes)), near_rhymes[n % len(near_rhymes)])]
        texts += [("s%d" % ((n * per_voice + k) % len(train_sentences)),
                   train_sentences[(n * per_voice + k) % len(train_sentences)]) for k in range(per_voice)]
        if second:
            texts.append(("kw2", second) if n % 2 == 0 else ("kw2r", second + ", " + REQUESTS[(n // 2) % len(REQUESTS)]))
            if n % 4 == 1:
                k = (n // 4) % len(SECOND_NEGATIVES)
                texts.append(("second%d" % k, SECOND_NEGATIVES[k]))
        for tag, text in texts:
            rate, pitch = int(rng.integers(*RATES)), int(rng.integers(*PITCHES))
            prefix = "wkw" if tag.startswith("kw") else "wneg"
            out.append(("%s-%s-%s-%d-%d" % (prefix, voice, tag, rate, pitch), voice, rate, pitch, text))
    return out


def wide(name):
    """Whether a recording is of this corpus (its names start with "w")."""
    return name.startswith(("wkw-", "wneg-"))


def babble_source(name):
    """Whether a recording is a training sentence of this corpus (babble is made of them)."""
    return name.startswith("wneg-") and name.split("-")[-3][0] == "s"


def _coloured(rng, n, power):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0)
    return np.fft.irfft(spectrum / f ** power, n)


def _car(rng, n):
    brown = _coloured(rng, n, 1.0)
    cut = rng.uniform(120, 400)
    road = scipy.signal.sosfilt(scipy.signal.butter(4, cut, "low", fs=RATE, output="sos"), brown)
    t = np.arange(n) / RATE
    f0 = rng.uniform(25, 55) * (1 + 0.1 * np.sin(2 * np.pi * t / rng.uniform(5, 15)))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    engine = sum(rng.uniform(0.2, 1.0) / k * np.sin(k * phase) for k in range(1, 7))
    return road / np.std(road) + rng.uniform(0.1, 0.6) * engine / np.std(engine)


def _fan(rng, n):
    lo, hi = rng.uniform(150, 500), rng.uniform(1800, 5500)
    band = scipy.signal.sosfilt(scipy.signal.butter(2, [lo, hi], "band", fs=RATE, output="sos"),
                                rng.standard_normal(n))
    hum = np.sin(2 * np.pi * rng.choice([50, 60, 100, 150, 180]) * np.arange(n) / RATE)
    return band / np.std(band) + rng.uniform(0.05, 0.5) * hum


def _music(rng, n):
    """Notes of a pentatonic scale with harmonics and decay, a bass line and hi-hat bursts."""
    out = np.zeros(n)
    beat = int(RATE * 60 / rng.uniform(70, 150))
    root = rng.uniform(110, 220)
    scale = root * 2 ** (np.array([0, 2, 4, 7, 9, 12, 14, 16]) / 12)
    t = np.arange(beat * 2) / RATE
    decay = np.exp(-t * rng.uniform(2, 8))
    for at in range(0, n - len(t), beat):
        for f in rng.choice(scale, size=int(rng.integers(1, 4)), replace=False):
            note = sum(np.sin(2 * np.pi * f * k * t) / k ** rng.uniform(1, 2) for k in range(1, 5)) * decay
            out[at:at + len(t)] += rng.uniform(0.3, 1.0) * note
        bass = np.sin(2 * np.pi * root / 2 * t) * decay
        out[at:at + len(t)] += 0.8 * bass
        hat = rng.standard_normal(400) * np.exp(-np.arange(400) / 60.0)
        out[at + beat // 2:at + beat // 2 + 400] += 0.3 * np.diff(np.concatenate([[0], hat]))
    return out


def tracks(babble_sources):
    """TRACKS noise tracks of each kind; babble sums four to six of the training sentences given."""
    n = TRACK_SECONDS * RATE
    made = {}
    for kind in NOISES:
        made[kind] = []
        for k in range(TRACKS):
            rng = rng_of("%s-%d" % (kind, k))
            if kind == "pink":
                x = _coloured(rng, n, 0.5)
            elif kind == "brown":
                x = _coloured(rng, n, 1.0)
            elif kind == "car":
                x = _car(rng, n)
            elif kind == "fan":
                x = _fan(rng, n)
            elif kind == "music":
                x = _music(rng, n)
            else:
                x = np.zeros(n)
                for s in rng.choice(len(babble_sources), size=int(rng.integers(4, 7)), replace=False):
                    said = babble_sources[s].astype(float)
                    said = np.tile(said, n // len(said) + 1)[:n]
                    x += np.roll(said, int(rng.integers(0, n))) / (np.std(said) + 1e-9)
            made[kind].append(x / (np.std(x) + 1e-9))
    return made


def mix(name, samples, noise):
    """The recording with a noise drawn for it at 0-20 dB (or clean, a tenth of them)."""
    rng = rng_of(name)
    x = samples.astype(float)
    if rng.random() < CLEAN_SHARE:
        return np.clip(np.round(x), -32768, 32767).astype(np.int16), "clean"
    kind = NOISES[int(rng.integers(len(NOISES)))]
    track = noise[kind][int(rng.integers(len(noise[kind])))]
    start = int(rng.integers(0, len(track) - len(x)))
    n = track[start:start + len(x)]
    snr = rng.uniform(*SNR_RANGE)
    gain = np.sqrt(np.mean(x ** 2) / max(np.mean(n ** 2), 1e-9) / 10 ** (snr / 10))
    return np.clip(np.round(x + gain * n), -32768, 32767).astype(np.int16), "%s %.0f dB" % (kind, snr)
