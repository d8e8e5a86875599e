#!/usr/bin/env bash
# Installs what is missing, checks formatting and layering (scripts/check.sh), builds the release
# and sanitizer configurations and the fuzz targets, and runs every test, each fuzz target for a
# bounded time. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${TM_FUZZ_SECONDS:-20}
# The soak of each sanitizer build (bench/soak): two units for this long, with their file trees
# where FUSE can be mounted.
soak_seconds=${TM_SOAK_RUN_SECONDS:-120}
soak_options=(--units 2 --seconds "$soak_seconds" --time-scale 12)
[ -r /dev/fuse ] && [ -w /dev/fuse ] && soak_options+=(--mount)

echo "== source checks"
scripts/check.sh

echo "== release build"
cmake -S . -B build/release -G Ninja -DTM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build/asan -G Ninja -DTM_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DTM_SANITIZE=address,undefined \
  -DTM_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan --output-on-failure -j"$jobs"
echo "-- soak (${soak_seconds}s)"
bench/soak --binary build/asan/tm2658-unit "${soak_options[@]}"

echo "== thread sanitizer"
cmake -S . -B build/tsan -G Ninja -DTM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTM_SANITIZE=thread \
  -DTM_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j"$jobs"
echo "-- soak (${soak_seconds}s)"
TSAN_OPTIONS="second_deadlock_stack=1" bench/soak --binary build/tsan/tm2658-unit "${soak_options[@]}"

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTM_FUZZ=ON \
  -DTM_TESTS=OFF -DTM_BENCH=OFF -DTM_SANITIZE=address,undefined >/dev/null
cmake --build build/fuzz -j"$jobs"
shopt -s nullglob
for f in build/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "-- $name"
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>build/fuzz/$name.log \
    || { tail -n 40 build/fuzz/$name.log; exit 1; }
done
echo "all tests passed"
