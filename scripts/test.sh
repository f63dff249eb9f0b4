#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the whole suite:
# a warning-free release build, then the native suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (without the tests labelled `jvm`, whose JVM threads it
# cannot judge), then the fuzz target for a minute over the test media.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVO_WERROR=ON -DKAVO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitizer

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON -DKAVO_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE 'jvm|no-sanitizer'

bash scripts/fuzz.sh 60
