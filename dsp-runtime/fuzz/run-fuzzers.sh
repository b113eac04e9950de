#!/bin/sh
# Builds the DSP runtime's libFuzzer targets with clang (ASan + UBSan) in a tree of their own and
# runs each for a number of inputs, seeded with the test layouts. Any sanitizer report or crash
# fails the run; its input is kept in <tree>/artifacts.
#   run-fuzzers.sh <tree> [inputs per target, default 20000]
# A long run: run-fuzzers.sh build-fuzz 1000000
set -eu
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
TREE=$1
RUNS=${2:-20000}
JOBS=${JOBS:-2}
PHRASE=KettleGrumbleFox  # the pass phrase the fixtures and the layout fuzzer use

mkdir -p "$TREE"
if ! cmake -S "$SOURCE" -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQW_SANITIZE=address -DQW_FUZZ=ON \
    -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF -DQW_DSP_FIXTURE_PASS_PHRASE=$PHRASE > "$TREE/configure.log" 2>&1; then
  cat "$TREE/configure.log"
  exit 1
fi
cmake --build "$TREE" -j "$JOBS" --target dsp_fuzz_interpreter dsp_fuzz_layout_array dsp_layout_fixtures

# Seeds: the voice-shaped layout as a packet stream and as plain and enciphered arrays.
FIXTURES="$TREE/tools/fixtures"
CORPUS="$TREE/corpus"
rm -rf "$CORPUS"
mkdir -p "$CORPUS/interpreter" "$CORPUS/layout-array" "$TREE/artifacts"
{ printf '\006\001'; cat "$FIXTURES/vui-test-plain.dlb"; } > "$CORPUS/interpreter/vui-test"
{ printf '\000'; cat "$FIXTURES/vui-test-plain.dlb"; } > "$CORPUS/layout-array/vui-test-plain"
{ printf '\001'; cat "$FIXTURES/vui-test.dlb"; } > "$CORPUS/layout-array/vui-test"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in interpreter layout-array; do
  binary="$TREE/dsp-runtime/fuzz/dsp_fuzz_$(echo $target | tr - _)"
  echo "== $target: $RUNS inputs"
  "$binary" -runs="$RUNS" -seed=1 -max_len=20000 -print_final_stats=1 \
    -artifact_prefix="$TREE/artifacts/$target-" "$CORPUS/$target"
done
