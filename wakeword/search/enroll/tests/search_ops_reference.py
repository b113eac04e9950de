#!/usr/bin/python3
"""Search operations against OpenFst: for random pairs of compiled searches, the merged
search's word-label language is fstequivalent to the fstunion of the two inputs' languages
with their word labels prefixed; the enrollment alignment search of "hello" is fstequivalent
to its language written by hand (lead silence and ".any" loops, the phrase or ".nota", trail
loops).

The tool runs in one batch, and OpenFst compares every case at once, each case entered by an
arc of its own in both unions; only after a difference does it compare them one by one, to name
them."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests'))
from fst_union import case_labels, union_text  # noqa: E402
from tool_batch import checked, run_batch  # noqa: E402

tool = sys.argv[1]
if shutil.which("fstequivalent") is None:
    print("libfst-tools is not installed: skipping")
    sys.exit(77)

SEEDS = range(1, 31)
# Lead: a non-empty alternation of *any and *sil; then hello or *nota; trail likewise.
HAND = """0 1 *any
0 2 *sil
1 2 *sil
2 1 *any
1 3 hello
2 3 hello
1 3 *nota
2 3 *nota
3 4 *any
3 5 *sil
4 5 *sil
5 4 *any
4
5
"""


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


def write_symbols(texts, path, extra=()):
    symbols = {"<eps>": 0}
    for line in "".join(texts).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] not in symbols:
            symbols[fields[2]] = len(symbols)
    for label in extra:
        symbols.setdefault(label, len(symbols))
    with open(path, "w") as f:
        f.writelines(f"{name} {value}\n" for name, value in symbols.items())


def compiled(text, syms, path):
    """`text` compiled over `syms` into `path`, its minimal deterministic form into `path`.min."""
    with open(path + ".txt", "w") as f:
        f.write(text)
    run("fstcompile", "--acceptor", f"--isymbols={syms}", "--keep_isymbols", path + ".txt", path)
    subprocess.run(f"fstrmepsilon {path} | fstdeterminize | fstminimize - {path}.min", shell=True, check=True)
    return path + ".min"


def equivalent(first, second):
    return subprocess.run(["fstequivalent", first, second], capture_output=True, text=True)


def seed_differs(work, seed, parts):
    """The seed's merge against the fstunion of its two inputs, alone."""
    syms = os.path.join(work, f"{seed}-syms.txt")
    write_symbols(parts, syms)
    paths = []
    for k, part in enumerate(parts):
        path = os.path.join(work, f"{seed}-{k}.fst")
        with open(path + ".txt", "w") as f:
            f.write(part)
        run("fstcompile", "--acceptor", f"--isymbols={syms}", "--keep_isymbols", path + ".txt", path)
        paths.append(path)
    union = os.path.join(work, f"{seed}-union.fst")
    run("fstunion", paths[0], paths[1], union)
    minimal = []
    for path in (union, paths[2]):
        subprocess.run(f"fstrmepsilon {path} | fstdeterminize | fstminimize - {path}.min", shell=True, check=True)
        minimal.append(path + ".min")
    result = equivalent(*minimal)
    if result.returncode != 0:
        print(f"seed {seed}: languages differ {result.stdout}{result.stderr}")
    return result.returncode != 0


def align_differs(work, aligned):
    syms = os.path.join(work, "align-syms.txt")
    write_symbols([aligned, HAND], syms)
    return equivalent(compiled(aligned, syms, os.path.join(work, "aligned.fst")),
                      compiled(HAND, syms, os.path.join(work, "hand.fst"))).returncode != 0


work = tempfile.mkdtemp(prefix="merge-ref-")
outputs = checked(run_batch(tool, [["merge", str(seed)] for seed in SEEDS] + [["align"]],
                            os.path.join(work, "batch.txt")))
merges, aligned = [out.split("--\n") for out in outputs[:-1]], outputs[-1]
# Case 0 the alignment search, case n seed n: the inputs of a seed under its case in one union,
# its merge under the same case in the other.
expected = union_text([HAND] + [p for parts in merges for p in parts[:2]],
                      cases=[0] + [seed for seed in SEEDS for _ in range(2)])
ours = union_text([aligned] + [parts[2] for parts in merges], cases=[0] + list(SEEDS))
syms = os.path.join(work, "all-syms.txt")
write_symbols([expected, ours], syms, case_labels(len(SEEDS) + 1))
if equivalent(compiled(expected, syms, os.path.join(work, "expected.fst")),
              compiled(ours, syms, os.path.join(work, "ours.fst"))).returncode == 0:
    bad, align_bad = 0, False
else:
    bad = sum(seed_differs(work, seed, parts) for seed, parts in zip(SEEDS, merges))
    align_bad = align_differs(work, aligned)
    if not bad and not align_bad:
        print("the unions differ, yet no case on its own")
        bad = 1
print(f"30 merged pairs, {bad} differing")
if align_bad:
    print("the alignment search's language differs from the hand-written one")
else:
    print("alignment search language as written by hand")
shutil.rmtree(work)
sys.exit(1 if bad or align_bad else 0)
