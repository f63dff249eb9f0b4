#!/usr/bin/env bash
# Cross-builds the library and its native tests for ARM Linux, 64-bit
# (aarch64, Android's arm64-v8a) and 32-bit (armhf, armeabi-v7a), runs
# under qemu-user the tests labelled `cross` (tests/CMakeLists.txt: the
# mixer's bit-exact model, the codecs, the save, descriptors, ...), and
# compares the save job of each target with the host's.
#
#     bash scripts/cross.sh [--host-build DIR] [aarch64] [armhf]
#
# Both targets by default. Installs what is missing first: the host's
# packages (scripts/setup.sh), then qemu-user, clang, lld and LLVM's tools,
# and for each target its C/C++ libraries, GLESv2 runtime and the -dev
# packages of the libraries that scripts/setup.sh lists (FFmpeg,
# GoogleTest, ...) as NAME:arm64 and NAME:armhf. A target's package must
# have the host's version: where the archive has a newer one, apt upgrades
# the host's too, which is why scripts/test.sh runs this pass last.
#
# Builds go to build-aarch64 and build-armhf (target cross_tests only);
# the host's save job is built in DIR (default build-cross-host). Prints
# how long each step took; exits non-zero when a step failed.
set -uo pipefail
cd "$(dirname "$0")/.."

host=build-cross-host
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --host-build) host=${2:?--host-build needs a directory}; shift 2 ;;
    aarch64|armhf) targets+=("$1"); shift ;;
    *) echo "unknown argument: $1 (--host-build DIR, aarch64, armhf)" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(aarch64 armhf)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

declare -A debian_arch=([aarch64]=arm64 [armhf]=armhf)
declare -A toolchain=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu=([aarch64]=qemu-aarch64 [armhf]=qemu-arm)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

start=$(date +%s)
step_start=$start
failed=0
# Ends a step: its name, how long it took, and whether it failed.
step() {
  local rc=$1 name=$2 now
  now=$(date +%s)
  if [ "$rc" -eq 0 ]; then
    printf '%-60s %4ds\n' "$name" $((now - step_start))
  else
    printf '%-60s %4ds  FAILED (exit %d)\n' "$name" $((now - step_start)) "$rc"
    failed=1
  fi
  step_start=$now
}

# apt-get, bounded: a stalled connection is dropped after 30 s and tried
# three times, a dpkg lock held by another apt is waited for 5 minutes,
# and the whole call ends after $1 seconds.
apt_get() {
  local bound=$1
  shift
  $SUDO timeout "$bound" apt-get -o Acquire::Retries=3 -o Acquire::http::Timeout=30 \
    -o Acquire::https::Timeout=30 -o DPkg::Lock::Timeout=300 "$@"
}

# The packages of every target: its C and C++ libraries, the GLESv2
# runtime the library links, and every library -dev package of
# scripts/setup.sh but the host's GL, EGL and sanitizer runtime ones.
target_packages() {
  local a=$1 p packages
  packages=$(sed -n '/^packages=(/,/^)/p' scripts/setup.sh | sed 's/#.*//' | tr ' ' '\n' |
             grep -E '^lib.*-dev$' | grep -v -E '^(libegl-dev|libgles-dev|libclang-rt-.*)$')
  for p in libc6-dev libstdc++-12-dev libgles2 $packages; do
    echo "$p:$a"
  done
}

