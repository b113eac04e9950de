#!/usr/bin/python3
"""The continuous-adaptation session test's material over the product wake word, made once per
build tree (the wakeword_adapt_product_ca fixture).

pca-task.rec: the EFT task over models/wakeword/net with a PCA model of espeak-ng's and festival's
training voices of the model's recipe (product_ca.py). takes/<voice>-<rate>-<pitch>.wav: the
phrase said by the session's festival voices, which neither net heard, in every style the session
test says it (the test speaks its espeak-ng voices itself). pink.wav: the session's noise.
task-data.txt: the phrase and the voices of the two-voice and three-voice sessions.

  make_product_ca.py wwe-speak wwe-adapt wwe-search wwe-grammar out-dir
"""
import argparse
import os
import shutil
import sys

from product_ca import ROOT, Material, background_task, festival_speech, recipe_voices, tool, voices

# The session test's styles (words a minute, pitch 50): its learning turns and its new takes.
SESSION_RATES = (150, 175, 200, 165, 160, 185, 140, 195, 170)
# A man's espeak-ng voice with festival's American HTS voice, then with a Czech voice of
# festival's reading English as well (festival's of the split's test share). None of them trained
# the PCA model; none trained the net but in a recipe that trains on every voice.
TWO_VOICES = ["en-us+m2", "cmu_us_slt_arctic_hts"]
THREE_VOICES = ["en-us+m2", "cmu_us_slt_arctic_hts", "czech_machac"]


def main():
    speak, adapt, search, grammar, out = sys.argv[1:6]
    for stale in ("task-data.txt", "pca-task.rec"):
        if os.path.exists(os.path.join(out, stale)):
            os.remove(os.path.join(out, stale))
    if festival_speech is None or not all(shutil.which(p) for p in ("festival", "sox")):
        print("skipped: festival or sox is not installed")
        return 77
    args = argparse.Namespace(speak=speak, adapt=adapt, search=search, grammar=grammar,
                              net=os.path.join(ROOT, "models", "wakeword", "net"), work=os.path.join(out, "work"))
    os.makedirs(args.work, exist_ok=True)
    background_festival, left_out = recipe_voices(args.net)
    festival_voices = sorted(set(TWO_VOICES + THREE_VOICES) & set(voices.FESTIVAL_ENGLISH + voices.FESTIVAL_ACCENTS))
    missing = [v for v in festival_voices if v not in left_out]
    if missing:
        print("skipped: festival voice(s) %s not installed or not left out of the model" % " ".join(missing))
        return 77
    material = Material(args)
    task_rec = background_task(args, material, background_festival)
    shutil.copyfile(task_rec, os.path.join(out, "pca-task.rec"))
    takes = material.say(festival_voices, [(r, 50) for r in SESSION_RATES], "take")
    if len(takes) != len(festival_voices) * len(SESSION_RATES):
        print("a festival take lacks the phrase: %d of %d" % (len(takes), len(festival_voices) * len(SESSION_RATES)))
        return 1
    os.makedirs(os.path.join(out, "takes"), exist_ok=True)
    for (voice, rate, pitch), wav in takes.items():
        shutil.copyfile(wav, os.path.join(out, "takes", "%s-%d-%d.wav" % (voice, rate, pitch)))
    tool("sox", "-R", "-n", "-r", 16000, "-b", 16, "-c", 1, os.path.join(out, "pink.wav"), "synth", 2, "pinknoise",
         "vol", 0.3)
    with open(os.path.join(out, "task-data.txt"), "w") as f:
        f.write("eft-phrase hey velmora\ntwo-voices %s\nthree-voices %s\n" % (" ".join(TWO_VOICES),
                                                                           " ".join(THREE_VOICES)))
    shutil.rmtree(args.work)
    print("task and %d festival takes in %s" % (len(takes), out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
