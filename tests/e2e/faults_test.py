#!/usr/bin/env python3
"""Fault end-to-end tests: the built corvane against platformsim while faults are switched on
and off through platformsim's control listener.

One corvane runs six targets; each case faults one peer of one target (or the whole web API),
then clears the fault. In each case the service must keep running and keep serving the other
targets, log the expected WARNING, report nothing as found that the platform never stored,
and find the faulted target's next canary once the fault is gone.

Cases whose fix is not in yet run on their own corvane (one of them ends the process) and are
marked as expected failures; switch them into CASES once the fix has landed.
"""

import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402 (the path above makes it importable)
from e2e_test import config, wait_for  # noqa: E402

CASE_LIMIT = 25  # seconds for one step of a case: the warning, the others, the recovery


def until(pred, limit=CASE_LIMIT):
    # The log and the record file are read whole each time: poll gently.
    return wait_for(pred, limit, step=0.2)


class Case:
    """One fault: where it is switched (key and settings), which target it hits, the WARNING
    it must cause, and what must go on meanwhile (targets still found, or only injected when
    the fault takes every search down)."""

    def __init__(self, name, key, fault, target, warn, found=("k1",), injected=(),
                 strikes=0, peak_growth_mb=None):
        self.name, self.key, self.fault, self.target = name, key, fault, target
        self.warn = warn
        # Requests platformsim must have answered with the fault before it is cleared (faults
        # that end the connection before a request is read leave no record).
        self.strikes = strikes
        self.found = found
        self.injected = injected
        # How far the process's resident high-water mark may rise during the case.
        self.peak_growth_mb = peak_growth_mb


API = r"error proxing find tags through quorix: .*{}.* - canary: .*BrokerCN: a1 "
INJECT = r"Failed to inject: .*BrokerCN: {} .* - Error: .*{}"
MATCH_A1 = {"match": "broker-cn:a1"}

CASES = [
    # Every search goes to the one API: the others are still written, not found.
    Case("api refuses connections", "api", {"fault": "refuse"}, "a1",
         API.format("(Failed to connect|refused)"), found=(), injected=("k1", "h1", "c1")),
    Case("api answers 500", "api", dict(MATCH_A1, fault="status", status=500), "a1",
         API.format("500")),
    Case("api answers past the timeout", "api", dict(MATCH_A1, fault="slow", seconds=6), "a1",
         API.format("(imeout|timed out)")),
    Case("api answers garbage", "api", dict(MATCH_A1, fault="garbage"), "a1",
         API.format("parse error")),
    Case("api answers wrongly typed JSON", "api", dict(MATCH_A1, fault="badtype"), "a1",
         API.format("cannot decode JSON")),
    Case("trap answers 404", "trap:/trap/ingest/h1", {"fault": "status", "status": 404}, "h1",
         INJECT.format("h1", "non 200 response from httptrap: 404")),
    Case("trap answers 503", "trap:/trap/ingest/h1", {"fault": "status", "status": 503}, "h1",
         INJECT.format("h1", "non 200 response from httptrap: 503")),
    Case("trap hangs", "trap:/trap/ingest/h1", {"fault": "hang", "seconds": 30}, "h1",
         INJECT.format("h1", "(imeout|timed out)")),
    Case("trap resets", "trap:/trap/ingest/h1", {"fault": "reset"}, "h1",
         INJECT.format("h1", "reset")),
    Case("carbon listener refuses", "carbon", {"fault": "refuse"}, "c1",
         INJECT.format("c1", "refused")),
    # c2 checks certificates and must refuse; c3 on the same listener does not and goes on.
    Case("carbon untrusted certificate", "carbon2", {"fault": "untrusted"}, "c2",
         INJECT.format("c2", "certificate verify failed"), found=("k1", "c3")),
    Case("carbon certificate for another host", "carbon2", {"fault": "wrong-host"}, "c2",
         INJECT.format("c2", "hostname mismatch"), found=("k1", "c3")),
    # Carbon has no acknowledgement: a line cut off by the listener leaves the sender nothing
    # to warn about. The lost canary counts as found only once a later one is visible, as the
    # search takes the newest stored value as proof of every older one.
    Case("carbon closes mid-line", "carbon", {"fault": "cut"}, "c1", None, strikes=1),
    # Refused before parsing: a walk once per level would overflow the stack.
    Case("api answers a deeply nested body", "api", dict(MATCH_A1, fault="deep", depth=50000),
         "a1", API.format("nested deeper than 64 levels")),
    # Read only up to the limit, so the process stays small.
    Case("api answers a 50 MB body", "api", dict(MATCH_A1, fault="huge", megabytes=50), "a1",
         API.format("larger than 4194304 bytes"), strikes=3, peak_growth_mb=100),
    # The platform never stored that sample, so it must not count as injected.
    Case("trap closes inside the headers", "trap:/trap/ingest/h1", {"fault": "cut-headers"},
         "h1", INJECT.format("h1", "closed before the end of the response header")),
]

