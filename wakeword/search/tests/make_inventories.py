#!/usr/bin/python3
"""Makes the test inventories (names objects) of the phrase search once per build tree.

  make_inventories.py <wwe-search> <out dir>

Writes, each as a phone-set description (or model definition) and the names object the tool
makes of it:
  phones-a: the 39 phones of pocketsphinx-en-us's dictionary, in units of every kind the
            grammar compiler meets (decomposed, centre only, two-part, centre with one side,
            triphone), with
            timed and untimed categories and a few aliases;
  phones-b: espeak-ng's en-us phonemes over a word list, stress marks removed ('-' inside a
            mnemonic becomes '~': state names are cut at the first '-'; a character the grammar
            language gives a meaning becomes '^');
  mdef:     pocketsphinx-en-us's model definition, its tied states in triphone tables.
Exits 77 (skip) when a Debian source is missing.
"""
import os
import re
import shutil
import subprocess
import sys

DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict'
MDEF = '/usr/share/pocketsphinx/model/en-us/en-us/mdef'
SKIP = 77
KINDS = ['decomposed', 'centre', 'two-part', 'triphone']
GRAMMAR_RESERVED = set(';=|,$%\\()[]<>{}')
ARPABET_VOWELS = {'aa', 'ae', 'ah', 'ao', 'aw', 'ay', 'eh', 'er', 'ey', 'ih', 'iy', 'ow', 'oy', 'uh', 'uw'}


def dictionary_words():
    """(word, [phones]) of the dictionary, alternatives ("word(2)") left out."""
    with open(DICT, encoding='utf-8') as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 2 and '(' not in fields[0]:
                yield fields[0], [p.lower() for p in fields[1:]]


def phone_line(name, kind, vowel):
    group, low, high = ('v', 40, 250) if vowel else ('c', 20, 150)
    return 'phone %s %s %s %d %d' % (name, kind, group, low, high)


def phone_set_a():
    phones = sorted({p for _, pronunciation in dictionary_words() for p in pronunciation})
    assert len(phones) == 39, phones
    kinds = {p: KINDS[k % len(KINDS)] for k, p in enumerate(phones)}
    kinds['y'], kinds['z'] = 'centre-end', 'centre-begin'  # the centre and one side
    lines = [phone_line(p, kinds[p], p in ARPABET_VOWELS) for p in phones]
    lines += ['category ax ah 30 150', 'category ix ih 30 150', 'category dx t 0 0', 'category axr er 0 0']
    centre = next(p for p in phones if kinds[p] == 'centre')
    sides = next(p for p in phones if kinds[p] == 'two-part')
    lines += ['alias %s-C:alias %s-C' % (centre, centre), 'alias %s-L:c:alias %s-L:c' % (sides, sides)]
    return '\n'.join(lines) + '\n'


def espeak_phonemes(words):
    out = subprocess.run(['espeak-ng', '-q', '-x', '--sep= ', '-v', 'en-us', ' '.join(words)],
                         check=True, capture_output=True, text=True).stdout
    phonemes = set()
    for token in out.split():
        token = token.replace("'", '').replace(',', '').replace('-', '~')
        # Names are written into pronunciations as they are: characters the grammar language
        # gives a meaning become '^' (':', '#' and '@' stay).
        token = ''.join('^' if c in GRAMMAR_RESERVED else c for c in token)
        if token:
            phonemes.add(token)
    return sorted(phonemes)


def phone_set_b():
    words = [w for k, (w, _) in enumerate(dictionary_words()) if k % 97 == 0 and re.fullmatch('[a-z]+', w)]
    phonemes = espeak_phonemes(words[:1500])
    lines = []
    for k, p in enumerate(phonemes):
        vowel = p[0] in 'aeiouAEIOUV@03'
        lines.append(phone_line(p, KINDS[k % len(KINDS)] if k % 3 else 'decomposed', vowel))
    return '\n'.join(lines) + '\n'


def main():
    tool, out = sys.argv[1], sys.argv[2]
    for need in (DICT, MDEF):
        if not os.path.exists(need):
            print('%s is missing (pocketsphinx-en-us): skipping' % need)
            return SKIP
    for program in ('espeak-ng', 'pocketsphinx_mdef_convert'):
        if shutil.which(program) is None:
            print('%s is not installed: skipping' % program)
            return SKIP
    os.makedirs(out, exist_ok=True)
    for name, text in (('phones-a', phone_set_a()), ('phones-b', phone_set_b())):
        with open(os.path.join(out, name + '.txt'), 'w') as description:
            description.write(text)
        subprocess.run([tool, 'names', '--phone-set', os.path.join(out, name + '.txt'), '-o',
                        os.path.join(out, name + '.rec')], check=True)
    mdef_text = os.path.join(out, 'mdef.txt')
    subprocess.run(['pocketsphinx_mdef_convert', '-text', MDEF, mdef_text], check=True, capture_output=True)
    subprocess.run([tool, 'names', '--mdef', mdef_text, '-o', os.path.join(out, 'mdef.rec')], check=True)
    print('inventories in %s' % out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
