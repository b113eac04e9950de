#!/bin/sh
# Runs a Windows program under wine64 in the private prefix of the tree (WINEPREFIX, set by
# run-windows-tree.sh; never the user's own): no debug chatter, no display, no Mono or Gecko.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the tree's private prefix}"
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -x /usr/lib/wine/wine64 ]; then exec /usr/lib/wine/wine64 "$@"; fi
exec wine64 "$@"
