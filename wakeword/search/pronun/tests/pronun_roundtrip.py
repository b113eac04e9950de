#!/usr/bin/python3
"""Every dictionary entry comes back from a pronunciation model built from it.

  pronun_roundtrip.py <wwe-ttp> <work dir>

pocketsphinx-en-us's dictionary: every word gives its alternatives in file order. festlex-cmu
(when installed): every word gives, for each part of speech, its pronunciation under that tag,
and "project" as noun and as verb the two stress patterns. Exits 77 (skip) when neither
dictionary is installed.
"""
import os
import re
import subprocess
import sys

SKIP = 77
POCKETSPHINX = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'
FESTLEX = '/usr/share/festival/dicts/cmu/cmudict-0.4.out'
THREE = {'adj': 2, 'adv': 4, 'pre': 5, 'pro': 6, 'exp': 10, 'art': 11, 'par': 12}
FIRST = {'c': 9, 'd': 8, 'i': 7, 'n': 3, 'v': 1}


def tag_number(tag):
    if tag in ('', '-'):
        return 0
    return THREE.get(tag[:3], FIRST.get(tag[0], 0))


def written(alternatives):
    texts = ['. %s .' % ' '.join(a) for a in alternatives]
    return texts[0] if len(texts) == 1 else '(%s)' % ' | '.join(texts)


def run_tool(tool, work, name, rows, queries):
    """rows: (word, tag, phones) in order; queries: (word, tag). Returns the tool's lines."""
    phones = ['.'] + sorted({p for _, _, ps in rows for p in ps})
    dict_path, phones_path = os.path.join(work, name + '.tsv'), os.path.join(work, name + '.phones')
    with open(dict_path, 'w') as f:
        for word, tag, ps in rows:
            f.write('%s\t%s\t%s\n' % (word, tag, ' '.join(ps)))
    with open(phones_path, 'w') as f:
        f.write('\n'.join(phones) + '\n')
    # The queries and the answers go through files: a pipe would move them in small pieces.
    queries_path, answers_path = os.path.join(work, name + '.queries'), os.path.join(work, name + '.answers')
    with open(queries_path, 'w') as f:
        f.write(''.join('%s\t%s\n' % q for q in queries))
    with open(queries_path) as lines, open(answers_path, 'w') as answers:
        out = subprocess.run([tool, 'phones', '--dict', dict_path, '--phones', phones_path], stdin=lines,
                             stdout=answers, stderr=subprocess.PIPE, text=True)
    if out.returncode not in (0, 2):
        raise RuntimeError(out.stderr)
    with open(answers_path) as answers:
        return answers.read().split('\n')[:len(queries)]


def pocketsphinx(tool, work):
    rows, order, alternatives = [], [], {}
    with open(POCKETSPHINX, encoding='utf-8') as lines:
        for line in lines:
            f = line.split()
            if len(f) < 2:
                continue
            word = re.sub(r'\(\d+\)$', '', f[0])
            if word not in alternatives:
                alternatives[word] = []
                order.append(word)
            alternatives[word].append(f[1:])
            rows.append((word, '-', f[1:]))
    got = run_tool(tool, work, 'pocketsphinx', rows, [(w, '') for w in order])
    for word, line in zip(order, got):
        if line != written(alternatives[word]):
            print('pocketsphinx %s: %r, expected %r' % (word, line, written(alternatives[word])))
            return False
    print('pocketsphinx-en-us: %d entries of %d words come back exactly' % (len(rows), len(order)))
    return True


def stressed_phones(syllables):
    """festlex gives each syllable's stress after its phones, as in ((p r aa) 1): the stress goes on
    the syllable's vowels, as CMU-style dictionaries write it (aa1)."""
    phones = []
    for body, stress in re.findall(r'\(\(([^()]*)\)\s*(\d)\)', syllables):
        phones += [p + stress if p[0] in 'aeiou' else p for p in body.split()]
    return phones


def festlex(tool, work):
    rows, expected = [], {}
    entry = re.compile(r'^\("((?:[^"\\]|\\.)*)" (\S+) (.*)\)\s*$')
    with open(FESTLEX, encoding='latin-1') as lines:
        for line in lines:
            m = entry.match(line)
            if not m or ' ' in m.group(1) or '\t' in m.group(1) or m.group(1) == '':
                continue
            word, tag = m.group(1), m.group(2)
            phones = stressed_phones(m.group(3))
            tag = '-' if tag == 'nil' else tag
            rows.append((word, tag, phones))
            expected.setdefault((word, tag_number(tag)), []).append(phones)
    queries = []
    for (word, number) in expected:
        tag = {v: k for k, v in FIRST.items()}.get(number) or {v: k for k, v in THREE.items()}.get(number) or ''
        queries.append((word, tag))
    # "project" as noun and as verb ride along with the entries: one model built, not two.
    got = run_tool(tool, work, 'festlex', rows, queries + [('project', 'n'), ('project', 'verb')])
    got, project = got[:len(queries)], got[len(queries):]
    for (key, alternatives), line in zip(expected.items(), got):
        if line != written(alternatives):
            print('festlex %s: %r, expected %r' % (key, line, written(alternatives)))
            return False
    if project != ['. p r aa1 jh eh0 k t .', '. p r ax0 jh eh1 k t .']:
        print('festlex project as noun and verb: %r' % project)
        return False
    print('festlex-cmu: %d entries come back exactly by word and part of speech' % len(rows))
    return True


def main():
    tool, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    ran = False
    for path, check in ((POCKETSPHINX, pocketsphinx), (FESTLEX, festlex)):
        if not os.path.exists(path):
            print('%s is missing: not checked' % path)
            continue
        ran = True
        if not check(tool, work):
            return 1
    return 0 if ran else SKIP


if __name__ == '__main__':
    sys.exit(main())
