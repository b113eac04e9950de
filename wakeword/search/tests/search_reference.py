#!/usr/bin/python3
"""Outside checks of the phrase search through the wwe-search tool.

1. namesCRC and namesTaskCRC of generated inventories against crcmod (polynomial 0x1DEADBEEF,
   not reflected, initial value 0, no final xor) over the same stream of 16-bit values: small
   centre-state inventories, and the shared test inventories (phone sets A and B and the
   pocketsphinx model definition), whose unit tables are also checked against their sources.
2. For random acyclic models and score streams (anchored, wide beams, minFrames 1, maxFrames
   255, garbage 0, scores multiples of 32) the aligned total equals fstcompose followed by
   fstshortestdistance; the word capacity equals 1 - fstshortestdistance with word markers
   weighted -1.

  search_reference.py <wwe-search> <work dir> [<inventories dir>]
"""
import os
import random
import re
import shutil
import subprocess
import sys

import crcmod

from fst_union import union_text
from tool_batch import checked, run_batch

TOOL, WORK = sys.argv[1], sys.argv[2]
INVENTORIES = sys.argv[3] if len(sys.argv) > 3 else None
os.makedirs(WORK, exist_ok=True)
SKIP = 77


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def run_tool(commands, name):
    """The standard outputs of the tool's commands, all run in one process."""
    return checked(run_batch(TOOL, commands, os.path.join(WORK, name + '.batch')))


def names_stream(phones, timed_only):
    """The values the names CRC feeds, for phoneInventory(phones) (centre-state units)."""
    units = phones + ['.pau', '.garbage', '.any', '.nota']
    states = [p + '-C' for p in phones + ['.pau']] + ['.garbage', '.any', '.nota']
    text = b''.join(s.encode() + b'\0' for s in states)
    values = [len(units), 0, len(states)]
    values += list(text)
    for index, unit in enumerate(units):
        timed = unit not in ('.garbage', '.any', '.nota')
        values += [index, 30 if timed else 0, 120 if timed else 0]
    return values


def crc_of(values):
    crc = crcmod.mkCrcFun(0x1DEADBEEF, initCrc=0, rev=False, xorOut=0)
    return crc(b''.join(v.to_bytes(2, 'big') for v in values))


def check_crcs():
    cases, commands = [], []
    for seed in range(12):
        rnd = random.Random(seed)
        phones = rnd.sample(['aa', 'ae', 'ah', 'ao', 'aw', 'ay', 'b', 'ch', 'd', 'dh', 'eh', 'er', 'ey',
                             'f', 'g', 'hh', 'ih', 'iy', 'jh', 'k', 'l', 'm', 'n', 'ng', 'ow', 'oy',
                             'p', 'r', 's', 'sh', 't', 'th', 'uh', 'uw', 'v', 'w', 'y', 'z', 'zh'],
                            rnd.randint(1, 39))
        path = os.path.join(WORK, 'names-%d.rec' % seed)
        commands += [['names', '--phones', ','.join(phones), '-o', path], ['dump', path]]
        cases.append((seed, phones))
    dumps = run_tool(commands, 'names')[1::2]
    for (seed, phones), dump in zip(cases, dumps):
        crc = int(re.search(r'^namesCRC (\d+)$', dump, re.M).group(1))
        task = int(re.search(r'^namesTaskCRC (\d+)$', dump, re.M).group(1))
        expected = crc_of(names_stream(phones, False))
        assert crc == expected, (seed, crc, expected)
        assert task == expected, (seed, task, expected)  # no categories: both agree


def parse_full_dump(text):
    """The names object of `wwe-search dump --full`, as plain lists."""
    head = re.search(r'^nn/descript3 units (\d+) categories (\d+) states (\d+) \(real (\d+), aliases (\d+), '
                     r'special (\d+)\) pause (\d+)$', text, re.M)
    names = {'units': [], 'categories': [], 'states': [], 'aliases': [],
             'counts': [int(v) for v in head.groups()],
             'crc': int(re.search(r'^namesCRC (\d+)$', text, re.M).group(1)),
             'task': int(re.search(r'^namesTaskCRC (\d+)$', text, re.M).group(1))}
    unit = None
    for line in text.split('\n'):
        f = line.split()
        if not f:
            continue
        if f[0] == 'state':
            names['states'].append(line.split(' ', 2)[2])
        elif f[0] == 'unit':
            unit = {'name': f[2], 'centre': int(f[4]), 'min': int(f[6]), 'max': int(f[8]), 'positions': int(f[10])}
            names['units'].append(unit)
        elif f[0] in ('begins', 'ends', 'triples'):
            unit[f[0]] = [int(v) for v in f[1:]]
        elif f[0] == 'category':
            names['categories'].append({'name': f[2], 'unit': int(f[4]), 'min': int(f[6]), 'max': int(f[8])})
        elif f[0] == 'alias':
            names['aliases'].append(int(f[2]))
    return names


