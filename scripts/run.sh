#!/usr/bin/env bash
# Installs what is missing, builds, and runs corvane against platformsim (the local stand-in for
# the platform) with examples/demo.xml, until Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
# Only the service binary: the suite and the benchmarks are the test command's business.
bash scripts/build.sh build "" corvane
./build/src/corvane/corvane -version
exec bash scripts/demo.sh "$@"
