#!/usr/bin/env python3
"""End-to-end test of corvane's metrics endpoint against a real Prometheus server.

corvane runs against platformsim with the Metrics section on; Debian's prometheus scrapes it
every second. The counters, the histogram and `up` are then read back through Prometheus's
HTTP API and compared with what platformsim recorded; every expression of the shipped alert
rules and of the Grafana dashboard is evaluated there; promtool checks a scrape and the rules.
Without the section, corvane must open no listening socket at all.
"""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402  (platformsim, configuration and waiting helpers)
from e2e_test import free_port, http_get  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(SOURCE, "packaging", "prometheus", "corvane.rules.yml")
RULES_TEST = os.path.join(SOURCE, "packaging", "prometheus", "corvane.rules_test.yml")
DASHBOARD = os.path.join(SOURCE, "packaging", "grafana", "corvane.json")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")


def with_metrics(xml, port):
    return xml.replace("</corvane>", "<Metrics><ListenAddress>127.0.0.1:%d</ListenAddress>"
                                     "</Metrics>\n</corvane>" % port)


def listening_ports(pid):
    """The TCP ports on which process pid holds a listening socket (IPv4 and IPv6)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", link)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


class Prometheus:
    """Debian's prometheus binary on a loopback port with a throw-away data directory."""

    def __init__(self, tmp, target_port):
        self.port = free_port()
        conf = os.path.join(tmp, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (RULES, target_port))
        self.out = open(os.path.join(tmp, "prometheus.out"), "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + conf,
             "--storage.tsdb.path=" + os.path.join(tmp, "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.out, stderr=subprocess.STDOUT)
        ready = base.wait_for(lambda: self.proc.poll() is None and self._ready(), 60, 0.2)
        if not ready:
            self.stop()
            raise RuntimeError("prometheus did not become ready")

    def _ready(self):
        return "Ready" in (base.answers("http://127.0.0.1:%d/-/ready" % self.port) or "")

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.port, path,
                                                     urllib.parse.urlencode(params))
        try:
            return json.loads(http_get(url))
        except urllib.error.HTTPError as e:
            return json.loads(e.read().decode())

    def query(self, expr):
        """The instant vector of expr as {frozenset(labels): value}; fails on an error."""
        got = self.api("query", query=expr)
        if got.get("status") != "success":
            raise AssertionError("%s: %s" % (expr, got))
        out = {}
        for r in got["data"]["result"]:
            out[frozenset(r["metric"].items())] = float(r["value"][1])
        return out

    def stop(self):
        base.stop_process(self.proc, self.out, limit=30)


def one(vector, **labels):
    want = set(labels.items())
    got = [v for k, v in vector.items() if want <= set(k)]
    if len(got) != 1:
        raise AssertionError("want one series with %s, got %s" % (labels, vector))
    return got[0]


# Words of PromQL that are not metric names.
PROMQL_WORDS = {"and", "or", "unless", "bool", "offset", "inf", "nan"}


def selectors(expr):
    """The series selectors of a PromQL expression: each metric name with its label matchers."""
    e = re.sub(r"\[[^\]]*\]", "", expr)  # ranges
    e = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", e)
    out = set()
    for m in re.finditer(r'([a-zA-Z_:][a-zA-Z0-9_:]*)\s*(\{(?:[^}"]|"(?:[^"\\]|\\.)*")*\})?', e):
        name, matchers = m.group(1), m.group(2) or ""
        if m.start() > 0 and e[m.start() - 1] in "0123456789.":
            continue  # a number's exponent or a unit
        if name in PROMQL_WORDS or e[m.end():].lstrip().startswith("("):
            continue
        out.add(name + matchers)
    return out


@base.own_tests_only
class Metrics(base.EndToEnd):
    @unittest.skipUnless(PROMETHEUS and PROMTOOL, "prometheus and promtool are not installed "
                                                  "(scripts/deps.sh installs them)")
    def test_prometheus_scrapes_what_platformsim_saw(self):
        delay = self.delay = 0.5
        sim = self.sim("--delay", str(delay), "--history-fill", "0.5", "--fail-share", "0.2",
                       "--fail-on", "trap")
        port = free_port()
        # A canary's value is the second of its write: at a 1 s period, one cycle written late
        # by a loaded machine can share its second with the next, which is then found through it.
        c = self.corvane(with_metrics(base.config(sim, self.logdir, period="2s"), port),
                         "-hostname", "m1")
        self.assertTrue(base.wait_for(lambda: c.check_running() or port in listening_ports(
            c.proc.pid), 20), "corvane did not listen on its metrics port")
        self.assertEqual(listening_ports(c.proc.pid), {port}, "one listener, the endpoint")
        prom = Prometheus(self.tmp, port)
        try:
            def enough():
                c.check_running()
                found = prom.query("corvane_canaries_found_total")
                return (len(found) == 2 and min(found.values()) >= 3 and
                        prom.query('sum(corvane_report_sends_total{kind="history"})'))
            self.assertTrue(base.wait_for(enough, 90, 0.5), "Prometheus never saw finds")

            # promtool's lint passes on a scrape.
            scrape = http_get("http://127.0.0.1:%d/metrics" % port)
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=scrape.encode(),
                                  capture_output=True, timeout=60)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
            self.assertNotIn("tok-", scrape, "no API token in any label")

            # Prometheus asks for gzip on every scrape (urllib here does not), so `up` and every
            # value read back came compressed, and it took each scrape whole: all its samples.
            # Asked for gzip, the endpoint's answer inflates to the series of the plain one.
            def samples(text):
                return [line.split(" ")[0] for line in text.splitlines()
                        if line and not line.startswith("#")]
            scraped = prom.query('scrape_samples_scraped{job="corvane"}')
            self.assertEqual(list(scraped.values()), [len(samples(scrape))])
            req = urllib.request.Request("http://127.0.0.1:%d/metrics" % port,
                                         headers={"Accept-Encoding": "gzip"})
            with urllib.request.urlopen(req, timeout=10) as r:
                self.assertEqual(r.headers.get("Content-Encoding"), "gzip")
                self.assertEqual(r.headers.get("Vary"), "Accept-Encoding")
                packed = r.read()
            self.assertEqual(samples(gzip.decompress(packed).decode()), samples(scrape))

            self.check_against_platformsim(prom, sim)
            self.check_expressions(prom)

            # A second corvane on the same port is a fatal start-up stop.
            c2 = base.Corvane(os.path.join(self.tmp), with_metrics(
                base.config(sim, self.logdir), port))
            self.procs.append(c2)
            out, err = c2.proc.communicate(timeout=30)
            self.assertEqual(c2.proc.returncode, 2, err)
            self.assertEqual(err.decode(), "error starting the metrics endpoint: cannot listen "
                                           "on 127.0.0.1:%d: Address already in use\n" % port)
        finally:
            prom.stop()
        status, _, err = c.stop()
        self.assertEqual(status, 0, err)

    def check_against_platformsim(self, prom, sim):
        up = prom.query('up{job="corvane"}')
        self.assertEqual(len(up), 1, up)
        self.assertEqual(one(up, instance="127.0.0.1:%s" % self.metrics_port(prom)), 1.0)
        reqs = sim.requests()

        def between(expr, match, seen=True):
            """expr's value at its last scrape lies between what platformsim had recorded
            1.5 s before that scrape began and when it ended (a send is recorded before its
            answer; the text is written while the scrape runs, after its timestamp)."""
            v = prom.query(expr)
            self.assertEqual(len(v), 1, (expr, v))
            value = list(v.values())[0]
            ts = list(prom.query("timestamp(%s)" % expr).values())[0]
            took = list(prom.query('scrape_duration_seconds{job="corvane"}').values())[0]
            lo = sum(1 for r in reqs if match(r) and r["time"] <= ts - 1.5)
            hi = sum(1 for r in reqs if match(r) and r["time"] <= ts + took + 0.05)
            if seen:  # a failure share of 0.2 may leave a small count at 0
                self.assertGreaterEqual(hi, 1, expr)
            self.assertTrue(lo <= value <= hi, "%s = %s, platformsim %d..%d" % (
                expr, value, lo, hi))

        ok = lambda r: r.get("status") == 200  # noqa: E731
        failed = lambda r: r.get("status", 200) != 200  # noqa: E731
        b1 = 'broker_cn="b1",broker_name="east",monitor_account="ops",ingestion_type="httptrap"'
        c1 = 'broker_cn="c1",broker_name="west",monitor_account="dev",ingestion_type="carbon"'
        between("corvane_canaries_injected_total{%s}" % b1,
                lambda r: r["path"] == "/trap/ingest/b1" and ok(r))
        between("corvane_canary_inject_failures_total{%s}" % b1,
                lambda r: r["path"] == "/trap/ingest/b1" and failed(r), False)
        between("corvane_canaries_injected_total{%s}" % c1, lambda r: r["kind"] == "carbon")
        for cn, labels in (("b1", b1), ("c1", c1)):
            between("corvane_search_attempts_total{%s}" % labels,
                    lambda r, cn=cn: r["path"] == "/orvexa/find/tags" and
                    ("broker-cn%%3A%s%%29" % cn) in r["query"])
        for kind, path in (("latency", "/trap/latency"), ("heartbeat", "/trap/absence"),
                           ("swimlane", "/trap/swimlane/ops"), ("history", "/trap/history")):
            between('corvane_report_sends_total{kind="%s",outcome="success"}' % kind,
                    lambda r, path=path: r["path"] == path and ok(r))
            between('corvane_report_sends_total{kind="%s",outcome="failure"}' % kind,
                    lambda r, path=path: r["path"] == path and failed(r), False)

        # The histogram counts every find of its account, and its quantiles see the delay.
        for account in ("ops", "dev"):
            count = prom.query('corvane_ingestion_latency_seconds_count{monitor_account="%s"} - '
                               'on(monitor_account) sum by (monitor_account) '
                               '(corvane_canaries_found_total{monitor_account="%s"})'
                               % (account, account))
            self.assertEqual(list(count.values()), [0.0], account)
            buckets = prom.query('corvane_ingestion_latency_seconds_bucket{monitor_account="%s"}'
                                 % account)
            les = sorted(float(dict(k)["le"]) for k in buckets)
            self.assertEqual(les[0], 0.25)
            self.assertEqual(les[-2], 1800)
            below = one(buckets, le="0.25")
            self.assertEqual(below, 0, "nothing is visible before platformsim's delay")
            q = one(prom.query('histogram_quantile(0.5, sum by (monitor_account, le) '
                               '(corvane_ingestion_latency_seconds_bucket))'),
                    monitor_account=account)
            self.assertTrue(self.delay <= q <= self.delay + 3, q)
        last = prom.query("corvane_last_ingestion_latency_seconds")
        for v in last.values():
            self.assertTrue(self.delay <= v < self.delay + 3, last)
        # platformsim shows every sample it keeps, in order: no canary came through a later one.
        later = prom.query("corvane_canaries_found_through_later_sample_total")
        self.assertEqual(sorted(later.values()), [0.0, 0.0], later)
        vis = prom.query("corvane_history_visibility_ratio{%s}" % b1)
        self.assertEqual(list(vis.values()), [0.5])
        build = prom.query("corvane_build_info")
        self.assertEqual(len(build), 1)
        self.assertIn("version", dict(list(build)[0]))
        for name in ("process_resident_memory_bytes", "process_cpu_seconds_total",
                     "process_open_fds", "process_max_fds", "process_start_time_seconds",
                     "process_virtual_memory_bytes", "process_threads"):
            v = prom.query('%s{job="corvane"}' % name)
            self.assertEqual(len(v), 1, name)
            self.assertGreater(list(v.values())[0], 0, name)

    def metrics_port(self, prom):
        targets = prom.api("targets")["data"]["activeTargets"]
        return targets[0]["labels"]["instance"].rsplit(":", 1)[1]

    def check_expressions(self, prom):
        exprs = []
        rules = prom.api("rules")["data"]["groups"]
        self.assertEqual(len(rules), 1, "Prometheus loaded the rules file")
        for g in rules:
            for r in g["rules"]:
                exprs.append(r["query"])
                self.assertEqual(r.get("health"), "ok", r)
        with open(DASHBOARD) as f:
            dash = json.load(f)
        panels = []
        for p in dash["panels"]:
            for t in p.get("targets", []):
                exprs.append(t["expr"])
                panels.append(t["expr"])
        for v in dash.get("templating", {}).get("list", []):
            m = re.match(r"label_values\((.*),\s*\w+\)$", v.get("definition", ""))
            if m:
                exprs.append(m.group(1))
        self.assertGreater(len(exprs), 20)

        def instant(e):
            return (e.replace("$__rate_interval", "1m").replace("$account", ".*")
                    .replace("$target", ".*"))
        # A misspelt metric or label only makes an empty result, which an alert that does not
        # fire shares: every series an expression selects must exist in this scenario, which
        # makes them all; and every panel must show something.
        wanted = set()
        for e in exprs:
            got = prom.api("query", query=instant(e))
            self.assertEqual(got.get("status"), "success", (e, got))
            wanted |= selectors(instant(e))
        self.assertTrue(any(s.startswith("corvane_canaries_found_total{") for s in wanted),
                        wanted)  # the parsing found the selectors
        empty = [s for s in sorted(wanted) if not prom.query("count(%s)" % s)]
        self.assertEqual(empty, [], "selectors with no series")

        def empty_panels():
            return [e for e in panels if not prom.query(instant(e))]
        # A rate or an increase needs two scrapes inside its range; scrapes come every second.
        base.wait_for(lambda: not empty_panels(), 30, 0.5)
        self.assertEqual(empty_panels(), [], "panels that show nothing")
        for args in (["check", "rules", RULES], ["test", "rules", RULES_TEST]):
            r = subprocess.run([PROMTOOL] + args, capture_output=True, timeout=120,
                               cwd=os.path.dirname(RULES))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_without_the_section_nothing_listens(self):
        sim = self.sim()
        c = self.corvane(base.config(sim, self.logdir, history=False, swimlane=False))
        # Running and working: it has made its first requests.
        self.assertTrue(base.wait_for(lambda: c.check_running() or
                                      any(r["path"] == "/orvexa/find/tags"
                                          for r in sim.requests()), 30))
        self.assertEqual(listening_ports(c.proc.pid), set())
        status, _, err = c.stop()
        self.assertEqual((status, err), (0, ""))


def main():
    base.run_tests(base.parse_args()[1])


if __name__ == "__main__":
    main()
