#!/usr/bin/python3
"""Minimisation and search-model conversion against OpenFst.

  minimize_reference.py <wwe-grammar> <work dir> <inventories dir> [grammars]

For random grammars over dictionary words, on phone set A and on the pocketsphinx model
definition, with state arcs labelled by the state and the word and phone it ends:
  - determinising, then refining, keeps the language of the expanded graph (fstequivalent);
  - after both, the node count equals the states of fstminimize(fstdeterminize(A)) less its start
    (and the final sink of the paired labelling, see `paired`);
  - the whole minimisation keeps the language of the graph with only the centre states skipped;
  - the search model written from the minimised graph is equivalent to that graph;
  - 'g = hello computer | good morning ;' compiles on both inventories.
Exits 77 (skip) when a Debian source is missing.
"""
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from expand_reference import (DICT, SKIP, acceptor_labels, canonical, equivalent_unions, random_grammar,  # noqa: E402
                              run, sample_words, write_dictionary, write_symbols)
from tool_batch import checked, run_batch  # noqa: E402


def compiled(path, symbols):
    return canonical(run('fstcompile', '--acceptor', '--isymbols=' + symbols, '--keep_isymbols', path))


def equivalent(a_txt, b_txt, stem):
    symbols = stem + '.syms'
    write_symbols(sorted(set(acceptor_labels(a_txt)) | set(acceptor_labels(b_txt))), symbols)
    for name, path in (('a', a_txt), ('b', b_txt)):
        with open('%s.%s.fst' % (stem, name), 'wb') as f:
            f.write(compiled(path, symbols))
    return subprocess.run(['fstequivalent', stem + '.a.fst', stem + '.b.fst'], capture_output=True).returncode == 0


def paired(path, out):
    """The acceptor with each arc labelled by the labels of its source and its target node, and
    an arc "(label, </s>)" from each final node to one final sink. With the node's label on its
    entering arcs alone, OpenFst would also merge nodes that differ in their label but share
    their future (two final nodes without successors); paired, a state's future starts with
    its own label, so the minimal acceptor has a state per node block, plus start and sink."""
    arcs, finals, label = [], [], {'0': '<s>'}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3:
                arcs.append(fields)
                label[fields[1]] = fields[2]
            elif len(fields) == 1:
                finals.append(fields[0])
    sink = 'sink'
    with open(out, 'w') as f:
        for src, dst, lab in arcs:
            f.write('%s %s %s|%s\n' % (src, dst, label[src], lab))
        sink = str(max([int(s) for a in arcs for s in a[:2]] + [0]) + 1)
        for state in finals:
            f.write('%s %s %s|</s>\n' % (state, sink, label[state]))
        f.write('%s\n' % sink)


def reference_states(path, stem):
    pairs, symbols = stem + '.pairs', stem + '.rsyms'
    paired(path, pairs)
    write_symbols(acceptor_labels(pairs), symbols)
    fst = run('fstconnect', data=run('fstminimize', data=run('fstdeterminize', data=run(
        'fstcompile', '--acceptor', '--isymbols=' + symbols, pairs))))
    info = run('fstinfo', data=fst).decode()
    return int(re.search(r'# of states\s+(\d+)', info).group(1)) - 2  # start and sink


def graph_states(path):
    states = set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3:
                states.update((fields[0], fields[1]))
            elif len(fields) == 1:
                states.add(fields[0])
    states.discard('0')
    return len(states)


def check(tool, inventory_args, words, dictionary, work, rng, count, name, first=()):
    """`first`: tool commands to run (and succeed) before the grammars'."""
    cases, commands = [], [list(c) for c in first]
    for number in range(count):
        stem = os.path.join(work, '%s-%d' % (name, number))
        grammar = stem + '.txt'
        with open(grammar, 'w') as f:
            f.write(random_grammar(rng, words))
        common = [grammar, '--dict', dictionary, *inventory_args, '--full-labels']
        outputs = {}
        for key, passes in (('expanded', None), ('det', 'det'), ('refined', 'det,refine'),
                            ('skipped', 'det,refine,min0'), ('minimised', 'min')):
            outputs[key] = '%s.%s' % (stem, key)
            extra = ['--passes', passes] if passes else []
            commands.append(['expand', *common, *extra, '--fst-out', outputs[key]])
        outputs['graph'], outputs['search'] = stem + '.graph', stem + '.search'
        commands.append(['compile', *common, '--fst-out', outputs['graph'], '--search-fst', outputs['search']])
        cases.append((stem, grammar, outputs))
    # The tool's runs of every grammar in one process.
    checked(run_batch(tool, commands, os.path.join(work, name + '.batch')))
    pairs = (('expanded', 'det'), ('expanded', 'refined'), ('skipped', 'minimised'), ('graph', 'search'))

    def text(path):
        with open(path) as f:
            return f.read()
    # Every pair of every grammar in one OpenFst run; pair by pair only to name a difference.
    all_same = equivalent_unions([text(o[a]) for _, _, o in cases for a, _ in pairs],
                                 [text(o[b]) for _, _, o in cases for _, b in pairs], os.path.join(work, name + '.all'))
    for stem, grammar, outputs in cases:
        for a, b in pairs:
            if not all_same and not equivalent(outputs[a], outputs[b], '%s.%s-%s' % (stem, a, b)):
                print('%s: %s and %s differ' % (grammar, a, b))
                return False
        ours, theirs = graph_states(outputs['refined']), reference_states(outputs['expanded'], stem)
        if ours != theirs:
            print('%s: %d nodes after refining, OpenFst minimises to %d' % (grammar, ours, theirs))
            return False
    if not all_same:
        print('%s: the unions differ, yet no pair on its own' % name)
    return all_same


def main():
    tool, work, inventories = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    needed = [DICT] + [os.path.join(inventories, n) for n in ('phones-a.txt', 'mdef.rec')]
    if any(not os.path.exists(p) for p in needed) or shutil.which('fstequivalent') is None:
        print('the dictionary, the inventories or OpenFst are missing: skipping')
        return SKIP
    os.makedirs(work, exist_ok=True)
    rng = random.Random(119)
    words = sample_words(197, 40) + ['a', 'the', 'an']  # short words that share phones
    dictionary = os.path.join(work, 'words.dict')
    write_dictionary(words + ['hello', 'computer', 'good', 'morning'], dictionary)
    for name, args in (('phones-a', ['--phone-set', os.path.join(inventories, 'phones-a.txt')]),
                       ('mdef', ['--names', os.path.join(inventories, 'mdef.rec')])):
        grammar = os.path.join(work, 'two-phrases.txt')
        with open(grammar, 'w') as f:
            f.write('g = hello computer | good morning ;\n')
        two_phrases = ['compile', grammar, '--dict', dictionary, *args, '-o', os.path.join(work, name + '-two-phrases.rec')]
        if not check(tool, args, words, dictionary, work, rng, count, name, first=[two_phrases]):
            return 1
        print('%s: %d random grammars: every pass keeps the language, node counts as OpenFst minimises, '
              'search models equivalent to their graphs' % (name, count))
    return 0


if __name__ == '__main__':
    sys.exit(main())
