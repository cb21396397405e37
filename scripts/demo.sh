#!/usr/bin/env bash
# Runs corvane against platformsim, the local stand-in for the platform, with examples/demo.xml.
# Build first (scripts/build.sh build ""). platformsim's lines show what reaches the platform;
# corvane's log is /tmp/corvane-demo/corvane.log. Ctrl-C stops corvane with SIGINT, then
# platformsim. Extra arguments go to platformsim, e.g. --fail-share 0.1 or --delay-max 8.
set -uo pipefail
cd "$(dirname "$0")/.."

demo=/tmp/corvane-demo
bin=${CORVANE_BIN:-build/src/corvane/corvane}  # CORVANE_BIN: another build of it
if [ ! -x "$bin" ]; then
  echo "demo: $bin is missing; build it first: bash scripts/build.sh build \"\"" >&2
  exit 1
fi
mkdir -p "$demo/certs"
rm -f "$demo/ports.json"

# Both run in sessions of their own, so a Ctrl-C reaches only this script, which then stops
# them in order: corvane first, so it does not report a platform that vanished under it.
setsid python3 tools/platformsim/platformsim.py --certs "$demo/certs" \
  --ports-file "$demo/ports.json" --delay-min 1 --delay-max 4 --history-fill 0.75 \
  --timestamps "$@" &
sim=$!
corvane=

stopAll() {
  trap - INT TERM
  if [ -n "$corvane" ] && kill -0 "$corvane" 2>/dev/null; then
    kill -INT "$corvane" 2>/dev/null
    wait "$corvane" 2>/dev/null
  fi
  if kill -0 "$sim" 2>/dev/null; then
    kill -TERM "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
  fi
}
trap 'stopAll; exit 0' INT TERM
trap stopAll EXIT

# platformsim writes the ports file once its listeners and certificates are ready.
for _ in $(seq 300); do
  [ -f "$demo/ports.json" ] && break
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "demo: platformsim did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$demo/ports.json" ]; then
  echo "demo: platformsim was not ready within 30 seconds" >&2
  exit 1
fi

# env restores the default SIGINT action, which a background job of a script starts without.
setsid env --default-signal=INT "$bin" -config examples/demo.xml &
corvane=$!
wait "$corvane"
status=$?
corvane=
exit "$status"