FOUND = re.compile(r"^\S+ \S+ INFO (?P<id>\S+) Found canary ingested \S+ ago: IngestionType: \S+ - "
                   r"StreamTagName: \S+ - BrokerCN: (?P<cn>\S+) - .* - SignalValue: (?P<v>\d+) "
                   r".* - Latency: (?P<lat>\d+\.\d+)")
WARNING = re.compile(r"^\S+ \S+ WARNING ")
NOT_INJECTED = re.compile(r"^\S+ \S+ WARNING (?P<id>\S+) Failed to inject: ")
TRAP_SAMPLE = re.compile(r'^\{"e2e_canary\|ST\[broker-cn:(?P<cn>[^,]+),.*\]":(?P<v>\d+)\}$')
REPORT = re.compile(r'"e2e_latency\|ST\[broker-cn:(?P<cn>[^,]+),'
                    r'.*"_value": (?P<v>\d+\.\d+)\}', re.S)
CARBON_SAMPLE = re.compile(r"^e2e_canary;broker-cn=(?P<cn>[^;]+);.* (?P<v>\d+) \d+\n$")


def targets(p):
    ca = p["ca"]
    trap = f"http://127.0.0.1:{p['trap']}"
    tls = f"https://127.0.0.1:{p['trap_tls']}"
    c1, c2 = p["carbon_listeners"][:2]
    # key, BrokerCN, kind, account, BrokerName, URL, submission address, check, CA file
    return [
        ("a1", "a1", "httptrap", "ops", "east", f"{tls}/trap/ingest/a1", None, True, ca),
        ("h1", "h1", "httptrap", "ops", "east", f"{trap}/trap/ingest/h1", None, False, ""),
        ("k1", "k1", "httptrap", "dev", "west", f"{tls}/trap/ingest/k1", None, True, ca),
        ("c1", "c1", "carbon", "dev", "west", f"localhost:{c1}", "", True, ca),
        ("c2", "c2", "carbon", "ops", "east", f"localhost:{c2}", "", True, ca),
        ("c3", "c3", "carbon", "ops", "west", f"localhost:{c2}", "", False, ca),
    ]


