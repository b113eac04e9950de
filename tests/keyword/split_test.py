#!/usr/bin/python3
"""The three-way split holds: no recipe trains on a voice, variant, near miss, request or sentence
of a share it is measured on, the shares do not overlap, and an HTS voice's warped speakers are
other speakers of it (festival says them; only the all-pass constant of the model differs).

usage: split_test.py WORK   (exit 77: skipped, festival's HTS voices missing, for the warp part)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import festival_speech  # noqa: E402
import texts  # noqa: E402
import voices  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def split_is_disjoint():
    everything = voices.FESTIVAL_ENGLISH + voices.FESTIVAL_ACCENTS
    shares = {s: set(voices.festival_share(s, everything)) | set(voices.espeak_held_out(share=s))
              for s in voices.FESTIVAL_SPLIT}
    check(not shares["dev"] & shares["test"], "the development and test shares' voices are apart")
    # recipe -> the shares it is measured on (never trained on)
    measured = {"dev": ("dev",), "test": ("test",)}
    for recipe, on in measured.items():
        trained = set(voices.festival_training(recipe, everything)) | set(voices.espeak_training(recipe=recipe))
        for share in on:
            check(not trained & shares[share], "recipe %s trains on no voice of the %s share" % (recipe, share))
    trained_all = set(voices.festival_training("all", everything)) | set(voices.espeak_training(recipe="all"))
    check(shares["dev"] | shares["test"] <= trained_all, "recipe all trains on every voice of both shares")

    made = {s: set(texts.near_misses(s)) for s in ("train", "dev", "test")}
    check(not (made["train"] & made["dev"] or made["train"] & made["test"] or made["dev"] & made["test"]),
          "near misses fall in one share each")
    check(min(len(m) for m in made.values()) >= 150, "every share has 150 near misses or more (%s)" %
          ", ".join("%s %d" % (s, len(m)) for s, m in made.items()))
    spoken = [t for m in made.values() for t in m]
    check(not [t for t in spoken if "velmora" in t], "no near miss says the phrase")
    close = set(texts.CLOSE_NEGATIVES)
    check(not close & (made["dev"] | made["test"]), "training's close negatives are in no measured share")
    asked = {s: set(texts.requests(s)) for s in ("train", "dev", "test")}
    check(not (asked["train"] & asked["test"] or asked["dev"] & asked["test"]), "requests fall in one share each")
    train, dev, held = (set(s) for s in texts.sentences())
    check(not (train & held or train & dev or dev & held), "sentences fall in one share each")


def warps_are_speakers(work):
    hts = [v for v in voices.HTS_WARPS if v in festival_speech.available()]
    if not hts:
        print("skipped: festival's HTS voices are not installed")
        return 77
    for voice in hts:
        names = voices.with_warps(voice)
        models = [festival_speech.warped(n, work) for n in names[1:]]
        own = open(festival_speech.warped(names[1], work), "rb").read()
        for n, m in zip(names[1:], models):
            with open(m, "rb") as f:
                data = f.read()
            check(len(data) == len(own) and data.count(b"\n") == own.count(b"\n"),
                  "%s: the warped model keeps the original's length" % n)
        said = festival_speech.speak_all([("%d" % k, n, 175, 50, "hey there") for k, n in enumerate(names[:2])],
                                         os.path.join(work, voice))
        check(all(s is not None and len(s[1]) >= 3 for s in said), "%s: festival says its own and a warped speaker"
              % voice)
        check(said[0] is not None and said[1] is not None and said[0][0].tobytes() != said[1][0].tobytes(),
              "%s: the warped speaker sounds otherwise" % voice)
    return 0


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    split_is_disjoint()
    skipped = warps_are_speakers(work) if not failures else 0
    return 1 if failures else skipped


if __name__ == "__main__":
    sys.exit(main())
