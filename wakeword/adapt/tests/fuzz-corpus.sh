#!/bin/sh
# Seeds the adaptation-record fuzzer with one valid record of every adaptation definition.
set -eu
QW_ADAPT_FUZZ_SEEDS=$2 "$1/fuzz/wakeword_adapt_records_fuzzer"
