#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the whole suite:
# a warning-free release build, then the native suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (without the tests labelled `jvm`, whose JVM threads it
# cannot judge), then the fuzz target for a minute over the test media,
# then the ARM builds with their tests under qemu-user (scripts/cross.sh).
# Every pass runs even when an earlier one fails; one summary of all
# passes ends the run, and the exit code is non-zero when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

bash scripts/setup.sh || exit 1

jobs=$(nproc)
names=()
results=()
seconds=()

# Runs one pass: a name, then the commands, each of which must succeed.
pass() {
  local name=$1 began
  shift
  local rc=0
  began=$(date +%s)
  echo "==== $name"
  for cmd in "$@"; do
    bash -c "$cmd" || { rc=$?; break; }
  done
  names+=("$name")
  results+=("$rc")
  seconds+=($(($(date +%s) - began)))
}

pass "release build and suite" \
  "cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON >/dev/null" \
  "cmake --build build -j $jobs" \
  "ctest --test-dir build --output-on-failure -j $jobs"

# intercept_tls_get_addr=0: with glibc 2.36, the leak checker's record of a
# thread's dynamic TLS can hold a bogus block once Mesa's driver is loaded,
# and its tracer then crashes reading it at exit ("Tracer caught signal 11")
# after a test has passed. Leaks are still found; only the dynamic TLS
# blocks are not scanned as roots.
pass "ASan+UBSan suite" \
  "cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVO_WERROR=ON -DKAVO_SANITIZE=ON >/dev/null" \
  "cmake --build build-asan -j $jobs" \
  "ASAN_OPTIONS=intercept_tls_get_addr=0 ctest --test-dir build-asan --output-on-failure -j $jobs -LE no-sanitizer"

pass "ThreadSanitizer suite" \
  "cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON -DKAVO_TSAN=ON >/dev/null" \
  "cmake --build build-tsan -j $jobs" \
  "TSAN_OPTIONS='suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1' ctest --test-dir build-tsan --output-on-failure -j $jobs -LE 'jvm|no-sanitizer'"

pass "fuzzing, 60 s" "bash scripts/fuzz.sh 60"

# Last: installing the ARM packages may upgrade the host's FFmpeg to their
# version, which no later pass then meets half-built. The release build's
# save job is the host's reference.
pass "ARM builds and tests (aarch64, armhf)" "bash scripts/cross.sh --host-build build"

echo "==== summary"
failed=0
for i in "${!names[@]}"; do
  if [ "${results[$i]}" -eq 0 ]; then
    printf 'passed  %-42s %5ds\n' "${names[$i]}" "${seconds[$i]}"
  else
    printf 'FAILED  %-42s %5ds (exit %d)\n' "${names[$i]}" "${seconds[$i]}" "${results[$i]}"
    failed=1
  fi
done
printf '        %-42s %5ds\n' "total, with the set-up" $(($(date +%s) - start))
exit $failed
