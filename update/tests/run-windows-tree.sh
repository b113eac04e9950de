#!/bin/sh
# Configures and builds the mingw tree of update (the tool, the stand-in DLLs, their tests) and
# runs its tests under wine64 in a private prefix inside the tree.
#   run-windows-tree.sh <update source dir> <tree> <Linux update for comparison>
# Exits 77 (skipped) when mingw-w64 or wine is missing.
set -eu
SOURCE=$1
TREE=$2
NATIVE=$3
command -v x86_64-w64-mingw32-g++-posix > /dev/null || { echo "skipped: g++-mingw-w64-x86-64-posix not installed"; exit 77; }
[ -x /usr/lib/wine/wine64 ] || command -v wine64 > /dev/null || { echo "skipped: wine64 not installed"; exit 77; }
mkdir -p "$TREE"
launcher=""
command -v ccache > /dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
if ! cmake -S "$SOURCE" -B "$TREE" -G Ninja --toolchain "$SOURCE/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DUPDATE_NATIVE_TOOL="$NATIVE" $launcher > "$TREE/configure.log" 2>&1; then
  cat "$TREE/configure.log"
  exit 1
fi
cmake --build "$TREE" -j "${JOBS:-2}"
export WINEPREFIX="$TREE/wineprefix"
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
# The prefix is made once per tree; wineboot reports when it is ready.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Its status is not telling (a 64-bit-only wine reports the missing 32-bit half): the
  # prefix's registry is, once the server has ended and written it.
  "$SOURCE/tests/wine-run.sh" wineboot --init > "$TREE/wineboot.log" 2>&1 || true
  timeout 120 "$wineserver" -w || true
  [ -f "$WINEPREFIX/system.reg" ] || { cat "$TREE/wineboot.log"; exit 1; }
fi
# One persistent server for all runs (each run would otherwise start and stop its own), ended
# with them.
"$wineserver" -p
# Wine's own background processes (services, devices) start with the first program and outlive
# it; started here, they hold no test's output pipe open.
"$SOURCE/tests/wine-run.sh" wineboot > /dev/null 2>&1 < /dev/null || true
status=0
(cd "$TREE" && ctest --output-on-failure -j "${TEST_JOBS:-4}") || status=$?
"$wineserver" -k 2> /dev/null || true
exit "$status"
