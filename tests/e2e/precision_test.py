#!/usr/bin/env python3
"""End-to-end test of how precise a reported latency is.

platformsim makes each sample searchable a random delay after it receives it and records when
(visible_at); corvane reports, for each found canary, the time from its write (IngestTime in its
log line) to the answer that found it. The true visibility delay is from the write to
visible_at, so the difference is how late corvane saw the sample: it must never be negative (a
latency never early) and at most one SearchTick, the jitter before a search (JitterMax) and one
API round trip, plus a little time for the loops and platformsim to run (SLACK). The API and the
trap are reached through tools/delayproxy, which delays each direction by half the round trip.

Run as a test it checks one case (SearchTick 200 ms, a 50 ms round trip). With --measure it
prints the table of docs/metrics.md (SearchTick 100 ms, 1 s and 5 s, on loopback and at a 50 ms
round trip): median, 90th percentile and worst error, with the bound each must stay under.
"""

import argparse
import datetime
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402  (platformsim, configuration and waiting helpers)

DELAYPROXY = None
JITTER_MAX = 0.005  # the configuration's JitterMax, 5 ms
SLACK = 0.1  # the loops' and platformsim's own scheduling, on a shared machine


class DelayProxy:
    """tools/delayproxy in front of some of platformsim's ports, with one round trip: R/2 each
    way, a new connection's handshake charged to its first bytes. Stopped by its PID."""

    def __init__(self, rtt, ports):
        argv = [DELAYPROXY, "--rtt", "%g" % (rtt * 1000), "--max-seconds", "900"]
        for port in ports:
            argv += ["--map", "127.0.0.1:0=127.0.0.1:%d" % port]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        lines = []
        for _ in ports:
            lines.append(self.proc.stdout.readline().decode())
        if self.proc.stdout.readline() != b"ready\n":
            self.stop()
            raise RuntimeError("the delay proxy did not start: %s" % lines)
        # One "127.0.0.1:PORT=TARGET" line per --map, in order.
        self.ports = [int(line.split("=")[0].rsplit(":", 1)[1]) for line in lines]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


FOUND = re.compile(r"Found canary ingested \S+ ago: .* - BrokerCN: (\S+) - .* - SignalValue: "
                   r"(\d+) - IngestTime: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\d* \+0000 UTC .*"
                   r" - Latency: ([\d.]+)")


def unix(text):
    """Unix seconds of a UTC time as the log writes it, to the microsecond."""
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp()


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


@base.own_tests_only
class Precision(base.EndToEnd):
    def errors(self, tick, rtt, seconds, targets=20):
        """Runs corvane for seconds and returns the error of every found canary (reported
        latency minus the time from its write until platformsim showed it), in seconds."""
        sim = self.sim("--delay-min", "0.3", "--delay-max", "1.5")
        trapPort, apiPort = sim.ports["trap"], sim.ports["api"]
        if rtt > 0:
            proxy = DelayProxy(rtt, [trapPort, apiPort])
            self.addCleanup(proxy.stop)
            trapPort, apiPort = proxy.ports
        # A period longer than two ticks and the longest delay: each canary is found before the
        # next of its target is written.
        period = max(2.0, 2 * tick + 2)
        url = "http://127.0.0.1:%d/trap/ingest/" % trapPort
        xml = base.config(
            sim, self.logdir, level="INFO", history=False, swimlane=False,
            period="%dms" % round(period * 1000), tick="%dms" % round(tick * 1000),
            targets=[("p%02d" % i, "p%02d" % i, "httptrap", "ops", "precise", url + "p%02d" % i,
                      None, False, "") for i in range(targets)],
            settings={"APIURL": "http://127.0.0.1:%d" % apiPort, "LatencySearchPool": 40,
                      "IngestionPool": 20, "LatencyIngestion": 20})
        logpath = os.path.join(self.logdir, "corvane.log")
        logstart = os.path.getsize(logpath) if os.path.exists(logpath) else 0
        began = time.time()
        c = self.corvane(xml)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            c.check_running()
            time.sleep(0.2)
        status, _, err = c.stop()
        self.assertEqual(status, 0, err)

        visible = {}
        for r in sim.requests("httptrap"):
            if r["time"] < began:
                continue  # an earlier run's
            m = re.match(r"^/trap/ingest/(p\d+)$", r.get("path", ""))
            if m and "visible_at" in r:
                (value,) = json.loads(r["body"]).values()
                visible[(m.group(1), int(value))] = r["visible_at"]
        out = []
        for line in self.log()[logstart:].splitlines():
            m = FOUND.search(line)
            key = (m.group(1), int(m.group(2))) if m else None
            if key in visible:
                out.append(float(m.group(4)) - (visible[key] - unix(m.group(3))))
        return out

    def check(self, tick, rtt, seconds, least):
        errs = self.errors(tick, rtt, seconds)
        bound = tick + JITTER_MAX + rtt + SLACK
        self.assertGreaterEqual(len(errs), least, "too few canaries found")
        self.assertGreaterEqual(min(errs), 0, "a latency reported early: %s" % sorted(errs))
        self.assertLessEqual(max(errs), bound, "a latency late by more than a tick, the jitter "
                             "and a round trip: %s" % sorted(errs))
        return errs

    def test_latency_never_early_and_late_by_at_most_a_tick_and_a_round_trip(self):
        self.check(0.2, 0.05, 20, 60)

    def test_measure(self):
        """With --measure only, instead of the check: the table of docs/metrics.md."""
        print("\n| SearchTick | round trip | finds | median | p90 | worst | bound |")
        print("|---|---|---|---|---|---|---|")
        for tick in (0.1, 1.0, 5.0):
            for rtt in (0.0, 0.05):
                seconds = max(40, 12 * (2 * tick + 2))
                errs = self.check(tick, rtt, seconds, 20)
                print("| %g s | %d ms | %d | %.3f s | %.3f s | %.3f s | %.3f s |" % (
                    tick, rtt * 1000, len(errs), statistics.median(errs), quantile(errs, 0.9),
                    max(errs), tick + JITTER_MAX + rtt + SLACK))
                sys.stdout.flush()


def main():
    global DELAYPROXY
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", action="store_true", help="print the precision table")
    ap.add_argument("--delayproxy", required=True, help="the built tools/delayproxy")
    args, argv = base.parse_args(ap)
    DELAYPROXY = args.delayproxy
    # One or the other runs: a test skipped here would read as a skipped run.
    if args.measure:
        del Precision.test_latency_never_early_and_late_by_at_most_a_tick_and_a_round_trip
    else:
        del Precision.test_measure
    base.run_tests(argv)


if __name__ == "__main__":
    main()
