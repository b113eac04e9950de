#!/bin/sh
# Seeds the enrollment operation fuzzer: seeded inventories and searches of several sizes
# (first byte odd, second the seed) and one raw record stream.
#   enroll-fuzz-corpus.sh <tree> <corpus dir>
set -eu
for seed in 1 3 7 20 40 77 130 200; do
  printf "\\001\\$(printf %03o "$seed")" > "$2/seeded-$seed"
done
printf '\000' > "$2/raw"
