#!/usr/bin/python3
"""Grammar compiler: wall time per stage and peak memory, beside OpenFst on the same graph.

  grammar_compile_bench.py <wwe-grammar> <phone-set A file> <work dir> [--repeat N] [--compare TOOL]

Grammars: one word (the enrollment path), and alternations of 1,000 and 10,000 words of
pocketsphinx-en-us's dictionary, compiled over phone set A into a search model. Anchor, in the
same run: fstdeterminize and fstminimize (OpenFst) on the expanded state graph as an acceptor.
Each figure is the best of --repeat runs (default 3); --compare adds a row for another build of
wwe-grammar (an earlier version, say) on the same grammar in the same run.
"""
import os
import re
import subprocess
import sys
import time

DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'


def timed(command, data=None):
    start = time.perf_counter()
    out = subprocess.run(command, input=data, capture_output=True, check=True)
    return time.perf_counter() - start, out


def compile_stages(tool, args, work, repeat):
    """Best stage times, peak memory and the state count of `repeat` compilations."""
    best, peak, states = {}, None, None
    for _ in range(repeat):
        _, out = timed(['/usr/bin/time', '-v', tool, 'compile', *args, '--time', '-o', os.path.join(work, 'm.rec')])
        stderr = out.stderr.decode()
        for m in re.finditer(r'^(\w+) ([\d.]+) ms$', stderr, re.M):
            best[m.group(1)] = min(best.get(m.group(1), float('inf')), float(m.group(2)))
        rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', stderr).group(1)) / 1024
        peak = rss if peak is None else min(peak, rss)
        states = re.search(r'states (\d+)', out.stdout.decode()).group(1)
    return best, peak, states


def main():
    tool, phone_set, work = sys.argv[1:4]
    repeat = int(sys.argv[sys.argv.index('--repeat') + 1]) if '--repeat' in sys.argv else 3
    compare = sys.argv[sys.argv.index('--compare') + 1] if '--compare' in sys.argv else None
    os.makedirs(work, exist_ok=True)
    words = []
    with open(DICT, encoding='utf-8') as lines:
        for line in lines:
            f = line.split()
            if len(f) >= 2 and f[0].isalpha() and f[0] not in words[-1:]:
                words.append(f[0])
    dictionary = os.path.join(work, 'bench.dict')
    with open(DICT, encoding='utf-8') as src, open(dictionary, 'w') as out:
        out.write(src.read())
    print('%-8s %-10s %10s %10s %10s %10s %10s %10s %9s | %12s %12s' % (
        'words', 'states', 'parse', 'pronun', 'build', 'expand', 'minimise', 'search', 'peak MB',
        'fstdeterm', 'fstminimize'))
    for count in (1, 1000, 10000):
        grammar = os.path.join(work, 'g%d.txt' % count)
        with open(grammar, 'w') as f:
            f.write('g = %s ;\n' % ' | '.join(words[:count]))
        args = [grammar, '--dict', dictionary, '--phone-set', phone_set]
        fst_txt = os.path.join(work, 'e%d.txt' % count)
        subprocess.run([tool, 'expand', *args, '--fst-out', fst_txt], check=True, capture_output=True)
        labels = sorted({l.split()[2] for l in open(fst_txt) if len(l.split()) == 3})
        syms = os.path.join(work, 'e%d.syms' % count)
        with open(syms, 'w') as f:
            f.write('<eps> 0\n' + ''.join('%s %d\n' % (l, k + 1) for k, l in enumerate(labels)))
        fst = subprocess.run(['fstcompile', '--acceptor', '--isymbols=' + syms, fst_txt], check=True,
                             capture_output=True).stdout
        det_s = min_s = float('inf')
        for _ in range(repeat):
            seconds, det = timed(['fstdeterminize'], fst)
            det_s = min(det_s, seconds)
            min_s = min(min_s, timed(['fstminimize'], det.stdout)[0])
        rows = [('', tool)] + ([(' before', compare)] if compare else [])
        for suffix, program in rows:
            stage, peak, states = compile_stages(program, args, work, repeat)
            print('%-8s %-10s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %9.1f | %10.1f ms %10.1f ms' % (
                '%d%s' % (count, suffix), states, stage.get('parse', 0), stage.get('pronun', 0), stage.get('build', 0),
                stage.get('expand', 0), stage.get('min', 0), stage.get('search', 0), peak, det_s * 1000, min_s * 1000))
    print('(stage times in ms; OpenFst times include process start)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
