#!/bin/sh
# Makes the committed keyword model (tests/keyword/model) with the optimised tools of a release
# tree: synthetic speech, features, two rounds of training on one worker, the quantised net, the
# model saved and run over the held-out voices, whose checks must pass before the files are
# written. One worker, fixed seeds and sox's repeatable mode make the run repeatable: the same
# sources and Debian packages make the same files, byte for byte.
#   scripts/make-keyword-model.sh [release-tree [work-dir]]
set -eu
cd "$(dirname "$0")/.."
TREE=${1:-build}
WORK=${2:-$TREE/keyword-model}
if [ ! -f "$TREE/CMakeCache.txt" ]; then
  cmake -S . -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_SANITIZE=none -DQW_BUILD_TESTS=OFF \
    -DQW_BUILD_BENCH=ON > "$TREE.configure.log" 2>&1 || { cat "$TREE.configure.log"; exit 1; }
fi
TOOLS="wwe-speak wwe-feature-check wwe-train-check wwe-net wwe-model"
cmake --build "$TREE" --target $TOOLS
paths=""
for t in $TOOLS; do
  # A release tree builds them all in tools/; a test tree builds some beside their tests.
  found=$(find "$TREE/tools" "$TREE/wakeword" -name "$t" -type f -perm -u+x 2>/dev/null | head -n 1)
  [ -n "$found" ] || { echo "no $t in $TREE" >&2; exit 1; }
  paths="$paths $found"
done
exec /usr/bin/python3 tests/keyword/keyword_model.py --scale full --save tests/keyword/model $paths "$WORK"
