#!/usr/bin/env bash
# Builds the trap send benchmark and prints the CPU medians and the ratio to the goal.
# Usage: bench/http/run.sh [build-dir] [rounds] [sends per round]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-bench}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
nice ninja -C "$dir" -j2 trapsend_bench >/dev/null
"$dir/bench/http/trapsend_bench" "${2:-15}" "${3:-20}"
