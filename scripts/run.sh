#!/usr/bin/env bash
# Installs what is missing, builds the unit daemon and starts it on its default: a simulated
# 8-channel unit served on 127.0.0.1:30431, its unit root under ./unit-root. Options pass through.
# Beside it runs the web view (tools/tm2658-web) on http://127.0.0.1:30480, once the daemon
# listens; --no-web leaves it out. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target tm2658-unit

web_tool="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/tm2658-web"
daemon_args=()
web=1
for arg in "$@"; do
  if [ "$arg" = --no-web ]; then web=0; else daemon_args+=("$arg"); fi
done
((web)) || exec build/release/tm2658-unit "${daemon_args[@]}"

# The daemon's "listening on ADDRESS" line tells the web view where the (first) unit is.
fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/out"
build/release/tm2658-unit "${daemon_args[@]}" >"$fifo_dir/out" &
daemon=$!
web_pid=
trap 'kill -TERM "$daemon" $web_pid 2>/dev/null || true' INT TERM
exec 3<"$fifo_dir/out"
rm -r "$fifo_dir"
while true; do
  status=0
  IFS= read -r -u 3 line || status=$?
  if ((status > 128)); then continue; fi  # a signal came during the read: the daemon is stopping
  if ((status)); then break; fi           # the daemon closed its output: it has stopped
  printf '%s\n' "$line"
  if [ -z "$web_pid" ] && [[ $line == "listening on "* ]]; then
    address=${line#listening on }
    address=${address/#0.0.0.0:/127.0.0.1:}
    address=${address/#\[::\]:/[::1]:}
    "$web_tool" -u "ip:$address" &
    web_pid=$!
  fi
done
rc=0
while :; do
  wait "$daemon" && rc=0 || rc=$?
  kill -0 "$daemon" 2>/dev/null || break  # the wait was cut short by a signal
done
if [ -n "$web_pid" ]; then
  kill -TERM "$web_pid" 2>/dev/null || true
  wait "$web_pid" || true
fi
exit "$rc"
