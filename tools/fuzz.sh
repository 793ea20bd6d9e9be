#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 60) on a copy of the corpus kept in tests/fuzz/corpus.
# A failing input (crash, leak, timeout, out of memory) is kept under
# build-fuzz/artifacts/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLAN_FUZZ=ON -DQUILLAN_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_ini fuzz_list fuzz_telnet_client
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in ini list telnet_client; do
  artifacts=build-fuzz/artifacts/$target
  rm -rf "$artifacts"
  mkdir -p "$work/$target" "$artifacts"
  echo "fuzzing the $target reader for ${seconds}s"
  # The fuzzer's own exit code counts: one that does not start, or stops on a
  # failing input, fails the run even when it left no artifact.
  status=0
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1 ||
    status=$?
  grep -E '^(stat::number_of_executed_units|Done|==)' "$work/$target.log" || :
  if ((status != 0)); then
    echo "fuzz_$target ended with code $status:"
    tail -n 20 "$work/$target.log"
    exit 1
  fi
  if compgen -G "$artifacts/crash-*" >/dev/null || compgen -G "$artifacts/leak-*" >/dev/null ||
     compgen -G "$artifacts/timeout-*" >/dev/null || compgen -G "$artifacts/oom-*" >/dev/null; then
    echo "fuzz_$target found a failing input:" "$artifacts"/*
    exit 1
  fi
done
