#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program's version and a configuration test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build ""
./build/src/corvane/corvane -version
./build/src/corvane/corvane -configtest -config examples/corvane.xml
