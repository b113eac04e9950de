#!/usr/bin/python3
"""wwe-search's model generators on numbers they cannot build from, in one batch.

  tool_arguments_test.py <wwe-search> <work dir>

Each line of the table ("chain", "gen" and "bench" with a count of zero, one past the largest, a
negative one, no number) must fail on its own with a message that names the argument, and the
batch must go on: a good line after every bad one still writes its model. The good lines' models
load again ("dump").
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_batch import run_batch  # noqa: E402

MOST_STATES = 1000000  # the tool's bound on generated models
MOST_OUTPUTS = 65532   # real outputs; the three shared ones must still fit 16 bits

# (arguments before "-o", the option the message must name)
REFUSED = [
    (['chain', '--outputs', '0'], '--outputs'),
    (['chain', '--outputs', str(MOST_OUTPUTS + 1)], '--outputs'),
    (['chain', '--outputs', '-3'], '--outputs'),
    (['chain', '--length', '0'], '--length'),
    (['chain', '--length', str(MOST_STATES + 1)], '--length'),
    (['chain', '--length', '4294967296'], '--length'),
    (['chain', '--length', 'five'], '--length'),
    (['gen', '--outputs', '0'], '--outputs'),
    (['gen', '--outputs', str(MOST_OUTPUTS + 1)], '--outputs'),
    (['gen', '--states', '0'], '--states'),
    (['gen', '--states', str(MOST_STATES + 1)], '--states'),
    (['gen', '--seed', '-1'], '--seed'),
]
REFUSED_BENCH = [
    (['bench', '--states', '0'], '--states'),
    (['bench', '--states', str(MOST_STATES + 1)], '--states'),
]
ACCEPTED = [
    ['chain', '--outputs', '1'],
    ['chain', '--length', '1', '--outputs', '2', '--continuous'],
    ['chain', '--outputs', str(MOST_OUTPUTS)],
    ['gen', '--outputs', '1', '--states', '1'],
    ['gen', '--outputs', '1', '--states', '30', '--seed', '4294967295', '--continuous'],
]


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    refused_model = os.path.join(work, 'refused.rec')
    if os.path.exists(refused_model):
        os.remove(refused_model)
    commands, expected = [], []
    good = 0

    def accepted(args):
        nonlocal good
        path = os.path.join(work, 'good-%d.rec' % good)
        good += 1
        if os.path.exists(path):
            os.remove(path)
        commands.append(args + ['-o', path])
        expected.append(('ok', path))

    for args, option in REFUSED:
        commands.append(args + ['-o', refused_model])
        expected.append(('refused', option))
        accepted(ACCEPTED[len(commands) % len(ACCEPTED)])
    for args, option in REFUSED_BENCH:
        commands.append(args)
        expected.append(('refused', option))
    for args in ACCEPTED:
        accepted(args)

    failures = []
    results = run_batch(tool, commands, os.path.join(work, 'arguments.batch'))
    for r, (outcome, what) in zip(results, expected):
        line = ' '.join(r.args)
        if outcome == 'refused':
            if r.returncode == 0 or what not in r.stderr:
                failures.append('%s: status %d, stderr %r (wanted a failure naming %s)' % (
                    line, r.returncode, r.stderr, what))
        elif r.returncode != 0 or not os.path.exists(what) or os.path.getsize(what) == 0:
            failures.append('%s: status %d, stderr %r, no model written' % (line, r.returncode, r.stderr))
    dumps = run_batch(tool, [['dump', what] for outcome, what in expected if outcome == 'ok'],
                      os.path.join(work, 'dump.batch'))
    for r in dumps:
        if r.returncode != 0 or 'refused' in r.stdout:
            failures.append('%s: status %d, %r' % (' '.join(r.args), r.returncode, r.stdout[-400:]))
    if os.path.exists(refused_model):
        failures.append('a refused line wrote its model')
    for f in failures:
        print(f)
    print('%d lines, %d refused, %d models written and read back; %d failures' % (
        len(commands), len(REFUSED) + len(REFUSED_BENCH), len(dumps), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
