"""What the corpus's voices say: the wake phrases, requests, near misses, and thousands of other
English sentences (the fortune cookies Debian packages, filtered to plain sentences of 4-16
words), split once by a hash of each sentence into the training share and the held-out share,
so that no held-out sentence is ever trained on.
"""
import functools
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


# Festival's Catalan voice reads "hey" and "okay" by its letter rules as "@ n j" and "u: k A: n
# j": it says "ei" and "oquei" as people do. The split's recipes and shares spell them so (the
# earlier recipes' corpora stay as they were).
HEY = {"ca": "ei"}
SPELT_OKAY = {"ca": "oquei"}


def second_phrase(language, spell=False):
    """The second phrase as a voice of `language` ("en", "cs", ...) is made to say it; `spell`:
    as the split spells it."""
    okay = SPELT_OKAY.get(language) if spell else None
    okay = okay or OKAY.get(language)
    return SECOND.replace("ok", okay, 1) if okay else SECOND


def first_phrase(language):
    """The first phrase as a voice of `language` is made to say it (the split's spelling)."""
    return KEYWORD.replace("hey", HEY[language], 1) if language in HEY else KEYWORD


def phrase_spellings():
    """Every spelling of each phrase: (first phrase's, second phrase's)."""
    return ({KEYWORD} | {first_phrase(l) for l in HEY},
            {SECOND} | {second_phrase(l, spell) for l in OKAY for spell in (False, True)})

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


# ---------------------------------------------------------------------------------------------
# Near misses made from the phrase, many of them: what a car hears that shares the phrase's head
# ("hey vel-"), its tail ("-mora", "more a"), its vowels, "hey" before other names, "ok" before
# other words, and words run together into the phrase's tail. Split by a hash of the text into
# the training share (hard negatives the model learns from), the development share (where the
# operating point and the qualifier's threshold are chosen) and the test share (the figures).

# Names after "hey" or "ok": ones that share the phrase's consonants and vowels first, then
# other names people give their things.
NAMES = [
    "velma", "thelma", "selma", "elmo", "vera", "wilma", "melba", "elmer", "delma", "zelma", "belma",
    "valora", "elmora", "palmora", "pomona", "ramona", "winona", "verona", "helena", "hermana", "belmondo",
    "elvira", "melinda", "belinda", "malora", "fedora", "pandora", "aurora", "isadora", "theodora", "dora",
    "nora", "cora", "laura", "flora", "lorna", "norma", "gemma", "emma", "della", "stella", "bella", "ella",
    "delmar", "elmore", "fillmore", "gilmore", "baltimore", "seymour", "velasquez", "vermont", "belmont",
    "selena", "marlena", "magdalena", "madonna", "vanessa", "veronica", "victoria", "valerie", "valencia",
    "melanie", "melody", "mallory", "marjory", "morris", "maura", "moira", "mira", "myra", "elora", "elena",
    "alexa", "siri", "google", "cortana", "jarvis", "computer", "buddy", "there", "you", "man", "guys",
    "mom", "dad", "honey", "kelly", "shelly", "ellie", "freddie", "teddy", "eddie", "betty", "henry", "kevin",
    "helmut", "wellington", "selmer", "palmer", "elder", "melvin", "melville", "wendell", "velcro",
]
# Words that share the phrase's head, and its tail.
HEADS = ["vel", "well", "bell", "fell", "sell", "tell", "dell", "hell", "shell", "gel", "val", "bel", "mel",
         "velvet", "velcro", "velour", "vellum", "veldt", "velocity", "welcome", "wealth", "health", "elm"]
TAILS = ["more", "more a", "mora", "morra", "moral", "morrow", "more of", "mortar", "mole", "mower", "mara",
         "murmur", "memory", "camera", "zamora", "sonora", "menorah", "gomorrah", "andorra", "angora",
         "remora", "aura", "ora", "ah", "amora", "omaha"]
