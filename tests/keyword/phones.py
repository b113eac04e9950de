"""The acoustic model's phone classes, the mappings of each synthesizer's phones into them, and
the alignment of a spoken wake phrase with its reference phones.

The model learns English phones in general from more than one synthesizer: libespeak-ng's
English voices, festival's English voices, and festival's voices of other languages reading
English text (accents). Each names its phones its own way; every name maps here to one of the
classes, named as libespeak-ng's English phoneme mnemonics (what wwe-speak reports), or to None
for a pause. English voices map by phoneme, accent voices by sound: each of their phones goes to
the English class an English listener would hear.

Run it (/usr/bin/python3 phones.py) to check the mappings against the phones the voices really
say and how every voice says the wake phrases.
"""
import os
import re
import subprocess
import sys
import tempfile

# Consonants, then vowels. Background (silence, noise) is the model's own class, not one of these.
CLASSES = ["p", "b", "t", "d", "k", "g", "f", "v", "T", "D", "s", "z", "S", "Z", "h", "tS", "dZ",
           "m", "n", "N", "l", "r", "w", "j",
           "i:", "I", "E", "a", "A:", "V", "O:", "U", "u:", "@", "3:",
           "eI", "aI", "OI", "aU", "oU", "o@", "A@", "e@", "i@", "U@"]
VOWELS = frozenset(CLASSES[CLASSES.index("i:"):])

