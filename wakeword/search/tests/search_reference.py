#!/usr/bin/python3
"""Outside checks of the phrase search through the wwe-search tool.

1. namesCRC and namesTaskCRC of generated inventories against crcmod (polynomial 0x1DEADBEEF,
   not reflected, initial value 0, no final xor) over the same stream of 16-bit values.
2. For random acyclic models and score streams (anchored, wide beams, minFrames 1, maxFrames
   255, garbage 0, scores multiples of 32) the aligned total equals fstcompose followed by
   fstshortestdistance; the word capacity equals 1 - fstshortestdistance with word markers
   weighted -1.

  search_reference.py <wwe-search> <work dir>
"""
import os
import random
import re
import shutil
import subprocess
import sys

import crcmod

TOOL, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
SKIP = 77


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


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
    for seed in range(12):
        rnd = random.Random(seed)
        phones = rnd.sample(['aa', 'ae', 'ah', 'ao', 'aw', 'ay', 'b', 'ch', 'd', 'dh', 'eh', 'er', 'ey',
                             'f', 'g', 'hh', 'ih', 'iy', 'jh', 'k', 'l', 'm', 'n', 'ng', 'ow', 'oy',
                             'p', 'r', 's', 'sh', 't', 'th', 'uh', 'uw', 'v', 'w', 'y', 'z', 'zh'],
                            rnd.randint(1, 39))
        path = os.path.join(WORK, 'names-%d.rec' % seed)
        run(TOOL, 'names', '--phones', ','.join(phones), '-o', path)
        dump = run(TOOL, 'dump', path)
        crc = int(re.search(r'^namesCRC (\d+)$', dump, re.M).group(1))
        task = int(re.search(r'^namesTaskCRC (\d+)$', dump, re.M).group(1))
        expected = crc_of(names_stream(phones, False))
        assert crc == expected, (seed, crc, expected)
        assert task == expected, (seed, task, expected)  # no categories: both agree


def fst(text, path):
    with open(path + '.txt', 'w') as out:
        out.write(text)
    run('fstcompile', '--arc_type=standard', path + '.txt', path)
    return path


def shortest(path):
    out = run('fstshortestdistance', '--reverse', path)
    first = out.split('\n')[0].split()
    return float(first[1])


def check_paths():
    compared = []
    for seed in range(1, 41):
        rnd = random.Random(seed)
        states = rnd.randint(3, 40)
        outputs = rnd.randint(2, 8)
        model = os.path.join(WORK, 'model-%d.rec' % seed)
        run(TOOL, 'gen', '--states', str(states), '--outputs', str(outputs), '--seed', str(seed), '-o', model)
        graph = fst(run(TOOL, 'to-fst', model), os.path.join(WORK, 'graph-%d.fst' % seed))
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
        lat = fst('\n'.join(lattice) + '\n', os.path.join(WORK, 'lattice-%d.fst' % seed))
        sorted_graph = graph + '.sorted'
        run('fstarcsort', '--sort_type=olabel', graph, sorted_graph)
        composed = os.path.join(WORK, 'composed-%d.fst' % seed)
        run('fstcompose', sorted_graph, lat, composed)
        aligned = run(TOOL, 'align', model, scores)
        total = int(re.search(r'^total (-?\d+)$', aligned, re.M).group(1))
        if run('fstinfo', composed).find('# of states                                       0') >= 0:
            assert total <= -30000 + 0, (seed, total)
            continue
        distance = shortest(composed)
        if distance == float('inf'):
            assert total < -20000, (seed, total)
            continue
        assert total == -int(round(distance)), (seed, total, distance)
        compared.append(seed)

        words = fst(run(TOOL, 'to-fst', '--words', model), os.path.join(WORK, 'words-%d.fst' % seed))
        capacity = int(re.search(r'^capacity 0 (\d+)$', run(TOOL, 'dump', model), re.M).group(1))
        assert capacity == 1 - int(round(shortest(words))), (seed, capacity)
    assert len(compared) >= 20, compared
    print('paths compared: %d' % len(compared))


def main():
    if shutil.which('fstcompose') is None:
        print('libfst-tools is not installed: skipping')
        return SKIP
    check_crcs()
    check_paths()
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
