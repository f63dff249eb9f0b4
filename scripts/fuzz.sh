#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them side
# by side for the given number of seconds over the test media (seeds), the
# kept regression inputs and their own growing corpora:
#   context_fuzz  plays each input as a source (tests/fuzz/regressions);
#   save_fuzz     saves each input to an MP4 and judges the outcome
#                 (tests/fuzz/save_regressions).
# An input that crashes, hangs, leaks or breaks a rule of the save is
# copied into its target's regression directory, which a normal test
# replays, and the script fails.
# Usage: bash scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
dir=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVO_FUZZ=ON -DKAVO_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target context_fuzz save_fuzz >/dev/null

seeds=$dir/seeds
[ -f "$seeds/stamp" ] || { bash scripts/make_fixtures.sh "$seeds" && touch "$seeds/stamp"; }

# Runs one target: name, per-input timeout in seconds, regression directory.
# An input is a finding when it takes longer than the timeout, not when it
# is merely slow (libFuzzer would otherwise keep any unit over 10 s).
# Its exit status is 1 when it found something.
run_target() {
  local name=$1 timeout=$2 kept=$3
  local corpus=$dir/corpus-$name crashes=$dir/crashes-$name log=$dir/$name.log status=0
  mkdir -p "$corpus" "$crashes" "$kept"
  rm -f "$crashes"/*
  # ASAN_OPTIONS: a leak is a finding too; FFmpeg's own allocations are
  # released by its close functions, so none is expected.
  ASAN_OPTIONS=detect_leaks=1 "$dir/tests/fuzz/$name" \
    -max_total_time="$seconds" -timeout="$timeout" -report_slow_units="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$seeds" "$kept" \
    >/dev/null 2>"$log" || status=$? # libFuzzer and the library both write to standard error
  echo "== $name"
  grep -E '^(stat::|Done|#[0-9]+ *DONE)' "$log" || true
  shopt -s nullglob
  local found=("$crashes"/*)
  if [ ${#found[@]} -gt 0 ] || [ "$status" -ne 0 ]; then
    for f in "${found[@]}"; do
      cp "$f" "$kept/"
      echo "kept $kept/$(basename "$f")"
    done
    grep -m1 -E 'save fuzz:|ERROR:' "$log" || true
    tail -n 60 "$log"
    return 1
  fi
  echo "$name: no finding in ${seconds} s"
}

run_target context_fuzz 10 tests/fuzz/regressions > "$dir/context_fuzz.out" 2>&1 &
context=$!
# A save is judged within 15 s and then closed; a long save still moving at
# the judge's deadline is closed mid-write, which the sanitized build makes
# take up to as long again: 60 s per input still tells a hang.
run_target save_fuzz 60 tests/fuzz/save_regressions > "$dir/save_fuzz.out" 2>&1 &
save=$!
status=0
wait "$context" || status=1
wait "$save" || status=1
cat "$dir/context_fuzz.out" "$dir/save_fuzz.out"
exit $status