# libespeak-ng's English phonemes (every name its English phoneme tables define) -> class.
# Variants go to their phoneme: flaps and glottal stops of t to t, syllabic l and n to l and n,
# the triphthongs to their diphthong, "0" (lot) to A:, ";" (the glide espeak-ng puts between i:
# and a vowel, a phoneme event of its own) to j, "x" (loch) to h, "a:" (a spelt-out "AAAH") to A:.
ESPEAK = {
    "p": "p", "b": "b", "t": "t", "t#": "t", "t2": "t", "t[": "t", "?": "t", "d": "d", "d#": "d",
    "d[": "d", "k": "k", "g": "g", "f": "f", "v": "v", "T": "T", "D": "D", "s": "s", "z": "z",
    "z#": "z", "z/2": "z", "S": "S", "Z": "Z", "h": "h", "x": "h", "tS": "tS", "dZ": "dZ",
    "m": "m", "n": "n", "n-": "n", "N": "N", "l": "l", "l/": "l", "l/2": "l", "@L": "l",
    "r": "r", "r-": "r", "r/": "r", "w": "w", "w#": "w", "j": "j", ";": "j",
    "i": "i:", "i:": "i:", "I": "I", "I#": "I", "I2": "I", "I2#": "I", "IR": "I",
    "E": "E", "E#": "E", "E2": "E", "e#": "E", "a": "a", "a2": "a", "aa": "a", "a/": "a",
    "A:": "A:", "a:": "A:", "A#": "A:", "0": "A:", "0#": "A:", "02": "A:", "A~": "A:",
    "V": "V", "VR": "V", "O:": "O:", "O": "O:", "O2": "O:", "O~": "O:", "U": "U", "u:": "u:",
    "@": "@", "@-": "@", "@2": "@", "@5": "@", "@#": "@", "a#": "@", "a#2": "@",
    "3": "3:", "3:": "3:", "e:": "eI", "eI": "eI", "aI": "aI", "aI2": "aI", "aI3": "aI",
    "aI@": "aI", "OI": "OI", "aU": "aU", "aU@": "aU", "oU": "oU", "oU#": "oU", "o:": "oU",
    "@U": "oU", "o@": "o@", "O@": "o@", "A@": "A@", "e@": "e@", "i@": "i@", "i@3": "i@", "U@": "U@",
}
# Voices whose phoneme sounds other than the table says: the non-rhotic ones' unstressed "3"
# (letter) is a schwa, and RP's "aa" (bath) is the vowel of palm.
ESPEAK_BY_VOICE = {
    **{v: {"3": "@"} for v in ("en", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbclan", "en-gb-x-gbcwmd")},
    "en-gb-x-rp": {"3": "@", "aa": "A:"},
}


def espeak_class(name, voice=None):
    """The class of a libespeak-ng English phoneme (stress marks stripped), None for a pause.
    `voice` (e.g. "en-gb-x-rp+f3") gives the accent's own sound where it differs. A name no
    English voice says raises KeyError."""
    if name.startswith("_") or name == "||":
        return None
    by_voice = ESPEAK_BY_VOICE.get((voice or "").split("+")[0], {})
    return by_voice.get(name) or ESPEAK[name]


# Festival's English voices (the "radio" phone set).
RADIO = {
    "aa": "A:", "ae": "a", "ah": "V", "ao": "O:", "aw": "aU", "ax": "@", "axr": "3:", "ay": "aI",
    "eh": "E", "er": "3:", "ey": "eI", "ih": "I", "iy": "i:", "ow": "oU", "oy": "OI", "uh": "U",
    "uw": "u:", "b": "b", "ch": "tS", "d": "d", "dh": "D", "dx": "t", "el": "l", "em": "m",
    "en": "n", "f": "f", "g": "g", "hh": "h", "hv": "h", "jh": "dZ", "k": "k", "l": "l", "m": "m",
    "n": "n", "nx": "n", "ng": "N", "p": "p", "r": "r", "s": "s", "sh": "S", "t": "t", "th": "T",
    "v": "v", "w": "w", "y": "j", "z": "z", "zh": "Z", "pau": None, "h#": None, "brth": None,
}
# A radio vowel before r takes the r-coloured class.
R_COLOURED = {"ao": "o@", "aa": "A@", "eh": "e@", "ae": "e@", "ih": "i@", "iy": "i@", "uh": "U@", "uw": "U@"}

# The accent voices' phones by sound. A tuple is a phone heard as two (an affricate, a palatal
# nasal or stop), its time split evenly. Short open "a" goes to V, long or stressed to A:; long
# vowels to the tense class; trills and taps to r; palatalised consonants to the plain one.
CATALAN = {  # upc_ca_ona_hts (central Catalan; "1" marks the stressed vowel)
    "ax": "@", "a": "V", "a1": "A:", "e": "E", "e1": "E", "E": "E", "E1": "E", "i": "i:", "i1": "i:",
    "o": "O:", "o1": "O:", "O": "O:", "O1": "O:", "u": "u:", "u1": "u:", "j": "j", "w": "w",
    "b": "b", "d": "d", "f": "f", "g": "g", "k": "k", "l": "l", "L": ("l", "j"), "m": "m", "n": "n",
    "J": ("n", "j"), "p": "p", "r": "r", "rr": "r", "s": "s", "S": "S", "t": "t", "z": "z", "Z": "Z",
    "pau": None, "_": None, "#": None,
}
CZECH = {  # czech_dita, czech_krb, czech_machac, czech_ph ("e:", open and long, as in "square")
    "a": "V", "a:": "A:", "e": "E", "e:": "e@", "i": "I", "i:": "i:", "o": "O:", "o:": "oU",
    "u": "U", "u:": "u:", "b": "b", "c": ("t", "s"), "c~": "tS", "ch": "h", "d": "d",
    "d~": ("d", "j"), "dz": ("d", "z"), "dz~": "dZ", "f": "f", "g": "g", "h": "h", "j": "j",
    "k": "k", "l": "l", "m": "m", "n": "n", "n*": "N", "n~": ("n", "j"), "p": "p", "r": "r",
    "r~": "r", "r~*": "r", "s": "s", "s~": "S", "t": "t", "t~": ("t", "j"), "v": "v", "z": "z",
    "z~": "Z", "#": None, "_": None,
}
ITALIAN = {  # lp_diphone, pc_diphone ("1" marks the stressed vowel)
    "i": "i:", "i1": "i:", "e": "E", "e1": "E", "E": "E", "E1": "E", "a": "V", "a1": "A:",
    "o": "O:", "o1": "O:", "O": "O:", "O1": "O:", "u": "u:", "u1": "u:", "j": "j", "w": "w",
    "p": "p", "t": "t", "k": "k", "b": "b", "d": "d", "g": "g", "f": "f", "s": "s", "S": "S",
    "v": "v", "z": "z", "Z": "Z", "ts": ("t", "s"), "tS": "tS", "dz": ("d", "z"), "dZ": "dZ",
    "m": "m", "n": "n", "J": ("n", "j"), "ng": "N", "nf": "m", "l": "l", "L": ("l", "j"),
    "r": "r", "#": None,
}
# Finnish "@" is the vowel of "ä", "7" of "ö", "&" a schwa; "y" (ü) is heard as I, long as u:.
FINNISH = {  # suo_fi_lj_diphone, hy_fi_mv_diphone
    "a": "V", "a:": "A:", "e": "E", "e:": "eI", "i": "I", "i:": "i:", "o": "O:", "o:": "oU",
    "u": "U", "u:": "u:", "y": "I", "y:": "u:", "@": "a", "@:": "a", "7": "3:", "7:": "3:", "&": "@",
    **{c + long: c for c in ("p", "t", "k", "b", "d", "g", "f", "s", "h", "v", "m", "n", "l", "r", "j", "w")
       for long in ("", ":")},
    "T": "T", "T:": "T", "D:": "D", "S": "S", "S:": "S", "z:": "z", "Z:": "Z", "N": "N", "N:": "N",
    "L": "l", "L:": "l", "#": None, "##": None,
}
RUSSIAN = {  # msu_ru_nsh_clunits (doubled vowels stressed; doubled consonants palatalised)
    "ii": "i:", "i": "I", "yy": "I", "y": "I", "uu": "u:", "u": "U", "ur": "U", "ee": "E", "e": "E",
    "oo": "O:", "aa": "A:", "a": "V", "ae": "@", "ay": "@",
    **{c: c for c in ("p", "b", "t", "d", "k", "g", "f", "v", "s", "z", "m", "n", "l", "r", "j")},
    **{c + c: c for c in ("p", "b", "t", "d", "k", "g", "f", "v", "s", "z", "m", "n", "l", "r")},
    "c": ("t", "s"), "ch": "tS", "sh": "S", "sch": "S", "zh": "Z", "h": "h", "hh": "h", "pau": None,
}
FESTIVAL_TABLES = {
    "kal_diphone": RADIO, "ked_diphone": RADIO, "cmu_us_slt_arctic_hts": RADIO,
    "upc_ca_ona_hts": CATALAN, "czech_dita": CZECH, "czech_krb": CZECH, "czech_machac": CZECH,
    "czech_ph": CZECH, "lp_diphone": ITALIAN, "pc_diphone": ITALIAN,
    "suo_fi_lj_diphone": FINNISH, "hy_fi_mv_diphone": FINNISH, "msu_ru_nsh_clunits": RUSSIAN,
}
# A vowel and a glide that English hears as one diphthong (the accent voices say "hey" as e j,
# E i, e y). The same pairs let a voice's two phones stand for a reference diphthong.
DIPHTHONGS = {
    **{("E", g): "eI" for g in ("j", "I", "i:")},
    **{(v, g): "aI" for v in ("a", "V", "A:") for g in ("j", "I", "i:")},
    **{("O:", g): "OI" for g in ("j", "I", "i:")},
    **{(v, g): "aU" for v in ("a", "V", "A:") for g in ("U", "u:", "w")},
    **{("O:", g): "oU" for g in ("U", "u:", "w")},
}


def festival_classes(voice, segments):
    """A festival voice's segments [(name, start, end)] as [(class, start, end)], class None for
    a pause: an English vowel before r r-coloured, an accent's phone heard as two split in two,
    an accent's vowel and glide heard as a diphthong joined. A name outside the voice's phone
    set raises KeyError."""
    table = FESTIVAL_TABLES[voice]
    out = []
    for k, (name, start, end) in enumerate(segments):
        if table is RADIO and k + 1 < len(segments) and segments[k + 1][0] == "r" and name in R_COLOURED:
            out.append((R_COLOURED[name], start, end))
            continue
        cls = table[name]
        parts = cls if isinstance(cls, tuple) else (cls,)
        step = (end - start) / len(parts)
        out.extend((p, start + i * step, start + (i + 1) * step) for i, p in enumerate(parts))
    return out if table is RADIO else join_diphthongs(out)


def join_diphthongs(phones):
    """A vowel and a glide heard as an English diphthong made one phone, unless the glide starts
    the next syllable (a vowel follows it)."""
    out, k = [], 0
    while k < len(phones):
        pair = tuple(p[0] for p in phones[k:k + 2])
        onset = k + 2 < len(phones) and phones[k + 2][0] in VOWELS
        if pair in DIPHTHONGS and not onset:
            out.append((DIPHTHONGS[pair], phones[k][1], phones[k + 1][2]))
            k += 2
        else:
            out.append(phones[k])
            k += 1
    return out


# What align_phrase takes for a reference phone beside the phone itself, at a cost of 1.
SOUND_ALIKE = {
    "o@": {"O:", "oU", "A:", "A@"},
    "eI": {"E"},
    "oU": {"O:", "u:"},  # u: as central Catalan says an unstressed o ("oquei")
    "@": {"V"},
    "v": {"b"},  # Catalan and Spanish say v as b ("ei belmora")
    "E": {"@"},  # the name's first vowel reduced ("v@lmora", as the search's reduced chains hear it)
}
FINAL_ALIKE = {"@": {"a", "V", "A:", "3:", "E"}}  # an unstressed final vowel said full
PAIRS = {}
for (vowel, glide), diphthong in DIPHTHONGS.items():
    PAIRS.setdefault(diphthong, set()).add((vowel, glide))
R_COLOURS = {"O:": "o@", "A:": "A@", "E": "e@", "a": "e@", "I": "i@", "i:": "i@", "U": "U@", "u:": "U@"}


def steps(said, i, reference, j):
    """The ways the voice's phones from said[i] can say reference[j]: (cost, phones used)."""
    ref, last = reference[j], j + 1 == len(reference)
    before_r = not last and reference[j + 1] == "r"
    if j == 0 and ref == "h":
        yield 1, 0  # the voice drops the first h
    if i < len(said):
        p = said[i][0]
        if p == ref:
            yield 0, 1
        elif p in SOUND_ALIKE.get(ref, ()) or (last and p in FINAL_ALIKE.get(ref, ())) or \
                (before_r and R_COLOURS.get(ref) == p):
            yield 1, 1
    if i + 1 < len(said) and (said[i][0], said[i + 1][0]) in PAIRS.get(ref, ()):
        yield 1, 2


def align_phrase(said, reference):
    """The stretch of an utterance that says a wake phrase, labelled with the reference's phones.

    `said` is [(class, start, end)] from the start of the utterance (the phrase first, pauses
    left out), `reference` the phrase's classes (e.g. h eI v E l m o@ r @). Returns [(reference
    phone, start, end)] for the phrase, or None when the voice does not say it so. Each
    reference phone is said as itself, or (at a cost of 1) as what accents and synthesizers
    really say for it:
      - a diphthong as two phones, a vowel and a glide (E j, E i:, E I for eI; O: U for oU ...);
      - a sound-alike vowel: O:, oU, A: or A@ for o@; E for eI; O: or u: for oU; V for @; @ for E;
      - b for v (Catalan and Spanish say it so);
      - the last phone, an unstressed @, as a full vowel (a, V, A:, 3:, E);
      - a vowel before r as its r-coloured form (e@ for E, o@ for O: ...);
      - the first h not at all (then it is not in the result).
    The cheapest way through both sequences wins; what follows the phrase is left alone.
    """
    best = {(0, 0): (0, None)}  # (said used, reference done) -> (cost, (previous state, used))
    for j in range(len(reference)):
        for (i, jj), (cost, _) in sorted(best.items()):
            if jj != j:
                continue
            for extra, used in steps(said, i, reference, j):
                state = (i + used, j + 1)
                if state not in best or best[state][0] > cost + extra:
                    best[state] = (cost + extra, ((i, j), used))
    ends = [s for s in best if s[1] == len(reference)]
    if not ends:
        return None
    state = min(ends, key=lambda s: (best[s][0], s[0]))
    out = []
    while state != (0, 0):
        (i, j), used = best[state][1]
        if used:
            out.append((reference[j], said[i][1], said[i + used - 1][2]))
        state = (i, j)
    return out[::-1]


# The self-check: the voices and texts it runs.
ESPEAK_VOICES = ["en-us", "en", "en-gb-x-rp", "en-029", "en-gb-scotland", "en-us-nyc", "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
PHRASES = {"hey velmora": "h eI v E l m o@ r @".split(), "ok velmora": "oU k eI v E l m o@ r @".split()}


# The name both phrases share, "velmora": in a model with phrase classes its phones, said in a
# phrase, have classes of their own, so that the net learns the name apart from the same phones
# in other speech ("bell mortar", "vel more"); "hey" and "ok" keep the classes every word has.
NAME_PHONES = ("v", "E", "l", "m", "o@", "r", "@")


def phrase_class(phone):
    """The class of a phone of the name said in a wake phrase (phone itself outside the name)."""
    return "kw-" + phone if phone in NAME_PHONES else phone


PHRASE_CLASSES = [phrase_class(p) for p in NAME_PHONES]


def net_classes(net_dir):
    """An acoustic model's phone classes in the order of its outputs (its figures.txt): the line
    "classes:", or in a model of the phrases' phones alone (whose line is a count) those phones."""
    with open(os.path.join(net_dir, "figures.txt")) as f:
        lines = f.read().splitlines()
    listed = next((l.split(":", 1)[1].split() for l in lines if l.startswith("classes:")), [])
    if len(listed) > 1:
        return listed
    said = [l.split(":", 1)[1].split() for l in lines if l.startswith(("keyword phones:", "second phrase phones:"))]
    return list(dict.fromkeys(sum(said, [])))


def in_net(chain, classes):
    """The chain's phones as a net of these classes names them: the name's own classes where the
    net has them."""
    return [phrase_class(p) if phrase_class(p) in classes else p for p in chain]


def base_phone(name):
    """The phone a class stands for ("kw-E", or "kw_E" where a name may not hold '-', -> "E")."""
    return name[3:] if name.startswith(("kw-", "kw_")) else name


FORTUNES = "/usr/share/games/fortunes"
SENTENCES = 300
# Words with the rarer phones (loch, measure, hour, fire, cure, button, bottle ...).
RARE = ["The loch near Bach's house was dark and the Scots said ach.",
        "A pure tour of the poor moor made her hour on fire with our power.",
        "The beard of the weird pioneer was near here, sure, and square over there.",
        "Measure the leisure of the vision in the beige garage.",
        "The bottle and the button, the little kitten, and the sudden mountain.",
        "Thought, caught, bought, lot, cot, palm, bath, trap, strut, foot, goose, nurse, letter, comma.",
        "Fire, hire, wire, flower, shower, tower, player, layer, lawyer, employer.",
        "Judge the church's choice of the thin things that those then threw.",
        "Yes, you used the unusual yellow yacht, which went west quickly.",
        "Ring the long bell, singing, bringing; anger, finger, hunger."]
# align_phrase's cases: (said, reference, the labels or None).
ALIGN_CASES = [
    ("h eI v E l m o@ r @ p l", PHRASES["hey velmora"], "h eI v E l m o@ r @"),
    ("eI v E l m O@ r a#", PHRASES["hey velmora"], None),  # an espeak-ng name, not a class
    ("E j v E l m O: r V p", PHRASES["hey velmora"], "eI v E l m o@ r @"),
    ("h E v E l m oU r E", PHRASES["hey velmora"], "h eI v E l m o@ r @"),
    ("h E aI v E l m @ r @", PHRASES["hey velmora"], None),
    ("O: k v E l m O: r V", PHRASES["ok velmora"], None),
    ("O: U k eI v E l m o@ r A:", PHRASES["ok velmora"], "oU k eI v E l m o@ r @"),
    ("h eI v E l m o@ r", PHRASES["hey velmora"], None),
    ("E j b @ l m O: r @", PHRASES["hey velmora"], "eI v E l m o@ r @"),  # upc_ca_ona_hts's "ei velmora"
    ("u: k E j b @ l m O: r @", PHRASES["ok velmora"], "oU k eI v E l m o@ r @"),  # and its "oquei velmora"
    ("b e@ r i: z", ["b", "E", "r", "i:"], "b E r i:"),  # a vowel before r said r-coloured
    ("b e@ d", ["b", "E", "d"], None),
]


def fortune_sentences(count):
    """`count` plain sentences spread over the installed fortunes, then RARE's."""
    found = []
    for name in sorted(os.listdir(FORTUNES)) if os.path.isdir(FORTUNES) else []:
        path = os.path.join(FORTUNES, name)
        if "." in name or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="ignore") as f:
            entries = f.read().split("\n%\n")
        for entry in entries:
            found += [s for s in re.split(r"(?<=[.!?])\s+", " ".join(entry.split()))
                      if 30 < len(s) < 160 and re.fullmatch(r"[A-Za-z][A-Za-z ,.'!?;:-]+", s)]
    step = max(1, len(found) // count)
    return found[::step][:count] + RARE


def espeak_names(voice, text):
    """The phoneme names espeak-ng says for `text`, stress marks stripped."""
    out = subprocess.run(["espeak-ng", "-q", "-x", "--sep= ", "-v", voice], input=text,
                         capture_output=True, text=True, check=True).stdout
    return [t.lstrip("'%,=") for t in out.split() if t.lstrip("'%,=")]


def festival_phone_sets(voices):
    """Each festival voice's phone set, as its names."""
    sets = {}
    for voice in voices:
        script = ("(voice_%s) (mapcar (lambda (p) (format t \"%%s \" (car p))) "
                  "(cadr (assoc 'phones (PhoneSet.description))))" % voice)
        out = subprocess.run(["festival", "-b", script], capture_output=True, text=True, check=True).stdout
        sets[voice] = out.split()
    return sets


def is_class(value):
    parts = value if isinstance(value, tuple) else (value,)
    return all(p is None or p in CLASSES for p in parts)


def check_inventories(sentences, festival_voices, work):
    """Every name the voices can say maps to a class; prints each voice's inventory. Returns
    the names that do not."""
    import festival_speech
    bad = [("table", k) for t in (ESPEAK, RADIO, CATALAN, CZECH, ITALIAN, FINNISH, RUSSIAN)
           for k, v in t.items() if not is_class(v)]
    text = "\n".join(sentences)
    for voice in ESPEAK_VOICES:
        names = sorted(set(espeak_names(voice, text)))
        for n in names:
            try:
                if not is_class(espeak_class(n, voice)):
                    bad.append((voice, n))
            except KeyError:
                bad.append((voice, n))
        print("%-22s espeak-ng: %s" % (voice, " ".join(names)))
    for voice, names in festival_phone_sets(festival_voices).items():
        bad += [(voice, n) for n in names if n not in FESTIVAL_TABLES[voice]]
    items = [("%s-%d" % (v, k), v, 175, 50, s) for v in festival_voices for k, s in enumerate(sentences)]
    said = {}
    for item, done in zip(items, festival_speech.synthesize(items, work)):
        said.setdefault(item[1], []).append(done)
    for voice in festival_voices:
        names = sorted({s[0] for d in said[voice] if d for s in d[1]})
        bad += [(voice, n) for n in names if n not in FESTIVAL_TABLES[voice]]
        print("%-22s festival, %d of %d said: %s" % (
            voice, sum(d is not None for d in said[voice]), len(sentences), " ".join(names)))
    return bad


def check_alignment(festival_voices, work):
    """How every voice says the wake phrases and whether they align: [(voice, phrase, aligned)]."""
    import festival_speech
    rows = []
    for voice in ESPEAK_VOICES:
        for phrase, reference in PHRASES.items():
            names = espeak_names(voice, phrase + ", play some jazz")
            said = [(c, k, k + 1) for k, c in enumerate(espeak_class(n, voice) for n in names) if c]
            rows.append((voice, phrase, said, align_phrase(said, reference)))
    items = [("%s-%d" % (v, k), v, 175, 50, p + ", play some jazz")
             for v in festival_voices for k, p in enumerate(PHRASES)]
    for item, done in zip(items, festival_speech.speak_all(items, work)):
        phrase = item[4].split(",")[0]
        said = done[1] if done else []
        rows.append((item[1], phrase, said, align_phrase(said, PHRASES[phrase])))
    for voice, phrase, said, aligned in rows:
        print("%-22s %-12s %-34s %s" % (voice, phrase, " ".join(p for p, _, _ in said[:11]),
                                       " ".join(p for p, _, _ in aligned) if aligned else "not aligned"))
    return [(voice, phrase, aligned is not None) for voice, phrase, _, aligned in rows]


def check_cases():
    """align_phrase over ALIGN_CASES: the cases it gets wrong."""
    wrong = []
    for said, reference, want in ALIGN_CASES:
        phones = [(p, k, k + 1) for k, p in enumerate(said.split())]
        got = align_phrase(phones, reference)
        got = got and " ".join(p for p, _, _ in got)
        if got != want:
            wrong.append((said, want, got))
    return wrong


def main():
    """usage: phones.py [SENTENCES]: every voice's names over that many fortunes (300 when not
    given) and the rarer phones' sentences map to classes, and every English voice's wake
    phrases align to their chains."""
    import shutil
    import festival_speech
    if shutil.which("espeak-ng") is None:
        print("SKIPPED: espeak-ng is not installed")
        sys.exit(77)
    count = int(sys.argv[1]) if len(sys.argv) > 1 else SENTENCES
    voices = festival_speech.available()
    with tempfile.TemporaryDirectory(prefix="phones-") as work:
        bad = check_inventories(fortune_sentences(count), voices, work)
        print()
        aligned = check_alignment(voices, work)
    wrong = check_cases()
    english = set(ESPEAK_VOICES) | {v for v in voices if festival_speech.FESTIVAL_VOICES[v][0] == "en"}
    missed = [(v, p) for v, p, ok in aligned if not ok and v in english]
    print("\nnot aligned (accents): %s" % ", ".join("%s %s" % (v, p) for v, p, ok in aligned
                                                  if not ok and v not in english))
    for what, message in ((bad, "names without a class"), (wrong, "align_phrase cases wrong"),
                          (missed, "English voices not aligned")):
        if what:
            print("FAILED: %s: %s" % (message, what))
    sys.exit(1 if bad or wrong or missed else 0)


if __name__ == "__main__":
    main()
