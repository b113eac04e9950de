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
"$TOOL" fpmvdr-config "$2/fpmvdr.rec" "$2/tables-fpmvdr"
rm -f "$2"/tables-*
# A stored feature pipeline: psd-magphase -> psdfilter-mel with its setting maps.
MODEL="$1/tools/wwe-model"
if [ -x "$MODEL" ]; then
  work=$(mktemp -d)
  "$TOOL" psd-config 16000 0.97 25 10 "$work/psd.rec"
  "$TOOL" mel-config bins 10 20 7600 512 "$work/mel.rec"
  cat > "$work/mf.json" <<'JSON'
{"inputs": ["audio-pcm"], "outputs": ["feature", "log-energy"],
 "elements": [
   {"type": "psd-magphase", "name": "ps", "settings": {"config": {"record": "psd.rec"}, "allow-flushing": 0, "use-phase": 0}},
   {"type": "psdfilter-mel", "name": "mel", "settings": {"config": {"record": "mel.rec"}, "use-log-energy": 1}}],
 "connections": [["audio-pcm", "ps.audio-pcm"], ["ps.magnitude", "mel.magnitude"], ["ps.right-shift", "mel.right-shift"],
                 ["mel.feature", "feature"], ["mel.log-energy", "log-energy"]],
 "maps": [{"name": "samples-per-second", "setting": "samples-per-second", "targets": ["ps.samples-per-second"]},
          {"name": "frame-size-ms", "setting": "frame-size-ms", "targets": ["ps.frame-size-ms"]},
          {"name": "window-size-ms", "setting": "window-size-ms", "targets": ["ps.window-size-ms"]},
          {"name": "output-element-size", "setting": "output-element-size", "targets": ["mel.output-element-size"]},
          {"name": "output-elements-per-frame", "setting": "output-elements-per-frame", "targets": ["mel.output-elements-per-frame"]},
          {"name": "allow-flushing", "setting": "allow-flushing", "targets": ["ps.allow-flushing"]},
          {"name": "frame-extra", "setting": "vector-size"},
          {"name": "audio-channels", "setting": "vector-size"}],
 "settings": {"frame-extra": 2, "audio-channels": 1}}
JSON
  "$MODEL" build "$work/mf.json" -o "$work/mf.wwe"
  "$TOOL" pipeline-record "$work/mf.wwe" "$2/modfeature.rec"
  rm -rf "$work"
fi
