"""Continuous adaptation over the product wake word ("hey velmora", models/wakeword/net): its
material and task, shared by scripts/adapt-voices.py (the measurement) and make_product_ca.py
(the session test's fixture).

The task is an EFT task over the model's net (names of its phone classes, the phrase's search
compiled from its chain) with a PCA speaker model over the wake word's filter bank. The PCA
model is made from background voices: espeak-ng variants the wake word trained on and, unless
espeak-ng alone is asked for, festival's voices of the model's recipe; their takes again in car
noise show the directions noise moves a take along, which the model's components leave out.
Takes are the phrase said clean at 16 kHz with PAD seconds of silence around it and its chain's
phone times beside it (wav + ".txt", ms); a take whose chain cannot be found is reported and
left out.
"""
import json
import os
import subprocess
import sys

import numpy as np
import scipy.io.wavfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "keyword"))
sys.path.insert(0, os.path.join(ROOT, "tests", "adapt"))
import augment  # noqa: E402
import phones  # noqa: E402
import voices  # noqa: E402
from common import espeak_takes  # noqa: E402
from make_pca_task import model as pca_model_lines  # noqa: E402

try:
    import festival_speech  # noqa: E402
except ImportError:
    festival_speech = None

RATE = 16000
PAD = 0.4  # seconds of silence around each take
PHRASE = "hey velmora"
CHAIN = phones.PHRASES[PHRASE]
TASK_PARAMS = os.path.join(ROOT, "tests", "adapt", "task-params.txt")
# The garbage reference of the phrase's search (grammar units): between the enrollment tasks'
# 1250, which aligns audio known to hold the phrase, and the product spotter's; the session test
# spots with it, and at 1250 it also spots in car noise at 20 dB.
GARBAGE = 800
# The SNR range (dB) of the speaker nets' noisy training copies: the sessions' 20-40 dB.
NOISE_SNR = (20, 40)
# The directions along which car noise moves the background's takes most, taken out of the PCA
# model's space: as many as it keeps components (12 hold 97.8 % of the noise's shifts). Car noise
# at 20 dB then moves a take a sixteenth as far in the model's space (0.04 against 0.66, where
# voices' means lie 22-23 apart), and the speaker nets, which learn from copies of a user's takes
# in noise, learn the voice and not the noise.
NUISANCE = 12
# Background: espeak-ng variants the model trained on, and festival's training voices.
BACKGROUND_ESPEAK = [b + v for b in ("en-us", "en") for v in ("", "+m3", "+m4", "+m6", "+m7", "+f2", "+f4", "+m8",
                                                               "+f6", "+croak")]
BACKGROUND_STYLES = [(150, 50), (190, 50), (170, 30), (170, 70)]
FESTIVAL_EXTRA_STYLES = [(140, 50), (200, 50), (160, 40), (185, 60)]

def tool(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(map(str, args)) + "\n" + done.stdout + done.stderr)
    return done.stdout


