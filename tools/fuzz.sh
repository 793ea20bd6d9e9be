#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60) on a copy of the corpus kept in tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLAN_FUZZ=ON -DQUILLAN_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_ini fuzz_list
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in ini list; do
  mkdir -p "$work/$target"
  echo "fuzzing the $target reader for ${seconds}s"
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
    "$work/$target" "tests/fuzz/corpus/$target" 2>&1 | grep -E '^(stat::number_of_executed_units|Done|==)' || true
  # libFuzzer leaves a crash-* file behind when it found a failure.
  if ls crash-* leak-* timeout-* >/dev/null 2>&1; then
    echo "fuzz_$target found a failing input"; exit 1
  fi
done
