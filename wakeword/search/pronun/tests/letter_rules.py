#!/usr/bin/python3
"""Letter-to-sound rules learnt by `wwe-ttp train` from part of a dictionary, measured on words
left out of training: word accuracy (every phone right) and phone accuracy (1 - edit distance /
reference length), against the first pronunciation of each word.

usage: letter_rules.py WWE_TTP WORK_DIR [--train N] [--held-out N]

Dictionaries: pocketsphinx-en-us's (no stress) and, when installed, festlex-cmu's (stress on
the vowels). The run fails when pocketsphinx's word accuracy is below WORD_FLOOR or its phone
accuracy below PHONE_FLOOR, and skips (77) without that dictionary.
"""

import hashlib
import os
import re
import subprocess
import sys

POCKETSPHINX = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"
FESTLEX = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"
WORD_FLOOR = 0.35
PHONE_FLOOR = 0.80


def pocketsphinx_words():
    words = {}
    with open(POCKETSPHINX, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or "(" in fields[0]:
                continue
            words.setdefault(fields[0], [p.lower() for p in fields[1:]])
    return words


def festlex_words():
    """(word pos ((syl) stress) ...) entries, stress put on each syllable's vowels."""
    words = {}
    entry = re.compile(r'^\("([^"]+)" (\S+) \((.*)\)\)$')
    syllable = re.compile(r"\(\(([^()]*)\) (\d)\)")
    with open(FESTLEX, encoding="latin-1") as f:
        for line in f:
            m = entry.match(line.strip())
            if not m or not re.fullmatch(r"[a-z]+", m.group(1)):
                continue
            phones = []
            for body, stress in syllable.findall(m.group(3)):
                for p in body.split():
                    phones.append(p + stress if p[0] in "aeiou" else p)
            if phones:
                words.setdefault(m.group(1), phones)
    return words


def split(words, train_count, held_count):
    """A fixed split by a hash of the word: the same words on every machine."""
    order = sorted(words, key=lambda w: hashlib.sha1(w.encode()).hexdigest())
    return order[held_count:held_count + train_count], order[:held_count]


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[len(b)]


def measure(tool, work, name, words, train_count, held_count):
    train, held = split(words, train_count, held_count)
    os.makedirs(work, exist_ok=True)
    dictionary = os.path.join(work, name + ".dict")
    with open(dictionary, "w", encoding="utf-8") as f:
        for w in train:
            f.write("%s\t-\t%s\n" % (w, " ".join(words[w])))
    phones = sorted({p for w in words for p in words[w]})
    phone_list = os.path.join(work, name + ".phones")
    with open(phone_list, "w", encoding="utf-8") as f:
        f.write(". " + " ".join(phones) + "\n")
    rules = os.path.join(work, name + ".rules")
    # The held-out words are not in the lexicon, so the rules spell them. Training and spelling
    # in one `wwe-ttp batch` run (a tool start for both).
    held_path, spelt = os.path.join(work, name + ".held"), os.path.join(work, name + ".spelt")
    with open(held_path, "w", encoding="utf-8") as f:
        f.write("\n".join(held) + "\n")
    batch = os.path.join(work, name + ".batch")
    with open(batch, "w", encoding="utf-8") as f:
        f.write("train --dict %s > %s\n" % (dictionary, rules))
        f.write("phones --dict %s --phones %s --letters %s < %s > %s\n"
                % (dictionary, phone_list, rules, held_path, spelt))
    subprocess.run([tool, "batch", batch], check=True)
    with open(spelt, encoding="utf-8") as f:
        out = f.read().splitlines()
    assert len(out) == len(held), (len(out), len(held))
    right = errors = total = 0
    for w, line in zip(held, out):
        got = [p for p in line.split() if p != "."]
        ref = words[w]
        right += got == ref
        errors += edit_distance(got, ref)
        total += len(ref)
    rule_count = sum(1 for _ in open(rules, encoding="utf-8"))
    word_acc, phone_acc = right / len(held), 1 - errors / total
    print("%s: %d rules from %d words; %d held-out words: word accuracy %.1f %%, phone accuracy %.1f %%"
          % (name, rule_count, len(train), len(held), 100 * word_acc, 100 * phone_acc))
    return word_acc, phone_acc


def main():
    tool, work = sys.argv[1], sys.argv[2]
    train_count = int(sys.argv[sys.argv.index("--train") + 1]) if "--train" in sys.argv else 10000
    held_count = int(sys.argv[sys.argv.index("--held-out") + 1]) if "--held-out" in sys.argv else 1000
    if not os.path.exists(POCKETSPHINX):
        print("skipped: pocketsphinx-en-us's dictionary is not installed")
        return 77
    word_acc, phone_acc = measure(tool, work, "pocketsphinx", pocketsphinx_words(), train_count, held_count)
    if os.path.exists(FESTLEX):
        measure(tool, work, "festlex", festlex_words(), train_count, held_count)
    if word_acc < WORD_FLOOR or phone_acc < PHONE_FLOOR:
        print("below the floor (words %.2f, phones %.2f)" % (WORD_FLOOR, PHONE_FLOOR))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
