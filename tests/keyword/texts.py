"""What the corpus's voices say: the wake phrases, requests, near misses, and thousands of other
English sentences (the fortune cookies Debian packages, filtered to plain sentences of 4-16
words), split once by a hash of each sentence into the training share and the held-out share,
so that no held-out sentence is ever trained on.
"""
import glob
import os
import re
import zlib

FORTUNES = "/usr/share/games/fortunes"
# Collections left out: verse, code, lists and definitions, and the ones Debian marks offensive
# or that are mostly names and jargon.
SKIPPED = {"art", "ascii-art", "drugs", "ethnic", "politics", "sex", "debian", "linux", "linuxcookie",
           "computers", "perl", "paradoxum", "zippy", "startrek", "songs-poems", "miscellaneous",
           "definitions", "riddles", "platitudes", "tao", "translate-me"}
HELD_OUT_SHARE = 20  # % of the sentences, by hash
DEV_SHARE = 5

KEYWORD = "hey velmora"
SECOND = "ok velmora"
# How festival's voices of other languages are made to say "ok" as people do ("okay"): read as
# written, they say the word "ok" [ok].
OKAY = {"cs": "okej", "it": "okei", "fi": "okei", "ca": "okay", "ru": "okay"}


def second_phrase(language):
    """The second phrase as a voice of `language` ("en", "cs", ...) is made to say it."""
    return SECOND.replace("ok", OKAY[language], 1) if language in OKAY else SECOND

# Requests after the phrase: the training ones, and the held-out measurement's.
REQUESTS = ["turn the music up a little", "read me the last message", "navigate to the nearest fuel station",
            "set a timer for seven minutes", "answer the call from the office", "pause the podcast",
            "skip this song", "call my sister", "what is the weather like tomorrow", "turn down the fan"]
HELD_OUT_REQUESTS = ["play some jazz", "what is the time", "take me home", "call my brother",
                     "open the sunroof a little", "how far is the next petrol station"]
# Close negatives training hears: "hey" and another name, and words sharing the phrase's start
# ("vel-", "velm-") or end ("-mora", "-ora"). None is a near miss of the held-out measurement.
CLOSE_NEGATIVES = [
    "hey selma", "hey thelma", "hey paloma", "hey marlena", "hey valerie", "hey nora", "hey laura",
    "hey pandora", "hey aurora", "hey fedora", "hey vilma", "hey elvira", "hey melvin", "hey victoria",
    "hey homer", "hey gloria", "hey velvet", "hey morocco", "hey belmont", "hey delmar",
    "velvet curtains in the hall", "the velcro straps came loose", "a velvet moth", "vel and mora",
    "a new camera for aurora", "the menorah on the table", "an angora sweater", "signora, more coffee",
    "the flora of the valley", "a fedora and a coat", "elmore drove to the store", "hey, tell me more",
    "hey velvet, more of it", "say hey to the elm tree", "hey helmut", "well, more or less velvet",
    "ok selma", "okay, tell me more", "ok, the camera is fine", "okay thelma", "ok nora, let us go",
    "okay, more of the velvet", "ok, call me later", "okay aurora"]
# The held-out measurement's near misses: never trained on.
NEAR_MISSES = ["hey velma", "hey vera", "well more", "hey elmo", "velvet morning", "hey velma, play some jazz",
               "hey vera, what is the time", "hey elmo, take me home", "hey melanie, call my brother",
               "the elm by the velodrome", "hey bella, open the window", "ok velma, what is the time",
               "okay, open the window", "well, more or less on time", "a velvet morning in the hills"]


def _plain_sentences():
    found = set()
    for path in sorted(glob.glob(os.path.join(FORTUNES, "*"))):
        name = os.path.basename(path)
        if "." in name or name in SKIPPED or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for cookie in text.split("\n%\n"):
            # Attributions ("-- Mark Twain") are not sentences.
            body = " ".join(l.strip() for l in cookie.splitlines() if not l.strip().startswith("--"))
            for s in re.split(r"(?<=[.!?])\s+", body):
                s = s.strip().strip('"')
                words = s.split()
                if 4 <= len(words) <= 16 and re.fullmatch(r"[A-Za-z ,.'?!;-]+", s) and not re.search(r"[A-Z]{3}", s) \
                        and not re.search(r"\bvel|mora\b", s, re.I):
                    found.add(s)
    return sorted(found)


def sentences():
    """(training, development, held-out) sentences; empty lists when the fortunes are not
    installed. Development sentences pick the best epoch of a training; the held-out ones are
    for the measurement alone."""
    shares = {"train": [], "dev": [], "held": []}
    for s in _plain_sentences():
        share = zlib.crc32(s.encode()) % 100
        shares["held" if share < HELD_OUT_SHARE else "dev" if share < HELD_OUT_SHARE + DEV_SHARE else "train"].append(s)
    return shares["train"], shares["dev"], shares["held"]