class Material:
    """Takes of the phrase, each a 16 kHz wave with its phone labels (wav + ".txt", ms)."""

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.noise = augment.tracks([], count=3, tag="adapt-voices")["car"]

    def path(self, name):
        return os.path.join(self.work, name)

    def say(self, who, styles, tag):
        """{(voice, rate, pitch): wav} of the phrase said clean; a take the chain cannot be found
        in is reported and left out."""
        items = [("%s-%s-%d-%d" % (tag, v.replace("+", "_"), r, p), v, r, p) for v in who for r, p in styles]
        todo = [it for it in items if not os.path.exists(self.path(it[0] + ".wav.txt"))]
        said = {}
        espeak = [it for it in todo if it[1].split("@")[0] not in voices.FESTIVAL_ENGLISH + voices.FESTIVAL_ACCENTS]
        festival = [it for it in todo if it not in espeak]
        if espeak:
            takes = espeak_takes(self.args.speak, [(it[1], it[2], it[3], self.path(it[0] + "-raw.wav"), PHRASE)
                                                   for it in espeak])
            said.update((it[0], take) for it, take in zip(espeak, takes))
        if festival:
            made = festival_speech.speak_all([(it[0], it[1], it[2], it[3], PHRASE) for it in festival],
                                             self.path("festival"))
            for it, s in zip(festival, made):
                if s is not None:
                    said[it[0]] = s
        for name, (x, labels) in said.items():
            chain = phones.align_phrase(labels, CHAIN)
            if chain is None:
                print("left out: %s says %s" % (name, " ".join(c for c, _, _ in labels)), flush=True)
                continue
            pad = np.zeros(int(PAD * RATE))
            self.write(self.path(name + ".wav"), np.concatenate([pad, x, pad]),
                       [(c, a + PAD, b + PAD) for c, a, b in chain])
        return {(v, r, p): self.path(name + ".wav") for name, v, r, p in items
                if os.path.exists(self.path(name + ".wav.txt"))}

    @staticmethod
    def write(wav, x, chain):
        scipy.io.wavfile.write(wav, RATE, np.clip(np.round(x), -32768, 32767).astype(np.int16))
        with open(wav + ".txt", "w") as f:
            f.writelines("%s %d %d\n" % (c, round(a * 1000), round(b * 1000)) for c, a, b in chain)

    def noisy(self, wav, snr, k):
        """The take in car noise at `snr` dB, the k-th stretch of noise its own."""
        return in_noise(wav, wav[:-4] + "-car%d-%d.wav" % (snr, k), self.noise[k % 3], snr, "adapt-voices-")


def in_noise(wav, out, track, snr, seed):
    """The take `wav` in `track` at `snr` dB, written once as `out` with the take's labels; the
    stretch of noise is drawn from `seed` and the output's name."""
    if not os.path.exists(out + ".txt"):
        rng = augment.rng_of(seed + os.path.basename(out))
        x = scipy.io.wavfile.read(wav)[1].astype(float)
        scipy.io.wavfile.write(out, RATE, np.clip(np.round(augment.add_noise(rng, x, track, snr)),
                                                  -32768, 32767).astype(np.int16))
        with open(wav + ".txt") as src, open(out + ".txt", "w") as dst:
            dst.write(src.read())
    return out


def vectors(args, takes, name):
    """wwe-adapt pca-vectors of (owner, wav) takes: owners and vectors."""
    listing, out = os.path.join(args.work, name + "-list.txt"), os.path.join(args.work, name + "-vectors.txt")
    with open(listing, "w") as f:
        f.writelines("%s %s %s.txt\n" % (o, w, w) for o, w in takes)
    tool(args.adapt, "pca-vectors", "--fbank", os.path.join(args.net, "fbank-norm.rec"), "--phonemes", ",".join(CHAIN),
         "--list", listing, "-o", out)
    owners, rows = [], []
    with open(out) as f:
        for line in f:
            fields = line.split()
            owners.append(fields[0])
            rows.append([int(x) for x in fields[1:]])
    return owners, rows


