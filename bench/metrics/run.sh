#!/usr/bin/env bash
# Runs the metrics benchmarks and prints the figures: the median cost of recording an event,
# the CPU of one scrape and of one status page at ten thousand targets, at a hundred thousand
# a scrape as it is beside a gzip one and the gzip levels, and the resident memory
# the endpoint, the status page's latency rings and one render add
# (each memory figure in a process of its own, so that nothing before it has grown the heap).
# Usage: bench/metrics/run.sh [build-dir] [repetitions]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
reps=${2:-10}
if [ ! -x "$dir/bench/metrics/metrics_bench" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice ninja -C "$dir" -j2 metrics_bench
fi
bench=$dir/bench/metrics/metrics_bench
"$bench" --benchmark_filter='BM_Record' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^Benchmark|_median'
echo "goal: recording an event <= 1 us median"
"$bench" --benchmark_filter='BM_Scrape' 2>/dev/null | grep '^BM_'
echo "goal: a scrape at 10,000 targets <= 100 ms CPU (cpu_ms)"
for b in BM_EndpointMemory; do
  "$bench" --benchmark_filter="^$b/" 2>/dev/null | grep '^BM_'
done
echo "goal: the endpoint adds <= 8 MB resident memory at 10,000 targets (rss_added_MB)"
"$bench" --benchmark_filter='^BM_ScrapeEncodings/' 2>/dev/null | grep '^BM_'
echo "goal: a scrape at 100,000 targets <= 1,000 bytes a target on the wire (gzip_bytes_per_target)"
"$bench" --benchmark_filter='^BM_DeflateLevel/' 2>/dev/null | grep '^BM_'
echo "the scrape's gzip level (encoding.h) is the fast one with the smallest stream"
"$bench" --benchmark_filter='^BM_StatusPage/' 2>/dev/null | grep '^BM_'
echo "goal: one status page at 10,000 targets <= 50 ms CPU (the CPU column)"
"$bench" --benchmark_filter='^BM_StatusPageMemory/' 2>/dev/null | grep '^BM_'
echo "goal: the rings and one render add <= 4 MB resident at 10,000 targets"
