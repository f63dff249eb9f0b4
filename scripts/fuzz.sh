#!/usr/bin/env bash
# Builds the libFuzzer target with clang in build-fuzz/ and runs it for the
# given number of seconds over the test media (seeds), the kept regression
# inputs and its own growing corpus. An input that crashes, hangs or leaks
# is copied into tests/fuzz/regressions/, which a normal test replays, and
# the script fails.
# Usage: bash scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
dir=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_FUZZ=ON -DKAVO_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target context_fuzz >/dev/null

seeds=$dir/seeds
[ -f "$seeds/stamp" ] || { bash scripts/make_fixtures.sh "$seeds" && touch "$seeds/stamp"; }
corpus=$dir/corpus
crashes=$dir/crashes
mkdir -p "$corpus" "$crashes"
rm -f "$crashes"/*

status=0
# ASAN_OPTIONS: a leak is a finding too; FFmpeg's own allocations are
# released by its close functions, so none is expected.
ASAN_OPTIONS=detect_leaks=1 "$dir/tests/fuzz/context_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$crashes/" "$corpus" "$seeds" tests/fuzz/regressions \
  >/dev/null 2>"$dir/fuzz.log" || status=$? # standard output has only the library's lines
grep -E '^(stat::|Done|#[0-9]+ *DONE)' "$dir/fuzz.log" || true
shopt -s nullglob
found=("$crashes"/*)
if [ ${#found[@]} -gt 0 ] || [ "$status" -ne 0 ]; then
  for f in "${found[@]}"; do
    cp "$f" tests/fuzz/regressions/
    echo "kept tests/fuzz/regressions/$(basename "$f")"
  done
  tail -n 60 "$dir/fuzz.log"
  exit 1
fi
echo "fuzz: no finding in ${seconds} s"
