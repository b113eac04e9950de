#!/bin/bash
# Builds a self-checking program and the engine sources it needs for 32-bit ARM with NEON
# (arm-linux-gnueabihf, static), runs it under qemu-arm-static and requires both it and the
# tree's own build of the same program to pass and to print the same lines after the first
# (float kernel bits, net outputs, what the processor's mode makes of subnormals).
#   run-cross-check.sh <source dir> <work dir> <host build> <its link map> <check source>
#                      [<source pattern>...]
# The check source and the patterns are relative to the source dir. The ARM build compiles only
# the sources the patterns name whose objects the host link took (its map names them); without a
# map, all of them.
# Exits 77 (skipped) when the cross compiler or qemu is not installed.
set -eu
SOURCE=$1
WORK=$2
HOST=$3
MAP=$4
CHECK=$5
shift 5
CROSS=arm-linux-gnueabihf-g++
command -v "$CROSS" > /dev/null || { echo "skipped: $CROSS not installed"; exit 77; }
command -v qemu-arm-static > /dev/null || { echo "skipped: qemu-arm-static not installed"; exit 77; }
mkdir -p "$WORK"
ENGINE="$(cd "$SOURCE" && for pattern in "$@"; do ls $pattern; done | sed "s|^|$SOURCE/|")"
if [ -n "$ENGINE" ] && [ -f "$MAP" ]; then
  used=$(grep -o '[A-Za-z0-9_]*\.cpp\.o' "$MAP" | sort -u)
  ENGINE=$(for source in $ENGINE; do
    case " $(echo $used) " in *" $(basename "$source").o "*) echo "$source" ;; esac
  done)
fi
SOURCES="$ENGINE $SOURCE/$CHECK"
echo "ARM build of $(echo $SOURCES | wc -w) sources"
# Float kernels without contraction, as in the CMake build.
FLAGS="-std=c++20 -O2 -ffp-contract=off -I$SOURCE -pthread -march=armv7-a -mfpu=neon -mfloat-abi=hard -static"
for source in $SOURCES; do
  echo "$CROSS $FLAGS -c $source -o $WORK/arm-$(basename "$source" .cpp).o"
done | xargs -P 3 -I{} sh -c '{}'
rm -f "$WORK/cross-check-arm"
$CROSS $FLAGS $(for source in $SOURCES; do echo "$WORK/arm-$(basename "$source" .cpp).o"; done) -o "$WORK/cross-check-arm"

qemu-arm-static "$WORK/cross-check-arm" > "$WORK/arm.txt"
"$HOST" > "$WORK/host.txt"
cat "$WORK/arm.txt"
# The first line names what the processor offers (acceleration, mode register), which may
# differ; everything else must match.
if ! diff <(tail -n +2 "$WORK/arm.txt") <(tail -n +2 "$WORK/host.txt"); then
  echo "ARM and host runs differ"
  exit 1
fi
echo "same lines on ARM (NEON) and on this machine"
