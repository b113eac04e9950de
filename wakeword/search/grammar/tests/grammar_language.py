#!/usr/bin/python3
"""The grammar language against Perl's regular expressions.

  grammar_language.py <wwe-grammar> <work dir> [grammars]

Random grammars (alternatives, groups, "[ ]", "< >", "{ }", variables with and without tags)
are written as source and parsed by the tool; the same grammar is translated mechanically into
a Perl regex over the space-joined words. Every word string of up to 6 words over the grammar's
vocabulary must be accepted by the graph exactly when Perl matches it. A grammar with a statement
whose language holds the empty string must be refused with "Empty statement".
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests'))
from tool_batch import run_batch  # noqa: E402

WORDS = ['a', 'b', 'c']
TAGS = ['t', 'u']
MAX_WORDS = 6


def random_expression(rng, variables, depth):
    kind = rng.choice(['word'] * 3 + ['var'] * (2 if variables else 0) +
                      (['seq'] * 3 + ['alt'] * 2 + ['grp', 'opt', 'plus', 'star'] if depth < 3 else []))
    if kind == 'word':
        return ('word', rng.choice(WORDS), rng.choice([None, None, None] + TAGS))
    if kind == 'var':
        return ('var', rng.choice(variables), rng.choice([None, None, '', 't', 'u']))
    if kind in ('seq', 'alt'):
        return (kind, [random_expression(rng, variables, depth + 1) for _ in range(rng.randint(2, 3))])
    return (kind, random_expression(rng, variables, depth + 1))


def source(e):
    kind = e[0]
    if kind == 'word':
        return e[1] + ('%' + e[2] if e[2] else '')
    if kind == 'var':
        return '$' + e[1] + ('' if e[2] is None else '%' + e[2] if e[2] else '%%')
    if kind == 'seq':
        return ' '.join(source(c) if c[0] != 'alt' else '( %s )' % source(c) for c in e[1])
    if kind == 'alt':
        return ' | '.join(source(c) for c in e[1])
    brackets = {'grp': '()', 'opt': '[]', 'plus': '<>', 'star': '{}'}[kind]
    return '%s %s %s' % (brackets[0], source(e[1]), brackets[1])


def quote(text):
    return ''.join(c if c.isalnum() or c == '_' else '\\' + c for c in text)


def word_text(word, tag):
    return word + ('' if tag is None else '%' + tag if tag else '%%')


def regex(e, variables, tag):
    """Perl regex of `e`; `tag` (None: keep) replaces the tags of every word below."""
    kind = e[0]
    if kind == 'word':
        return '\\ ' + quote(word_text(e[1], e[2] if tag is None else tag))
    if kind == 'var':
        return regex(variables[e[1]], variables, e[2] if tag is None else tag)
    if kind == 'seq':
        return ''.join('(?:%s)' % regex(c, variables, tag) for c in e[1])
    if kind == 'alt':
        return '(?:%s)' % '|'.join(regex(c, variables, tag) for c in e[1])
    suffix = {'grp': '', 'opt': '?', 'plus': '+', 'star': '*'}[kind]
    return '(?:%s)%s' % (regex(e[1], variables, tag), suffix)


def texts(e, variables, tag, out):
    kind = e[0]
    if kind == 'word':
        out.add(word_text(e[1], e[2] if tag is None else tag))
    elif kind == 'var':
        texts(variables[e[1]], variables, e[2] if tag is None else tag, out)
    elif kind in ('seq', 'alt'):
        for c in e[1]:
            texts(c, variables, tag, out)
    else:
        texts(e[1], variables, tag, out)


def read_fst(text):
    arcs, finals = {}, set()
    for line in text.splitlines():
        f = line.split()
        if len(f) == 3:
            arcs.setdefault(int(f[0]), []).append((f[2], int(f[1])))
        elif len(f) == 1:
            finals.add(int(f[0]))
    return arcs, finals


def graph_language(arcs, finals, alphabet):
    """Whether the graph accepts each string of up to MAX_WORDS words over the alphabet, in the
    order of `word_string`, as a text of "1" and "0". The graph is walked over sets of its
    states, the verdicts of a set and a length worked out once."""
    verdicts = {}

    def accepted(states, length):
        if (states, length) not in verdicts:
            if length == 0:
                verdicts[states, length] = '1' if states & finals else '0'
            else:
                verdicts[states, length] = ''.join(accepted(frozenset(
                    d for s in states for (label, d) in arcs.get(s, ()) if label == symbol), length - 1)
                    for symbol in alphabet)
        return verdicts[states, length]
    return ''.join(accepted(frozenset([0]), length) for length in range(MAX_WORDS + 1))


def word_string(alphabet, k):
    """The k-th of the strings: those of no word, then of one word, and so on, each length in the
    order of the alphabet, the first word the slowest to change."""
    length = 0
    while k >= len(alphabet) ** length:
        k -= len(alphabet) ** length
        length += 1
    words = []
    for _ in range(length):
        k, index = divmod(k, len(alphabet))
        words.insert(0, alphabet[index])
    return ' '.join(words)


# Perl makes the strings in the order of word_string (words after a space, as the regex reads
# them) and writes its verdict on each; the longest are made one at a time, not kept.
PERL_WALK = r"""
my @level = ('');
my $out = '';
for my $length (0 .. %(last)d - 1) {
    $out .= (/^(?:%(pattern)s)$/o ? '1' : '0') for @level;
    last if $length == %(last)d - 1;
    my @next;
    for my $p (@level) { push @next, "$p $_" for @ARGV }
    @level = @next;
}
for my $p (@level) { $out .= ("$p $_" =~ /^(?:%(pattern)s)$/o ? '1' : '0') for @ARGV }
print $out;
"""


def perl_matches(pattern, alphabet):
    program = PERL_WALK % {'last': MAX_WORDS, 'pattern': pattern}
    return subprocess.run(['perl', '-e', program, '--', *alphabet], capture_output=True, text=True, check=True).stdout


def nullable_statements(patterns):
    """Whether each Perl regex matches the empty string, in one Perl run."""
    program = ''.join('print(("" =~ /^(?:%s)$/) ? "1" : "0");' % p for p in patterns)
    result = subprocess.run(['perl', '-e', program], capture_output=True, text=True, check=True)
    return [c == '1' for c in result.stdout]


def main():
    tool, work = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    os.makedirs(work, exist_ok=True)
    rng = random.Random(47)
    cases = []
    for number in range(count):
        names, variables, statements = [], {}, []
        for k in range(rng.randint(1, 3)):
            name = 'v%d' % k
            expression = random_expression(rng, names, 0)
            variables[name] = expression
            names.append(name)
            statements.append('%s = %s ;' % (name, source(expression)))
        grammar = '\n'.join(statements) + '\n'
        path = os.path.join(work, 'grammar-%d.txt' % number)
        with open(path, 'w') as f:
            f.write(grammar)
        cases.append((names, variables, grammar, path))
    # The tool parses every grammar in one process.
    runs = run_batch(tool, [['parse', path, '--fst-out', '-'] for (_, _, _, path) in cases],
                     os.path.join(work, 'batch.txt'))
    compared = refused = 0
    for number, ((names, variables, grammar, path), run) in enumerate(zip(cases, runs)):
        top = names[-1]
        pattern = regex(variables[top], variables, None)
        alphabet = set()
        texts(variables[top], variables, None, alphabet)
        alphabet = sorted(alphabet)
        # Every statement is checked on its own: one that can match nothing is refused.
        nullable = any(nullable_statements([regex(variables[n], variables, None) for n in names]))
        if nullable:
            if run.returncode == 0 or 'Empty statement' not in run.stderr:
                print('grammar %d matches the empty string but was not refused:\n%s%s' % (number, grammar, run.stderr))
                return 1
            refused += 1
            continue
        if run.returncode != 0:
            print('grammar %d refused: %s\n%s' % (number, run.stderr, grammar))
            return 1
        arcs, finals = read_fst(run.stdout)
        ours = graph_language(arcs, finals, alphabet)
        theirs = perl_matches(pattern, alphabet)
        if ours != theirs:
            if len(ours) != len(theirs):
                print('grammar %d: Perl judged %d strings, not %d\n%s' % (number, len(theirs), len(ours), grammar))
                return 1
            mismatches = [k for k in range(len(ours)) if ours[k] != theirs[k]]
            first = min(mismatches, key=lambda k: word_string(alphabet, k))
            print('grammar %d: %d mismatches, first %r (graph %s)\n%s' % (
                number, len(mismatches), word_string(alphabet, first), ours[first] == '1', grammar))
            return 1
        compared += len(ours)
    print('%d grammars (%d refused as empty-matching), %d word strings compared, 0 mismatches' % (
        count, refused, compared))
    return 0


if __name__ == '__main__':
    sys.exit(main())
