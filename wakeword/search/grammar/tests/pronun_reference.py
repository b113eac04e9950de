#!/usr/bin/python3
"""Pronunciation graphs of a whole dictionary against OpenFst.

  pronun_reference.py <wwe-grammar> <work dir> <inventories dir>

Every entry of pocketsphinx-en-us's cmudict-en-us.dict (alternatives joined "( a | b )") is
compiled over phone set A by the tool, which must report "N compiled, 0 failed". Its acceptor
(one branch per word, opened by the arc "w:<word>") must be equivalent, in OpenFst, to the union
of the literal alternatives built here from the dictionary, so every merged phone graph accepts
exactly its word's pronunciations. Exits 77 (skip) when a Debian source is missing.

Both acceptors go to OpenFst with each word arc spelt as the word's number in three base-64
digit arcs: fstequivalent's work grows with the alphabet times the states, and a digit spelling
is one-to-one, so the two are equivalent exactly when the word-labelled ones are.
"""
import os
import re
import shutil
import subprocess
import sys

DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'
SKIP = 77


BASE, DIGITS = 64, 3
WORD_ARC = re.compile(r'^(\d+) (\d+) w:(\S+)$', re.M)
ARC_LABEL = re.compile(r'^\d+ \d+ (\S+)$', re.M)
SOURCE = re.compile(r'^\d+', re.M)
TARGET = re.compile(r'^\d+ (\d+)', re.M)


class WordDigits:
    """Word arcs spelt as DIGITS arcs of the word's number in BASE: "d#<digit>" labels (no phone
    holds a "#"), one number a word, the same in both acceptors."""

    def __init__(self):
        self.numbers = {}

    def arcs(self, source, target, word, next_state):
        """The text lines of the spelling of `word` from `source` to `target`, its inner states
        numbered from `next_state`; and the next free state."""
        number = self.numbers.setdefault(word, len(self.numbers))
        if number >= BASE ** DIGITS:
            raise ValueError('more than %d words' % BASE ** DIGITS)
        digits = [(number // BASE ** k) % BASE for k in reversed(range(DIGITS))]
        states = [source] + list(range(next_state, next_state + DIGITS - 1)) + [target]
        return ['%d %d d#%d' % (states[k], states[k + 1], d) for k, d in enumerate(digits)], next_state + DIGITS - 1


def read_dictionary():
    """{word: [phones of each alternative]} in dictionary order."""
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
    return words


def reference_fst(words, spelling):
    """The literal alternatives of every word, as OpenFst text: state 0, the word's digits, a chain."""
    out, state = [], 1
    for word, alternatives in words.items():
        start = state
        lines, state = spelling.arcs(0, start, word, state + 1)
        out += lines
        for phones in alternatives:
            out += ['%d %d %s' % (state + k - 1 if k else start, state + k, p) for k, p in enumerate(phones)]
            state += len(phones)
            out.append('%d' % (state - 1 if phones else start))
    return '\n'.join(out) + '\n'


def spelt(text, spelling):
    """The tool's OpenFst text with its "w:<word>" arcs spelt in digits, new states after its own."""
    state = [1 + max(max(map(int, SOURCE.findall(text))), max(map(int, TARGET.findall(text)), default=0))]

    def spell(m):
        lines, state[0] = spelling.arcs(int(m.group(1)), int(m.group(2)), m.group(3), state[0])
        return '\n'.join(lines)
    return WORD_ARC.sub(spell, text)


def symbols(texts, out):
    labels = set()
    for text in texts:
        labels.update(ARC_LABEL.findall(text))
    with open(out, 'w') as f:
        f.write('<eps> 0\n')
        for k, label in enumerate(sorted(labels)):
            f.write('%s %d\n' % (label, k + 1))


def compile_deterministic(text, syms, out):
    """OpenFst text `text` compiled over `syms` and determinised into `out`."""
    with open(out, 'wb') as f:
        determinise = subprocess.Popen(['fstdeterminize'], stdin=subprocess.PIPE, stdout=f)
        compiled = subprocess.run(['fstcompile', '--acceptor', '--isymbols=' + syms, '--keep_isymbols'],
                                  input=text.encode(), stdout=determinise.stdin)
        determinise.stdin.close()
        if determinise.wait() != 0 or compiled.returncode != 0:
            raise RuntimeError('fstcompile | fstdeterminize failed for ' + out)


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
    dictionary = read_dictionary()
    words = len(dictionary)
    if int(counts.group(1)) != words:
        print('%s words compiled, the dictionary holds %d' % (counts.group(1), words))
        return 1
    spelling = WordDigits()
    texts = {'reference': reference_fst(dictionary, spelling)}
    with open(ours) as f:
        texts['ours'] = spelt(f.read(), spelling)
    syms = os.path.join(work, 'labels.syms')
    symbols(texts.values(), syms)
    for name, text in texts.items():
        compile_deterministic(text, syms, os.path.join(work, name + '.fst'))
    equivalent = subprocess.run(['fstequivalent', os.path.join(work, 'ours.fst'), os.path.join(work, 'reference.fst')])
    if equivalent.returncode != 0:
        print('the phone graphs are not equivalent to the dictionary\'s alternatives')
        return 1
    print('%d words: every phone graph is equivalent to the union of its alternatives' % words)
    return 0


if __name__ == '__main__':
    sys.exit(main())
