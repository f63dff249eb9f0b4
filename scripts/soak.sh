#!/usr/bin/env bash
# Soak run: builds the release tree with the soak program and runs it for
# the given number of open, take, seek, close cycles (default 1000) over
# the test media, locally and through a local HTTP server. It prints the
# open file descriptors and the resident memory every hundred cycles and
# fails when they grow.
# Usage: bash scripts/soak.sh [CYCLES]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target kavo_soak fixtures >/dev/null
# The soak program sets the library's log level to errors only, which go
# to standard error; of standard output keep only the table.
build/tests/kavo_soak build/fixtures "${1:-1000}" | grep -E '^ *[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+$|cycles in|^ *cycle'