install() {
  bash scripts/setup.sh || { echo "scripts/setup.sh failed: the host's packages are missing"; return 1; }
  local packages=(qemu-user clang-14 lld-14 llvm-14) missing=() a p out upgrades
  for t in "${targets[@]}"; do
    a=${debian_arch[$t]}
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
      $SUDO dpkg --add-architecture "$a" || { echo "dpkg --add-architecture $a failed"; return 1; }
    fi
    mapfile -t -O ${#packages[@]} packages < <(target_packages "$a")
  done
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${#missing[@]} packages: ${missing[*]}"
    # A list that cannot be fetched is only a warning to apt-get update;
    # it is shown, and the install then fails on what it could not find.
    if ! out=$(apt_get 600 update -qq 2>&1); then
      printf '%s\n' "$out" | tail -15
      echo "apt-get update failed: no package lists (network or package sources)"
      return 1
    fi
    printf '%s\n' "$out" | grep -E '^(W|E): ' | tail -10
    # Host packages that apt upgrades to the targets' version.
    upgrades=$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
               awk '$1 == "Inst" && $3 ~ /^\[/ && $2 !~ /:/ { printf " %s", $2 }')
    [ -n "$upgrades" ] && echo "apt upgrades these host packages to the targets' version:$upgrades"
    if ! out=$(apt_get 900 install -y -qq --no-install-recommends "${missing[@]}" 2>&1); then
      printf '%s\n' "$out" | tail -20
      echo "apt-get install of the ARM packages failed (network, or sources without arm64/armhf?)"
      return 1
    fi
    for p in "${missing[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        { echo "apt-get left $p uninstalled"; return 1; }
    done
  fi
  for a in "$(dpkg --print-architecture)" "${targets[@]}"; do
    a=${debian_arch[$a]:-$a}
    echo "FFmpeg for $a: libavcodec-dev $(dpkg-query -W -f='${Version}' "libavcodec-dev:$a")"
  done
}

# Runs a save job (the program and its arguments); its log goes to the
# file beside the output, whose end is shown when it fails.
save_job() {
  local out=${*: -1}
  "$@" 2>"${out%.mp4}.log" || { tail -5 "${out%.mp4}.log"; return 1; }
}

# Compares the save job of a target ($2) with the host's ($1) and prints
# how they compare. With "exact" they must be the same byte for byte;
# otherwise the video packets (data and times) and the audio packets'
# times must be identical and the sound close (signal-to-distortion above
# 40 dB in each channel): FFmpeg's NEON decoders and AAC encoder round
# differently from its x86 code.
compare_saves() {
  local a=$1 b=$2 how=$3 sdr
  if cmp -s "$a" "$b"; then
    echo "  identical, byte for byte"
    return 0
  fi
  [ "$how" = exact ] && echo "  the saves differ: $(cmp "$a" "$b" 2>&1 | head -1)"
  packets() {
    ffprobe -v error -select_streams "$2" -show_entries "packet=pts,duration$3" \
      ${3:+-show_data_hash md5} -of csv=p=0 "$1"
  }
  if [ "$(packets "$a" v ,data_hash)" != "$(packets "$b" v ,data_hash)" ]; then
    echo "  the video packets differ"
    return 1
  fi
  if [ "$(packets "$a" a '')" != "$(packets "$b" a '')" ]; then
    echo "  the audio packets differ in number or time"
    return 1
  fi
  if [ "$(packets "$a" a ,data_hash)" != "$(packets "$b" a ,data_hash)" ]; then
    echo "  video and audio times identical, the AAC bits differ"
  fi
  [ "$how" = exact ] && return 1
  sdr=$(ffmpeg -nostdin -hide_banner -i "$a" -i "$b" -filter_complex '[0:a][1:a]asdr' -f null - 2>&1 |
        awk '/SDR ch[0-9]+:/ { v = $(NF - 1) + 0; if (min == "" || v < min) min = v }
             END { if (min != "") printf "%.1f", min }')
  echo "  the sound within ${sdr:-?} dB signal-to-distortion"
  awk -v s="${sdr:-0}" 'BEGIN { exit !(s > 40) }'
}

install
step $? "install"

# The host's save jobs, the references the targets' are compared with.
fixture=$host/fixtures/av.mp4
{ [ -f "$host/CMakeCache.txt" ] || cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; } &&
  cmake --build "$host" -j "$jobs" --target kavo_save_job >/dev/null &&
  save_job "$host/tests/kavo_save_job" --no-simd "$fixture" "$host/save_job-no-simd.mp4" &&
  save_job "$host/tests/kavo_save_job" "$fixture" "$host/save_job.mp4"
step $? "host: save jobs (in $host)"

for t in "${targets[@]}"; do
  dir=build-$t
  mkdir -p "$dir"
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${toolchain[$t]}.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON >"$dir/cross-build.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" --target cross_tests >>"$dir/cross-build.log" 2>&1
  rc=$?
  [ $rc -eq 0 ] || tail -30 "$dir/cross-build.log"
  step $rc "$t: build ($dir/cross-build.log)"
  [ $rc -eq 0 ] || continue

  ctest --test-dir "$dir" -L cross -j "$jobs" --timeout 600 --output-on-failure \
        >"$dir/cross-tests.log" 2>&1
  rc=$?
  grep -E 'tests passed|\(Failed\)|\(Timeout\)|\*\*\*' "$dir/cross-tests.log"
  step $rc "$t: tests, ${qemu[$t]} ($dir/cross-tests.log)"

  save_job "${qemu[$t]}" "$dir/tests/kavo_save_job" --no-simd "$fixture" "$dir/save_job-no-simd.mp4" &&
    compare_saves "$host/save_job-no-simd.mp4" "$dir/save_job-no-simd.mp4" exact
  step $? "$t: save job, FFmpeg's SIMD off: the host's bytes"

  save_job "${qemu[$t]}" "$dir/tests/kavo_save_job" "$fixture" "$dir/save_job.mp4" &&
    compare_saves "$host/save_job.mp4" "$dir/save_job.mp4" close
  step $? "$t: save job, FFmpeg's NEON on: close to the host's"
done

printf '%-60s %4ds\n' "total" $(( $(date +%s) - start ))
exit $failed
