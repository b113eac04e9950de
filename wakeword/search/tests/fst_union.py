"""Many OpenFst comparisons in one: the texts of several acceptors (or transducers) joined into
one, each entered from a new start by an arc "@case:<n>" of its own, so that one OpenFst run
compares them all, not one run (and a dozen process starts) each."""


def union_text(texts, transducer=False, cases=None, label='@case:%d'):
    """One OpenFst text of `texts` (each as fstcompile reads it: the first line's source is the
    start; weights kept), text i entered by an arc labelled `label` % cases[i] (cases[i] default:
    i; a number for texts without symbol tables) of weight one. Texts of one case are a union
    under it. Two such unions are equivalent exactly when each case's language is its
    counterpart's, and a union of acceptors composed with the union of their transducers is the
    union of the compositions."""
    entries, body, base = [], [], 1
    for i, text in enumerate(texts):
        case = i if cases is None else cases[i]
        rows = [f for f in (line.split() for line in text.splitlines()) if f]
        if not rows:
            continue  # no state: the empty language, no way in
        entry = label % case
        entries.append('0 %d %s' % (base + int(rows[0][0]), entry + ' ' + entry if transducer else entry))
        for f in rows:
            states = [base + int(v) for v in (f[:2] if len(f) >= 3 else f[:1])]
            body.append(' '.join(map(str, states + f[len(states):])))
        base += max(int(v) for f in rows for v in (f[:2] if len(f) >= 3 else f[:1])) + 1
    return '\n'.join(entries + body) + '\n'


def case_labels(count):
    """The entry labels of cases 0 to count - 1, for the symbol tables."""
    return ['@case:%d' % n for n in range(count)]
