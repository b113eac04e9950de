#!/usr/bin/python3
"""Hard negatives for the wake word: a trained model runs over other speech of the training share
(its near misses, training's close negatives, requests and sentences) said by the recipe's own
training voices, each recording augmented as training augments it; what it spots is written
down, and phone_model.py --hard has training say those texts again, by other voices, so that
the acoustic model learns the phones that told them apart. Never the development or test
share's texts or voices: the choices and figures made there stay blind to the mining.

usage: mine_negatives.py MODEL-DIR WORK --tools DIR [--scale full|ci] [--out hard.json]
MODEL-DIR holds net/ (what phone_model.py --save wrote, with its figures.txt) and the search;
the printing chain is made from it as make-wakeword-model.py checks a model.
Output: JSON {"recipe": ..., "recordings": N, "hours": H, "spots": [{"text", "voice", "score",
"label", "done"}...], "texts": {text: spots}} sorted by spots, most first.
"""
import argparse
import importlib.util
import json
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import augment  # noqa: E402
import festival_speech  # noqa: E402
import phone_model  # noqa: E402
import texts  # noqa: E402
import voices  # noqa: E402
from common import run_all  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCALES = {"full": dict(espeak=4000, festival=250), "ci": dict(espeak=40, festival=4)}
ROLES = (("close", 60), ("sent", 40))  # what the mined recordings say, and how often


def maker():
    spec = importlib.util.spec_from_file_location("make_wakeword_model",
                                                  os.path.join(ROOT, "scripts", "make-wakeword-model.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def negatives(recipe, scale):
    """The items to mine over: training-share negatives by the recipe's training voices."""
    train_sentences = texts.sentences()[0]
    close = texts.CLOSE_NEGATIVES + texts.near_misses("train") + texts.requests("train")
    espeak_voices = voices.espeak_training(recipe=recipe)
    espeak_voices = [espeak_voices[k] for k in augment.rng_of("mine-order").permutation(len(espeak_voices))]
    items = phone_model.draw("me", "espeak", espeak_voices, scale["espeak"], train_sentences, ROLES, close)
    festival_voices = voices.festival_training(recipe, festival_speech.available())
    bases = list(dict.fromkeys(festival_speech.base_voice(v) for v in festival_voices))
    for g, base in enumerate(bases):
        speakers = [v for v in festival_voices if festival_speech.base_voice(v) == base]
        items += phone_model.draw("mf%02d" % g, "festival", speakers, scale["festival"], train_sentences, ROLES,
                                  close)
    return items


_NOISE = {}


def _keep_noise(noise):
    _NOISE.update(noise)


def _write(job):
    name, samples, out = job
    x, _, done = augment.augment("mine-" + name, samples, _NOISE, augment.TRAINING_STEPS)
    scipy.io.wavfile.write(out, phone_model.RATE_16K, x)
    return done, len(x) / phone_model.RATE_16K


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("work")
    parser.add_argument("--tools", required=True)
    parser.add_argument("--scale", choices=sorted(SCALES), default="full")
    parser.add_argument("--out")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    path = lambda name: os.path.join(work, name)  # noqa: E731
    net_dir = os.path.join(os.path.abspath(args.model_dir), "net")
    recipe = voices.recipe_of(net_dir)
    items = negatives(recipe, SCALES[args.scale])
    clean = phone_model.spoken(items, os.path.join(args.tools, "wwe-speak"), path)
    kept = [(i, c) for i, c in zip(items, clean) if c is not None]
    babble = [c[0] for i, c in kept if "-sent-" in i[0]][:24]
    noise = augment.tracks(babble, tag="mine-")
    jobs = [(i[0], c[0].astype(np.int16), path(i[0] + ".wav")) for i, c in kept]
    with ProcessPoolExecutor(max_workers=len(os.sched_getaffinity(0)), initializer=_keep_noise,
                             initargs=(noise,)) as pool:
        made = list(pool.map(_write, jobs, chunksize=16))

    m = maker()
    twin = m.description(net_dir, net_dir + "/", m.classes_of(net_dir), printing=True)
    with open(path("twin.json"), "w") as f:
        json.dump(twin, f)
    model_tool = os.path.join(args.tools, "wwe-model")
    m.run(model_tool, "build", path("twin.json"), "-o", path("twin.wwe"))
    printed = run_all(model_tool, path("twin.wwe"), [["--input", "audio-pcm=" + j[2]] for j in jobs])
    spots, by_text = [], {}
    for (item, _), (done, _), out in zip(kept, made, printed):
        level = None
        for line in out.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                level = line[:-1]
            hit = m.PHRASE.match(line)
            if hit and level == "phrase":
                spots.append({"text": item[5], "voice": item[2], "score": float(hit.group(5)),
                              "label": hit.group(6).strip(), "done": done})
                by_text[item[5]] = by_text.get(item[5], 0) + 1
    hours = sum(s for _, s in made) / 3600
    result = {"recipe": recipe, "recordings": len(jobs), "hours": round(hours, 3), "spots": spots,
              "texts": dict(sorted(by_text.items(), key=lambda kv: (-kv[1], kv[0])))}
    with open(args.out or path("hard.json"), "w") as f:
        json.dump(result, f, indent=1)
    print("mined %d recordings (%.2f h) of recipe %s: %d spots on %d texts (%.1f an hour)" % (
        len(jobs), hours, recipe, len(spots), len(by_text), len(spots) / max(hours, 1e-9)))
    for text, n in list(result["texts"].items())[:20]:
        print("  %3d  %s" % (n, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
