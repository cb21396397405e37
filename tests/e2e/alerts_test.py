#!/usr/bin/env python3
"""End-to-end test of the shipped alert rules: outages in platformsim, through corvane, a real
Prometheus and a real Alertmanager, to a webhook receiver inside this test.

Everything runs on loopback, scaled down in time by one factor (--factor, default 30): the
rules' durations, range windows and time thresholds are divided by it (the expressions are
otherwise the shipped ones), and so are corvane's timers (a 60 s IngestionPeriod becomes 2 s),
platformsim's visibility delays, Prometheus's scrape and evaluation intervals (15 s) and
Alertmanager's group_wait (30 s). Each outage must raise exactly its alerts, per target, kind or
account, and each must resolve once the outage is lifted. The times from an outage's start to its
alert at the receiver are printed multiplied back by the factor: docs/metrics.md, Time to detect.
"""

import argparse
import ctypes
import http.server
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402  (platformsim, configuration and waiting helpers)
from e2e_test import free_port, http_get  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(SOURCE, "packaging", "prometheus", "corvane.rules.yml")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
ALERTMANAGER = shutil.which("prometheus-alertmanager")
FACTOR = 30.0

# The labels that tell one alert from another.
KEYS = ("alertname", "broker_cn", "monitor_account", "kind")


def scaled_rules(text, factor):
    """The rules text with every "for:", range window and time threshold divided by factor.
    A time threshold is a comparison with a number above 1 in an expression over a metric in
    seconds. Returns the text and the (alert, old, new) thresholds it scaled."""
    def dur(m):
        secs = int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)]
        return "%dms" % round(secs * 1000 / factor)
    text = re.sub(r"(?m)^(\s+for: )(\d+)([smh])\s*$",
                  lambda m: m.group(1) + dur(re.match(r"(\d+)([smh])", m.group(2) + m.group(3)))
                  + "\n", text)
    text = re.sub(r"\[(\d+)([smh])\]", lambda m: "[%s]" % dur(m), text)
    changed = []
    chunks = re.split(r"(?m)^(?=\s+- alert: )", text)
    for i, chunk in enumerate(chunks):
        name = re.search(r"- alert: (\w+)", chunk)
        m = re.search(r"(?s)expr: (.*?)\n\s+for:", chunk)
        if not name or not m or "_seconds" not in m.group(1):
            continue

        def threshold(t, name=name.group(1)):
            v = float(t.group(2))
            if v <= 1:
                return t.group(0)
            changed.append((name, v, v / factor))
            return "%s%g" % (t.group(1), v / factor)
        expr = re.sub(r"(>\s*)(\d+(?:\.\d+)?)\b", threshold, m.group(1))
        chunks[i] = chunk[:m.start(1)] + expr + chunk[m.end(1):]
    return "".join(chunks), changed


