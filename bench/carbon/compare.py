#!/usr/bin/env python3
"""Compares the Carbon send of two build trees (before and after a change) in one sitting.

Runs each tree's carbon_bench, and with --rtt its carbon_rtt through the delay proxy, in turns
(before, after, then after, before, ...) so that both see the same machine, and prints the median
over the runs side by side. The trees need carbon_bench (and carbon_rtt) built.

usage: bench/carbon/compare.py BEFORE_BUILD AFTER_BUILD [--runs N] [--reps N]
                               [--rtt MS] [--rtt-sends N] [--gaps MS,MS]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

BENCHES = ["BM_CarbonSend", "BM_BareOpenSSL", "BM_CarbonSendTickets", "BM_BareOpenSSLTickets"]


def loopback(build, reps):
    """One carbon_bench run: {benchmark: median aggregate}."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(build, "bench/carbon/carbon_bench"),
                        f"--benchmark_repetitions={reps}", "--benchmark_min_time=0.2",
                        "--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=1200)
        runs = json.load(open(out.name))["benchmarks"]
    # With one repetition there is no aggregate: the run itself is the median.
    return {b["run_name"]: b for b in runs
            if b.get("aggregate_name") == "median" or (reps == 1 and b["run_type"] == "iteration")}


def through_proxy(build, rtt, sends, gap):
    r = subprocess.run([os.path.join(build, "bench/carbon/carbon_rtt"), "--rtt", str(rtt),
                        "--rounds", "1", "--sends", str(sends), "--gap", str(gap), "--json", "1"],
                       check=True, capture_output=True, text=True, timeout=1200)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3, help="repetitions within one carbon_bench run")
    ap.add_argument("--rtt", type=int, default=0, help="also through the delay proxy (ms; 0: no)")
    ap.add_argument("--rtt-sends", type=int, default=20)
    ap.add_argument("--gaps", default="0,250", help="pauses between sends through the proxy (ms)")
    args = ap.parse_args()
    trees = {"before": args.before, "after": args.after}
    gaps = [int(g) for g in args.gaps.split(",")]
    bench = {t: {b: [] for b in BENCHES} for t in trees}
    rtt = {t: {(g, c): [] for g in gaps for c in ("carbon", "bare")} for t in trees}
    for i in range(args.runs):
        for t in (["before", "after"] if i % 2 == 0 else ["after", "before"]):
            got = loopback(trees[t], args.reps)
            for b in BENCHES:
                bench[t][b].append(got[b])
            for g in gaps if args.rtt else []:
                res = through_proxy(trees[t], args.rtt, args.rtt_sends, g)
                for c in ("carbon", "bare"):
                    rtt[t][(g, c)].append(res[c])
        print(f"run {i + 1} of {args.runs} done", file=sys.stderr)

    def med(rows, key):
        vals = [r.get(key, 0) for r in rows]
        return statistics.median(vals) if vals else 0

    print(f"loopback, median of {args.runs} runs (each the median of {args.reps} repetitions)")
    print(f"{'benchmark':24} {'':6} {'wall us':>9} {'CPU us':>9} {'resumed':>8}")
    for b in BENCHES:
        for t in trees:
            rows = bench[t][b]
            print(f"{b:24} {t:6} {med(rows, 'real_time'):9.1f} {med(rows, 'cpu_time'):9.1f} "
                  f"{med(rows, 'resumed'):8.2f}")
    if not args.rtt:
        return
    print(f"\nthrough delayproxy at {args.rtt} ms round trip, {args.rtt_sends} sends per run, "
          f"median of {args.runs} runs")
    print(f"{'client':14} {'gap ms':>6} {'':6} {'median ms':>9} {'p90 ms':>9} {'resumed':>8}")
    for g in gaps:
        for c in ("carbon", "bare"):
            for t in trees:
                rows = rtt[t][(g, c)]
                print(f"{c:14} {g:6} {t:6} {med(rows, 'median_ms'):9.1f} {med(rows, 'p90_ms'):9.1f} "
                      f"{med(rows, 'resumed'):8.2f}")


if __name__ == "__main__":
    main()
