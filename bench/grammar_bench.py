#!/usr/bin/python3
"""Grammar compiler stages timed against OpenFst building the same state graph.

  grammar_bench.py <wwe-grammar> <wwe-search> [work dir]

Grammars of one dictionary word (the enrollment path) and of 1,000 and 10,000 alternations of
dictionary words, over phone set A and over the inventory of pocketsphinx-en-us's model
definition. For each: the wall time of parse, pronunciations, build and expansion (the tool's
--time) and the peak resident memory of a process that stops after parse, after build and
after expansion. The anchor, in the same run: OpenFst making the same state graph from the
phone acceptor with the context-dependency transducer of the expansion check (fstcompile of
both, fstarcsort, fstcompose, fstproject), its wall time and peak memory. Run it on a release
tree; it needs GNU time. The times against the grammar's size go to grammar_bench.png in the
work directory.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, 'wakeword', 'search', 'grammar', 'tests'))
import expand_reference  # noqa: E402  (the context-dependency transducer of the check)

DICT = expand_reference.DICT


def measured(command, stdout=subprocess.DEVNULL):
    """(seconds, peak resident MiB, stderr) of one child process. GNU time measures the peak:
    a child forked from this script would carry the script's own peak through exec."""
    with tempfile.NamedTemporaryFile('r') as report:
        start = time.monotonic()
        run = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', report.name, *command], stdout=stdout,
                             stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
        if run.returncode != 0:
            raise RuntimeError('%s: %s' % (' '.join(command), run.stderr))
        return seconds, int(report.read().split()[-1]) / 1024.0, run.stderr


def stage_times(err):
    return {m.group(1): float(m.group(2)) for m in re.finditer(r'^(\w+) ([0-9.]+) ms$', err, re.M)}


def main():
    tool, wwe_search = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix='grammar-bench-')
    inventories = os.path.join(work, 'inventories')
    subprocess.run([sys.executable, os.path.join(SOURCE, 'wakeword', 'search', 'tests', 'make_inventories.py'),
                    wwe_search, inventories], check=True, capture_output=True)
    entries = {}
    with open(DICT, encoding='utf-8') as lines:
        for line in lines:
            fields = line.split()
            word = fields[0].split('(')[0] if fields else ''
            if word.isalpha():
                entries.setdefault(word, []).append(line)
    words = list(entries)[:10000]
    inventory_args = {'phone set A': ['--phone-set', os.path.join(inventories, 'phones-a.txt')],
                      'model definition': ['--names', os.path.join(inventories, 'mdef.rec')]}
    contexts = {'phone set A': os.path.join(inventories, 'phones-a.rec'),
                'model definition': os.path.join(inventories, 'mdef.rec')}
    print('%-17s %6s | %8s %8s %8s %8s | %7s %7s %7s | %8s %7s | %7s' % (
        'inventory', 'words', 'parse', 'pronun', 'build', 'expand', 'MiB p', 'MiB b', 'MiB e',
        'OpenFst', 'MiB', 'MiB 0'))
    curves = {}
    for name, args in inventory_args.items():
        context = expand_reference.Context(*expand_reference.read_names(wwe_search, contexts[name]))
        for size in (1, 1000, 10000):
            chosen = words[:size]
            grammar = os.path.join(work, 'g-%d.txt' % size)
            with open(grammar, 'w') as f:
                f.write('g = %s ;\n' % ' | '.join(chosen))
            dictionary = os.path.join(work, 'd-%d.dict' % size)
            with open(dictionary, 'w') as f:
                for w in chosen:
                    f.writelines(entries[w])
            common = [grammar, *args, '--dict', dictionary]
            _, baseline, _ = measured([tool, 'parse', os.path.join(work, 'g-1.txt')])
            _, parse_mib, _ = measured([tool, 'parse', grammar])
            phones_txt = grammar + '.phones'
            _, build_mib, _ = measured([tool, 'build', *common, '--fst-out', phones_txt])
            _, expand_mib, err = measured([tool, 'expand', *common, '--time'])
            t = stage_times(err)
            # The anchor: the same state graph from OpenFst.
            phones = expand_reference.acceptor_labels(phones_txt)
            psyms, ssyms, c_txt = grammar + '.psyms', grammar + '.ssyms', grammar + '.c'
            expand_reference.write_symbols(phones, psyms)
            expand_reference.write_symbols(sorted(set(context.states.values())), ssyms)
            expand_reference.transducer(context, phones, c_txt)
            anchor_seconds, anchor_mib = 0.0, 0.0
            steps = [
                (['fstcompile', '--acceptor', '--isymbols=' + psyms, phones_txt, grammar + '.p0.fst'], None),
                (['fstarcsort', '--sort_type=olabel', grammar + '.p0.fst', grammar + '.p.fst'], None),
                (['fstcompile', '--isymbols=' + psyms, '--osymbols=' + ssyms, c_txt, grammar + '.c0.fst'], None),
                (['fstarcsort', '--sort_type=ilabel', grammar + '.c0.fst', grammar + '.c.fst'], None),
                (['fstcompose', grammar + '.p.fst', grammar + '.c.fst', grammar + '.pc.fst'], None),
                (['fstproject', '--project_type=output', grammar + '.pc.fst', grammar + '.states.fst'], None),
            ]
            for command, _ in steps:
                seconds, mib, _ = measured(command)
                anchor_seconds += seconds
                anchor_mib = max(anchor_mib, mib)
            ours_ms = sum(t.get(k, 0) for k in ('parse', 'pronun', 'build', 'expand'))
            curves.setdefault(name, []).append((size, ours_ms, anchor_seconds * 1000))
            print('%-17s %6d | %6.2fms %6.1fms %6.1fms %6.1fms | %7.1f %7.1f %7.1f | %6.1fms %7.1f | %7.1f' % (
                name, size, t.get('parse', 0), t.get('pronun', 0), t.get('build', 0), t.get('expand', 0),
                parse_mib, build_mib, expand_mib, anchor_seconds * 1000, anchor_mib, baseline))
    print('MiB p/b/e: peak resident memory of a process stopping after parse, build, expansion; '
          'MiB 0: the same process on a one-word grammar (its floor); OpenFst: compile, sort, compose, '
          'project of the same state graph, all steps, with their largest peak')
    plot(curves, os.path.join(work, 'grammar_bench.png'))
    return 0


def plot(curves, path):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for name, points in curves.items():
        sizes = [p[0] for p in points]
        axes.plot(sizes, [max(p[1], 0.01) for p in points], marker='o', label='%s: parse to expansion' % name)
        axes.plot(sizes, [p[2] for p in points], marker='x', linestyle='--', label='%s: OpenFst composition' % name)
    axes.set_xscale('log')
    axes.set_yscale('log')
    axes.set_xlabel('words in the alternation')
    axes.set_ylabel('wall time (ms)')
    axes.set_title('Grammar compiler stages against OpenFst')
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print('plot: %s' % path)


if __name__ == '__main__':
    sys.exit(main())