def task(args, owners, rows, noisy=None):
    """The EFT task over the model's net with a PCA model of these background vectors (and the
    noise directions that `noisy`, pairs of a background vector and its take's in noise, show)."""
    lines, explained = pca_model_lines(rows, owners, CHAIN, snr=NOISE_SNR, noisy=noisy, nuisance=NUISANCE)
    print("PCA model: %d vectors of %d voices, 12 components explain %.1f %%"
          % (len(rows), len(set(owners)), 100 * explained), flush=True)
    p = lambda name: os.path.join(args.work, name)  # noqa: E731
    with open(p("pca-model.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # The names in the order of the net's outputs; the phrase in the name's own classes where the
    # net has them, as the wake word's search names it (a names object's unit holds no '-').
    net_classes = phones.net_classes(args.net)
    classes = [c.replace("-", "_") for c in net_classes]
    with open(p("names.txt"), "w") as f:
        for c in classes:
            vowel = phones.base_phone(c) in phones.VOWELS
            f.write("phone %s centre %s %d %d\n" % (c, "v" if vowel else "c", 40 if vowel else 20, 250 if vowel else 150))
    tool(args.search, "names", "--phone-set", p("names.txt"), "-o", p("names.rec"))
    with open(p("grammar.txt"), "w") as f:
        f.write("g = %s ;\ngarbage: $g %d;\n" % (PHRASE, GARBAGE))
    chain = [c.replace("-", "_") for c in phones.in_net(CHAIN, net_classes)]
    with open(p("dict.txt"), "w") as f:
        f.write("hey %s\nvelmora %s\n" % (" ".join(chain[:2]), " ".join(chain[2:])))
    tool(args.grammar, "compile", p("grammar.txt"), "--names", p("names.rec"), "--dict", p("dict.txt"), "--keep-case",
         "-o", p("search.rec"))
    tool("sox", "-R", "-n", "-r", RATE, "-b", 16, "-c", 1, p("white.wav"), "synth", 2, "whitenoise", "vol", 0.3)
    # The speaker nets learn each user from copies of its takes in the noise the device hears, a
    # car's (from tracks of their own: the sessions' noise is another set), at the SNRs its
    # sessions meet.
    car = augment.tracks([], count=1, seconds=4, tag="adapt-pca-noise")["car"][0]
    scipy.io.wavfile.write(p("car.wav"), RATE, np.clip(np.round(car * 3000), -32768, 32767).astype(np.int16))
    with open(os.path.join(args.net, "keyword.json")) as f:
        ctx = next(e for e in json.load(f)["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    tool(args.adapt, "taskgen", "--kind", "EFT", "--task-id", "adapt-voices", "--net", os.path.join(args.net, "net-c.rec"),
         "--context", "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3]), "--names", p("names.rec"),
         "--search", p("search.rec"), "--fbank", os.path.join(args.net, "fbank-norm.rec"), "--params", TASK_PARAMS,
         "--noise", p("white.wav"), "--pca", p("pca-model.txt"), "--pca-noise", p("car.wav"), "-o", p("task.rec"))
    return p("task.rec")


def recipe_voices(net):
    """The festival voices of the speaker model's background (the model's recipe trained on them)
    and those tested (left out of it), of those installed. A recipe that trains on every voice
    leaves the split's test share to be tested, and out of the background (the background is then
    the test recipe's): the PCA model never hears those voices, though the wake word's net has."""
    with open(os.path.join(net, "figures.txt")) as f:
        recipe = next(l for l in f if l.startswith("recipe:")).split(":", 1)[1].split(";")[0].strip()
    installed = festival_speech.available()
    background = voices.festival_training(recipe, installed)
    tested = [v for v in voices.festival_left_out(recipe) if v in installed]
    if not tested and background:
        tested = [v for v in voices.FESTIVAL_SPLIT["test"] if v in installed]
        background = [v for v in background if v.split("@")[0] not in tested]
    assert not set(tested) & set(background + BACKGROUND_ESPEAK)
    return background, tested


def background_task(args, material, background_festival):
    """The task over a PCA model of the background voices (espeak-ng's and `background_festival`)."""
    background = material.say(BACKGROUND_ESPEAK, BACKGROUND_STYLES, "bg")
    background.update(material.say(background_festival, BACKGROUND_STYLES + FESTIVAL_EXTRA_STYLES, "bg"))
    takes = [(v, w) for (v, _, _), w in sorted(background.items())]
    owners, rows = vectors(args, takes, "background")
    # Each background take again in a car's noise (tracks of its own) across the sessions' SNRs.
    car = augment.tracks([], count=3, tag="adapt-pca-nuisance")["car"]
    snrs = (20, 30, 40)
    noisy_takes = [(v, in_noise(w, w[:-4] + "-nuisance%d.wav" % j, car[(k + j) % 3], snr, "adapt-pca-nuisance-"))
                   for k, (v, w) in enumerate(takes) for j, snr in enumerate(snrs)]
    _, noisy_rows = vectors(args, noisy_takes, "background-noisy")
    assert len(noisy_rows) == len(noisy_takes), (len(noisy_rows), len(noisy_takes))
    noisy = [(rows[i // len(snrs)], r) for i, r in enumerate(noisy_rows)]
    return task(args, owners, rows, noisy)
