#!/usr/bin/python3
"""Text-normalisation rules against Perl.

  textnorm_perl.py <wwe-ttp> <work dir> [rules] [strings per rule]

Random rules in the compiler's regex subset, each applied by `wwe-ttp norm` and by
`perl -ne 's/PATTERN/REPLACEMENT/g'` to the same random strings; the outputs must agree. A
replacement "\\1+32" is compared with Perl's lc($1) over a capture of capitals.

Two limits keep the comparison meaningful: a pattern starts with one plain atom (a set tries
its alternatives in order, each over the whole text, where Perl takes the leftmost start of
any), and the capture a replacement uses holds no group of its own and no repeated group (the
engine reads a capture as the run of the group's elements on the match path, where Perl keeps
the last repetition). A pattern that starts with "^" gets a non-empty replacement, as the
text is rewritten in place and an empty replacement at the start leaves a start of text to
match again. Exits 77 (skip) without perl.
"""
import os
import random
import shutil
import subprocess
import sys

SKIP = 77
ALPHABET = 'abcAB1 .'


def atom(rng):
    kind = rng.random()
    if kind < 0.45:
        c = rng.choice('abcAB1 .')
        return '\\.' if c == '.' else c
    if kind < 0.8:
        return rng.choice(['[a-c]', '[^ab]', '[A-Z]', '[ .1]', '[^ ]', '[b-cA]'])
    return '.'


def quantified(rng, allow_empty=True):
    q = rng.choice(['', '', '', '+'] + (['?', '*'] if allow_empty else []))
    return atom(rng) + q


def flat_sequence(rng, low, high):
    # The first atom of a branch consumes, so a repeated group never matches empty text.
    n = rng.randint(low, high)
    return ''.join(quantified(rng, k > 0) for k in range(n))


def flat_alternation(rng):
    return '|'.join(flat_sequence(rng, 1, 3) for _ in range(rng.randint(1, 3)))


def pattern(rng):
    parts = []
    if rng.random() < 0.15:
        parts.append('^')
    parts.append(atom(rng) + rng.choice(['', '', '+']))
    parts.append(flat_sequence(rng, 0, 2))
    has_group = rng.random() < 0.6
    if has_group:
        parts.append('(%s)' % flat_alternation(rng))
    for _ in range(rng.randint(0, 2)):
        if rng.random() < 0.4:
            parts.append('(%s)%s' % (flat_alternation(rng), rng.choice(['', '?', '*', '+'])))
        else:
            parts.append(quantified(rng))
    if rng.random() < 0.15:
        parts.append('$')
    return ''.join(parts), has_group


def rule(rng):
    """(rule line for wwe-ttp, perl substitution)."""
    if rng.random() < 0.25:
        before = atom(rng)
        pat = '%s([A-Z]+)%s' % (before, flat_sequence(rng, 0, 2))
        return '%s\t\\1+32' % pat, 's/%s/lc($1)/ge' % pat
    pat, has_group = pattern(rng)
    if pat.startswith('^'):
        # The text is rewritten in place: after an empty replacement at the start, the start
        # of text is there again, where Perl's /g has moved on in its original string.
        return '%s\tX' % pat, 's/%s/X/g' % pat
    literal = rng.choice(['', 'X', '<>', 'yy'])
    if has_group and rng.random() < 0.6:
        mid = len(literal) // 2
        return '%s\t%s\\1%s' % (pat, literal[:mid], literal[mid:]), 's/%s/%s$1%s/g' % (pat, literal[:mid], literal[mid:])
    return '%s\t%s' % (pat, literal), 's/%s/%s/g' % (pat, literal)


def main():
    tool, work = sys.argv[1:3]
    rules = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    per_rule = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    if shutil.which('perl') is None:
        print('perl is missing: skipping')
        return SKIP
    os.makedirs(work, exist_ok=True)
    rng = random.Random(122)
    cases = []
    for number in range(rules):
        line, perl = rule(rng)
        strings = [''.join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 12))) for _ in range(per_rule)]
        rules_path = os.path.join(work, 'rule-%d.txt' % number)
        with open(rules_path, 'w') as f:
            f.write(line + '\n')
        data = ''.join(s + '\n' for s in strings)
        with open(os.path.join(work, 'strings-%d.txt' % number), 'w') as f:
            f.write(data)
        cases.append((line, perl, strings, data))
    # Every rule in one `wwe-ttp batch` run: a tool start for all; the batch stops at a rule
    # that fails, whose report is then the tool's.
    batch = os.path.join(work, 'batch.txt')
    with open(batch, 'w') as f:
        for number in range(rules):
            f.write('norm %s < %s > %s\n' % tuple(os.path.join(work, name % number)
                                               for name in ('rule-%d.txt', 'strings-%d.txt', 'ours-%d.txt')))
    ours = subprocess.run([tool, 'batch', batch], capture_output=True, text=True)
    failed = rules
    if ours.returncode != 0:
        reported = [l for l in ours.stderr.splitlines() if l.startswith('wwe-ttp: batch line ')]
        failed = int(reported[-1].split()[3]) - 1 if reported else 0
    compared = 0
    for number, (line, perl, strings, data) in enumerate(cases):
        if number == failed:
            print('rule %r: the tool failed: %s' % (line, ours.stderr))
            return 1
        with open(os.path.join(work, 'ours-%d.txt' % number)) as f:
            got = f.read()
        theirs = subprocess.run(['perl', '-ne', 'chomp; %s; print "$_\\n"' % perl], input=data, capture_output=True,
                                text=True, check=True)
        for text, a, b in zip(strings, got.split('\n'), theirs.stdout.split('\n')):
            if a != b:
                print('rule %r on %r: ours %r, perl %r' % (line, text, a, b))
                return 1
        compared += len(strings)
    print('%d rules, %d strings: the same as perl' % (rules, compared))
    return 0


if __name__ == '__main__':
    sys.exit(main())
