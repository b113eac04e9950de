#!/bin/sh
# Installs the Debian 12 packages the project builds, runs and tests with. The build set also
# holds what `./dev run` needs beside the daemon (the test phone on Python).
# Idempotent: packages already present are left alone. Needs root or sudo.
set -eu

BUILD_PACKAGES="cmake ninja-build g++ pkg-config make
  libasio-dev nlohmann-json3-dev libfmt-dev libcli11-dev libconcurrentqueue-dev
  libwebsocketpp-dev libopus-dev libogg-dev libsndfile1-dev libglib2.0-dev
  libasound2-dev libbluetooth-dev libkissfft-dev zlib1g-dev
  python3 python3-msgpack python3-autobahn"

TEST_PACKAGES="googletest libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  clang libclang-rt-14-dev lld ccache
  python3-websockets python3-numpy libopenblas-dev
  g++-arm-linux-gnueabihf qemu-user-static
  python3-scipy python3-matplotlib libgsl-dev graphviz dbus python3-dbus python3-dbusmock socat iproute2 procps
  nodejs node-semver chromium swupdate openssl ffmpeg sox espeak-ng opus-tools libopusfile-dev strace
  libfftw3-dev libspeexdsp-dev python3-crcmod libfst-tools nettle-dev pocketsphinx pocketsphinx-en-us python3-pocketsphinx libespeak-ng-dev python3-torchaudio
  time
  festlex-cmu perl
  festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts festvox-ca-ona-hts festvox-czech-dita
  festvox-czech-krb festvox-czech-machac festvox-czech-ph festvox-italp16k festvox-itapc16k
  festvox-suopuhe-lj festvox-suopuhe-mv festvox-ru fortunes
  g++-mingw-w64-x86-64-posix wine wine64 android-sdk-libsparse-utils"

case "${1:-all}" in
  build) WANTED="$BUILD_PACKAGES" ;;
  *) WANTED="$BUILD_PACKAGES $TEST_PACKAGES" ;;
esac

missing=""
for pkg in $WANTED; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
