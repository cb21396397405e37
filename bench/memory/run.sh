#!/usr/bin/env bash
# Measures corvane's resident memory in two runs of the built program, on loopback only:
#  1. at 10,000 targets (every fifth a Carbon target, history and swimlanes on) before the first
#     cycle, with every target naming the system roots and, when openssl is there, one CA file;
#     and, for comparison, the same with no Carbon target (each Carbon client holds a TLS
#     context of its own);
#  2. the growth per waiting canary: 100 trap targets written every second to a local server that
#     takes every canary, while the API refuses every search, so no canary is ever found. The
#     figure is the growth of resident memory between two readings of the search list size,
#     divided by the growth of that size.
# Usage: bench/memory/run.sh [corvane binary] [seconds of waiting]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${1:-$root/build/src/corvane/corvane}"
wait_s="${2:-90}"
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice ninja -C "$root/build" corvane >/dev/null
fi
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }

# start CONFIG: starts corvane and waits (at most a minute) for its first search tick.
start() {
  rm -f "$work/corvane.log"
  "$bin" -config "$1" >/dev/null 2>&1 &
  corvane=$!
  pids+=("$corvane")
  for _ in $(seq 1 300); do
    grep -q "Search List Size" "$work/corvane.log" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "corvane did not start with $1" >&2
  exit 1
}
stop() {
  kill -INT "$corvane"
  wait "$corvane" || true
}
# waiting: the last search list size in the log.
waiting() { grep -o "Search List Size: [0-9]*" "$work/corvane.log" | tail -1 | awk '{print $4}'; }

configs=("system roots:" "no Carbon:")
python3 "$here/genconfig.py" 10000 "$work" --period 1h >"$work/system.xml"
python3 "$here/genconfig.py" 10000 "$work" --period 1h --traps-only >"$work/traps.xml"
if command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
    -days 1 -subj /CN=corvane-bench-ca >/dev/null 2>&1
  python3 "$here/genconfig.py" 10000 "$work" --period 1h --ca "$work/ca.pem" >"$work/cafile.xml"
  configs+=("one CA file:")
fi
for name in "${configs[@]}"; do
  case "$name" in
    "one CA file:") file="$work/cafile.xml" ;;
    "no Carbon:") file="$work/traps.xml" ;;
    *) file="$work/system.xml" ;;
  esac
  start "$file"
  sleep 1
  printf "resident memory at 10,000 targets before the first cycle, %-14s %6.1f MB (peak %.1f)\n" \
    "$name" "$(awk -v kb="$(rss_kb "$corvane")" 'BEGIN { print kb / 1024 }')" \
    "$(awk '/^VmHWM/ { print $2 / 1024 }' "/proc/$corvane/status")"
  stop
done
echo "goal: at most 48 MB"

python3 "$here/okserver.py" "$((wait_s + 60))" >"$work/port" &
pids+=("$!")
for _ in $(seq 1 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
python3 "$here/genconfig.py" 100 "$work" --plain --period 1s --tick 1s \
  --trap "http://127.0.0.1:$port" --api "http://127.0.0.1:9/" >"$work/waiting.xml"
start "$work/waiting.xml"
sleep 15  # past the first cycles, whose work sizes the pools and queues
n1="$(waiting)"
r1="$(rss_kb "$corvane")"
sleep "$wait_s"
n2="$(waiting)"
r2="$(rss_kb "$corvane")"
stop
echo "waiting canaries: $n1 -> $n2, resident memory: $((r1 / 1024)) -> $((r2 / 1024)) MB"
echo "growth per waiting canary: $(((r2 - r1) * 1024 / (n2 - n1))) bytes (goal: at most 256)"
