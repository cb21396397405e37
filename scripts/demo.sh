#!/usr/bin/env bash
# Runs corvane against platformsim, the local stand-in for the platform, with examples/demo.xml.
# Build first (scripts/build.sh build ""). platformsim's lines show what reaches the platform;
# corvane's log is $CORVANE_DEMO_DIR/corvane.log. Ctrl-C stops corvane with SIGINT, then
# platformsim. Extra arguments go to platformsim, e.g. --fail-share 0.1 or --delay-max 8.
#
# The directory and the ports may be set, so that two demos can run at once:
#   CORVANE_DEMO_DIR (/tmp/corvane-demo), CORVANE_DEMO_TRAP_PORT (18080),
#   CORVANE_DEMO_TRAP_TLS_PORT (18443), CORVANE_DEMO_CARBON_PORT (18203),
#   CORVANE_DEMO_API_PORT (18081), CORVANE_DEMO_METRICS_PORT (9464).
# corvane runs with a copy of examples/demo.xml in the directory (demo.xml), rewritten to them.
set -uo pipefail
cd "$(dirname "$0")/.."

demo=${CORVANE_DEMO_DIR:-/tmp/corvane-demo}
trapPort=${CORVANE_DEMO_TRAP_PORT:-18080}
trapTLSPort=${CORVANE_DEMO_TRAP_TLS_PORT:-18443}
carbonPort=${CORVANE_DEMO_CARBON_PORT:-18203}
apiPort=${CORVANE_DEMO_API_PORT:-18081}
metricsPort=${CORVANE_DEMO_METRICS_PORT:-9464}
for v in "$trapPort" "$trapTLSPort" "$carbonPort" "$apiPort" "$metricsPort"; do
  case $v in
    '' | *[!0-9]*) echo "demo: a port must be a number from 1 to 65535: \"$v\"" >&2; exit 1 ;;
  esac
  if [ "$v" -lt 1 ] || [ "$v" -gt 65535 ]; then
    echo "demo: a port must be a number from 1 to 65535: $v" >&2
    exit 1
  fi
done
case $demo in
  /*) ;;
  *) echo "demo: CORVANE_DEMO_DIR must be an absolute path: $demo" >&2; exit 1 ;;
esac
case $demo in
  *[\#\&\<\>\"\'\\]*) echo "demo: CORVANE_DEMO_DIR must not hold # & < > \" ' or \\" >&2; exit 1 ;;
esac
bin=${CORVANE_BIN:-build/src/corvane/corvane}  # CORVANE_BIN: another build of it
if [ ! -x "$bin" ]; then
  echo "demo: $bin is missing; build it first: bash scripts/build.sh build \"\"" >&2
  exit 1
fi
mkdir -p "$demo/certs"
rm -f "$demo/ports.json"
# The demo's own configuration: examples/demo.xml with this demo's directory and ports.
sed -e "s#/tmp/corvane-demo#$demo#g" \
  -e "s#:18080\([/<]\)#:$trapPort\1#g" -e "s#:18443\([/<]\)#:$trapTLSPort\1#g" \
  -e "s#:18203\([/<]\)#:$carbonPort\1#g" -e "s#:18081\([/<]\)#:$apiPort\1#g" \
  -e "s#:9464\([/<]\)#:$metricsPort\1#g" examples/demo.xml >"$demo/demo.xml"

# Both run in sessions of their own, so a Ctrl-C reaches only this script, which then stops
# them in order: corvane first, so it does not report a platform that vanished under it.
setsid python3 tools/platformsim/platformsim.py --certs "$demo/certs" \
  --ports-file "$demo/ports.json" --trap-port "$trapPort" --trap-tls-port "$trapTLSPort" \
  --carbon-port "$carbonPort" --api-port "$apiPort" \
  --delay-min 1 --delay-max 4 --history-fill 0.75 \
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
setsid env --default-signal=INT "$bin" -config "$demo/demo.xml" &
corvane=$!
wait "$corvane"
status=$?
corvane=
exit "$status"
