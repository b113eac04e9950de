#!/usr/bin/python3
"""State expansion against a context-dependency transducer composed in OpenFst.

  expand_reference.py <wwe-grammar> <wwe-search> <work dir> <inventories dir> [grammars]

For random grammars over dictionary words, on phone set A (decomposed, centre-only, two-part
and triphone units) and on the inventory of pocketsphinx-en-us's model definition: the tool's
phone acceptor (stage "build") composed with a transducer C built here from the names tables
("wwe-search dump --full") and projected on its output must be equivalent to the tool's state
acceptor (stage "expand"). C reads phones and writes, one phone late, the states of the
previous phone in its left and right context; it knows nothing of the tool's chain building.
Exits 77 (skip) when a Debian source is missing.
"""
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests'))
from fst_union import case_labels, union_text  # noqa: E402
from tool_batch import run_batch  # noqa: E402

DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'
SKIP = 77
NONE = 0xffff


def read_names(wwe_search, path):
    dump = subprocess.run([wwe_search, 'dump', '--full', path], check=True, capture_output=True, text=True).stdout
    states, units, pause = {}, [], NONE
    for line in dump.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == 'nn/descript3':
            pause = int(f[f.index('pause') + 1])
        elif f[0] == 'state':
            states[int(f[1])] = f[2]
        elif f[0] == 'unit':
            units.append({'name': f[2], 'centre': int(f[4]), 'positions': int(f[10]),
                          'begins': [], 'ends': [], 'triples': []})
        elif f[0] in ('begins', 'ends', 'triples') and units:
            units[-1][f[0]] = [int(v) for v in f[1:]]
    return states, units, pause


class Context:
    """The states of a unit between two neighbours (None: the grammar's edge)."""

    def __init__(self, states, units, pause):
        self.states, self.units, self.pause = states, units, pause
        self.index = {u['name']: k for k, u in enumerate(units)}

    def chains(self, phone, left, right):
        """Every state sequence of `phone` in this context (more than one for a lone two-part unit)."""
        unit = self.units[self.index[phone]]
        count = len(self.units)
        l = None if left is None else self.index[left]
        r = None if right is None else self.index[right]
        if unit['positions'] and unit['triples']:
            k_all = unit['positions']
            if l is None and r is None and k_all == 2:
                half = len(unit['triples']) // 2
                return self.lone(unit['triples'][:half], unit['triples'][half:])
            out = []
            for k in range(k_all):
                if (k == 0 and l is None) or (k == k_all - 1 and r is None):
                    continue
                ll = self.pause if l is None else l
                rr = self.pause if r is None else r
                out.append(unit['triples'][rr + count * (ll + count * k)])
            return [out]
        parts = [p for p, present in (('b', unit['begins']), ('c', unit['centre'] != NONE), ('e', unit['ends'])) if present]
        if l is None and r is None and parts == ['b', 'e']:
            return self.lone(unit['begins'], unit['ends'])
        out = []
        for p in parts:
            if p == 'b' and l is not None:
                out.append(unit['begins'][l])
            elif p == 'c':
                out.append(unit['centre'])
            elif p == 'e' and r is not None:
                out.append(unit['ends'][r])
        return [out]

    @staticmethod
    def lone(begins, ends):
        b = sorted({s for s in begins if s != NONE})
        e = sorted({s for s in ends if s != NONE})
        return [[x, y] for x in b for y in e]


def transducer(context, phones, path):
    """C as OpenFst text: states (left, pending phone); start 0; final after the last phone."""
    ids = {}

    def state(key):
        if key not in ids:
            ids[key] = len(ids)
        return ids[key]

    lines, extra = [], [0]

    def emit(src, dst, inp, chains):
        for chain in chains:
            if any(s not in context.states for s in chain):
                continue  # no state in this context: the tool must not make the way either
            previous = src
            labels = [context.states[s] for s in chain]
            if not labels:
                lines.append('%d %d %s <eps>' % (src, dst, inp))
                continue
            for k, label in enumerate(labels):
                if k == len(labels) - 1:
                    target = dst
                else:
                    extra[0] += 1
                    target = ('x', extra[0])
                    target = state(target)
                lines.append('%d %d %s %s' % (previous, target, inp if k == 0 else '<eps>', label))
                previous = target

    start = state(('start',))
    final = state(('final',))
    for c in phones:
        lines.append('%d %d %s <eps>' % (start, state((None, c)), c))
    for left in [None] + phones:
        for b in phones:
            src = state((left, b))
            for c in phones:
                emit(src, state((b, c)), c, context.chains(b, left, c))
            emit(src, final, '<eps>', context.chains(b, left, None))
    lines.append('%d' % final)
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def random_grammar(rng, words):
    def expression(depth):
        kind = rng.choice(['word'] * 3 + (['seq', 'alt', 'opt', 'plus'] if depth < 2 else []))
        if kind == 'word':
            return rng.choice(words)
        if kind == 'seq':
            return ' '.join(expression(depth + 1) for _ in range(2))
        if kind == 'alt':
            return '( %s | %s )' % (expression(depth + 1), expression(depth + 1))
        if kind == 'opt':
            return '%s [ %s ]' % (expression(depth + 1), expression(depth + 1))
        return '< %s >' % expression(depth + 1)
    return 'g = %s ;\n' % expression(0)


