#!/bin/sh
# Seeds the cepstral-kind configuration fuzzer with records made by the front end's check tool.
#   feature-kind-fuzz-corpus.sh <tree> <corpus dir>
set -eu
TOOL="$1/wakeword/frontend/tests/wwe-feature-check"
[ -x "$TOOL" ] || exit 0
"$TOOL" imfccdd-config table 0 23 13 "$2/imfccdd-table.rec" "$2/tables-table"
"$TOOL" imfccdd-config interp 1 20 12 "$2/imfccdd-interp.rec" "$2/tables-interp"
"$TOOL" imfccdd-config power 0 10 5 "$2/imfccdd-power.rec" "$2/tables-power"
"$TOOL" pmvdr-config 0 "$2/pmvdr.rec" "$2/tables-pmvdr"
"$TOOL" pmvdr-config 3 "$2/pmvdr-3.rec" "$2/tables-pmvdr"
rm -f "$2"/tables-*
