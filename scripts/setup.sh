#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything the build and the tests need.
# Idempotent: packages already present are left alone.
set -euo pipefail

# scripts/cross.sh installs every lib*-dev package of this list for each ARM
# target too (NAME:arm64, NAME:armhf), but the host's EGL, GLES and clang
# runtime ones: a library the build links belongs in this list.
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
# A stalled connection is dropped after 30 s and tried three times; a dpkg
# lock held by another apt is waited for 5 minutes.
apt=(apt-get -o Acquire::Retries=3 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30
     -o DPkg::Lock::Timeout=300)
$SUDO "${apt[@]}" update -qq ||
  { echo "setup.sh: apt-get update failed (network or package sources)" >&2; exit 1; }
$SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" ||
  { echo "setup.sh: apt-get install failed: ${missing[*]}" >&2; exit 1; }
