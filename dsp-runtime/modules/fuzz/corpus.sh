#!/bin/sh
# Seeds the module fuzz target's corpus: for every class of the library, wires of two channels
# and a module of the class on one or two inputs and outputs with every public word 3, pumped,
# a word written through the value operations, pumped again. The fuzzer mutates from there, so
# each class starts from a module it can build.
#   corpus.sh <fuzz tree> <corpus dir>
set -eu
TREE=$1
CORPUS=$2
cmake --build "$TREE" --target dsp-layout > /dev/null
"$TREE/tools/dsp-layout" classes | /usr/bin/python3 -c '
import sys
corpus = sys.argv[1]
classes = [line.split() for line in sys.stdin if line.strip()]
wire = bytes([0, 1, 15, 0])  # two channels of 16 frames
for index, fields in enumerate(classes):
    public = int(fields[2])
    for ins, outs in ((1, 1), (2, 1), (1, 2), (2, 2)):
        module = bytes([1, index & 0xFF, index >> 8, ins, outs, 0, *range(ins + outs), 0]) + bytes([3]) * public
        write = bytes([2, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF])
        seed = wire * 4 + module + bytes([7]) + write + bytes([7])
        with open(f"{corpus}/{fields[0]}-{ins}-{outs}", "wb") as f:
            f.write(seed)
' "$CORPUS"
