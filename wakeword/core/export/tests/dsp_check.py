#!/usr/bin/python3
"""Compiles the C source outputs of every target with gcc -std=c11 -Wall -Werror against the
stub headers, runs harnesses that print every array element, and compares the elements with
the binary outputs decoded with struct in the target's byte order and word width.

usage: dsp_check.py <dir> <stubs>; <dir>/targets.json lists the targets and their columns,
<dir>/<name>/ holds header.h, search.c, search.bin and optionally net.c, net.bin."""
import concurrent.futures, json, os, re, struct, subprocess, sys

ARRAY = re.compile(r"^(?:[\w ]*?)\b(\w+)\[\] = \{", re.M)
PRINTF = "int printf(const char* format, ...);"
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)", re.M)


def decode(data, t, v12):
    values, at, k = [], 0, 0
    while at < len(data):
        if t["values32"] and not (v12 and k in (0, 3)):
            values.append(struct.unpack_from(">I", data, at)[0]); at += 4
        elif t["values24"]:
            lo, hi = struct.unpack_from("<HB", data, at); values.append(lo | hi << 16); at += 3
        else:
            values.append(struct.unpack_from(">H" if t["bigEndian"] else "<H", data, at)[0]); at += 2
        k += 1
    return values


def main():
    root, stubs = sys.argv[1], sys.argv[2]
    config = json.load(open(os.path.join(root, "targets.json")))
    targets = config["targets"]
    phrases = ["SILENCE"] + [bytes.fromhex(w).decode("latin-1") for w in config["words"]] + ["nota"]
    # Each target keeps its own translation units, but a few programs link them all: one gcc
    # and one run a group rather than a compiler, linker and run a target.
    groups = [list(enumerate(targets))[g::4] for g in range(4)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = sum(pool.map(lambda g: check(root, stubs, g, phrases), groups), [])
    for f in failures:
        print(f)
    print("checked %d targets" % len(targets))
    return 1 if failures else 0


def prepare(root, t, k, phrases):
    """Writes the harness unit of target t, whose symbols carry the suffix _t<k> so that the
    units of many targets link into one program."""
    d = os.path.join(root, t["name"])
    mask = 0xffffffff if t["values32"] else 0xffffff if t["values24"] else 0xffff
    # printf is declared rather than <stdio.h> included: the generated files get nothing they
    # do not include themselves, and the compiler reads a few lines a unit instead of the header.
    lines = [PRINTF, "typedef unsigned int u32;"]
    # The phrase header comes first, on its own as the application includes it; its macros are
    # then undone so that the sources after it see nothing of it (its declarations name the
    # arrays before they are renamed).
    names = ", ".join("PHRASE_%d" % n for n in range(len(phrases)))
    lines += ['#include "header.h"', "static const char* const phrases_t%d[] = {%s};" % (k, names)]
    lines += ["#undef %s" % m for m in sorted(set(DEFINE.findall(open(os.path.join(d, "header.h")).read())))]
    lines.append("#define __memY")
    body = ["  for (unsigned k = 0; k < sizeof phrases_t%d / sizeof phrases_t%d[0]; ++k) {" % (k, k),
            '    printf("phrase ");',
            '    for (const char* p = phrases_t%d[k]; *p; ++p) printf("%%02x", (unsigned char)*p);' % k,
            '    printf("\\n");', "  }"]
    parts = [p for p in ("search", "net") if os.path.exists(os.path.join(d, p + ".c"))]
    for p in parts:
        for a in ARRAY.findall(open(os.path.join(d, p + ".c")).read()):
            lines.append("#define %s %s_t%d" % (a, a, k))
            body.append('  for (unsigned long i = 0; i < sizeof %s / sizeof %s[0]; ++i) printf("%s %%u\\n", (unsigned)%s[i] & 0x%xu);'
                        % (a, a, p, a, mask))
    lines += ['#include "%s.c"' % p for p in parts]
    open(os.path.join(d, "harness.c"), "w").write("\n".join(lines + ["void run_t%d(void) {" % k] + body + ["}", ""]))
    return os.path.join(d, "harness.c")


def check(root, stubs, group, phrases):
    failures = []
    units, calls = [], []
    for k, t in group:
        units.append(prepare(root, t, k, phrases))
        calls.append('  printf("target %s\\n");\n  run_t%d();' % (t["name"], k))
    main_c = os.path.join(root, "main%d.c" % group[0][0])
    exe = os.path.join(root, "harness%d" % group[0][0])
    open(main_c, "w").write(PRINTF + "\n" + "".join("void run_t%d(void);\n" % k for k, _ in group) +
                            "int main(void) {\n" + "\n".join(calls) + "\n  return 0;\n}\n")
    # Quoted includes resolve beside each unit, so every target reads its own header and sources.
    r = subprocess.run(["gcc", "-std=c11", "-Wall", "-Werror", "-I", stubs, "-o", exe, main_c] + units,
                       capture_output=True, text=True)
    if r.returncode != 0:
        return ["%s: gcc: %s" % (", ".join(t["name"] for _, t in group), r.stderr[:4000])]
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split("\n")
    printed = {}
    for line in out:
        if line.startswith("target "):
            current = printed.setdefault(line[7:], {"phrase": []})
        elif line.startswith("phrase "):
            current["phrase"].append(bytes.fromhex(line[7:]).decode("latin-1"))
        elif line:
            p, v = line.split(); current.setdefault(p, []).append(int(v))
    for _, t in group:
        failures += compare(root, t, printed.get(t["name"], {"phrase": []}), phrases)
    return failures


def compare(root, t, printed, phrases):
    failures = []
    d = os.path.join(root, t["name"])
    if printed["phrase"] != phrases:
        failures.append("%s: phrases %r, expected %r" % (t["name"], printed["phrase"], phrases))
    for p in ("search", "net"):
        if not os.path.exists(os.path.join(d, p + ".c")):
            continue
        src = open(os.path.join(d, p + ".c")).read()
        binary = decode(open(os.path.join(d, p + ".bin"), "rb").read(), t, "file V12" in src)
        source = printed.get(p, [])
        if p == "search" and t["bigEndian"]:
            # Word texts are plain little-endian values in the binary form on every target.
            unit = 2 if t["addressUnit"] == 8 else 1
            first, end = binary[38] // unit, binary[39] // unit
            binary[first:end] = [struct.unpack("<H", struct.pack(">H", v))[0] for v in binary[first:end]]
        if binary != source:
            diff = next(i for i in range(min(len(binary), len(source)) + 1)
                        if i >= min(len(binary), len(source)) or binary[i] != source[i])
            failures.append("%s %s: %d binary values, %d source values, first difference at %d"
                            % (t["name"], p, len(binary), len(source), diff))
    return failures


if __name__ == "__main__":
    sys.exit(main())
