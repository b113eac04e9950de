"""What a car does to speech before the microphone hears it, made with numpy so that a synthetic
corpus does not carry its synthesizer's fingerprint into the net: a vocoder in place of the
synthesizer's own, speed and vocal-tract changes, pitch and formant changes at the same tempo,
random equalisation and band limits, cabin responses, noise and level.

Every draw comes from a generator seeded by the recording's name (`rng_of`), so a corpus is the
same in every run. The noises and cabin responses are also what the held-out measurement and
the daemon's test put on speech, each from generators of its own.
"""
import subprocess
import zlib
from fractions import Fraction

import numpy as np
import scipy.linalg
import scipy.signal

RATE = 16000
NOISES = ("pink", "brown", "car", "fan", "babble", "music")
TRACK_SECONDS = 40


def rng_of(name):
    return np.random.default_rng(zlib.crc32(name.encode()))


# ---------------------------------------------------------------------------------------------
# Noises

def coloured(rng, n, power):
    """Noise whose spectrum falls as 1/f^power (0.5 pink, 1 brown)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / RATE), 20.0)
    return np.fft.irfft(spectrum / f ** power, n)


def car(rng, n):
    """Road rumble (low-passed brown noise) and an engine's harmonics drifting with its speed."""
    brown = coloured(rng, n, 1.0)
    cut = rng.uniform(120, 400)
    road = scipy.signal.sosfilt(scipy.signal.butter(4, cut, "low", fs=RATE, output="sos"), brown)
    t = np.arange(n) / RATE
    f0 = rng.uniform(25, 55) * (1 + 0.1 * np.sin(2 * np.pi * t / rng.uniform(5, 15)))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    engine = sum(rng.uniform(0.2, 1.0) / k * np.sin(k * phase) for k in range(1, 7))
    return road / np.std(road) + rng.uniform(0.1, 0.6) * engine / np.std(engine)


def fan(rng, n):
    """Band-passed air noise with a motor's hum."""
    lo, hi = rng.uniform(150, 500), rng.uniform(1800, 5500)
    band = scipy.signal.sosfilt(scipy.signal.butter(2, [lo, hi], "band", fs=RATE, output="sos"),
                                rng.standard_normal(n))
    hum = np.sin(2 * np.pi * rng.choice([50, 60, 100, 150, 180]) * np.arange(n) / RATE)
    return band / np.std(band) + rng.uniform(0.05, 0.5) * hum