def full_stream(names, timed_only):
    """The values namesCRC (or namesTaskCRC) feeds for a dumped names object."""
    timed = [c for c in names['categories'] if c['min'] and c['max']]
    categories = timed if timed_only else names['categories']
    values = [len(names['units']), len(categories), len(names['states'])]
    values += list(b''.join(s.encode() + b'\0' for s in names['states']))
    for unit in names['units']:
        values += [unit['centre'], unit['min'], unit['max']] + unit['begins'] + unit['ends'] + unit['triples']
    for category in categories:
        values += [category['unit'], category['min'], category['max']]
    return values


def check_inventory_tables(names, description):
    """Every table entry names a state of its own unit, at the position its name says."""
    states, units = names['states'], names['units']
    kinds = {}
    for line in description.split('\n'):
        f = line.split()
        if f and f[0] == 'phone':
            kinds[f[1]] = f[2]
    assert [u['name'] for u in units[-3:]] == ['.garbage', '.any', '.nota'], units[-3:]
    assert states[-3:] == ['.garbage', '.any', '.nota']
    assert any(u['name'] == '.pau' for u in units)
    for unit in units:
        name = unit['name']
        assert '-' not in name, name

        def owns(state, marker):
            assert state == 65535 or (states[state].split('-', 1)[0] == name and marker in states[state]), \
                (name, marker, states[state])
        for state in unit['begins']:
            owns(state, '-L:')
        for state in unit['ends']:
            owns(state, '-R:')
        if unit['centre'] != 65535:
            assert states[unit['centre']].split('-', 1)[0] == name or name.startswith('.')
        per_position = len(units) * len(units)
        for k, state in enumerate(unit['triples']):
            owns(state, '-S:%d' % (k // per_position))
        kind = kinds.get(name)
        expected = {'decomposed': (True, True, True, 0), 'centre': (False, False, True, 0),
                    'two-part': (True, True, False, 0), 'centre-begin': (True, False, True, 0),
                    'centre-end': (False, True, True, 0), 'triphone': (False, False, False, 3)}.get(kind)
        if expected:
            has_begins, has_ends, has_centre, positions = expected
            assert bool(unit['begins']) == has_begins and bool(unit['ends']) == has_ends, name
            assert (unit['centre'] != 65535) == has_centre and unit['positions'] == positions, name
    if kinds:
        assert set(kinds.values()) >= {'decomposed', 'centre', 'two-part', 'triphone'}, set(kinds.values())


def check_mdef_tables(names, mdef_text):
    """Word-internal triphones of the model definition are found in the unit tables."""
    units = names['units']
    index = {u['name']: k for k, u in enumerate(units)}

    def unit_of(base):
        if base == 'SIL':
            return index['.pau']
        if base.startswith('+') and base.endswith('+'):
            return index['.' + base[1:-1].lower()]
        return index[base.lower()]
    count = len(units)
    checked = 0
    for line in mdef_text.split('\n'):
        f = line.split()
        if len(f) != 10 or line.startswith('#') or f[3] != 'i':
            continue
        base, left, right = unit_of(f[0]), unit_of(f[1]), unit_of(f[2])
        for p in range(3):
            at = right + count * (left + count * p)
            assert units[base]['triples'][at] == int(f[6 + p]), (line, p)
            assert names['states'][int(f[6 + p])].startswith(units[base]['name'] + '-S:%d:' % p)
        checked += 1
    assert checked > 10000, checked
    return checked


def check_inventories():
    inventories = ('phones-a', 'phones-b', 'mdef')
    dumps = run_tool([['dump', '--full', os.path.join(INVENTORIES, name + '.rec')] for name in inventories], 'dumps')
    for name, dump in zip(inventories, dumps):
        names = parse_full_dump(dump)
        assert names['counts'][:3] == [len(names['units']), len(names['categories']), len(names['states'])]
        assert names['crc'] == crc_of(full_stream(names, False)), name
        assert names['task'] == crc_of(full_stream(names, True)), name
        with open(os.path.join(INVENTORIES, name + '.txt')) as source:
            text = source.read()
        if name == 'mdef':
            print('mdef: %d word-internal triphones found in the tables' % check_mdef_tables(names, text))
        else:
            check_inventory_tables(names, text)
        if name == 'phones-a':
            assert len(names['units']) == 39 + 4 and len(names['aliases']) == 2, len(names['units'])
            assert names['crc'] != names['task']  # untimed categories count in namesCRC only
        print('%s: %d units, %d states, CRCs agree' % (name, len(names['units']), len(names['states'])))


# The entry label of seed n's case in the unions below: no output of a model or a lattice.
CASE = 1000000


def fst(text, path):
    with open(path + '.txt', 'w') as out:
        out.write(text)
    run('fstcompile', '--arc_type=standard', path + '.txt', path)
    return path


def case_distances(path):
    """{seed: shortest distance from the start of its case to a final state} of a union of cases
    (a case missing when nothing of it reaches a final state)."""
    lines = [l.split() for l in run('fstprint', path).splitlines()]
    start = lines[0][0] if lines else None
    entries = {int(f[1]): int(f[2]) - CASE for f in lines if len(f) >= 4 and f[0] == start}
    distances = {int(f[0]): float(f[1]) for f in (l.split() for l in run('fstshortestdistance', '--reverse', path)
                                                  .splitlines()) if len(f) == 2}
    return {seed: distances[state] for state, seed in entries.items()}


def check_paths():
    cases, commands = [], []
    for seed in range(1, 41):
        rnd = random.Random(seed)
        states = rnd.randint(3, 40)
        outputs = rnd.randint(2, 8)
        model = os.path.join(WORK, 'model-%d.rec' % seed)
        frames = rnd.randint(states // 3 + 2, 120)
        rows, lattice = [], []
        for t in range(frames):
            row = [-32 * rnd.randint(0, 40) for _ in range(outputs)] + [0, 0, 0]
            rows.append(' '.join(map(str, row)))
            for o in range(outputs):
                lattice.append('%d %d %d %d %d' % (t, t + 1, o + 1, o + 1, -row[o] // 32))
        lattice.append('%d 0' % frames)
        scores = os.path.join(WORK, 'scores-%d.txt' % seed)
        with open(scores, 'w') as out:
            out.write('\n'.join(rows) + '\n')
        commands += [['gen', '--states', str(states), '--outputs', str(outputs), '--seed', str(seed), '-o', model],
                     ['to-fst', model], ['align', model, scores], ['to-fst', '--words', model], ['dump', model]]
        cases.append((seed, '\n'.join(lattice) + '\n'))
    # The tool's part of every seed in one process; each seed's model is made before it is read.
    outputs = run_tool(commands, 'paths')
    seeds = [seed for seed, _ in cases]
    # Every seed's graph composed with its lattice, and its word graph, in one OpenFst run each:
    # the unions of the seeds' graphs, lattices and word graphs, seed n entered by an arc
    # CASE + n of weight one, so that each case's distance is its own graph's.
    union = lambda texts: union_text(texts, transducer=True, cases=[CASE + seed for seed in seeds], label='%d')
    graph = fst(union([outputs[5 * k + 1] for k in range(len(cases))]), os.path.join(WORK, 'graphs.fst'))
    lat = fst(union([lattice for _, lattice in cases]), os.path.join(WORK, 'lattices.fst'))
    sorted_graph = graph + '.sorted'
    run('fstarcsort', '--sort_type=olabel', graph, sorted_graph)
    composed = os.path.join(WORK, 'composed.fst')
    run('fstcompose', sorted_graph, lat, composed)
    aligned_distances = case_distances(composed)
    word_distances = case_distances(fst(union([outputs[5 * k + 3] for k in range(len(cases))]),
                                        os.path.join(WORK, 'words.fst')))
    compared = []
    for k, seed in enumerate(seeds):
        aligned, dump = outputs[5 * k + 2], outputs[5 * k + 4]
        total = int(re.search(r'^total (-?\d+)$', aligned, re.M).group(1))
        if seed not in aligned_distances:  # an empty composition
            assert total <= -30000 + 0, (seed, total)
            continue
        distance = aligned_distances[seed]
        if distance == float('inf'):
            assert total < -20000, (seed, total)
            continue
        assert total == -int(round(distance)), (seed, total, distance)
        compared.append(seed)

        capacity = int(re.search(r'^capacity 0 (\d+)$', dump, re.M).group(1))
        assert capacity == 1 - int(round(word_distances[seed])), (seed, capacity)
    assert len(compared) >= 20, compared
    print('paths compared: %d' % len(compared))


def main():
    if shutil.which('fstcompose') is None:
        print('libfst-tools is not installed: skipping')
        return SKIP
    check_crcs()
    if INVENTORIES and os.path.exists(os.path.join(INVENTORIES, 'mdef.rec')):
        check_inventories()
    else:
        print('no test inventories (their sources are not installed): their CRCs are not checked')
    check_paths()
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
