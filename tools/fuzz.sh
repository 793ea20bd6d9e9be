#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on a
# copy of its corpus kept in tests/fuzz/corpus/<name>. The targets are the
# ones tests/fuzz/CMakeLists.txt lists (one line each there); the build
# writes their names to build-fuzz/fuzz-targets.txt.
#   FUZZ_SECONDS  time per target (default 25)
#   FUZZ_JOBS     targets run at once (default: the number of processors)
#   bash tools/fuzz.sh [NAME...]   only the named targets
# A failing input (crash, leak, timeout, out of memory) is kept under
# build-fuzz/artifacts/<name>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-25}
jobs=${FUZZ_JOBS:-$(nproc)}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLAN_FUZZ=ON -DQUILLAN_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzzers
if (($#)); then targets=("$@"); else mapfile -t targets <build-fuzz/fuzz-targets.txt; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target's run; its output goes to $work/<name>.log, its exit code to
# $work/<name>.status.
fuzz_one() {
  local target=$1 artifacts=build-fuzz/artifacts/$1 status=0
  rm -rf "$artifacts"
  mkdir -p "$work/$target" "$artifacts"
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$target.status"
}

echo "fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  [ -x "build-fuzz/tests/fuzz/fuzz_$target" ] || { echo "no fuzz target named $target"; exit 1; }
  fuzz_one "$target" &
  if ((++running >= jobs)); then
    wait -n
    ((running--))
  fi
done
wait

failed=0
for target in "${targets[@]}"; do
  artifacts=build-fuzz/artifacts/$target
  echo "fuzz_$target:"
  grep -E '^(stat::number_of_executed_units|Done|==)' "$work/$target.log" || :
  # The fuzzer's own exit code counts: one that does not start, or stops on
  # a failing input, fails the run even when it left no artifact.
  status=$(cat "$work/$target.status")
  if ((status != 0)); then
    echo "fuzz_$target ended with code $status:"
    tail -n 20 "$work/$target.log"
    failed=1
  fi
  if compgen -G "$artifacts/crash-*" >/dev/null || compgen -G "$artifacts/leak-*" >/dev/null ||
     compgen -G "$artifacts/timeout-*" >/dev/null || compgen -G "$artifacts/oom-*" >/dev/null; then
    echo "fuzz_$target found a failing input:" "$artifacts"/*
    failed=1
  fi
done
exit "$failed"