def deathsig():
    """Run in the child before exec: it is killed when this test's process ends, however."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Process:
    """A program this test started, its output in a file; stopped by its PID only."""

    def __init__(self, tmp, name, argv):
        self.out = open(os.path.join(tmp, name + ".out"), "a")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     preexec_fn=deathsig)

    def stop(self, sig=signal.SIGTERM):
        base.stop_process(self.proc, self.out, sig, 30)


class Receiver:
    """The Alertmanager webhook: records each alert of each notification with its time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []  # (monotonic time, "firing" or "resolved", key)
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                doc = json.loads(self.rfile.read(n).decode("utf-8"))
                now = time.monotonic()
                with receiver.lock:
                    for a in doc.get("alerts", []):
                        key = tuple(sorted((k, v) for k, v in a["labels"].items() if k in KEYS))
                        receiver.seen.append((now, a["status"], key))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.srv.daemon_threads = True
        self.port = self.srv.server_address[1]
        self.thread = threading.Thread(target=self.srv.serve_forever, kwargs={
            "poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def since(self, t):
        with self.lock:
            return [s for s in self.seen if s[0] >= t]

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def alert(name, **labels):
    return tuple(sorted([("alertname", name)] + list(labels.items())))


def show(key):
    d = dict(key)
    return "%s{%s}" % (d.pop("alertname"), ",".join("%s=%s" % kv for kv in sorted(d.items())))


@base.own_tests_only
class Alerts(base.EndToEnd):
    @unittest.skipUnless(PROMETHEUS and PROMTOOL and ALERTMANAGER,
                         "prometheus, promtool and prometheus-alertmanager are not installed "
                         "(scripts/deps.sh installs them)")
    def test_each_outage_raises_its_alerts_and_they_resolve(self):
        self.s = lambda seconds: seconds / FACTOR  # a time at a 60 s period, at this scale
        self.started = []
        try:
            self.run_chain(FACTOR)
        finally:
            for p in reversed(self.started):
                p.stop()

    @unittest.skipUnless(PROMETHEUS and PROMTOOL and ALERTMANAGER,
                         "prometheus, promtool and prometheus-alertmanager are not installed "
                         "(scripts/deps.sh installs them)")
    def test_a_watcher_behind_raises_its_alert_and_no_other(self):
        """200 targets and one search at a time against an API that answers in 50 ms: a search
        tick hands out far more than the pool starts within a tick. The canaries wait, are found
        late and through later samples, yet only the watcher's own alert may come."""
        self.s = lambda seconds: seconds / FACTOR
        self.started = []
        try:
            self.watcher_chain(FACTOR)
        finally:
            for p in reversed(self.started):
                p.stop()

    def watcher_chain(self, f):
        s = self.s
        sim = self.sim("--delay-min", "%g" % s(1), "--delay-max", "%g" % s(4), "--max-seconds",
                       "600")
        req = urllib.request.Request(
            "http://127.0.0.1:%d/fault" % sim.ports["control"], method="PUT",
            data=json.dumps({"key": "api", "fault": "slow", "seconds": 0.05}).encode())
        urllib.request.urlopen(req, timeout=10).read()
        trap = "http://127.0.0.1:%d/trap/ingest/" % sim.ports["trap"]
        targets = [("w%03d" % i, "w%03d" % i, "httptrap", "ops", "busy", trap + "w%03d" % i, None,
                    False, "") for i in range(200)]
        mport = free_port()
        xml = base.config(sim, self.logdir, level="WARNING", history=False, swimlane=False,
                          period="%dms" % round(s(60) * 1000), tick="%dms" % round(s(5) * 1000),
                          targets=targets, metrics={"ListenAddress": "127.0.0.1:%d" % mport},
                          settings={"LatencySearchPool": 1})
        conf = os.path.join(self.tmp, "corvane.xml")
        with open(conf, "w") as fh:
            fh.write(xml)

        def body(hook, prom_port):
            corvane = self.corvane_start(conf)
            start = time.monotonic()
            want = alert("CorvaneWatcherBehind")

            def seen():
                if corvane.proc.poll() is not None:
                    raise AssertionError("corvane ended with status %d" % corvane.proc.returncode)
                fired = {k for _, status, k in hook.since(start) if status == "firing"}
                self.assertFalse(fired - {want}, "unexpected alerts: %s" % [
                    show(k) for k in fired - {want}])
                return want in fired
            # Its hold is 5 minutes, after a period before the first cycle and the window.
            self.assertTrue(base.wait_for(seen, s(15 * 60), 0.1),
                            "no CorvaneWatcherBehind within 15 minutes at a 60 s period")
            detect = (time.monotonic() - start) * f
            # Five more periods behind, and still no latency, not-found or lost-sample alert.
            deadline = time.monotonic() + s(5 * 60)
            while time.monotonic() < deadline:
                seen()
                time.sleep(0.1)
            print("\n| 200 targets, LatencySearchPool 1, API answers in 50 ms | %s | %.0f s "
                  "(%.1f min) | |" % (show(want), detect, detect / 60))
            sys.stdout.flush()
        self.prometheus_chain(f, mport, body)

    def start(self, name, argv):
        p = Process(self.tmp, name, argv)
        self.started.append(p)
        return p

    def run_chain(self, f):
        s = self.s
        # platformsim: samples visible after 1 to 4 s, 5% of requests failed, at scale.
        sim = self.sim("--delay-min", "%g" % s(1), "--delay-max", "%g" % s(4), "--fail-share",
                       "0.05", "--carbon-listeners", "2", "--max-seconds", "900")
        p = sim.ports
        trap = "http://127.0.0.1:%d/trap/ingest/" % p["trap"]

        def carbon(port):
            return "localhost:%d" % port, "127.0.0.1:%d" % port
        targets = [  # key, broker CN, type, account, broker name, URL, submission, check, CA
            ("s1", "s1", "httptrap", "ops", "stall", trap + "s1", None, False, ""),
            ("w1", "w1", "httptrap", "ops", "refused", trap + "w1", None, False, ""),
            ("a1", "a1", "httptrap", "ops", "search", trap + "a1", None, False, ""),
            ("k1", "k1", "carbon", "ops", "down", *carbon(p["carbon2"]), True, p["ca"]),
            ("o1", "o1", "httptrap", "ops", "fine", trap + "o1", None, False, ""),
            ("o2", "o2", "carbon", "ops", "fine", *carbon(p["carbon"]), True, p["ca"]),
            # Alone in its account: the latency alert is per account.
            ("l1", "l1", "httptrap", "dev", "slow", trap + "l1", None, False, ""),
            # Alone in its account too: its lost samples must not read as the account's latency.
            ("d1", "d1", "httptrap", "lossy", "lossy", trap + "d1", None, False, ""),
        ]
        cns = [t[1] for t in targets]
        mport = free_port()
        xml = base.config(sim, self.logdir, level="INFO", period="%dms" % round(s(60) * 1000),
                          tick="%dms" % round(s(5) * 1000), targets=targets,
                          metrics={"ListenAddress": "127.0.0.1:%d" % mport})
        conf = os.path.join(self.tmp, "corvane.xml")
        with open(conf, "w") as fh:
            fh.write(xml)

        self.prometheus_chain(f, mport, lambda hook, prom_port: self.chain(
            sim, hook, conf, prom_port, cns))

    def prometheus_chain(self, f, mport, body):
        """Runs body(hook, prometheus port) with the scaled rules loaded into a Prometheus that
        scrapes corvane at mport and an Alertmanager that notifies hook."""
        s = self.s
        # The rules, scaled; promtool must take them as they are.
        with open(RULES) as fh:
            rules, changed = scaled_rules(fh.read(), f)
        names = {c[0] for c in changed}
        self.assertTrue({"CorvaneCanaryNotFound", "CorvaneIngestionLatencyHigh"} <= names,
                        changed)
        rules_path = os.path.join(self.tmp, "rules.yml")
        with open(rules_path, "w") as fh:
            fh.write(rules)
        check = subprocess.run([PROMTOOL, "check", "rules", rules_path], capture_output=True,
                               timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        hook = Receiver()
        try:
            am_port = free_port()
            am_conf = os.path.join(self.tmp, "alertmanager.yml")
            with open(am_conf, "w") as fh:
                fh.write("route:\n  receiver: hook\n  group_by: ['...']\n"
                         "  group_wait: %dms\n  group_interval: 500ms\n  repeat_interval: 24h\n"
                         "receivers:\n  - name: hook\n    webhook_configs:\n"
                         "      - url: 'http://127.0.0.1:%d/'\n        send_resolved: true\n"
                         % (round(s(30) * 1000), hook.port))
            am = self.start("alertmanager", [
                ALERTMANAGER, "--config.file=" + am_conf,
                "--storage.path=" + os.path.join(self.tmp, "am"),
                "--web.listen-address=127.0.0.1:%d" % am_port, "--cluster.listen-address="])
            prom_port = free_port()
            prom_conf = os.path.join(self.tmp, "prometheus.yml")
            interval = "%dms" % round(s(15) * 1000)
            with open(prom_conf, "w") as fh:
                fh.write("global:\n  scrape_interval: %s\n  scrape_timeout: %s\n"
                         "  evaluation_interval: %s\n"
                         "rule_files:\n  - %s\n"
                         "alerting:\n  alertmanagers:\n    - static_configs:\n"
                         "        - targets: ['127.0.0.1:%d']\n"
                         "scrape_configs:\n  - job_name: corvane\n    static_configs:\n"
                         "      - targets: ['127.0.0.1:%d']\n"
                         % (interval, interval, interval, rules_path, am_port, mport))
            prom = self.start("prometheus", [
                PROMETHEUS, "--config.file=" + prom_conf,
                "--storage.tsdb.path=" + os.path.join(self.tmp, "tsdb"),
                "--web.listen-address=127.0.0.1:%d" % prom_port])
            for name, proc, port in (("alertmanager", am, am_port), ("prometheus", prom,
                                                                      prom_port)):
                url = "http://127.0.0.1:%d/-/ready" % port
                self.assertTrue(base.wait_for(
                    lambda: proc.proc.poll() is None and base.answers(url) is not None, 60, 0.2),
                    name + " did not become ready")
            body(hook, prom_port)
        finally:
            hook.stop()

    def corvane_start(self, conf):
        return self.start("corvane", [base.CORVANE, "-config", conf])

    def chain(self, sim, hook, conf, prom_port, cns):
        s, f = self.s, FACTOR
        corvane = self.corvane_start(conf)

        def query(expr):
            url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
                prom_port, urllib.request.quote(expr))
            try:
                return json.loads(http_get(url))["data"]["result"]
            except (OSError, ValueError, KeyError):
                return []

        def fault(doc):
            body = json.dumps(doc).encode()
            req = urllib.request.Request("http://127.0.0.1:%d/fault" % sim.ports["control"],
                                         data=body, method="PUT")
            with urllib.request.urlopen(req, timeout=10) as r:
                self.assertEqual(r.status, 200)

        # Every target found, and five periods of history in Prometheus: the rate windows.
        def all_found():
            if corvane.proc.poll() is not None:
                raise AssertionError("corvane ended with status %d" % corvane.proc.returncode)
            return len(query("corvane_canaries_found_total > 0")) == len(cns)
        self.assertTrue(base.wait_for(all_found, 120, 0.2), "not every target was found")
        begin = time.monotonic()

        rows = []  # (outage, alert, to detect, to resolve), seconds at a 60 s period

        def outage(on, off, expected):
            """Switches outages on, waits for their expected alerts ({key: (outage, bound in
            seconds at a 60 s period)}), then lifts them and waits until every alert resolved;
            no other alert may come meanwhile."""
            time.sleep(random.uniform(0, s(60)))  # outages begin at any point of the period
            start = time.monotonic()
            on()
            fired, ended = {}, {}

            def seen():
                for t, status, key in hook.since(start):
                    if status == "firing":
                        fired.setdefault(key, t)
                        ended.pop(key, None)
                    else:
                        ended[key] = t
                unexpected = set(fired) - set(expected)
                self.assertFalse(unexpected, "unexpected alerts: %s" % [
                    show(k) for k in unexpected])
                return set(expected) <= set(fired)
            limit = max(bound for _, bound in expected.values())
            base.wait_for(seen, s(limit), 0.1)
            for key, (what, bound) in sorted(expected.items()):
                self.assertIn(key, fired, "%s: no %s within %d s at a 60 s period" % (
                    what, show(key), bound))
                self.assertLessEqual((fired[key] - start) * f, bound, "%s: %s came late" % (
                    what, show(key)))
            lifted = time.monotonic()
            off()

            def resolved():
                seen()
                return set(ended) == set(fired)
            self.assertTrue(base.wait_for(resolved, s(20 * 60), 0.1),
                            "not resolved within 20 minutes (at a 60 s period) of the end: %s"
                            % [show(k) for k in set(fired) - set(ended)])
            for key, (what, _) in sorted(expected.items()):
                rows.append((what, show(key), (fired[key] - start) * f,
                             (ended[key] - lifted) * f))

        # Healthy: 1 to 4 s until visible, 5% of requests failing; nothing from the start, and
        # for 15 periods once every target has been found.
        quiet = base.wait_for(lambda: hook.since(0), s(15 * 60), 0.2)
        self.assertFalse(quiet, "alerts in a healthy run: %s" % [
            show(k) for _, _, k in quiet or []])

        # Several outages at once, each on its own target, account or kind of report. Bounds:
        # twice the 5 minutes a stall, failing searches or failing writes should take, and 25
        # minutes for the warnings that wait 10.
        report_paths = ("/trap/latency", "/trap/history")
        switches = [
            {"key": "samples:broker-cn:s1,", "fault": "stall"},
            {"key": "samples:broker-cn:l1,", "fault": "delay", "seconds": s(75)},
            {"key": "trap:/trap/ingest/w1", "fault": "status", "status": 503},
            {"key": "carbon2", "fault": "refuse"},
            {"key": "api", "fault": "status", "status": 500, "match": "broker-cn:a1)"},
            # Every second sample of d1 lost: half its canaries are found through the next
            # one, a period late, which is no high latency. (Two lost in a row would be "not
            # found" until a later sample shows: nothing tells them from a stall.)
            {"key": "samples:broker-cn:d1,", "fault": "drop", "every": 2},
        ] + [{"key": "trap:" + path, "fault": "status", "status": 503} for path in report_paths]
        outage(lambda: [fault(d) for d in switches],
               lambda: [fault({"key": d["key"], "fault": None}) for d in switches], {
                   alert("CorvaneCanaryNotFound", broker_cn="s1", monitor_account="ops"):
                       ("pipeline stalled", 600),
                   alert("CorvaneIngestionLatencyHigh", monitor_account="dev"):
                       ("samples visible after 75 s", 1500),
                   alert("CorvaneInjectionFailing", broker_cn="w1", monitor_account="ops"):
                       ("trap answers 503", 600),
                   alert("CorvaneInjectionFailing", broker_cn="k1", monitor_account="ops"):
                       ("Carbon listener down", 600),
                   alert("CorvaneSearchFailing", broker_cn="a1", monitor_account="ops"):
                       ("search API answers 500", 600),
                   alert("CorvaneSamplesLost", broker_cn="d1", monitor_account="lossy"):
                       ("every second sample never shown", 1800),
                   alert("CorvaneReportsFailing", kind="latency"):
                       ("latency trap answers 503", 1500),
                   alert("CorvaneReportsFailing", kind="history"):
                       ("history trap answers 503", 1500)})

        # Every target's searches fail; not one of them is "not found".
        outage(lambda: fault({"key": "api", "fault": "refuse"}),
               lambda: fault({"key": "api", "fault": None}),
               {alert("CorvaneSearchFailing", broker_cn=cn,
                      monitor_account={"l1": "dev", "d1": "lossy"}.get(cn, "ops")):
                ("search API refused", 600) for cn in cns})

        box = [corvane]

        def restart():
            box[0] = self.corvane_start(conf)
        outage(lambda: box[0].stop(signal.SIGKILL), restart,
               {alert("CorvaneDown"): ("corvane killed", 600)})
        self.assertIsNone(box[0].proc.poll(), "corvane ended")

        print("\nAt a 60 s ingestion period (times at a 1/%g scale, multiplied back; %.0f s "
              "run):" % (f, time.monotonic() - begin))
        print("| outage | alert | to detect | to resolve |")
        for what, name, detect, resolve in rows:
            print("| %s | %s | %.0f s (%.1f min) | %.0f s |" % (what, name, detect, detect / 60,
                                                               resolve))
        sys.stdout.flush()


def main():
    global FACTOR
    ap = argparse.ArgumentParser()
    ap.add_argument("--factor", type=float, default=FACTOR,
                    help="time scale: a 60 s period runs as 60/FACTOR s (default %(default)g)")
    args, argv = base.parse_args(ap)
    FACTOR = args.factor
    base.run_tests(argv)


if __name__ == "__main__":
    main()