def music(rng, n):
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
        out[at:at + len(t)] += 0.8 * np.sin(2 * np.pi * root / 2 * t) * decay
        hat = rng.standard_normal(400) * np.exp(-np.arange(400) / 60.0)
        out[at + beat // 2:at + beat // 2 + 400] += 0.3 * np.diff(np.concatenate([[0], hat]))
    return out


def babble(rng, n, sources):
    """Four to six of the given recordings (int16 or float arrays) talking at once."""
    x = np.zeros(n)
    for s in rng.choice(len(sources), size=min(len(sources), int(rng.integers(4, 7))), replace=False):
        said = sources[s].astype(float)
        said = np.tile(said, n // len(said) + 1)[:n]
        x += np.roll(said, int(rng.integers(0, n))) / (np.std(said) + 1e-9)
    return x


def tracks(babble_sources, count=3, seconds=TRACK_SECONDS, tag=""):
    """`count` tracks of each kind of noise at unit power; babble of the recordings given. `tag`
    gives another set of tracks (the held-out measurement's are not training's)."""
    n = seconds * RATE
    makers = {"pink": lambda r: coloured(r, n, 0.5), "brown": lambda r: coloured(r, n, 1.0),
              "car": lambda r: car(r, n), "fan": lambda r: fan(r, n), "music": lambda r: music(r, n),
              "babble": lambda r: babble(r, n, babble_sources)}
    made = {}
    for kind, make in makers.items():
        if kind == "babble" and not babble_sources:
            continue
        made[kind] = [x / (np.std(x) + 1e-9) for x in (make(rng_of("%s%s-%d" % (tag, kind, k))) for k in range(count))]
    return made


def add_noise(rng, x, track, snr):
    """`x` with a random stretch of `track` at `snr` dB below the speech's power."""
    start = int(rng.integers(0, max(1, len(track) - len(x))))
    n = np.resize(track[start:start + len(x)], len(x))
    gain = np.sqrt(np.mean(x ** 2) / max(np.mean(n ** 2), 1e-12) / 10 ** (snr / 10))
    return x + gain * n


# ---------------------------------------------------------------------------------------------
# Responses and filters

def cabin_response(rng, shortest=0.02, longest=0.15):
    """An impulse response of a car cabin or small room at 16 kHz: the direct path, a few early
    reflections within 1-12 ms (surfaces a few decimetres to two metres away) and a diffuse tail
    decaying by 60 dB in 20-150 ms, darker as it decays (upholstery takes the highs first)."""
    decay = rng.uniform(shortest, longest)
    n = int(decay * RATE)
    h = np.zeros(n)
    h[0] = 1.0
    for _ in range(int(rng.integers(3, 9))):
        at = int(rng.uniform(0.001, 0.012) * RATE)
        h[at] += rng.choice([-1, 1]) * rng.uniform(0.15, 0.6)
    t = np.arange(n) / RATE
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / decay)
    tail = scipy.signal.sosfilt(scipy.signal.butter(1, rng.uniform(2000, 6000), "low", fs=RATE, output="sos"), tail)
    start = int(0.002 * RATE)
    h[start:] += rng.uniform(0.1, 0.4) * tail[start:] / (np.max(np.abs(tail)) + 1e-9)
    return h / np.sqrt(np.sum(h ** 2))


def through(h, x):
    """`x` through the response `h`, as long as it was (the tail past its end cut)."""
    return scipy.signal.fftconvolve(x, h)[:len(x)]


def peaking(f, gain_db, q):
    """A peaking equaliser's biquad (the audio EQ cookbook's), as second-order sections."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * f / RATE
    alpha = np.sin(w) / (2 * q)
    b = [1 + alpha * a, -2 * np.cos(w), 1 - alpha * a]
    den = [1 + alpha / a, -2 * np.cos(w), 1 - alpha / a]
    return np.array([b + den]) / den[0]


def equalise(rng, x):
    """One to three random peaks and dips of up to 10 dB between 150 Hz and 6 kHz."""
    for _ in range(int(rng.integers(1, 4))):
        x = scipy.signal.sosfilt(peaking(np.exp(rng.uniform(np.log(150), np.log(6000))), rng.uniform(-10, 10),
                                         rng.uniform(0.7, 2.5)), x)
    return x


def band_limit(rng, x):
    """A microphone's or a phone's band: a high-pass at 60-300 Hz and a low-pass at 3.4-7.5 kHz
    (a fifth of the time the telephone band, 300-3400 Hz)."""
    if rng.random() < 0.2:
        lo, hi = 300.0, 3400.0
    else:
        lo, hi = rng.uniform(60, 300), rng.uniform(3400, 7500)
    return scipy.signal.sosfilt(scipy.signal.butter(4, [lo, hi], "band", fs=RATE, output="sos"), x)


def speed(x, factor):
    """`x` played `factor` times as fast: tempo, pitch and every formant scaled alike (as a
    shorter or longer vocal tract and a faster speaker would); times in it scale by 1/factor."""
    ratio = Fraction(factor).limit_denominator(40)
    return scipy.signal.resample_poly(x, ratio.denominator, ratio.numerator)


def vocode(rng, x, order=18, hop=80, win=400):
    """`x` through a simple source-filter vocoder: per 5 ms an all-pole envelope of the speech
    around it (smoothed over 25 ms, as statistical synthesizers smooth theirs), excited by a
    pulse train at the speech's own pitch where it is voiced and by noise elsewhere."""
    x = np.asarray(x, float)
    n = len(x)
    frames = (n - win) // hop + 1
    if frames < 3:
        return x
    idx = np.arange(win)[None, :] + hop * np.arange(frames)[:, None]
    window = np.hanning(win)
    seg = x[idx] * window[None, :]
    spec = np.fft.rfft(seg, 2 * win, axis=1)
    ac = np.fft.irfft(np.abs(spec) ** 2, axis=1)[:, :win]
    # The envelope's autocorrelation smoothed over five frames.
    smooth = scipy.signal.lfilter(np.ones(5) / 5, 1, np.pad(ac[:, :order + 1], ((2, 2), (0, 0)), mode="edge"), axis=0)[4:]
    # Pitch: the highest normalised autocorrelation peak between 70 and 400 Hz.
    lo, hi = RATE // 400, RATE // 70
    norm = ac[:, lo:hi] / (ac[:, :1] + 1e-9)
    lag = lo + norm.argmax(1)
    voiced = norm.max(1) > rng.uniform(0.3, 0.45)
    f0 = np.where(voiced, RATE / lag, 0.0)
    out = np.zeros(frames * hop)
    state = np.zeros(order)
    phase = rng.uniform()
    breath = rng.uniform(0.05, 0.2)
    for k in range(frames):
        r = smooth[k].copy()
        r[0] *= 1.0 + 1e-4
        r[0] += 1e-6
        try:
            a = scipy.linalg.solve_toeplitz(r[:order], -r[1:order + 1])
        except np.linalg.LinAlgError:
            a = np.zeros(order)
        poly = np.concatenate([[1.0], a])
        if voiced[k]:
            t = phase + np.arange(1, hop + 1) * f0[k] / RATE
            e = np.diff(np.floor(np.concatenate([[phase], t]))) * np.sqrt(RATE / f0[k])
            phase = t[-1] % 1.0
            e = e + breath * rng.standard_normal(hop)
        else:
            e = rng.standard_normal(hop)
        # The prediction error's power: the excitation's gain (its power is one a sample).
        gain = np.sqrt(max(r[0] + np.dot(a, r[1:order + 1]), 0.0) / np.sum(window ** 2))
        out[k * hop:(k + 1) * hop], state = scipy.signal.lfilter([gain], poly, e, zi=state)
    # Back on the input's time line (frame k's piece stands for samples around its centre).
    shifted = np.zeros(n)
    start = win // 2 - hop // 2
    shifted[start:start + len(out)] = out[:n - start]
    return shifted


def pitch(x, semitones):
    """`x` with its pitch and formants moved by `semitones` and its tempo kept (sox's pitch effect,
    a WSOLA tempo change and then a resampling that moves the whole spectrum; undithered and the
    same in every run): a smaller or larger voice at the same pace, with the seams such
    processing leaves, as some synthesizers' output has them."""
    pcm = np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes()
    raw = ["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1"]
    out = subprocess.run(["sox", "-R", "-D"] + raw + ["-"] + raw + ["-", "pitch", "%.0f" % (100 * semitones)],
                         input=pcm, capture_output=True, check=True).stdout
    # sox may give a sample more or fewer: the recording keeps its length (and its phone times).
    y = np.frombuffer(out, dtype="<i2").astype(float)[:len(x)]
    return np.pad(y, (0, len(x) - len(y)))


# ---------------------------------------------------------------------------------------------
# The chain

# What each step of the chain does, and how often; `steps` picks some for a measurement.
STEPS = ("vocoder", "speed", "pitch", "equalise", "band", "cabin", "noise", "level")
# The steps training takes: on voices training never heard, random equalisation and band limits
# cost detection at a fourth of the corpus (72.8 % of their takes without them, 67.9 % with), and
# so did noise at 0-20 dB on most recordings (77.0 % without), then: the committed model trained
# with 5-25 dB on 65 %. With the name's own phrase classes, on the development share (a fresh net
# against a mined one, every eighth take), 0-20 dB on 80 % found more at 10 dB of fan and babble
# noise ("ok velmora" 58-62 % -> 74-76 %) and more at a third of a false alarm an hour. The
# vocoder, at full scale, helped the HTS voice left out and cost the others more.
TRAINING_STEPS = ("speed", "pitch", "cabin", "noise", "level")
SPEED_RANGE = (0.87, 1.15)
# The pitch step: the share of recordings it moves and its range in semitones. The wider one
# trains the second of the model's two nets (phone_model.MEMBERS).
PITCH = (0.4, (-4.0, 6.0))
WIDE_PITCH = (0.6, (-5.0, 8.0))
SNR_RANGE = (0.0, 20.0)
CLEAN_SHARE = 0.2  # recordings that meet no noise
LEVEL_RANGE_DB = (-42.0, -12.0)  # speech power, dB below full scale


def augment(name, samples, noise, steps=STEPS, pitch_step=PITCH):
    """One recording as a car microphone might hear it. `samples`: 16 kHz audio (int16 or float);
    `noise`: tracks() of the corpus; `pitch_step`: the pitch step's share and range (PITCH).
    Returns int16 samples, the time factor (each time in the recording is now time x factor)
    and a short description of what was done."""
    rng = rng_of(name)
    x = samples.astype(float)
    done, factor = [], 1.0
    if "vocoder" in steps and rng.random() < 0.3:
        x = vocode(rng, x)
        done.append("vocoder")
    if "speed" in steps and rng.random() < 0.8:
        s = rng.uniform(*SPEED_RANGE)
        x = speed(x, s)
        factor = 1.0 / s
        done.append("speed %.2f" % s)
    if "pitch" in steps and rng.random() < pitch_step[0]:
        semitones = rng.uniform(*pitch_step[1])
        x = pitch(x, semitones)
        done.append("pitch %+.1f" % semitones)
    if "equalise" in steps and rng.random() < 0.7:
        x = equalise(rng, x)
        done.append("eq")
    if "band" in steps and rng.random() < 0.5:
        x = band_limit(rng, x)
        done.append("band")
    if "cabin" in steps and rng.random() < 0.7:
        x = through(cabin_response(rng), x)
        done.append("cabin")
    if "noise" in steps and noise and rng.random() >= CLEAN_SHARE:
        kind = sorted(noise)[int(rng.integers(len(noise)))]
        snr = rng.uniform(*SNR_RANGE)
        x = add_noise(rng, x, noise[kind][int(rng.integers(len(noise[kind])))], snr)
        done.append("%s %.0f dB" % (kind, snr))
    if "level" in steps:
        level = rng.uniform(*LEVEL_RANGE_DB)
        x *= 32768.0 * 10 ** (level / 20) / (np.sqrt(np.mean(x ** 2)) + 1e-9)
        done.append("%.0f dBFS" % level)
    return np.clip(np.round(x), -32768, 32767).astype(np.int16), factor, ", ".join(done) or "clean"
