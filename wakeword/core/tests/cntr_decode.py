#!/usr/bin/python3
"""Independent decoder of container records, written from the record format alone.

Usage: cntr_decode.py DEFINITIONS.json DIRECTORY

DEFINITIONS.json maps each definition name to its fields [type, offset, count, stride,
element size, sub-definition]. DIRECTORY holds pairs NAME.rec (one record: 4-byte big-endian
length, name, NUL, newline, packed fields) and NAME.json (the values the engine holds, field
by field). Each record is decoded with struct in big-endian order and compared with the JSON.
Prints "ok <count>" and exits 0 when every record matches.
"""

import json
import math
import os
import struct
import sys

SCALAR = {0: ">B", 2: ">H", 4: ">I", 6: ">f", 8: ">d", 14: ">Q"}
ARRAY = {1: ">B", 16: ">B", 3: ">H", 5: ">I", 7: ">f", 9: ">d", 15: ">Q"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("record too short at %d (+%d of %d)" % (self.pos, n, len(self.data)))
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def values(self, fmt, n):
        size = struct.calcsize(fmt)
        return [struct.unpack(fmt, self.take(size))[0] for _ in range(n)]


def decode(defs, name, reader):
    fields = defs[name]
    values = [None] * len(fields)
    done = [False] * len(fields)

    def field(i):
        if done[i]:
            return
        done[i] = True
        kind, _, count, stride, _, sub = fields[i]
        if kind in SCALAR:
            got = reader.values(SCALAR[kind], count)
            values[i] = got[0] if count == 1 else got
        elif kind == 17:
            z = (8 - reader.pos % 8) % 8
            reader.take(z)
            got = [struct.unpack("<Q", reader.take(8))[0] for _ in range(count)]
            reader.take(7 - z)
            values[i] = got[0] if count == 1 else got
        elif kind in ARRAY:
            field(count)
            values[i] = reader.values(ARRAY[kind], length(count))
        elif kind == 11:
            values[i] = [decode(defs, sub, reader) for _ in range(count)]
        elif kind == 12:
            field(count)
            values[i] = [decode(defs, sub, reader) for _ in range(length(count))]
        elif kind in (10, 13):
            field(count)
            field(stride)
            values[i] = None
        else:
            raise ValueError("unknown block type %d" % kind)

    def length(i):
        value = values[i]
        return value[0] if isinstance(value, list) else value

    for i in range(len(fields)):
        field(i)
    return values


def same(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def main():
    defs = json.load(open(sys.argv[1]))
    directory = sys.argv[2]
    checked = 0
    failures = []
    for entry in sorted(os.listdir(directory)):
        if not entry.endswith(".rec"):
            continue
        data = open(os.path.join(directory, entry), "rb").read()
        expected = json.load(open(os.path.join(directory, entry[:-4] + ".json")))
        reader = Reader(data)
        (length,) = struct.unpack(">I", reader.take(4))
        if length != len(data) - 4:
            failures.append("%s: length %d, record has %d bytes" % (entry, length, len(data) - 4))
            continue
        end = data.index(b"\0", 4)
        name = data[4:end].decode()
        if data[end + 1:end + 2] != b"\n":
            failures.append("%s: no newline after the name" % entry)
            continue
        reader.pos = end + 2
        try:
            got = decode(defs, name, reader)
        except ValueError as error:
            failures.append("%s: %s" % (entry, error))
            continue
        if reader.pos != len(data):
            failures.append("%s: %d bytes left over" % (entry, len(data) - reader.pos))
        elif not same(got, expected):
            failures.append("%s (%s): decoded %s, engine holds %s" % (entry, name, got, expected))
        checked += 1
    if failures:
        print("\n".join(failures))
        return 1
    print("ok %d" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