# What stands before them: "hey", "ok" and words that end in the vowel of "hey".
STARTS = ["hey", "they", "say", "pay", "okay", "ok"]
# Heads run together with a tail: the short ones that "vel" could be heard as.
SHORT_HEADS = ["vel", "well", "bell", "sell", "tell", "fell", "mel", "val", "el"]
# "hey" or "hay" before a "vel-" word and a "-mora" word says the phrase itself: never a near miss.
PHRASE_HEADS = {"hey", "a", "hey there"}
PHRASE_BODY = {"vel", "bel", "val", "well", "mel"}
PHRASE_TAILS = {"more a", "mora", "morra", "amora", "more", "ora", "mara", "more of"}
# Carriers a near miss is said in: alone, before a request, in a sentence.
CARRIERS = ["{}", "{}, " + "{request}", "i said {} yesterday", "{} is what she called it", "{}, are you there",
            "we drove past {} again", "{}, how are you", "tell {} i will be late"]
ALL_REQUESTS = REQUESTS + HELD_OUT_REQUESTS + [
    "play the next song", "turn on the radio", "find a parking spot", "read my messages", "call home",
    "what is on my calendar", "play something relaxing", "turn off the lights", "how long until we arrive"]
NEAR_SHARES = {"train": 60, "dev": 20, "test": 20}  # % of the made near misses, by hash


def _is_phrase(start, head, tail):
    """Whether the parts say the wake phrase itself (or its second phrase), or it with no more than
    its last vowel changed ("hey vel moral"): a listener would hear the phrase."""
    return head in PHRASE_BODY and start in PHRASE_HEADS | {"ok", "okay"} and \
        (tail in PHRASE_TAILS or tail.startswith(("mo", "ma")))


# A near miss differs from each of the search's chains (the phrases, the keyword without its h,
# with its first vowel reduced), as libespeak-ng's American voice says them, by at least
# MIN_PHONE_EDITS phones over the stretch of it that comes closest, and by at least
# MIN_SOUNDALIKE_CHANGES phones in every stretch as long as the chain: a listener hears it as
# another phrase. "hey velma" (two phones fewer) is a near miss; "hey melmora" or "pay bell
# mara" (one or two phones changed, the rhythm kept) sound like the phrase said unclearly.
MIN_PHONE_EDITS = 2
MIN_SOUNDALIKE_CHANGES = 3
CHAINS = ("h eI v E l m o@ r @", "eI v E l m o@ r @", "oU k eI v E l m o@ r @", "h eI v @ l m o@ r @",
          "eI v @ l m o@ r @", "oU k eI v @ l m o@ r @")


