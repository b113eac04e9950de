#!/bin/sh
# Seeds a DSP fuzz target's corpus with the voice-shaped test layout, as a packet stream for the
# interpreter and as plain and enciphered arrays for the layout loader.
#   corpus.sh <fuzz tree> <corpus dir>
set -eu
TREE=$1
CORPUS=$2
cmake --build "$TREE" --target dsp_layout_fixtures
FIXTURES="$TREE/tools/fixtures"
case "$(basename "$CORPUS")" in
  dsp_fuzz_interpreter)
    { printf '\006\001'; cat "$FIXTURES/vui-test-plain.dlb"; } > "$CORPUS/vui-test" ;;
  dsp_fuzz_layout_array)
    { printf '\000'; cat "$FIXTURES/vui-test-plain.dlb"; } > "$CORPUS/vui-test-plain"
    { printf '\001'; cat "$FIXTURES/vui-test.dlb"; } > "$CORPUS/vui-test" ;;
esac
