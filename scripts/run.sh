#!/usr/bin/env bash
# Installs what is missing, builds, and runs corvane against platformsim (the local stand-in for
# the platform) with examples/demo.xml, until Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
# Only the service binary, optimised without debug information (which takes about 40% of the
# compile), in a tree of its own so that it never costs the test command's tree a rebuild.
CORVANE_BUILD_TYPE=Release bash scripts/build.sh build-run "" corvane
./build-run/src/corvane/corvane -version
CORVANE_BIN=build-run/src/corvane/corvane exec bash scripts/demo.sh "$@"
