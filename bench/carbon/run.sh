#!/usr/bin/env bash
# Runs the Carbon send benchmark against the bare OpenSSL client, interleaved, with repetitions,
# and prints the median CPU time of each and their ratio (goal: at most 1.2), against a peer
# without tickets and against one that hands out TLS 1.3 sessions after the handshake.
# Usage: bench/carbon/run.sh [build-dir] [repetitions]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
reps=${2:-15}
if [ ! -x "$dir/bench/carbon/carbon_bench" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice ninja -C "$dir" -j2 carbon_bench
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench/carbon/carbon_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for peer, suffix in (("a peer without tickets", ""), ("a peer with TLS 1.3 tickets", "Tickets")):
    carbon, bare = runs["BM_CarbonSend" + suffix], runs["BM_BareOpenSSL" + suffix]
    unit = carbon["time_unit"]
    print(f"against {peer}:")
    print(f"  Carbon send   (median): {carbon['cpu_time']:8.1f} {unit} CPU, {carbon['real_time']:8.1f} {unit} wall"
          f", resumed {carbon.get('resumed', 0):.2f}")
    print(f"  bare OpenSSL  (median): {bare['cpu_time']:8.1f} {unit} CPU, {bare['real_time']:8.1f} {unit} wall")
    print(f"  CPU ratio carbon/bare:  {carbon['cpu_time'] / bare['cpu_time']:.3f}"
          + ("  (goal <= 1.2)" if not suffix else ""))
PY
