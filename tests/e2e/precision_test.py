#!/usr/bin/env python3
"""End-to-end test of how precise a reported latency is.

platformsim makes each sample searchable a random delay after it receives it and records that
delay (visible_in); corvane reports, for each found canary, the time from before its write to
the answer that found it. The difference is corvane's error: it must never be negative (a
latency never early) and at most one SearchTick, the jitter before a search (JitterMax), one
API round trip and the write's way to the platform (half a round trip), plus a little time for
the loops to run (SLACK). The API and the trap are reached through a proxy that delays each
direction by half the round trip.

Run as a test it checks one case (SearchTick 200 ms, a 50 ms round trip). With --measure it
prints the table of docs/metrics.md (SearchTick 100 ms, 1 s and 5 s, on loopback and at a 50 ms
round trip): median, 90th percentile and worst error, with the bound each must stay under.
"""

import argparse
import json
import os
import re
import socket
import statistics
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402  (platformsim, configuration and waiting helpers)

MEASURE = False
JITTER_MAX = 0.005  # the configuration's JitterMax, 5 ms
SLACK = 0.05  # the loops' and platformsim's own scheduling


class DelayProxy:
    """Forwards TCP connections on a loopback port to target, each direction delayed by delay
    seconds (a round trip of twice that). Stops by itself with the test."""

    def __init__(self, target, delay):
        self.target, self.delay = target, delay
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.port = self.srv.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        self.srv.settimeout(0.2)
        while not self.done.is_set():
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.target), 5)
            except OSError:
                conn.close()
                continue
            ends = [2, threading.Lock()]  # directions still open, and their lock
            for a, b in ((conn, up), (up, conn)):
                threading.Thread(target=self.pump, args=(a, b, ends, (conn, up)),
                                 daemon=True).start()

    def pump(self, src, dst, ends, both):
        """Reads src and writes each piece to dst delay seconds after it arrived, in order;
        the last direction to end closes both sockets."""
        pieces = []  # (due, data); data b"" ends the direction
        cv = threading.Condition()

        def ended():
            with ends[1]:
                ends[0] -= 1
                last = ends[0] == 0
            if last:
                for sock in both:
                    sock.close()

        def writer():
            try:
                write()
            finally:
                ended()

        def write():
            while True:
                with cv:
                    while not pieces:
                        cv.wait()
                    due, data = pieces.pop(0)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)  # the delay itself: this proxy's purpose
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return
        threading.Thread(target=writer, daemon=True).start()
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            with cv:
                pieces.append((time.monotonic() + self.delay, data))
                cv.notify()
            if not data:
                return

    def stop(self):
        self.done.set()
        self.srv.close()


FOUND = re.compile(r"Found canary ingested \S+ ago: .* - BrokerCN: (\S+) - .* - SignalValue: "
                   r"(\d+) - .* - Latency: ([\d.]+)")


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


@base.own_tests_only
class Precision(base.EndToEnd):
    def errors(self, tick, rtt, seconds, targets=20):
        """Runs corvane for seconds and returns the error of every found canary (reported
        latency minus platformsim's delay), in seconds."""
        sim = self.sim("--delay-min", "0.3", "--delay-max", "1.5")
        trap = DelayProxy(sim.ports["trap"], rtt / 2)
        api = DelayProxy(sim.ports["api"], rtt / 2)
        self.addCleanup(trap.stop)
        self.addCleanup(api.stop)
        # A period longer than two ticks and the longest delay: each canary is found before the
        # next of its target is written.
        period = max(2.0, 2 * tick + 2)
        url = "http://127.0.0.1:%d/trap/ingest/" % trap.port
        xml = base.config(
            sim, self.logdir, level="INFO", history=False, swimlane=False,
            period="%dms" % round(period * 1000), tick="%dms" % round(tick * 1000),
            targets=[("p%02d" % i, "p%02d" % i, "httptrap", "ops", "precise", url + "p%02d" % i,
                      None, False, "") for i in range(targets)],
            settings={"APIURL": "http://127.0.0.1:%d" % api.port, "LatencySearchPool": 40,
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
            if m and "visible_in" in r:
                (value,) = json.loads(r["body"]).values()
                visible[(m.group(1), int(value))] = r["visible_in"]
        out = []
        for line in self.log()[logstart:].splitlines():
            m = FOUND.search(line)
            if m and (m.group(1), int(m.group(2))) in visible:
                out.append(float(m.group(3)) - visible[(m.group(1), int(m.group(2)))])
        return out

    def check(self, tick, rtt, seconds, least):
        errs = self.errors(tick, rtt, seconds)
        bound = tick + JITTER_MAX + 1.5 * rtt + SLACK
        self.assertGreaterEqual(len(errs), least, "too few canaries found")
        self.assertGreaterEqual(min(errs), 0, "a latency reported early: %s" % sorted(errs))
        self.assertLessEqual(max(errs), bound, "a latency late by more than a tick, the jitter "
                             "and a round trip and a half: %s" % sorted(errs))
        return errs

    def test_latency_never_early_and_late_by_at_most_a_tick_and_a_round_trip(self):
        if MEASURE:
            self.skipTest("--measure prints the table instead")
        self.check(0.2, 0.05, 20, 60)

    def test_measure(self):
        if not MEASURE:
            self.skipTest("only with --measure")
        print("\n| SearchTick | round trip | finds | median | p90 | worst | bound |")
        print("|---|---|---|---|---|---|---|")
        for tick in (0.1, 1.0, 5.0):
            for rtt in (0.0, 0.05):
                seconds = max(40, 12 * (2 * tick + 2))
                errs = self.check(tick, rtt, seconds, 20)
                print("| %g s | %d ms | %d | %.3f s | %.3f s | %.3f s | %.3f s |" % (
                    tick, rtt * 1000, len(errs), statistics.median(errs), quantile(errs, 0.9),
                    max(errs), tick + JITTER_MAX + 1.5 * rtt + SLACK))
                sys.stdout.flush()


def main():
    global MEASURE
    ap = argparse.ArgumentParser()
    ap.add_argument("--measure", action="store_true", help="print the precision table")
    args, argv = base.parse_args(ap)
    MEASURE = args.measure
    base.run_tests(argv)


if __name__ == "__main__":
    main()
