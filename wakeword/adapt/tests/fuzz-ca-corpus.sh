#!/bin/sh
# Seeds the continuous-adaptation state fuzzer with the state after two real spots.
set -eu
QW_ADAPT_CA_FUZZ_SEEDS=$2 "$1/fuzz/wakeword_adapt_contadapt_fuzzer"
