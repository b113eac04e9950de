#!/bin/sh
# Seeds the feature configuration fuzzer with records made by the front end's check tool.
#   feature-fuzz-corpus.sh <tree> <corpus dir>
set -eu
TOOL="$1/wakeword/frontend/tests/wwe-feature-check"
[ -x "$TOOL" ] || exit 0
"$TOOL" fbank-config bins 23 20 7600 25 10 "$2/fbank.rec"
"$TOOL" fbank-config kaldi 10 20 0 20 10 "$2/fbank-kaldi.rec"
"$TOOL" psd-config 16000 0.97 20 10 "$2/psd.rec"
"$TOOL" mel-config bins 20 20 7600 512 "$2/mel.rec"
"$TOOL" cepstrum-config 20 13 22 "$2/cepstrum.rec"
"$TOOL" log-config 64 "$2/log.rec"
