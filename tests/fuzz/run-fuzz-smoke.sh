#!/bin/sh
# Builds every libFuzzer target of the project (qw_fuzz_target) with clang, ASan and UBSan in a
# tree of its own and runs each for a bounded number of inputs. Any sanitizer report or crash
# fails the run; the input that caused it is kept in <tree>/artifacts.
#   run-fuzz-smoke.sh [--built] <tree> [inputs per target, default 20000]
# With --built the tree is a fuzz tree that is already built (the test tree of ./dev test, which
# runs this script as its test fuzz_smoke) and only the runs are done. FUZZ_LANES targets run at
# once (2 by default).
# A long run: tests/fuzz/run-fuzz-smoke.sh build-fuzz 1000000
# The runs use libFuzzer's plain input schedule (-entropic=0): entropic's per-feature bookkeeping
# took a quarter of the time in targets that link the large libraries, and over all targets the
# plain schedule reached as many edges in the same number of inputs.
set -eu
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILT=false
if [ "${1:-}" = "--built" ]; then
  BUILT=true
  shift
fi
TREE=$1
RUNS=${2:-20000}
JOBS=${JOBS:-2}

mkdir -p "$TREE"
if $BUILT; then
  :
elif ! cmake -S "$SOURCE" -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQW_SANITIZE=address -DQW_FUZZ=ON \
    -DQW_BUILD_TESTS=ON -DQW_BUILD_BENCH=OFF > "$TREE/configure.log" 2>&1; then
  cat "$TREE/configure.log"
  exit 1
else
  cmake --build "$TREE" -j "$JOBS" --target qw_fuzz_all
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$TREE/artifacts"
LOGS="$TREE/fuzz-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

seed_corpus() { # binary: its corpus made afresh, output into its log; a failure leaves <log>.failed
  binary=$1
  name=$(basename "$binary")
  corpus="$TREE/corpus/$name"
  log="$LOGS/$name.log"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -f "$binary.corpus" ]; then
    sh "$(cat "$binary.corpus")" "$TREE" "$corpus" > "$log" 2>&1 || : > "$log.failed"
  fi
}

run_target() { # binary: its inputs, output added to its log; a failure leaves <log>.failed
  binary=$1
  name=$(basename "$binary")
  log="$LOGS/$name.log"
  if [ -e "$log.failed" ]; then return; fi
  (
    echo "== $name: $RUNS inputs"
    exec "$binary" -entropic=0 -runs="$RUNS" -seed=1 -max_len=20000 -print_final_stats=1 \
      -artifact_prefix="$TREE/artifacts/$name-" "$TREE/corpus/$name"
  ) >> "$log" 2>&1 || : > "$log.failed"
}

# Every corpus is seeded before any lane starts, one target after another: seeding scripts may
# build tools in the tree, and two builds of one tree at once race on the same outputs.
for binary in "$TREE"/fuzz/*; do
  [ -f "$binary" ] && [ -x "$binary" ] || continue
  seed_corpus "$binary"
done

# The targets run in LANES lanes at once (each lane takes every LANES-th target), so that the
# longest targets do not queue behind each other; the logs follow in target order.
LANES=${FUZZ_LANES:-2}
lane=0
while [ "$lane" -lt "$LANES" ]; do
  (
    k=0
    for binary in "$TREE"/fuzz/*; do
      [ -f "$binary" ] && [ -x "$binary" ] || continue
      [ $((k % LANES)) -eq "$lane" ] && run_target "$binary"
      k=$((k + 1))
    done
  ) &
  lane=$((lane + 1))
done
wait

status=0
for binary in "$TREE"/fuzz/*; do
  [ -f "$binary" ] && [ -x "$binary" ] || continue
  name=$(basename "$binary")
  cat "$LOGS/$name.log"
  if [ -e "$LOGS/$name.log.failed" ]; then
    echo "== $name FAILED (input kept in $TREE/artifacts)"
    status=1
  fi
done
exit "$status"
