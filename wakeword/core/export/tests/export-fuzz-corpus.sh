#!/bin/sh
# Seeds the export writer fuzzer: odd first bytes build valid records (seeded by the second
# byte, which also picks the target), the rest flip bits of them.
#   export-fuzz-corpus.sh <tree> <corpus dir>
set -eu
printf '\001\005' > "$2/valid-5"
printf '\001\052\003' > "$2/valid-42"
printf '\001\021\005\000\100\020' > "$2/flipped-17"
