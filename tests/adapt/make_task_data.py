#!/usr/bin/python3
"""The adaptation tests' task data, made once per build tree (the wakeword_adapt_task_data fixture).

EFT: the keyword model of the e2e_keyword_model fixture (its net, filter bank and context, taken
as they are, never retrained), its classes as a names object (wwe-search) and the phrase's
search compiled from a grammar and a dictionary of espeak-ng's phonemes (wwe-grammar).

UDT: a small net over espeak-ng's phoneme mnemonics (phone set B), trained here: training voices
say six of ninety sentences each (wwe-speak, with libespeak-ng's phoneme times as frame labels,
sox to 16 kHz), features are the keyword model's filter bank, and the engine's trainer
(wwe-train-check, one worker, so the weights follow from the corpus) fits a net of two small
hidden layers over nine frames of context; wwe-net makes the stored form (about a minute in a
sanitizer tree). Its names object lists the phonemes the corpus holds often enough, then ".pau";
its phone loop holds a phone for at least PHONE_STATES frames.

Held-out voices: the "+f3" and "+m2" variants of every base voice, and the test words, are in no
net's training (neither the keyword model's nor the UDT net's); the tests that enroll or
recognise take their speech from them. They are listed in task-data.txt.

Both kinds get the parameter file's lists and three noise waves made by sox (white, pink,
brown); wwe-adapt taskgen writes eft-task.rec and udt-task.rec.

The enrollment task (eft-enroll-task.rec): the EFT parts with a background bank (wwe-adapt bg-bank
over ten training voices saying the phrase at two rates, aligned on the EFT task) and the
adaptation parameters enrollment uses by default against a bank (taskgen --training).

The UDT task carries the adaptation parameters enrollment uses by default without a bank (within
the user) and a text-to-phones object (ttp.rec): a dictionary of the training sentences' words
and a few words user phrases use, each as espeak-ng writes its phonemes (`espeak-ng -x`, stress
dropped; words with a phoneme the UDT net lacks are left out), letter-to-sound rules learnt from it
(wwe-ttp train) and rules that lower the case and drop punctuation (wwe-ttp phones --save).

usage: make_task_data.py wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-search
                         wwe-grammar wwe-adapt wwe-ttp keyword-model-dir params.txt out-dir
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keyword"))
from common import NO_LEAK_CHECK, in_dir, tool  # noqa: E402

SPEAK, CHECK, TRAIN, NET, SEARCH, GRAMMAR, ADAPT, TTP, KEYWORD_DIR, PARAMS, WORK = sys.argv[1:12]
path = in_dir(WORK)
keyword = in_dir(KEYWORD_DIR)
RATE = 16000
PAD = 0.3
C = 40
KEYWORD = "hey quillwren"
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
# Words of user-defined phrases that the tests enroll by their text; the first two are the phrase.
PHRASE_WORDS = ["hello", "marvin", "okay", "wake", "up"]
# Background voices of the enrollment task's bank: training voices of the keyword model.
BANK_VOICES = ["en-us", "en-us+m1", "en-us+m4", "en-us+f1", "en-us+f4", "en", "en+m3", "en+m6", "en+f2", "en+f5"]
BANK_RATES = (150, 190)
# Text normalisation of a typed phrase: lower case, no punctuation.
NORM_RULES = "([A-Z]+)\t\\1+32\n[,.!?;:]\t\n"
SENTENCES_PER_VOICE = 6
OFFSETS = [-8, -6, -4, -2, 0, 2, 4, 6, 8]
LEFT, RIGHT = 8, 8
HIDDEN = 128
HIDDEN_LAYERS = 2
MIN_FRAMES = 40  # a phoneme heard less than this is no class of the net
# States of a phone in the UDT phone loop, so its shortest stay in frames: with three, the small
# net's flickers between frames come out as 30 ms phones.
PHONE_STATES = 5
GRAMMAR_RESERVED = set(';=|,$%\\()[]<>{}')
started = time.monotonic()


def stage(what):
    print("[%6.1f s] %s" % (time.monotonic() - started, what), flush=True)


def mnemonic(name):
    """espeak-ng's phoneme as a phone name: '-' would end a state name, some characters mean
    something to the grammar language."""
    return "".join("^" if c in GRAMMAR_RESERVED else c for c in name.replace("-", "~"))


def utterance(item):
    name, voice, rate, pitch, text = item
    raw = path(name + "-raw.wav")
    lines = tool(SPEAK, "--voice", voice, "--rate", rate, "--pitch", pitch, "--text", text, "-o", raw,
                 env=NO_LEAK_CHECK).splitlines()
    phones = [(mnemonic(p), int(a) / 1000 + PAD, int(b) / 1000 + PAD) for p, a, b in (l.split() for l in lines[1:])]
    wav = path(name + ".wav")
    tool("sox", "-R", raw, "-r", RATE, "-b", 16, "-c", 1, wav, "pad", PAD, PAD)
    scipy.io.wavfile.read(wav)[1].astype(np.int16).tofile(path(name + ".i16"))
    tool(CHECK, "fbank", keyword("fbank-norm.rec"), path(name + ".i16"), path(name + ".frames.i16"),
         path(name + ".logs.i16"), path(name + ".energy.i16"), env=NO_LEAK_CHECK)
    frames = np.fromfile(path(name + ".frames.i16"), np.int16).reshape(-1, C).astype(np.float32) / 4096
    for suffix in ("-raw.wav", ".wav", ".i16", ".frames.i16", ".logs.i16", ".energy.i16"):
        os.remove(path(name + suffix))
    return frames, phones


def corpus():
    items = []
    for b, base in enumerate(BASES):
        for v, variant in enumerate(TRAIN_VARIANTS):
            first = (b * len(TRAIN_VARIANTS) + v) * SENTENCES_PER_VOICE
            for k in range(SENTENCES_PER_VOICE):
                s = (first + k) % len(SENTENCES)
                items.append(("udt-%s%s-%d" % (base, variant, s), base + variant, (140, 175, 200)[(k + v) % 3],
                              (35, 50, 70)[(k + b) % 3], SENTENCES[s]))
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        return list(pool.map(utterance, items))


def frame_labels(frames, phones, classes):
    centres = (np.arange(len(frames)) * 160 + 200) / RATE
    labels = np.full(len(frames), classes.index(".pau"), np.uint16)
    for phone, start, end in phones:
        labels[(centres >= start) & (centres < end)] = classes.index(phone) if phone in classes else len(classes)
    return labels


def train_udt(recordings):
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
           "flags=1", "epochs=4", "lr=0.002", "decay=0.7", "momentum=0.9", "batch=32",
           "time_mask=0.1", "freq_mask=0.1", "device=CPUx1", "verbosity=1"]
    with open(path("udt.job"), "w") as f:
        f.write("\n".join(job) + "\n")
    log = tool(TRAIN, "train", path("udt.job"))
    print("UDT net: " + log.replace("\r", "\n").strip().splitlines()[-1])
    tool(NET, "create", "--sizes", ",".join(map(str, sizes)), "--kinds", ",".join(str(k & 7) for k in kinds),
         "--bias", ",".join(str(k >> 7) for k in kinds), "--weights", path("udt-net.f32"), "--form", "c",
         "-o", path("udt-net.rec"))
    for name in ("udt-set.f32", "udt-set.labels"):
        os.remove(path(name))
    return phonemes


def subframes():
    return sum(1 << (o + LEFT) for o in OFFSETS)


def names(phones, name):
    """A names object of one centre state a phone, in net output order, ".pau" last."""
    with open(path(name + ".txt"), "w") as f:
        for p in phones:
            vowel = p[0] in "aeiouAEIOUV@03"
            f.write("phone %s centre %s %d %d\n" % (p, "v" if vowel else "c", 40 if vowel else 20, 250 if vowel else 150))
    tool(SEARCH, "names", "--phone-set", path(name + ".txt"), "-o", path(name + ".rec"))
    return path(name + ".rec")


def bank(eft_task):
    """The background bank of the enrollment task: the phrase said by the bank voices."""
    jobs = [(v, r, path("bank-%s-%d" % (v, r))) for v in BANK_VOICES for r in BANK_RATES]

    def say(job):
        voice, rate, name = job
        tool(SPEAK, "--voice", voice, "--rate", rate, "--text", KEYWORD, "-o", name + "-raw.wav", env=NO_LEAK_CHECK)
        tool("sox", "-R", name + "-raw.wav", "-r", RATE, "-b", 16, "-c", 1, name + ".wav", "pad", 0.4, 0.4)
        os.remove(name + "-raw.wav")
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        list(pool.map(say, jobs))
    with open(path("bank-voices.txt"), "w") as f:
        f.write("".join("%s %s.wav\n" % (v, name) for v, _, name in jobs))
    print(tool(ADAPT, "bg-bank", eft_task, "--voices", path("bank-voices.txt"), "-o", path("bank.rec")).strip())
    for _, _, name in jobs:
        os.remove(name + ".wav")
    return path("bank.rec")


def text_to_phones(phonemes):
    """ttp.rec: the dictionary's words as espeak-ng writes them, learnt letter rules, the rules."""
    words = sorted(set(w for s in SENTENCES for w in re.findall(r"[a-z]+", s)) | set(PHRASE_WORDS))

    # One clause a word: espeak-ng writes each on its own line.
    out = subprocess.run(["espeak-ng", "-q", "-x", "--sep=_", "-v", "en-us"], input="".join(w + ".\n" for w in words),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    if len(out) != len(words):
        raise RuntimeError("espeak-ng wrote %d lines for %d words" % (len(out), len(words)))
    # Stress marks go; pause and intonation marks (":", ";", "!") are no phonemes.
    phones = [[mnemonic(p) for p in line.replace("'", "").replace(",", "").split("_") if p and p not in ":;!?"]
              for line in out]
    known = set(phonemes)
    entries = {w: p for w, p in zip(words, phones) if p and all(n in known for n in p)}
    if not set(PHRASE_WORDS) <= set(entries):
        raise RuntimeError("espeak-ng gave phonemes the UDT net lacks for a phrase word: %s"
                           % {w: p for w, p in zip(words, phones) if w in PHRASE_WORDS})
    with open(path("ttp-dict.txt"), "w") as f:
        f.write("".join("%s\t-\t%s\n" % (w, " ".join(p)) for w, p in sorted(entries.items())))
    with open(path("ttp-phones.txt"), "w") as f:
        f.write(". " + " ".join(phonemes) + "\n")
    with open(path("ttp-norm.txt"), "w") as f:
        f.write(NORM_RULES)
    with open(path("ttp-letters.txt"), "w") as f:
        f.write(tool(TTP, "train", "--dict", path("ttp-dict.txt")))
    tool(TTP, "phones", "--dict", path("ttp-dict.txt"), "--phones", path("ttp-phones.txt"), "--letters",
         path("ttp-letters.txt"), "--norm", path("ttp-norm.txt"), "--save", path("ttp.rec"))
    # A search over the UDT names for the spotting templates of UDT users, which adaptation
    # replaces by each user's own: the first phrase word.
    with open(path("udt-grammar.txt"), "w") as f:
        f.write("g = %s ;\ngarbage: $g 1250;\n" % PHRASE_WORDS[0])
    with open(path("udt-dict.txt"), "w") as f:
        f.write("%s %s\n" % (PHRASE_WORDS[0], " ".join(entries[PHRASE_WORDS[0]])))
    tool(GRAMMAR, "compile", path("udt-grammar.txt"), "--names", path("udt-names.rec"), "--dict", path("udt-dict.txt"),
         "--keep-case", "-o", path("udt-search.rec"))
    return path("ttp.rec"), len(entries)


def main():
    # Whatever an earlier run left is no test data of this run (a skip leaves none).
    os.makedirs(WORK, exist_ok=True)
    for stale in ("task-data.txt", "eft-task.rec", "udt-task.rec", "eft-enroll-task.rec", "udt-search.rec"):
        if os.path.exists(path(stale)):
            os.remove(path(stale))
    if not os.path.exists(keyword("figures.txt")) or not os.path.exists(keyword("net-c.rec")):
        print("skipped: no trained keyword model in %s (the e2e_keyword_model fixture)" % KEYWORD_DIR)
        return 77
    for program in ("espeak-ng", "sox"):  # espeak-ng: the dictionary's phonemes
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77

    # EFT: the keyword model's parts and a compiled search over its classes.
    with open(keyword("figures.txt")) as f:
        keyword_phones = next(l for l in f if l.startswith("keyword phones:")).split(":", 1)[1].split()
    classes = list(dict.fromkeys(keyword_phones))
    with open(keyword("keyword.json")) as f:
        description = json.load(f)
    ctx = next(e for e in description["elements"] if e["type"] == "featfilter-context")["settings"]["config"]
    eft_context = "%d,%d,%d" % (ctx["left"], ctx["right"], ctx["blocks"][0][3])
    eft_names = names(classes, "eft-names")
    # Each frame of the phrase scores against a garbage reference of ln(10^-5) x 12.5 (about
    # ln 0.006): enrollment audio holds the phrase, so the search aligns it rather than tests it,
    # and a phone keeps its frames while the net gives it more than that. A reference of a
    # quarter, as the keyword spotter uses, ends the phrase where the net's last phone weakens,
    # up to 180 ms before it is over; much lower, and the first phone takes in the lead-in.
    with open(path("eft-grammar.txt"), "w") as f:
        f.write("g = %s ;\ngarbage: $g 1250;\n" % KEYWORD)
    words = KEYWORD.split()
    with open(path("eft-dict.txt"), "w") as f:
        f.write("hey %s\nquillwren %s\n" % (" ".join(keyword_phones[:2]), " ".join(keyword_phones[2:])))
    assert len(words) == 2 and len(keyword_phones) == 8, keyword_phones
    tool(GRAMMAR, "compile", path("eft-grammar.txt"), "--names", eft_names, "--dict", path("eft-dict.txt"),
         "--keep-case", "-o", path("eft-search.rec"))
    stage("EFT parts")

    # UDT: a phoneme net trained on the training voices.
    recordings = corpus()
    stage("UDT corpus: %d recordings, %d frames" % (len(recordings), sum(len(f) for f, _ in recordings)))
    phonemes = train_udt(recordings)
    udt_names = names(phonemes, "udt-names")
    stage("UDT net over %d phonemes" % len(phonemes))

    noises = []
    for colour in ("white", "pink", "brown"):
        noises += ["--noise", path(colour + ".wav")]
        tool("sox", "-R", "-n", "-r", RATE, "-b", 16, "-c", 1, path(colour + ".wav"), "synth", 2, colour + "noise",
             "vol", 0.3)
    common = ["--fbank", keyword("fbank-norm.rec"), "--params", PARAMS] + noises
    eft_parts = ["--kind", "EFT", "--task-id", "adapt-test-eft", "--net", keyword("net-c.rec"), "--context", eft_context,
                 "--names", eft_names, "--search", path("eft-search.rec")] + common
    print(tool(ADAPT, "taskgen", *eft_parts, "-o", path("eft-task.rec")).strip())
    print(tool(ADAPT, "taskgen", *eft_parts, "--background", bank(path("eft-task.rec")), "--training",
               "-o", path("eft-enroll-task.rec")).strip())
    stage("enrollment task")
    ttp, entries = text_to_phones(phonemes)
    stage("text to phones: %d words" % entries)
    print(tool(ADAPT, "taskgen", "--kind", "UDT", "--task-id", "adapt-test-udt", "--net", path("udt-net.rec"),
               "--context", "%d,%d,%d" % (LEFT, RIGHT, subframes()), "--names", udt_names,
               "--phone-states", PHONE_STATES, "--text-to-phones", ttp, "--training", "-o", path("udt-task.rec"),
               *common).strip())
    held = [b + v for b in BASES for v in HELD_OUT_VARIANTS]
    with open(path("task-data.txt"), "w") as f:
        f.write("eft eft-task.rec\nudt udt-task.rec\neft-enroll eft-enroll-task.rec\neft-phrase %s\neft-phones %s\n"
                "held-out-voices %s\nudt-phonemes %s\nbank-voices %s\nudt-search udt-search.rec\nudt-phrase %s\n"
                % (KEYWORD, " ".join(keyword_phones), " ".join(held), " ".join(phonemes), " ".join(BANK_VOICES),
                   " ".join(PHRASE_WORDS[:2])))
    stage("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
