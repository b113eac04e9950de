#!/bin/sh
# Seeds the net record fuzzer with records of every form made by the engine's own tool.
#   fuzz-corpus.sh <tree> <corpus dir>
set -eu
TOOL="$1/tools/wwe-net"
[ -x "$TOOL" ] || exit 0
for form in f c s a n; do
  "$TOOL" create --sizes 9,6,4 --kinds 3,0,4 --bias 1,1,0 --seed 3 --form "$form" -o "$2/net-$form.rec"
done
"$TOOL" create --sizes 9,6,4 --kinds 3,0,0 --bias 1,0,0 --seed 3 --form cnn -o "$2/net-cnn.rec"
