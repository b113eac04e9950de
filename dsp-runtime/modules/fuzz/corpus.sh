#!/bin/sh
# Seeds the module fuzz target's corpus: for every class of the library, wires of two channels
# of 16 frames (and again of one channel of 64 frames) and a module of the class with every
# public word 3, pumped, a word written through the value operations, pumped again. Each class is
# built on the input and output counts its layouts use (pin-shapes.txt beside this script; one
# or two inputs and outputs for a class not listed there), so the fuzzer starts from modules that
# run their real paths.
#   corpus.sh <fuzz tree> <corpus dir>
set -eu
TREE=$1
CORPUS=$2
SHAPES=$(dirname "$0")/pin-shapes.txt
cmake --build "$TREE" --target dsp-layout
"$TREE/tools/dsp-layout" classes | /usr/bin/python3 -c '
import sys
corpus, shapes_path = sys.argv[1:3]
shapes = {}
for line in open(shapes_path):
    fields = line.split("#")[0].split()
    if fields:
        shapes[int(fields[0], 16)] = [tuple(int(n) for n in shape.split("/")) for shape in fields[1:]]
DEFAULT = [(1, 1), (2, 1), (1, 2), (2, 2)]
WIRES = {"2x16": bytes([0, 1, 15, 0]), "1x64": bytes([0, 0, 63, 0])}  # channels - 1, frames - 1, not complex
classes = [line.split() for line in sys.stdin if line.strip()]
for index, fields in enumerate(classes):
    public = int(fields[2])
    for shape in shapes.get(int(fields[0], 16), DEFAULT):
        ins, outs, scratch = (shape + (0,))[:3]
        pins = ins + outs + scratch
        module = bytes([1, index & 0xFF, index >> 8, ins, outs, scratch, *range(pins), 0]) + bytes([3]) * public
        write = bytes([2, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF])
        for name, wire in WIRES.items():
            seed = wire * max(4, pins) + module + bytes([7]) + write + bytes([7])
            with open(f"{corpus}/{fields[0]}-{ins}-{outs}-{scratch}-{name}", "wb") as f:
                f.write(seed)
' "$CORPUS" "$SHAPES"
