#!/usr/bin/env bash
# Runs the log benchmarks with repetitions and prints the medians: the caller's cost of one
# Printf, the writer's lines per second and CPU per line, the raw write(2) rate, and writer/raw.
# Usage: bench/log/run.sh [build-dir] [repetitions]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
reps=${2:-10}
if [ ! -x "$dir/bench/log/log_bench" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice ninja -C "$dir" -j2 log_bench
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Interleaved repetitions, so that a change in the machine's load falls on all three alike.
"$dir/bench/log/log_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 --benchmark_out="$out" \
  --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
printf_ns = runs["BM_PrintfCaller/real_time"]["real_time"]
unit = runs["BM_PrintfCaller/real_time"]["time_unit"]
scale = {"ns": 1, "us": 1e3, "ms": 1e6}[unit]
writer = runs["BM_WriterLines/real_time"]["items_per_second"]
raw = runs["BM_RawWrites/real_time"]["items_per_second"]
print(f"Printf caller cost (median): {printf_ns * scale:.0f} ns  (goal < 1000 ns)")
print(f"writer sustained (median):   {writer:,.0f} lines/s")
print(f"raw write(2) (median):       {raw:,.0f} lines/s")
cpu = runs["BM_WriterLines/real_time"]["writer_cpu_ns_per_line"]
print(f"writer CPU per line (median): {cpu:,.0f} ns  (raw: {1e9 / raw:,.0f} ns per write)")
print(f"writer / raw:                {writer / raw:.1%}  (goal >= 70%)")
PY
