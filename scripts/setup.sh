#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything the build and the tests need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  g++-multilib  # the 32-bit check of the shared fields (test shared_fields_32bit)
  libgtest-dev libgmock-dev googletest
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libebur128-dev  # loudness measurement
  libsoundtouch-dev  # the key change (LGPL-2.1, linked as a shared library)
  ffmpeg
  openjdk-17-jdk-headless junit5
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
