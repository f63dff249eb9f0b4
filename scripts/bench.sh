#!/usr/bin/env bash
# Runs every benchmark: builds a release tree with the benchmarks in
# build-bench/, makes the media they need in build-bench/bench-media/, and
# runs each scripts/bench/<name>_bench program in turn, which prints its
# measures beside FFmpeg's own tool measured in the same run.
# Usage: bash scripts/bench.sh [name ...]   (e.g. mixer; default: all)
# KAVO_BENCH_BUILD_TYPE=RelWithDebInfo (or another CMake build type) builds
# the tree at that type instead, in build-bench-<type>/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

type=${KAVO_BENCH_BUILD_TYPE:-Release}
tree=build-bench
if [ "$type" != Release ]; then
  tree=build-bench-$type
fi
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE="$type" -DKAVO_TESTS=OFF -DKAVO_BENCH=ON >/dev/null
cmake --build "$tree" -j "$(nproc)" >/dev/null

media=build-bench/bench-media
mkdir -p "$media"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in scripts/bench/*_bench.cpp; do
    names+=("$(basename "$src" .cpp)")
  done
fi
for name in "${names[@]}"; do
  name=${name%_bench}_bench # "mixer" and "mixer_bench" name the same one
  echo "== $name"
  "$tree/scripts/bench/$name" "$media"
done