def sample_words(stride, count):
    """Every stride-th plain word of the dictionary (short ones, no alternatives), `count` of them."""
    words = []
    with open(DICT, encoding='utf-8') as lines:
        for k, line in enumerate(lines):
            f = line.split()
            if k % stride == 0 and len(f) >= 2 and '(' not in f[0] and f[0].isalpha() and len(f) <= 6:
                words.append(f[0])
    return words[:count]


def write_dictionary(words, path):
    """The dictionary's lines of `words`, alternatives included."""
    chosen = set(words)
    with open(DICT, encoding='utf-8') as lines, open(path, 'w') as f:
        for line in lines:
            fields = line.split()
            if fields and fields[0].split('(')[0] in chosen:
                f.write(line)


def acceptor_labels(path):
    labels = set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3:
                labels.add(fields[2])
    return sorted(labels)


def write_symbols(labels, path):
    with open(path, 'w') as f:
        f.write('<eps> 0\n')
        for k, label in enumerate(labels):
            f.write('%s %d\n' % (label, k + 1))


def run(*command, data=None):
    return subprocess.run(list(command), input=data, check=True, capture_output=True).stdout


def canonical(fst_bytes):
    return run('fstminimize', data=run('fstdeterminize', data=run('fstrmepsilon', data=fst_bytes)))


def equivalent_texts(a_text, b_text, stem):
    """Whether OpenFst acceptor texts `a_text` and `b_text` accept the same language."""
    for name, text in (('a', a_text), ('b', b_text)):
        with open('%s.%s.txt' % (stem, name), 'w') as f:
            f.write(text)
    labels = set(acceptor_labels(stem + '.a.txt')) | set(acceptor_labels(stem + '.b.txt'))
    write_symbols(sorted(labels - {'<eps>'}), stem + '.syms')
    for name in ('a', 'b'):
        with open('%s.%s.fst' % (stem, name), 'wb') as f:
            f.write(canonical(run('fstcompile', '--acceptor', '--isymbols=' + stem + '.syms', '--keep_isymbols',
                                  '%s.%s.txt' % (stem, name))))
    return subprocess.run(['fstequivalent', stem + '.a.fst', stem + '.b.fst'], capture_output=True).returncode == 0


def equivalent_unions(a_texts, b_texts, stem):
    """Whether every acceptor text of `a_texts` is equivalent to its counterpart in `b_texts`, in
    one OpenFst run over their unions."""
    return equivalent_texts(union_text(a_texts), union_text(b_texts), stem)


def composed(phones_txt, c_txt, phone_syms, state_syms, stem):
    """The phone acceptor `phones_txt` composed with the transducer `c_txt`, projected on its
    output (binary OpenFst)."""
    p = run('fstcompile', '--acceptor', '--isymbols=' + phone_syms, '--keep_isymbols', phones_txt)
    c = run('fstarcsort', '--sort_type=ilabel', data=run(
        'fstcompile', '--isymbols=' + phone_syms, '--osymbols=' + state_syms, '--keep_isymbols', '--keep_osymbols', c_txt))
    with open(stem + '.p.fst', 'wb') as f:
        f.write(run('fstarcsort', '--sort_type=olabel', data=p))
    with open(stem + '.c.fst', 'wb') as f:
        f.write(c)
    return run('fstproject', '--project_type=output', data=run('fstcompose', stem + '.p.fst', stem + '.c.fst'))


def read(path):
    with open(path) as f:
        return f.read()


