#!/usr/bin/env bash
# Cross-builds the library and its native tests for ARM Linux, 64-bit
# (aarch64, Android's arm64-v8a) and 32-bit (armhf, armeabi-v7a), runs
# under qemu-user the tests that need neither a JVM nor GL (the mixer's
# bit-exact model among them), and compares one save job of each target
# with the host's, byte for byte.
#
#     bash scripts/cross.sh [aarch64] [armhf]     # both by default
#
# Installs what is missing first: Debian's multiarch C/C++ libraries,
# FFmpeg, GoogleTest and GLESv2 runtime of each target (NAME:arm64,
# NAME:armhf, the same versions as the host's), qemu-user, clang and lld.
# Builds go to build-cross-host (the host's save job), build-aarch64 and
# build-armhf. Prints how long each step took; exits non-zero when a step
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(aarch64 armhf)
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# Tests left out under emulation, which runs code 5 to 20 times slower:
# two run for minutes there (hundreds of racing closes, every moment of an
# open), two hold a source to a wall-clock bound (300 ms of silence, an
# answer within 3 s) that emulation stretches; none checks anything that
# depends on the target's instructions.
slow='KavoClose.ClosesRacingSaves|DamagedInput.CloseAtAnyMomentOfAnOpenIsSafe|BadInput.EachEndsInAClearCode|DamagedInput.AFailedReadTellsTheEnd'

declare -A debian_arch=([aarch64]=arm64 [armhf]=armhf)
declare -A toolchain=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
declare -A qemu=([aarch64]=qemu-aarch64 [armhf]=qemu-arm)

for t in "${targets[@]}"; do
  [ -n "${debian_arch[$t]:-}" ] || { echo "unknown target: $t (aarch64, armhf)" >&2; exit 2; }
done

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
    printf '%-44s %4ds\n' "$name" $((now - step_start))
  else
    printf '%-44s %4ds  FAILED (exit %d)\n' "$name" $((now - step_start)) "$rc"
    failed=1
  fi
  step_start=$now
}

install() {
  bash scripts/setup.sh || return 1
  local packages=(qemu-user clang-14 lld-14) missing=() a
  for t in "${targets[@]}"; do
    a=${debian_arch[$t]}
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
      $SUDO dpkg --add-architecture "$a" || return 1
    fi
    packages+=("libc6-dev:$a" "libstdc++-12-dev:$a" "libgtest-dev:$a" "libgmock-dev:$a"
               "libgles2:$a" "libavcodec-dev:$a" "libavformat-dev:$a" "libavutil-dev:$a"
               "libswresample-dev:$a" "libswscale-dev:$a" "libebur128-dev:$a"
               "libsoundtouch-dev:$a")
  done
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  $SUDO apt-get update -qq || return 1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The save job of a target against the host's. The copied video and the
# container's packet layout are identical byte for byte. The AAC stream is
# FFmpeg's encoder's: its transforms (NEON on ARM) and libm round
# differently by architecture, so its bits differ even for the same PCM
# (the engine's own PCM is checked bit-exact by the mixer's model test);
# its packets must match in number and time, and its sound closely.
same_save() {
  local a=$1 b=$2
  if cmp -s "$a" "$b"; then
    echo "identical, byte for byte"
    return 0
  fi
  packets() {
    ffprobe -v error -select_streams "$2" -show_entries packet=pts,duration"$3" \
      ${4:+-show_data_hash md5} -of csv=p=0 "$1"
  }
  if [ "$(packets "$a" v ,data_hash 1)" != "$(packets "$b" v ,data_hash 1)" ]; then
    echo "the video packets differ"
    return 1
  fi
  if [ "$(packets "$a" a '' '')" != "$(packets "$b" a '' '')" ]; then
    echo "the audio packets differ in number or time"
    return 1
  fi
  command -v python3 >/dev/null || { echo "video identical, audio times identical"; return 0; }
  ffmpeg -nostdin -v error -i "$a" -map 0:a -f s16le - >"$a.pcm" &&
    ffmpeg -nostdin -v error -i "$b" -map 0:a -f s16le - >"$b.pcm" &&
    python3 - "$a.pcm" "$b.pcm" <<'PY'
import array, math, sys
a = array.array('h', open(sys.argv[1], 'rb').read())
b = array.array('h', open(sys.argv[2], 'rb').read())
signal = sum(x * x for x in a) or 1
noise = sum((x - y) ** 2 for x, y in zip(a, b)) or 1
snr = 10 * math.log10(signal / noise)
print("video identical, audio times identical, AAC bits differ: the sound within %.1f dB SNR" % snr)
sys.exit(0 if len(a) == len(b) and snr > 20 else 1)
PY
}

install
step $? "install"

# The host's save job, the reference the targets' are compared with.
host=build-cross-host
cmake -S . -B $host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build $host -j "$jobs" --target kavo_save_job >/dev/null &&
  $host/tests/kavo_save_job $host/fixtures/av.mp4 $host/save_job.mp4 2>/dev/null
step $? "host: save job"

for t in "${targets[@]}"; do
  dir=build-$t
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${toolchain[$t]}.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON >/dev/null &&
    cmake --build "$dir" -j "$jobs" >"$dir/cross-build.log" 2>&1
  rc=$?
  [ $rc -eq 0 ] || tail -30 "$dir/cross-build.log"
  step $rc "$t: build (log in $dir/cross-build.log)"
  [ $rc -eq 0 ] || continue

  ctest --test-dir "$dir" -j "$jobs" --timeout 600 -E "$slow" --output-on-failure \
        >"$dir/cross-tests.log" 2>&1
  rc=$?
  grep -E 'tests passed|\(Failed\)|\(Timeout\)' "$dir/cross-tests.log"
  step $rc "$t: tests under ${qemu[$t]} (log in $dir/cross-tests.log)"

  ${qemu[$t]} "$dir/tests/kavo_save_job" $host/fixtures/av.mp4 "$dir/save_job.mp4" 2>/dev/null &&
    same_save "$host/save_job.mp4" "$dir/save_job.mp4"
  step $? "$t: save job as the host's"
done

printf '%-44s %4ds\n' "total" $(( $(date +%s) - start ))
exit $failed
