#!/usr/bin/env bash
# Installs what is missing, builds the unit daemon and starts it on its default: a simulated
# 8-channel unit served on 127.0.0.1:30431, its unit root under ./unit-root. Options pass through.
# Relative --root and --mount paths mean the caller's directory; the default root stays in the
# checkout. TM2658_UNIT names a daemon already built, to start it without the set-up and the build.
# Beside it runs the web view (tools/tm2658-web) on http://127.0.0.1:30480, once the daemon
# listens (--web-listen=HOST:PORT serves it elsewhere); --no-web leaves it out. Ctrl-C stops both.
# With --units N the one web view serves every unit of the fleet (a unit selector on the page).
set -euo pipefail
unit=${TM2658_UNIT:-}
[[ -z $unit || $unit == /* ]] || unit=$PWD/$unit
args=()
web=1
web_listen=127.0.0.1:30480
units=1
while (($#)); do
  case $1 in
  --units=*)
    units=${1#*=}
    args+=("$1")
    ;;
  --units)
    args+=("$1")
    if (($# > 1)); then
      shift
      units=$1
      args+=("$1")
    fi
    ;;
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
  --no-web) web=0 ;;
  --web-listen=*) web_listen=${1#*=} ;;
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
unit=${unit:-build/release/tm2658-unit}
((web)) || exec "$unit" "${args[@]}"

web_tool="$PWD/tools/tm2658-web"
# The daemon's "listening on ADDRESS" lines (one per unit) tell the web view where the units are.
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/out"
"$unit" "${args[@]}" >"$fifo_dir/out" &
daemon=$!
web_pid=
uris=()
trap 'kill -TERM "$daemon" $web_pid 2>/dev/null || true' INT TERM
exec 3<"$fifo_dir/out"
rm -r "$fifo_dir"
while true; do
  status=0
  IFS= read -r -u 3 line || status=$?
  if ((status > 128)); then continue; fi # a signal came during the read: the daemon is stopping
  if ((status)); then break; fi          # the daemon closed its output: it has stopped
  printf '%s\n' "$line"
  if [ -z "$web_pid" ] && [[ $line == "listening on "* ]]; then
    address=${line#listening on }
    address=${address/#0.0.0.0:/127.0.0.1:}
    address=${address/#\[::\]:/[::1]:}
    uris+=(-u "ip:$address")
    if ((${#uris[@]} / 2 >= units)); then
      "$web_tool" "${uris[@]}" --listen "$web_listen" &
      web_pid=$!
    fi
  fi
done
rc=0
while :; do
  wait "$daemon" && rc=0 || rc=$?
  kill -0 "$daemon" 2>/dev/null || break # the wait was cut short by a signal
done
if [ -n "$web_pid" ]; then
  kill -TERM "$web_pid" 2>/dev/null || true
  wait "$web_pid" || true
fi
exit "$rc"
