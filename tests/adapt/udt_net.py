"""The UDT phone net of the adaptation tests: its corpus, training and the constants the task data
shares with it. scripts/make-udt-net.py trains it and commits it to tests/adapt/udt-net/;
make_task_data.py makes the UDT task of it and reads the sentences and voices from here.

Training voices say six of ninety sentences each (wwe-speak, with libespeak-ng's phoneme times as
frame labels, sox to 16 kHz), features are the keyword model's filter bank, and the engine's
trainer (wwe-train-check, one worker, so the weights follow from the corpus) fits a net of two
small hidden layers over nine frames of context; wwe-net makes the stored form. Its classes are
the phonemes the corpus holds often enough, then ".pau".
"""
import os
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keyword"))
from common import NO_LEAK_CHECK, tool  # noqa: E402

RATE = 16000
PAD = 0.3
C = 40
BASES = ["en-us", "en", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-scotland"]
TRAIN_VARIANTS = ["", "+m1", "+m3", "+m4", "+m6", "+m7", "+f1", "+f2", "+f4", "+f5"]
HELD_OUT_VARIANTS = ["+f3", "+m2"]
# Sentences with most of English's phonemes; the test words are in none of them. Many different
# sentences, each said a few times, teach the small net more than a few said often.
SENTENCES = [
    "the birch canoe slid on the smooth planks", "glue the sheet to the dark blue background",
    "it is easy to tell the depth of a well", "these days a chicken leg is a rare dish",
    "rice is often served in round bowls", "the juice of lemons makes fine punch",
    "the box was thrown beside the parked truck", "the hogs were fed chopped corn and garbage",
    "four hours of steady work faced us", "a large size in stockings is hard to sell",
    "the boy was there when the sun rose", "a rod is used to catch pink salmon",
    "the source of the huge river is the clear spring", "kick the ball straight and follow through",
    "help the woman get back to her feet", "a pot of tea helps to pass the evening",
    "smoky fires lack flame and heat", "the soft cushion broke the man's fall",
    "the salt breeze came across from the sea", "the girl at the booth sold fifty bonds",
    "the small pup gnawed a hole in the sock", "the fish twisted and turned on the bent hook",
    "press the pants and sew a button on the vest", "the swan dive was far short of perfect",
    "the beauty of the view stunned the young boy", "two blue fish swam in the tank",
    "her purse was full of useless trash", "the colt reared and threw the tall rider",
    "it snowed, rained, and hailed the same morning", "read verse out loud for pleasure",
    "a thick coat of black paint covered all", "the wide road shimmered in the hot sun",
    "the zones merge in the central part of town", "we talked of the side show in the circus",
    "the vast space stretched into a far distance", "bring your best compass to the third class",
    "they could laugh although they were sad", "the young girl gave no clear response",
    "steam hissed from the broken valve", "the quick fox jumped on the sleeping cat",
    "wipe the grease off his dirty face", "the bark of the pine tree was shiny and dark",
    "a joy to every child is the swing", "the shaky barn fell with a loud crash",
    "an old chair was gone from the porch", "mend the coat before you go out",
    "the cup cracked and spilled its contents", "the theft of the pearl pin was kept secret",
    "shake hands with this friendly child", "the vague outline of a ship was seen",
    "the sofa cushion is red and of light weight", "pure bred poodles have curls",
    "the ink stain dried on the finished page", "the pleasant hours fly by much too soon",
    "thieves who rob friends deserve jail", "the ripe taste of cheese improves with age",
    "a zestful food is the hot cross bun", "the judge sat while the jury voted",
    "the thaw came early and freed the stream", "oak is strong and also gives shade",
    "cats and dogs each hate the other", "the pipe began to rust while new",
    "open the crate but don't break the glass", "add the sum to the product of these three",
    "thick glasses helped him read the print", "the weight of the package was seen on the high scale",
    "the ship was torn apart on the sharp reef", "sickness kept him home the third week",
    "the navy attacked the big task force", "see the cat glaring at the scared mouse",
    "there are more than two factors here", "the hat brim was wide and too droopy",
    "the lawyer tried to lose his case", "the grass curled around the fence post",
    "cut the pie into large parts", "men strive but seldom get rich",
    "always close the barn door tight", "he lay prone and hardly moved a limb",
    "the slush lay deep along the street", "a wisp of cloud hung in the blue air",
    "the ancient coin was quite dull and worn", "the show was a flop from the very start",
    "the beach is dry and shallow at low tide", "a gold ring will please most any girl",
    "the long journey home will take a month", "he wrote down a long list of items",
    "the north wind brought the first hard frost", "we need grain to keep our mules healthy",
    "the crooked maze failed to fool the mouse", "jazz and swing fans like fast drums",
]
SENTENCES_PER_VOICE = 6
OFFSETS = [-8, -6, -4, -2, 0, 2, 4, 6, 8]
LEFT, RIGHT = 8, 8
HIDDEN = 128
HIDDEN_LAYERS = 2
MIN_FRAMES = 40  # a phoneme heard less than this is no class of the net
# Six passes: after four, the net over the keyword model's normalised filter bank still heard too
# few held-out words near espeak-ng's phonemes.
EPOCHS = 6
GRAMMAR_RESERVED = set(';=|,$%\\()[]<>{}')


def subframes():
    """The context mask: every other frame of LEFT + 1 + RIGHT."""
    return sum(1 << (o + LEFT) for o in OFFSETS)


def mnemonic(name):
    """espeak-ng's phoneme as a phone name: '-' would end a state name, some characters mean
    something to the grammar language."""
    return "".join("^" if c in GRAMMAR_RESERVED else c for c in name.replace("-", "~"))


class Trainer:
    """Trains the net in `work` with the tools (wwe-speak, wwe-feature-check, wwe-train-check,
    wwe-net) over the filter bank `fbank`; `bases` and `variants` choose the training voices."""

    def __init__(self, speak, check, train, net, fbank, work, bases=BASES, variants=TRAIN_VARIANTS, epochs=EPOCHS):
        self.speak, self.check, self.train_tool, self.net = speak, check, train, net
        self.fbank, self.work, self.bases, self.variants, self.epochs = fbank, work, bases, variants, epochs

    def path(self, name):
        return os.path.join(self.work, name)

    def utterance(self, item):
        name, voice, rate, pitch, text = item
        path = self.path
        raw = path(name + "-raw.wav")
        lines = tool(self.speak, "--voice", voice, "--rate", rate, "--pitch", pitch, "--text", text, "-o", raw,
                     env=NO_LEAK_CHECK).splitlines()
        phones = [(mnemonic(p), int(a) / 1000 + PAD, int(b) / 1000 + PAD) for p, a, b in (l.split() for l in lines[1:])]
        wav = path(name + ".wav")
        tool("sox", "-R", raw, "-r", RATE, "-b", 16, "-c", 1, wav, "pad", PAD, PAD)
        scipy.io.wavfile.read(wav)[1].astype(np.int16).tofile(path(name + ".i16"))
        tool(self.check, "fbank", self.fbank, path(name + ".i16"), path(name + ".frames.i16"),
             path(name + ".logs.i16"), path(name + ".energy.i16"), env=NO_LEAK_CHECK)
        frames = np.fromfile(path(name + ".frames.i16"), np.int16).reshape(-1, C).astype(np.float32) / 4096
        for suffix in ("-raw.wav", ".wav", ".i16", ".frames.i16", ".logs.i16", ".energy.i16"):
            os.remove(path(name + suffix))
        return frames, phones

    def corpus(self):
        items = []
        for b, base in enumerate(self.bases):
            for v, variant in enumerate(self.variants):
                first = (b * len(TRAIN_VARIANTS) + v) * SENTENCES_PER_VOICE
                for k in range(SENTENCES_PER_VOICE):
                    s = (first + k) % len(SENTENCES)
                    items.append(("udt-%s%s-%d" % (base, variant, s), base + variant, (140, 175, 200)[(k + v) % 3],
                                  (35, 50, 70)[(k + b) % 3], SENTENCES[s]))
        with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            return list(pool.map(self.utterance, items))

    def train(self):
        """Trains on the corpus: (the phonemes of the net's classes in order, the trainer's last
        line). The net is udt-net.rec in the work directory."""
        path = self.path
        recordings = self.corpus()
        counts = Counter()
        for frames, phones in recordings:
            for phone, start, end in phones:
                counts[phone] += int(round((end - start) * 100))
        phonemes = sorted(p for p, n in counts.items() if n >= MIN_FRAMES)
        classes = phonemes + [".pau"]
        values, labels = [], []
        for frames, phones in recordings:
            values += [frames, np.zeros((1, C), np.float32)]
            labels += [frame_labels(frames, phones, classes), np.array([0xfffe], np.uint16)]
        np.concatenate(values).tofile(path("udt-set.f32"))
        np.concatenate(labels).tofile(path("udt-set.labels"))
        sizes = [C * len(OFFSETS) + 1] + [HIDDEN + 1] * HIDDEN_LAYERS + [len(classes)]
        kinds = [0x83] + [0x80] * HIDDEN_LAYERS + [4]
        job = ["sizes=" + ",".join(map(str, sizes)), "kinds=" + ",".join(map(str, kinds)), "seed=7",
               "out=" + path("udt-net.f32"), "frames=" + path("udt-set.f32"), "labels=" + path("udt-set.labels"),
               "dim=%d" % C, "left=%d" % LEFT, "right=%d" % RIGHT, "subframes=%d" % subframes(),
               "flags=1", "epochs=%d" % self.epochs, "lr=0.002", "decay=0.7", "momentum=0.9", "batch=32",
               "time_mask=0.1", "freq_mask=0.1", "device=CPUx1", "verbosity=1"]
        with open(path("udt.job"), "w") as f:
            f.write("\n".join(job) + "\n")
        log = tool(self.train_tool, "train", path("udt.job"))
        last = log.replace("\r", "\n").strip().splitlines()[-1]
        tool(self.net, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(str(k & 7) for k in kinds),
             "--bias", ",".join(str(k >> 7) for k in kinds), "--weights", path("udt-net.f32"), "--form", "c",
             "-o", path("udt-net.rec"))
        for name in ("udt-set.f32", "udt-set.labels", "udt-net.f32"):
            os.remove(path(name))
        return phonemes, last, len(recordings), sum(len(f) for f, _ in recordings)


def frame_labels(frames, phones, classes):
    centres = (np.arange(len(frames)) * 160 + 200) / RATE
    labels = np.full(len(frames), classes.index(".pau"), np.uint16)
    for phone, start, end in phones:
        labels[(centres >= start) & (centres < end)] = classes.index(phone) if phone in classes else len(classes)
    return labels
