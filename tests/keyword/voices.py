"""Who speaks: the voices the wake word's acoustic model trains on and the ones it never hears,
by recipe.

espeak-ng: every English base with every variant but the held-out variants. festival: its
American English voices and its voices of other languages reading the English text (the accents
a car hears). The recipes leave whole voices and synthesizers out, so that the held-out
measurement (scripts/wakeword-heldout.py) is made on voices training never heard:
  held-out   festival's HTS voice (slt), its ked diphones and three accent voices left out; the
             committed model's recipe
  espeak     espeak-ng alone: every festival voice left out (what one synthesizer's fingerprint
             costs on the others)
"""

ESPEAK_BASES = ["en-us", "en-us-nyc", "en", "en-gb-x-rp", "en-029", "en-gb-scotland", "en-gb-x-gbclan",
                "en-gb-x-gbcwmd"]
# Variants no recipe trains on: the held-out measurement's espeak-ng voices.
ESPEAK_HELD_OUT_VARIANTS = ["+m1", "+m5", "+f1", "+f5", "+f3", "+m2"]
# Every espeak-ng variant (espeak-ng --voices=variant), the held-out ones taken out below.
ESPEAK_VARIANTS = [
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
ESPEAK_TRAIN_VARIANTS = [""] + ["+" + v for v in ESPEAK_VARIANTS if "+" + v not in ESPEAK_HELD_OUT_VARIANTS]

FESTIVAL_ENGLISH = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]
FESTIVAL_ACCENTS = ["upc_ca_ona_hts", "czech_dita", "czech_krb", "czech_machac", "czech_ph", "lp_diphone",
                    "pc_diphone", "suo_fi_lj_diphone", "hy_fi_mv_diphone", "msu_ru_nsh_clunits"]
RECIPES = {
    "held-out": ["cmu_us_slt_arctic_hts", "ked_diphone", "lp_diphone", "czech_machac", "suo_fi_lj_diphone"],
    "espeak": FESTIVAL_ENGLISH + FESTIVAL_ACCENTS,
}


def espeak_training(bases=ESPEAK_BASES, variants=None):
    return [b + v for b in bases for v in (ESPEAK_TRAIN_VARIANTS if variants is None else variants)]


def espeak_held_out(bases=ESPEAK_BASES):
    return [b + v for b in bases for v in ESPEAK_HELD_OUT_VARIANTS]


def festival_left_out(recipe):
    return list(RECIPES[recipe])


def festival_training(recipe, installed):
    """The festival voices a recipe trains on, of those installed."""
    return [v for v in FESTIVAL_ENGLISH + FESTIVAL_ACCENTS if v in installed and v not in RECIPES[recipe]]
