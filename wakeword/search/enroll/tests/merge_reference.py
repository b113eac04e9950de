#!/usr/bin/python3
"""Merged searches against OpenFst: for random pairs of compiled searches, the merged
search's word-label language is fstequivalent to the fstunion of the two inputs' languages
with their word labels prefixed."""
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
shutil.rmtree(work)
print(f"30 merged pairs, {bad} differing")
sys.exit(1 if bad else 0)