def said_phones(lines, voice="en-us"):
    """Each line's phones as libespeak-ng says them (stress marks left out), in one process."""
    import subprocess
    out = subprocess.run(["espeak-ng", "-q", "-x", "--sep= ", "-v", voice],
                         input="".join(l.replace(".", " ") + ".\n" for l in lines),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    said = [[p.strip("'%,=") for p in line.split() if p.strip("'%,=")] for line in out if line.strip()]
    if len(said) != len(lines):
        raise RuntimeError("espeak-ng said %d lines for %d" % (len(said), len(lines)))
    return said


def closest_edits(phones, chain):
    """The fewest edits that turn some stretch of `phones` into `chain` (the stretch's start and
    end free)."""
    previous = [0] * (len(phones) + 1)  # an empty chain matches anywhere
    for k, want in enumerate(chain, 1):
        current = [k] + [0] * len(phones)
        for j, have in enumerate(phones, 1):
            current[j] = min(previous[j - 1] + (have != want), previous[j] + 1, current[j - 1] + 1)
        previous = current
    return min(previous)


def fewest_changes(phones, chain):
    """The fewest phones that differ between `chain` and a stretch of `phones` as long as it."""
    n = len(chain)
    return min((sum(a != b for a, b in zip(phones[k:k + n], chain)) for k in range(len(phones) - n + 1)),
               default=n)


def far_from_chains(phones):
    return all(closest_edits(phones, c.split()) >= MIN_PHONE_EDITS and
               fewest_changes(phones, c.split()) >= MIN_SOUNDALIKE_CHANGES for c in CHAINS)


@functools.lru_cache(maxsize=None)
def made_near_misses():
    """Every near miss the rules make (without carriers), sorted: "hey" / "ok" / "okay" before each
    name, a start, a head and a tail run together ("they sell more", "pay well mora"), heads and
    tails alone after a start, and the words of the phrase taken apart ("hey vel", "velmo", ...)."""
    made = set()
    for name in NAMES:
        for start in ("hey", "ok", "okay"):
            made.add("%s %s" % (start, name))
    for start in STARTS:
        made.update("%s %s" % (start, head) for head in HEADS)
        made.update("%s %s" % (start, tail) for tail in TAILS)
        made.update("%s %s %s" % (start, head, tail) for head in SHORT_HEADS for tail in TAILS[:12]
                    if not _is_phrase(start, head, tail))
    made |= {"hey vel", "hey velm", "velmo", "hey elm", "hey el mora", "hey mora", "ok mora", "ok vel",
             "hey velmo", "hey helmora", "hey fellmore", "hey melmora", "hey vermora", "hey velnora"}
    phrase = re.compile(r"\bvelmora\b")
    candidates = sorted(m for m in made if not phrase.search(m) and m not in (KEYWORD, SECOND))
    return tuple(m for m, p in zip(candidates, said_phones(candidates)) if far_from_chains(p))


def share_of(text):
    """The share ("train", "dev" or "test") a made text falls in, by its hash (NEAR_SHARES)."""
    h, low = zlib.crc32(text.encode()) % 100, 0
    for name, width in NEAR_SHARES.items():
        low += width
        if h < low:
            return name
    return name


def near_misses(share):
    """The near misses of a share ("train", "dev" or "test"), each in a carrier of its own (drawn
    by its hash), sorted. Training's own close negatives belong to no other share."""
    out = []
    for text in made_near_misses():
        if share_of(text) == share and text not in CLOSE_NEGATIVES:
            h = zlib.crc32(text.encode())
            carrier = CARRIERS[(h // 100) % len(CARRIERS)]
            request = ALL_REQUESTS[(h // 1000) % len(ALL_REQUESTS)]
            out.append(carrier.replace("{request}", request).format(text))
    return out


# Requests a car hears with nothing of the phrase in them, made from templates and split by hash
# like the near misses: other speech of the kind the device hears most.
REQUEST_TEMPLATES = [
    "play {music}", "play some {music} please", "put on {music}", "call {person}", "text {person} that i am on my way",
    "navigate to {place}", "how long to {place}", "find {place} near me", "take me to {place}",
    "turn the {thing} {updown}", "set the {thing} to {number}", "what is the {info}", "read me the {info}",
    "remind me to {task} at {number}", "add {task} to my list", "is there traffic on the way to {place}",
    "skip to the next {unit}", "go back one {unit}", "pause the {unit}", "who is singing this {unit}"]
REQUEST_SLOTS = {
    "music": ["jazz", "the news", "my driving playlist", "some classical music", "the latest podcast",
              "something upbeat", "the radio", "country music", "the album from yesterday"],
    "person": ["mum", "my brother", "the office", "john", "sarah", "the garage", "grandma", "my boss", "peter"],
    "place": ["the airport", "work", "the nearest petrol station", "a coffee shop", "the train station",
              "the supermarket", "home", "the hospital", "the city centre"],
    "thing": ["volume", "fan", "temperature", "heating", "air conditioning", "brightness"],
    "updown": ["up", "down", "off", "on", "up a bit", "all the way down"],
    "number": ["three", "five", "seven thirty", "twenty one", "noon", "half past six"],
    "info": ["weather", "time", "battery level", "next appointment", "last message", "traffic report"],
    "task": ["buy milk", "call the dentist", "pick up the kids", "charge the car", "book a table"],
    "unit": ["song", "track", "episode", "chapter", "station"],
}


def made_requests():
    """Every request the templates make with each slot's words in turn (not every combination),
    sorted."""
    made = set()
    for template in REQUEST_TEMPLATES:
        slots = re.findall(r"{(\w+)}", template)
        widest = max(len(REQUEST_SLOTS[s]) for s in slots)
        for k in range(widest * 2):
            made.add(template.format(**{s: REQUEST_SLOTS[s][(k * (1 + j)) % len(REQUEST_SLOTS[s])]
                                        for j, s in enumerate(slots)}))
    return sorted(made)


def requests(share):
    """The made requests of a share ("train", "dev" or "test")."""
    return [t for t in made_requests() if share_of(t) == share]
