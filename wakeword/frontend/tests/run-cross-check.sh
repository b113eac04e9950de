#!/bin/bash
# Builds the engine core, the net layer and CrossCheck.cpp for 32-bit ARM with NEON
# (arm-linux-gnueabihf, static) and for this machine, runs the ARM build under qemu-arm-static
# and requires both runs to pass and to print the same bits (float kernels, net outputs).
#   run-cross-check.sh <source dir> <work dir>
# Exits 77 (skipped) when the cross compiler or qemu is not installed.
set -eu
SOURCE=$1
WORK=$2
CROSS=arm-linux-gnueabihf-g++
command -v "$CROSS" > /dev/null || { echo "skipped: $CROSS not installed"; exit 77; }
command -v qemu-arm-static > /dev/null || { echo "skipped: qemu-arm-static not installed"; exit 77; }
mkdir -p "$WORK"
SOURCES="$(ls "$SOURCE"/wakeword/core/*.cpp) $(ls "$SOURCE"/wakeword/frontend/*.cpp "$SOURCE"/wakeword/frontend/elements/*.cpp "$SOURCE"/wakeword/frontend/features/*.cpp)
  $SOURCE/wakeword/frontend/tests/CrossCheck.cpp"
# Float kernels without contraction, as in the CMake build.
FLAGS="-std=c++20 -O2 -ffp-contract=off -I$SOURCE -pthread"

build() {  # compiler, flags, flags of the accelerated kernels, output
  for source in $SOURCES; do
    extra=""
    case "$source" in *dnn_kernels_simd.cpp) extra=$3 ;; esac
    echo "$1 $FLAGS $2 $extra -c $source -o $WORK/$(basename "$4")-$(basename "$source" .cpp).o"
  done | xargs -P 3 -I{} sh -c '{}'
  $1 $FLAGS $2 "$WORK/$(basename "$4")"-*.o -o "$4"
}

build "$CROSS" "-march=armv7-a -mfpu=neon -mfloat-abi=hard -static" "" "$WORK/cross-check-arm"
build g++ "" "-msse4.1" "$WORK/cross-check-host"

qemu-arm-static "$WORK/cross-check-arm" > "$WORK/arm.txt"
"$WORK/cross-check-host" > "$WORK/host.txt"
cat "$WORK/arm.txt"
# The first line names the acceleration found, which may differ; everything else must match.
if ! diff <(tail -n +2 "$WORK/arm.txt") <(tail -n +2 "$WORK/host.txt"); then
  echo "ARM and host runs differ"
  exit 1
fi
echo "same bits on ARM (NEON) and on this machine"
