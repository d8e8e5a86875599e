#!/usr/bin/env bash
# Installs what is missing, builds the unit daemon and starts it on its default: a simulated
# 8-channel unit served on 127.0.0.1:30431, its unit root under ./unit-root. Options pass through.
# Relative --root and --mount paths mean the caller's directory; the default root stays in the
# checkout. TM2658_UNIT names a daemon already built, to start it without the set-up and the build.
set -euo pipefail
unit=${TM2658_UNIT:-}
[[ -z $unit || $unit == /* ]] || unit=$PWD/$unit
args=()
while (($#)); do
    case $1 in
    --root=* | --mount=*)
        value=${1#*=}
        [[ -z $value || $value == /* ]] || value=$PWD/$value
        args+=("${1%%=*}=$value")
        ;;
    --root | --mount)
        args+=("$1")
        if (($# > 1)); then
            shift
            value=$1
            [[ -z $value || $value == /* ]] || value=$PWD/$value
            args+=("$value")
        fi
        ;;
    *) args+=("$1") ;;
    esac
    shift
done
cd "$(dirname "$0")/.."
if [[ -z $unit ]]; then
    scripts/setup.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/release -j"$(nproc)" --target tm2658-unit
fi
exec "${unit:-build/release/tm2658-unit}" "${args[@]}"