def same_languages(cases, context, stem):
    """The state graphs of `cases` (grammar: its phone acceptor, C, phone and state symbols, state
    graph, each a file "<grammar>.<part>") against their compositions: all at once, through one
    composition of the unions, and only after a difference one by one, to name the first."""
    phones = sorted(set().union(*[acceptor_labels(g + '.phones') for g in cases]))
    states = sorted(set(context.states.values()).union(*[acceptor_labels(g + '.states') for g in cases]))
    cases_labels = case_labels(len(cases))
    write_symbols(phones + cases_labels, stem + '.psyms')
    write_symbols(states + cases_labels, stem + '.ssyms')
    with open(stem + '.phones', 'w') as f:
        f.write(union_text([read(g + '.phones') for g in cases]))
    with open(stem + '.c', 'w') as f:
        f.write(union_text([read(g + '.c') for g in cases], transducer=True))
    expected = run('fstprint', '--acceptor', data=composed(stem + '.phones', stem + '.c', stem + '.psyms',
                                                            stem + '.ssyms', stem)).decode()
    if equivalent_texts(expected, union_text([read(g + '.states') for g in cases]), stem):
        return True
    for grammar in cases:
        expected = canonical(composed(grammar + '.phones', grammar + '.c', grammar + '.psyms', grammar + '.ssyms',
                                      grammar))
        ours = canonical(run('fstcompile', '--acceptor', '--isymbols=' + grammar + '.ssyms', '--keep_isymbols',
                             grammar + '.states'))
        with open(grammar + '.expected.fst', 'wb') as f:
            f.write(expected)
        with open(grammar + '.ours.fst', 'wb') as f:
            f.write(ours)
        same = subprocess.run(['fstequivalent', grammar + '.expected.fst', grammar + '.ours.fst'], capture_output=True)
        if same.returncode != 0:
            print('%s: the state graph differs from the composition' % grammar)
            return False
    print('%s: the unions differ, yet no grammar on its own' % stem)
    return False


def check(tool, inventory_args, context, words, dictionary, work, rng, count, name):
    grammars, commands = [], []
    for number in range(count):
        grammar = os.path.join(work, '%s-%d.txt' % (name, number))
        with open(grammar, 'w') as f:
            f.write(random_grammar(rng, words))
        common = ['--dict', dictionary, *inventory_args]
        commands += [['build', grammar, *common, '--fst-out', grammar + '.phones'],
                     ['expand', grammar, *common, '--fst-out', grammar + '.states']]
        grammars.append(grammar)
    # The tool's stages of every grammar in one process.
    runs = run_batch(tool, commands, os.path.join(work, name + '.batch'))
    cases = []
    for number, grammar in enumerate(grammars):
        build, expand = runs[2 * number:2 * number + 2]
        if build.returncode != 0 or expand.returncode != 0:
            if same_languages(cases, context, os.path.join(work, name + '.before-failure')):
                print('%s: the tool failed: %s%s' % (grammar, build.stderr, expand.stderr))
            return False
        phones = acceptor_labels(grammar + '.phones')
        write_symbols(phones, grammar + '.psyms')
        write_symbols(sorted(set(context.states.values()) | set(acceptor_labels(grammar + '.states'))),
                      grammar + '.ssyms')
        transducer(context, phones, grammar + '.c')
        cases.append(grammar)
    # OpenFst compares every grammar's state graph with its composition in one run.
    return same_languages(cases, context, os.path.join(work, name + '.all'))


def main():
    tool, wwe_search, work, inventories = sys.argv[1:5]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 25
    needed = [DICT] + [os.path.join(inventories, n) for n in ('phones-a.txt', 'phones-a.rec', 'mdef.rec')]
    if any(not os.path.exists(p) for p in needed) or shutil.which('fstcompose') is None:
        print('the dictionary, the inventories or OpenFst are missing: skipping')
        return SKIP
    os.makedirs(work, exist_ok=True)
    rng = random.Random(118)
    words = sample_words(211, 40) + ['a', 'eh', 'oh']  # some one-phone words
    dictionary = os.path.join(work, 'words.dict')
    write_dictionary(words, dictionary)
    for name, rec, args in (('phones-a', 'phones-a.rec', ['--phone-set', os.path.join(inventories, 'phones-a.txt')]),
                            ('mdef', 'mdef.rec', ['--names', os.path.join(inventories, 'mdef.rec')])):
        context = Context(*read_names(wwe_search, os.path.join(inventories, rec)))
        if not check(tool, args, context, words, dictionary, work, rng, count, name):
            return 1
        print('%s: %d random grammars, state graphs equivalent to the composition' % (name, count))
    return 0


if __name__ == '__main__':
    sys.exit(main())
