#!/usr/bin/env bash
# Installs what is missing, builds the unit daemon and starts it on its default: a simulated
# 8-channel unit served on 127.0.0.1:30431, its unit root under ./unit-root. Options pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target tm2658-unit
exec build/release/tm2658-unit "$@"
