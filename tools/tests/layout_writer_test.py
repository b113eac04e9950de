#!/usr/bin/python3
"""The layout writer end to end, and its cipher against an independent XXTEA.

Builds one JSON description to a plain and an enciphered layout file, checks that both dump to
the same packets and run to the same pin properties, and checks the enciphered file against a
Python implementation of XXTEA (corrected block TEA, from the published algorithm) and of the
layout key schedule: deciphering it gives the plain file, enciphering the plain file gives it.

usage: layout_writer_test.py <dsp-layout> <LayoutFormat.h> <description.json>
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

PASS_PHRASE = "KettleGrumbleFox"
DELTA = 0x9E3779B9
MASK32 = 0xFFFFFFFF
BLOCK = 64


def constants(header_path):
    text = open(header_path).read()

    def word(name):
        return int(re.search(name + r"\s*=\s*(0x[0-9A-Fa-f]+)u", text).group(1), 16)

    masks = re.search(r"LAYOUT_KEY_MASKS\[4\]\s*=\s*\{([^}]*)\}", text).group(1)
    return word("LAYOUT_SIGNATURE"), word("LAYOUT_CHECK_VALUE"), [int(m.strip().rstrip("u"), 16) for m in masks.split(",")]


def mx(y, z, total, p, e, key):
    return ((((z >> 5) ^ (y << 2) & MASK32) + ((y >> 3) ^ (z << 4) & MASK32)) ^ ((total ^ y) + (key[(p & 3) ^ e] ^ z))) & MASK32


def xxtea_encipher(v, key):
    n = len(v)
    v = list(v)
    rounds = 6 + 52 // n
    total = 0
    z = v[n - 1]
    for _ in range(rounds):
        total = (total + DELTA) & MASK32
        e = (total >> 2) & 3
        for p in range(n):
            y = v[(p + 1) % n]
            v[p] = (v[p] + mx(y, z, total, p, e, key)) & MASK32
            z = v[p]
    return v


def xxtea_decipher(v, key):
    n = len(v)
    v = list(v)
    rounds = 6 + 52 // n
    total = (rounds * DELTA) & MASK32
    y = v[0]
    for _ in range(rounds):
        e = (total >> 2) & 3
        for p in range(n - 1, -1, -1):
            z = v[p - 1] if p > 0 else v[n - 1]
            v[p] = (v[p] - mx(y, z, total, p, e, key)) & MASK32
            y = v[p]
        total = (total - DELTA) & MASK32
    return v


def initial_key(phrase, masks):
    raw = phrase.encode()[:16].ljust(16, b"\0")
    return [w ^ m for w, m in zip(struct.unpack("<4I", raw), masks)]


def advance(key):
    k0 = (key[0] + 1) & MASK32
    value = k0 | key[1] << 32 | key[2] << 64 | key[3] << 96
    value = ((value << 1) | (value >> 127)) & ((1 << 128) - 1)
    return [(value >> (32 * i)) & MASK32 for i in range(4)]


def words_of(path):
    data = open(path, "rb").read()
    return list(struct.unpack("<%dI" % (len(data) // 4), data[: len(data) // 4 * 4]))


def decipher_layout(words, phrase, signature, check_value, masks):
    assert words[0] == signature, "signature word"
    assert (len(words) - 1) % BLOCK == 0 and len(words) >= 1 + BLOCK, "whole blocks"
    key = initial_key(phrase, masks)
    check = xxtea_decipher(words[1:1 + BLOCK], key)
    assert check[0] == check_value, "check value"
    key = advance(key)
    key[0] ^= check[2]
    key[1] ^= check[3]
    stream = []
    for start in range(1 + BLOCK, len(words), BLOCK):
        stream += xxtea_decipher(words[start:start + BLOCK], key)
        key = advance(key)
    return check, stream


def encipher_layout(stream, check, phrase, signature, masks):
    padded = stream + [0] * (-len(stream) % BLOCK)
    key = initial_key(phrase, masks)
    out = [signature] + xxtea_encipher(check, key)
    key = advance(key)
    key[0] ^= check[2]
    key[1] ^= check[3]
    for start in range(0, len(padded), BLOCK):
        out += xxtea_encipher(padded[start:start + BLOCK], key)
        key = advance(key)
    return out


def tool(*args, expect=0):
    result = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if result.returncode != expect:
        sys.exit("dsp-layout %s answered %d, expected %d:\n%s%s" % (
            " ".join(args), result.returncode, expect, result.stdout, result.stderr))
    return result.stdout


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)
    print("ok:", what)


def main():
    global TOOL
    TOOL, header, description = sys.argv[1:4]
    signature, check_value, masks = constants(header)

    # The published algorithm's own property first: deciphering undoes enciphering for any block.
    block = [(i * 0x9E3779B1 + 7) & MASK32 for i in range(BLOCK)]
    key = [0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210]
    check(xxtea_decipher(xxtea_encipher(block, key), key) == block, "reference XXTEA round trip")
    check(xxtea_encipher(block, key) != block, "reference XXTEA changes the block")

    with tempfile.TemporaryDirectory() as scratch:
        plain = os.path.join(scratch, "layout-plain.dlb")
        enciphered = os.path.join(scratch, "layout.dlb")
        tool("build", description, "-o", plain)
        tool("build", description, "-o", enciphered, "--encipher", "--pass-phrase", PASS_PHRASE)

        plain_words = words_of(plain)
        enciphered_words = words_of(enciphered)
        check(enciphered_words[0] == signature, "the enciphered file starts with the signature word")
        check_block, stream = decipher_layout(enciphered_words, PASS_PHRASE, signature, check_value, masks)
        check(stream[:len(plain_words)] == plain_words, "the reference deciphers the enciphered file to the plain one")
        check(all(w == 0 for w in stream[len(plain_words):]), "the last block is padded with zeros")
        check(encipher_layout(plain_words, check_block, PASS_PHRASE, signature, masks) == enciphered_words,
              "the reference enciphers the plain file to the enciphered one, block for block")

        plain_dump = tool("dump", plain)
        enciphered_dump = tool("dump", enciphered, "--pass-phrase", PASS_PHRASE)
        check(plain_dump == enciphered_dump, "plain and enciphered files dump identically")
        check("StartLayout (27)" in plain_dump.splitlines()[-2], "the stream ends with the start packet")
        tool("dump", enciphered, "--pass-phrase", "WrongPhrase", expect=1)
        print("ok: a wrong pass phrase does not dump")

        for path, extra in ((plain, []), (enciphered, ["--pass-phrase", PASS_PHRASE])):
            report = tool("run", path, "--blocks", "200", *extra)
            for expected in ("load: 0 at offset 0, started 1", "input: 768 x 10, wire 1", "output: 768 x 6, wire 2",
                             "sample rate: 48000", "pumped 200 blocks: status 0, pump count 200"):
                check(expected in report, "%s: %s" % (os.path.basename(path), expected))


if __name__ == "__main__":
    main()
