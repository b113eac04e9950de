#!/bin/sh
# Runs a Windows program under wine64 in the private prefix of the tree (WINEPREFIX, set by
# run-windows-tree.sh; never the user's own): no debug chatter, no display, no Mono or Gecko, no
# menu or file-type entries, and the XDG directories wine would write to inside the prefix too.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the tree's private prefix}"
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export XDG_CONFIG_HOME="$WINEPREFIX/xdg/config" XDG_DATA_HOME="$WINEPREFIX/xdg/data" XDG_CACHE_HOME="$WINEPREFIX/xdg/cache"
unset DISPLAY WAYLAND_DISPLAY
if [ -x /usr/lib/wine/wine64 ]; then exec /usr/lib/wine/wine64 "$@"; fi
exec wine64 "$@"
