#!/usr/bin/python3
"""The adaptation tests' task data, made once per build tree (the wakeword_adapt_task_data fixture).

EFT: the keyword model of the e2e_keyword_model fixture (its net, filter bank and context, taken
as they are, never retrained), its classes as a names object (wwe-search) and the phrase's
search compiled from a grammar and a dictionary of espeak-ng's phonemes (wwe-grammar).

UDT: the committed phone net over espeak-ng's phoneme mnemonics (phone set B) of
tests/adapt/udt-net/ (made by scripts/make-udt-net.py over the keyword model's filter bank, which
it must still be: a net of another filter bank is refused). Its names object lists the net's
phonemes, then ".pau"; its phone loop holds a phone for at least PHONE_STATES frames.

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

usage: make_task_data.py wwe-speak wwe-search wwe-grammar wwe-adapt wwe-ttp keyword-model-dir params.txt
                         out-dir
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keyword"))
from common import in_dir, tool  # noqa: E402
from udt_net import BASES, HELD_OUT_VARIANTS, RATE, SENTENCES, mnemonic  # noqa: E402
from adapt_common import speak_batch  # noqa: E402

try:
    import festival_speech  # noqa: E402
except ImportError:
    festival_speech = None

SPEAK, SEARCH, GRAMMAR, ADAPT, TTP, KEYWORD_DIR, PARAMS, WORK = sys.argv[1:9]
path = in_dir(WORK)
keyword = in_dir(KEYWORD_DIR)
KEYWORD = "hey quillwren"
UDT_NET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udt-net")
# Words of user-defined phrases that the tests enroll by their text; the first two are the phrase.
PHRASE_WORDS = ["hello", "marvin", "okay", "wake", "up"]
# Background voices of the enrollment task's bank: training voices of the keyword model.
BANK_VOICES = ["en-us", "en-us+m1", "en-us+m4", "en-us+f1", "en-us+f4", "en", "en+m3", "en+m6", "en+f2", "en+f5"]
BANK_RATES = (150, 190)
# A voice of another synthesizer that the keyword model, made from espeak-ng alone, does not
# spot even once enrollment has adapted it (see unlearnable_takes); its enrollment styles.
UNLEARNABLE_VOICE = "ked_diphone"
UNLEARNABLE_STYLES = [(150, 50), (165, 50), (180, 50)]
# Text normalisation of a typed phrase: lower case, no punctuation.
NORM_RULES = "([A-Z]+)\t\\1+32\n[,.!?;:]\t\n"
# States of a phone in the UDT phone loop, so its shortest stay in frames: with three, the small
# net's flickers between frames come out as 30 ms phones.
PHONE_STATES = 5
started = time.monotonic()


def stage(what):
    print("[%6.1f s] %s" % (time.monotonic() - started, what), flush=True)


def committed_net():
    """The committed UDT net's phonemes (".pau" not among them) and context, after checking that
    it was made over the keyword model's filter bank."""
    with open(os.path.join(UDT_NET, "net.txt")) as f:
        info = dict(line.rstrip("\n").split(" ", 1) for line in f if " " in line)
    with open(keyword("fbank-norm.rec"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    if info.get("fbank-sha256") != digest:
        raise RuntimeError("tests/adapt/udt-net was made over another filter bank than the keyword model's: "
                           "remake it with scripts/make-udt-net.py")
    shutil.copyfile(os.path.join(UDT_NET, "udt-net.rec"), path("udt-net.rec"))
    return [p for p in info["phonemes"].split() if p != ".pau"], info["context"]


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

    def pad(job):
        name = job[2]
        tool("sox", "-R", name + "-raw.wav", "-r", RATE, "-b", 16, "-c", 1, name + ".wav", "pad", 0.4, 0.4)
        os.remove(name + "-raw.wav")
    workers = len(os.sched_getaffinity(0))
    # The speech in one wwe-speak run a worker, not one a take.
    speak_batch(SPEAK, [(voice, rate, 50, KEYWORD, name + "-raw.wav") for voice, rate, name in jobs],
                workers=min(workers, len(jobs)))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(pad, jobs))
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


def unlearnable_takes():
    """takes/<voice>-<rate>-<pitch>.wav of the phrase by UNLEARNABLE_VOICE, 400 ms of silence
    before and 800 ms after; the manifest's "unlearnable-voice" line, or "" without festival."""
    if festival_speech is None or UNLEARNABLE_VOICE not in festival_speech.available():
        return ""
    import numpy as np
    import scipy.io.wavfile
    os.makedirs(path("takes"), exist_ok=True)
    items = [("%s-%d-%d" % (UNLEARNABLE_VOICE, r, p), UNLEARNABLE_VOICE, r, p, KEYWORD) for r, p in UNLEARNABLE_STYLES]
    said = festival_speech.speak_all(items, path("festival"))
    if any(s is None for s in said):
        return ""
    for (name, *_), (samples, _) in zip(items, said):
        x = np.concatenate([np.zeros(RATE * 2 // 5), samples, np.zeros(RATE * 4 // 5)])
        scipy.io.wavfile.write(os.path.join(path("takes"), name + ".wav"), RATE, np.clip(np.round(x), -32768, 32767).astype(np.int16))
    return "unlearnable-voice %s\n" % UNLEARNABLE_VOICE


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
    assert len(words) == 2 and len(keyword_phones) == 9, keyword_phones
    tool(GRAMMAR, "compile", path("eft-grammar.txt"), "--names", eft_names, "--dict", path("eft-dict.txt"),
         "--keep-case", "-o", path("eft-search.rec"))
    stage("EFT parts")

    # UDT: the committed phone net.
    phonemes, udt_context = committed_net()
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
               "--context", udt_context, "--names", udt_names,
               "--phone-states", PHONE_STATES, "--text-to-phones", ttp, "--training", "-o", path("udt-task.rec"),
               *common).strip())
    held = [b + v for b in BASES for v in HELD_OUT_VARIANTS]
    with open(path("task-data.txt"), "w") as f:
        f.write("eft eft-task.rec\nudt udt-task.rec\neft-enroll eft-enroll-task.rec\neft-phrase %s\neft-phones %s\n"
                "held-out-voices %s\nudt-phonemes %s\nbank-voices %s\nudt-search udt-search.rec\nudt-phrase %s\n"
                % (KEYWORD, " ".join(keyword_phones), " ".join(held), " ".join(phonemes), " ".join(BANK_VOICES),
                   " ".join(PHRASE_WORDS[:2])))
        f.write(unlearnable_takes())
    stage("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
