#!/bin/sh
# Seeds the stored-users fuzzer with a random user object of every stored version.
set -eu
QW_ADAPT_USERS_FUZZ_SEEDS=$2 "$1/fuzz/wakeword_adapt_users_fuzzer"
