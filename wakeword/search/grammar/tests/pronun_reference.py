#!/usr/bin/python3
"""Pronunciation graphs of a whole dictionary against OpenFst.

  pronun_reference.py <wwe-grammar> <work dir> <inventories dir>

Every entry of pocketsphinx-en-us's cmudict-en-us.dict (alternatives joined "( a | b )") is
compiled over phone set A by the tool, which must report "N compiled, 0 failed". Its acceptor
(one branch per word, opened by the arc "w:<word>") must be equivalent, in OpenFst, to the union
of the literal alternatives built here from the dictionary, so every merged phone graph accepts
exactly its word's pronunciations. Exits 77 (skip) when a Debian source is missing.
"""
import os
import re
import shutil
import subprocess
import sys

DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'
SKIP = 77


def reference_fst(path):
    """The literal alternatives of every word, as OpenFst text: state 0, "w:<word>", a chain."""
    words = {}
    with open(DICT, encoding='utf-8') as lines:
        for line in lines:
            fields = line.split()
            if not fields:
                continue
            word = re.sub(r'\(\d+\)$', '', fields[0])
            phones = []
            for p in fields[1:]:
                if p.startswith('#'):
                    break
                phones.append(p.lower())
            words.setdefault(word, []).append(phones)
    out, state = [], 1
    for word, alternatives in words.items():
        start = state
        state += 1
        out.append('0 %d w:%s' % (start, word))
        for phones in alternatives:
            previous = start
            for p in phones:
                out.append('%d %d %s' % (previous, state, p))
                previous = state
                state += 1
            out.append('%d' % previous)
    with open(path, 'w') as f:
        f.write('\n'.join(out) + '\n')
    return len(words)


def symbols(paths, out):
    labels = set()
    for path in paths:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3:
                    labels.add(fields[2])
    with open(out, 'w') as f:
        f.write('<eps> 0\n')
        for k, label in enumerate(sorted(labels)):
            f.write('%s %d\n' % (label, k + 1))


def compile_deterministic(text, syms, out):
    compiled = subprocess.run(['fstcompile', '--acceptor', '--isymbols=' + syms, '--keep_isymbols', text],
                              check=True, capture_output=True).stdout
    determinised = subprocess.run(['fstdeterminize'], input=compiled, check=True, capture_output=True).stdout
    with open(out, 'wb') as f:
        f.write(determinised)


def main():
    tool, work, inventories = sys.argv[1], sys.argv[2], sys.argv[3]
    phones_a = os.path.join(inventories, 'phones-a.txt')
    if not os.path.exists(DICT) or not os.path.exists(phones_a):
        print('the dictionary or phone set A is missing: skipping')
        return SKIP
    if shutil.which('fstequivalent') is None:
        print('OpenFst tools are missing: skipping')
        return SKIP
    os.makedirs(work, exist_ok=True)
    ours = os.path.join(work, 'ours.txt')
    run = subprocess.run([tool, 'pronun', '--phone-set', phones_a, '--dict', DICT, '--fst-out', ours],
                         capture_output=True, text=True)
    print(run.stdout.strip())
    counts = re.match(r'(\d+) compiled, (\d+) failed', run.stdout)
    if run.returncode != 0 or counts is None or counts.group(2) != '0':
        print(run.stderr[-4000:])
        return 1
    reference = os.path.join(work, 'reference.txt')
    words = reference_fst(reference)
    if int(counts.group(1)) != words:
        print('%s words compiled, the dictionary holds %d' % (counts.group(1), words))
        return 1
    syms = os.path.join(work, 'labels.syms')
    symbols([ours, reference], syms)
    compile_deterministic(ours, syms, os.path.join(work, 'ours.fst'))
    compile_deterministic(reference, syms, os.path.join(work, 'reference.fst'))
    equivalent = subprocess.run(['fstequivalent', os.path.join(work, 'ours.fst'), os.path.join(work, 'reference.fst')])
    if equivalent.returncode != 0:
        print('the phone graphs are not equivalent to the dictionary\'s alternatives')
        return 1
    print('%d words: every phone graph is equivalent to the union of its alternatives' % words)
    return 0


if __name__ == '__main__':
    sys.exit(main())
