#!/usr/bin/python3
"""Search operations against OpenFst: for random pairs of compiled searches, the merged
search's word-label language is fstequivalent to the fstunion of the two inputs' languages
with their word labels prefixed; the enrollment alignment search of "hello" is fstequivalent
to its language written by hand (lead silence and ".any" loops, the phrase or ".nota", trail
loops)."""
import os
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
if shutil.which("fstequivalent") is None:
    print("libfst-tools is not installed: skipping")
    sys.exit(77)


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


work = tempfile.mkdtemp(prefix="merge-ref-")
bad = 0
for seed in range(1, 31):
    parts = run(tool, "merge", str(seed)).split("--\n")
    symbols = {"<eps>": 0}
    for part in parts:
        for line in part.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[2] not in symbols:
                symbols[fields[2]] = len(symbols)
    syms = os.path.join(work, "syms.txt")
    with open(syms, "w") as f:
        f.writelines(f"{name} {value}\n" for name, value in symbols.items())
    paths = []
    for k, part in enumerate(parts):
        txt = os.path.join(work, f"{seed}-{k}.txt")
        with open(txt, "w") as f:
            f.write(part)
        fst = os.path.join(work, f"{seed}-{k}.fst")
        run("fstcompile", "--acceptor", f"--isymbols={syms}", "--keep_isymbols", txt, fst)
        paths.append(fst)
    union = os.path.join(work, f"{seed}-union.fst")
    run("fstunion", paths[0], paths[1], union)

    def canonical(path):
        out = path + ".min"
        subprocess.run(f"fstrmepsilon {path} | fstdeterminize | fstminimize - {out}", shell=True, check=True)
        return out

    result = subprocess.run(["fstequivalent", canonical(union), canonical(paths[2])], capture_output=True, text=True)
    if result.returncode != 0:
        bad += 1
        print(f"seed {seed}: languages differ {result.stdout}{result.stderr}")
print(f"30 merged pairs, {bad} differing")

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
aligned = run(tool, "align")
symbols = {"<eps>": 0}
for line in (aligned + HAND).splitlines():
    fields = line.split()
    if len(fields) == 3 and fields[2] not in symbols:
        symbols[fields[2]] = len(symbols)
syms = os.path.join(work, "align-syms.txt")
with open(syms, "w") as f:
    f.writelines(f"{name} {value}\n" for name, value in symbols.items())
compiled = []
for name, text in (("aligned", aligned), ("hand", HAND)):
    txt = os.path.join(work, name + ".txt")
    with open(txt, "w") as f:
        f.write(text)
    out = os.path.join(work, name + ".fst")
    run("fstcompile", "--acceptor", f"--isymbols={syms}", "--keep_isymbols", txt, out)
    subprocess.run(f"fstrmepsilon {out} | fstdeterminize | fstminimize - {out}.min", shell=True, check=True)
    compiled.append(out + ".min")
result = subprocess.run(["fstequivalent", compiled[0], compiled[1]], capture_output=True, text=True)
if result.returncode != 0:
    bad += 1
    print("the alignment search's language differs from the hand-written one")
else:
    print("alignment search language as written by hand")
shutil.rmtree(work)
sys.exit(1 if bad else 0)