def fault_config(sim, logdir):
    xml = config(sim, logdir, level="INFO", history=True, swimlane=False, period="1s",
                 tick="200ms", targets=targets(sim.ports))
    # Short deadlines keep the hanging cases short; wide pools keep one hanging target from
    # holding every worker.
    xml = xml.replace("<APITimeout>5s</APITimeout>", "<APITimeout>2s</APITimeout>")
    xml = xml.replace("<IngestionTimeout>5</IngestionTimeout>",
                      "<IngestionTimeout>2</IngestionTimeout>")
    return re.sub(r"<(IngestionPool|LatencySearchPool)>2<", r"<\1>8<", xml)


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmpobj = tempfile.TemporaryDirectory(prefix="corvane-faults-")
        self.tmp = self.tmpobj.name
        self.logdir = os.path.join(self.tmp, "log")
        os.mkdir(self.logdir)
        self.sim = e2e_test.Sim(self.tmp, "--delay", "0.3", "--carbon-listeners", "2",
                               "--max-seconds", "900")
        self.c = None

    def tearDown(self):
        if self.c is not None and self.c.proc.poll() is None:
            self.c.proc.kill()
            self.c.proc.communicate()
        self.sim.stop()
        self.tmpobj.cleanup()

    def start(self):
        self.c = e2e_test.Corvane(self.tmp, fault_config(self.sim, self.logdir))
        # Warmed up: every target's canary has been found once.
        self.assertTrue(until(lambda: self.found_since(0) >= {t[1] for t in
                                                                  targets(self.sim.ports)}, 60),
                        "not every target was found before the faults: %s" % self.found_since(0))

    def lines(self):
        return e2e_test.log_lines(self.c, self.logdir)

    def found_since(self, mark):
        return {m["cn"] for m in map(FOUND.match, self.lines()[mark:]) if m}

    def switch(self, key, fault):
        self.assertEqual(self.sim.switch(key, fault), 200)

    def samples_since(self, mark, cn):
        return [r for r in self.sim.requests()[mark:]
                if r["path"] == f"/trap/ingest/{cn}" or f"broker-cn={cn};" in r.get("body", "")]

    def stored(self):
        """The newest value of each target's canary samples that the platform stored."""
        out = {}
        for r in self.sim.requests():
            m = None
            if r["kind"] == "httptrap" and r["status"] == 200 and r["path"].startswith(
                    "/trap/ingest/"):
                m = TRAP_SAMPLE.match(r.get("body", ""))
            elif r["kind"] == "carbon":
                m = CARBON_SAMPLE.match(r.get("body", ""))
            if m:
                out[m["cn"]] = max(out.get(m["cn"], 0), int(m["v"]))
        return out

    def run_case(self, case):
        """Runs one case; returns the first expected WARNING line, or None."""
        mark, rec = len(self.lines()), len(self.sim.requests())
        peak = self.peak_mb()
        warning = None
        self.switch(case.key, case.fault)
        try:
            if case.warn is not None:
                want = re.compile(WARNING.pattern + r"\S+ " + case.warn)
                first = until(lambda: next((mark + i for i, l in enumerate(self.lines()[mark:])
                                               if want.search(l)), None))
                warnings = [l for l in self.lines()[mark:] if WARNING.match(l)]
                self.assertIsNotNone(first, "no warning %r; warnings: %s" % (case.warn,
                                                                               warnings[-5:]))
                warning = self.lines()[first]
            else:
                first = mark
            if case.strikes:
                self.assertTrue(until(lambda: sum(1 for r in self.sim.requests()[rec:]
                                                  if r.get("fault")) >= case.strikes),
                                "the fault did not strike")
            for cn in case.found:
                self.assertTrue(until(lambda: cn in self.found_since(first)),
                                f"{cn} was not found while {case.target} was faulted")
            for cn in case.injected:
                self.assertTrue(until(lambda: self.samples_since(rec, cn)),
                                f"{cn} was not written while {case.target} was faulted")
            if case.key == "api":
                # Every search of the target failed: nothing of it may read as found.
                self.assertNotIn(case.target, self.found_since(first + 1))
        finally:
            self.switch(case.key, None)
        off, offEpoch = len(self.lines()), int(time.time())

        def next_found():
            return next((m for m in map(FOUND.match, self.lines()[off:])
                         if m and m["cn"] == case.target and int(m["v"]) >= offEpoch), None)
        m = until(next_found)
        self.assertIsNotNone(m, f"{case.target}'s next canary was not found after the fault")
        want = (case.target, "%.6f" % float(m["lat"]))
        self.assertTrue(until(lambda: want in {
            (r["cn"], "%.6f" % float(r["v"])) for r in map(
                REPORT.search, (q.get("body", "") for q in self.sim.requests()[rec:])) if r}),
            f"the latency of {case.target}'s next canary was not reported")
        if case.peak_growth_mb is not None:
            self.assertLess(self.peak_mb() - peak, case.peak_growth_mb,
                            "resident memory peaked at %d MB, %d MB before" % (self.peak_mb(),
                                                                               peak))
        return warning

    def peak_mb(self):
        with open(f"/proc/{self.c.proc.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read())[1]) // 1024

    def check_found_were_stored(self):
        # A search finds a canary when the target's newest stored value is at least the
        # canary's; a canary that was not written is never searched for.
        newest = self.stored()
        lines = self.lines()
        found = [m for m in map(FOUND.match, lines) if m]
        self.assertFalse([m[0] for m in found if int(m["v"]) > newest.get(m["cn"], 0)],
                         "reported found, never stored by the platform")
        failed = {m["id"] for m in map(NOT_INJECTED.match, lines) if m}
        self.assertFalse([m[0] for m in found if m["id"] in failed],
                         "reported found after failing to inject")

    def stop_cleanly(self):
        status, out, err = self.c.stop()
        self.assertEqual((status, out, err), (0, "received: interrupt\n", ""))

    def test_faults_are_survived_and_recovered_from(self):
        self.start()
        for case in CASES:
            with self.subTest(case.name):
                start = time.monotonic()
                warning = self.run_case(case)
                cause = re.search(r"(quorix|Error): (.*?)( - canary:|$)", warning or "")
                print("  %-38s ok (%.1fs) %s" % (case.name, time.monotonic() - start,
                                                 cause[2] if cause else "no warning"),
                      file=sys.stderr)
        self.check_found_were_stored()
        self.stop_cleanly()


def main():
    e2e_test.run_tests(e2e_test.parse_args()[1])


if __name__ == "__main__":
    main()
