"""Who speaks: the voices the wake word's acoustic model trains on and the ones it never hears,
by recipe.

espeak-ng: every English base with every variant but the held-out variants. festival: its
American English voices and its voices of other languages reading the English text (the accents
a car hears). The recipes leave whole voices and synthesizers out, so that the held-out
measurement (scripts/wakeword-heldout.py) is made on voices training never heard:
  held-out   festival's HTS voice (slt), its ked diphones and three accent voices left out; the
             recipe of the model before the split's
  espeak     espeak-ng alone: every festival voice left out (what one synthesizer's fingerprint
             costs on the others)

The three-way split: every voice belongs to one share (SPLIT). Every choice (recipe,
augmentation, nets, the search's references, the operating point, the qualifier's threshold) is
made on the development share with a model of the recipe "dev"; the test share is measured
once, at the end, with a model of the recipe "test" (trained on the training and development
shares); "all" trains on every voice, for the model the device ships.
  dev    trains on the training share and on the test share's statistical-parametric (HTS)
         voice, so that what an HTS voice in training buys on an HTS voice never heard (the
         development share's) can be measured without touching the test share's figures
  test   trains on the training and development shares (the development share's HTS voice)
  all    every voice
Festival's HTS voices take a frequency warp of their spectral envelope (the all-pass constant
of their vocoder, festival_speech.warped): each warp is one more speaker of the same share.
"""
import os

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

# The split's espeak-ng variants, on every base: the development share is the earlier held-out
# set (choices were made on it before); the test share's variants were never measured.
ESPEAK_SPLIT_VARIANTS = {"dev": ESPEAK_HELD_OUT_VARIANTS,
                         "test": ["+f4", "+Annie", "+Alicia", "+m6", "+Michael", "+klatt3"]}

FESTIVAL_ENGLISH = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]
FESTIVAL_ACCENTS = ["upc_ca_ona_hts", "czech_dita", "czech_krb", "czech_machac", "czech_ph", "lp_diphone",
                    "pc_diphone", "suo_fi_lj_diphone", "hy_fi_mv_diphone", "msu_ru_nsh_clunits"]
# The split's festival voices: each share has an HTS voice, a diphone voice of its own sex or
# language and accents; female voices in every share.
FESTIVAL_SPLIT = {
    "dev": ["upc_ca_ona_hts", "suo_fi_lj_diphone", "czech_krb"],
    "test": ["cmu_us_slt_arctic_hts", "ked_diphone", "lp_diphone", "czech_machac"],
}
# Spectral warps (the vocoder's all-pass constant) that make more speakers of an HTS voice: its
# own is 0.45 (slt) and 0.42 (ona); 0.05 moves the formants by about a sixth.
HTS_WARPS = {"cmu_us_slt_arctic_hts": (0.37, 0.41, 0.49, 0.53), "upc_ca_ona_hts": (0.34, 0.38, 0.46, 0.50)}
RECIPES = {
    "held-out": ["cmu_us_slt_arctic_hts", "ked_diphone", "lp_diphone", "czech_machac", "suo_fi_lj_diphone"],
    "espeak": FESTIVAL_ENGLISH + FESTIVAL_ACCENTS,
    "dev": FESTIVAL_SPLIT["dev"] + [v for v in FESTIVAL_SPLIT["test"] if v not in HTS_WARPS],
    "test": FESTIVAL_SPLIT["test"],
    "all": [],
}
# Recipes whose HTS voices in training are said with every warp, and whose espeak-ng variants
# leave out the split's shares they do not train on.
SPLIT_RECIPES = {"dev": ("dev", "test"), "test": ("test",), "all": ()}


def espeak_training(bases=ESPEAK_BASES, variants=None, recipe="held-out"):
    if variants is None:
        left = [v for share in SPLIT_RECIPES.get(recipe, ()) for v in ESPEAK_SPLIT_VARIANTS[share]]
        variants = ESPEAK_TRAIN_VARIANTS + ([v for v in ESPEAK_HELD_OUT_VARIANTS if v not in left]
                                            if recipe in SPLIT_RECIPES else [])
        variants = [v for v in variants if v not in left]
    return [b + v for b in bases for v in variants]


def espeak_held_out(bases=ESPEAK_BASES, share=None):
    """The held-out variants on every base, or those of a share of the split."""
    return [b + v for b in bases for v in (ESPEAK_SPLIT_VARIANTS[share] if share else ESPEAK_HELD_OUT_VARIANTS)]


def festival_left_out(recipe):
    return list(RECIPES[recipe])


def with_warps(voice):
    """The voice and, for an HTS voice, its warped speakers ("name@0.41")."""
    return [voice] + ["%s@%.2f" % (voice, w) for w in HTS_WARPS.get(voice, ())]


def festival_training(recipe, installed):
    """The festival voices a recipe trains on, of those installed (the split's recipes with
    every warp of their HTS voices)."""
    kept = [v for v in FESTIVAL_ENGLISH + FESTIVAL_ACCENTS if v in installed and v not in RECIPES[recipe]]
    return [w for v in kept for w in with_warps(v)] if recipe in SPLIT_RECIPES else kept


def festival_share(share, installed):
    """A share's festival voices of those installed, with every warp of its HTS voice."""
    return [w for v in FESTIVAL_SPLIT[share] if v in installed for w in with_warps(v)]


def recipe_of(net_dir):
    """The recipe an acoustic model was trained by (the "recipe:" line of its figures.txt; a model
    without one is of the held-out recipe)."""
    with open(os.path.join(net_dir, "figures.txt")) as f:
        line = next((l for l in f if l.startswith("recipe:")), "recipe: held-out;")
    return line.split(":", 1)[1].split(";")[0].strip()
