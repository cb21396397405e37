#!/usr/bin/env bash
# Builds config_bench in a release build directory and runs it: generated configurations of
# 100, 1,000 and 10,000 targets, GetConfig against one plain libxml2 parse of the same file,
# medians and ratios. Usage: bench/config/run.sh [build-dir] [repetitions at 10,000 targets]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir="${1:-$root/build-bench}"
reps="${2:-5}"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
nice ninja -C "$dir" -j2 config_bench >/dev/null
exec "$dir/bench/config/config_bench" "$reps"
