#!/usr/bin/python3
"""Compiles the C source outputs of every target with gcc -std=c11 -Wall -Werror against the
stub headers, runs a harness that prints every array element, and compares the elements with
the binary outputs decoded with struct in the target's byte order and word width.

usage: dsp_check.py <dir> <stubs>; <dir>/targets.json lists the targets and their columns,
<dir>/<name>/ holds header.h, search.c, search.bin and optionally net.c, net.bin."""
import concurrent.futures, json, os, re, struct, subprocess, sys

ARRAY = re.compile(r"^(?:[\w ]*?)\b(\w+)\[\] = \{", re.M)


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
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = sum(pool.map(lambda t: check(root, stubs, t, phrases), targets), [])
    for f in failures:
        print(f)
    print("checked %d targets" % len(targets))
    return 1 if failures else 0


def check(root, stubs, t, phrases):
    failures = []
    if True:
        d = os.path.join(root, t["name"])
        parts = [p for p in ("search", "net") if os.path.exists(os.path.join(d, p + ".c"))]
        mask = 0xffffffff if t["values32"] else 0xffffff if t["values24"] else 0xffff
        arrays = {}
        lines = ["#define __memY"]
        body = []
        for p in parts:
            src = open(os.path.join(d, p + ".c")).read()
            arrays[p] = ARRAY.findall(src)
            lines.append('#include "%s.c"' % p)
            for a in arrays[p]:
                body.append('  for (unsigned long i = 0; i < sizeof %s / sizeof %s[0]; ++i) printf("%s %%u\\n", (unsigned)%s[i] & 0x%xu);'
                            % (a, a, p, a, mask))
        harness = "\n".join(["#include <stdio.h>", "typedef unsigned int u32;"] + lines +
                            ["void print_phrases(void);", "int main(void) {", "  print_phrases();"] + body + ["  return 0;", "}", ""])
        open(os.path.join(d, "harness.c"), "w").write(harness)
        # The phrase header is compiled on its own, as the application includes it.
        names = ", ".join("PHRASE_%d" % k for k in range(len(phrases)))
        open(os.path.join(d, "phrases.c"), "w").write(
            '#include <stdio.h>\ntypedef unsigned int u32;\n#include "header.h"\n'
            'static const char* const phrases[] = {%s};\n'
            'void print_phrases(void) {\n'
            '  for (unsigned k = 0; k < sizeof phrases / sizeof phrases[0]; ++k) {\n'
            '    printf("phrase ");\n'
            '    for (const char* p = phrases[k]; *p; ++p) printf("%%02x", (unsigned char)*p);\n'
            '    printf("\\n");\n  }\n}\n' % names)
        exe = os.path.join(d, "harness")
        r = subprocess.run(["gcc", "-std=c11", "-Wall", "-Werror", "-I", stubs, "-I", d, "-o", exe,
                            os.path.join(d, "harness.c"), os.path.join(d, "phrases.c")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return ["%s: gcc: %s" % (t["name"], r.stderr[:2000])]
        out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split("\n")
        printed = {p: [] for p in parts}
        shown = []
        for line in out:
            if line.startswith("phrase "):
                shown.append(bytes.fromhex(line[7:]).decode("latin-1"))
            elif line:
                p, v = line.split(); printed[p].append(int(v))
        if shown != phrases:
            failures.append("%s: phrases %r, expected %r" % (t["name"], shown, phrases))
        for p in parts:
            src = open(os.path.join(d, p + ".c")).read()
            binary = decode(open(os.path.join(d, p + ".bin"), "rb").read(), t, "file V12" in src)
            source = printed[p]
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
