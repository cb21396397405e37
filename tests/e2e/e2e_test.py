#!/usr/bin/env python3
"""End-to-end tests: the built corvane binary against platformsim on loopback.

Each test starts platformsim on free ports with a record file, writes a configuration that
points at it, runs corvane with short timers, stops it with SIGINT and checks what crossed the
wire, what the program printed and what it logged.
"""

import argparse
import fcntl
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "configxml"))
import configxml  # noqa: E402 (the path above makes it importable)

CORVANE = None
PLATFORMSIM = None
APP = "corvane-e2e"
TOKENS = {"ops": "tok-ops", "dev": "tok-dev", "lossy": "tok-lossy"}


def whole(r):
    """Whether a recorded request arrived with all the body its Content-Length announced."""
    length = [v for k, v in r.get("headers", []) if k.lower() == "content-length"]
    return not length or len(r.get("body", "").encode("utf-8", "surrogateescape")) == int(length[0])


def wait_for(pred, limit, step=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def answers(url, timeout=2):
    """The body url answers with, or None while it does not answer (or answers an error)."""
    try:
        return http_get(url, timeout)
    except OSError:
        return None


def stop_process(proc, out, sig=signal.SIGTERM, limit=20):
    """Ends a program this test started, by its PID: sig, then a kill after limit seconds;
    closes out, the file its output went to."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out.close()


class Sim:
    """platformsim on free ports, stopped by the test (and by itself after max-seconds)."""

    def __init__(self, tmp, *extra):
        self.tmp = tmp
        self.record = os.path.join(tmp, "record.jsonl")
        ports = os.path.join(tmp, "ports.json")
        args = [sys.executable, PLATFORMSIM, "--trap-port", "0", "--trap-tls-port", "0",
                "--carbon-port", "0", "--api-port", "0", "--ports-file", ports,
                "--certs", os.path.join(tmp, "certs"), "--record", self.record,
                "--app-name", APP, "--max-seconds", "240", "--seed", "7", "--quiet"]
        for acc, t in TOKENS.items():
            args += ["--auth-token", "%s=%s" % (t, acc)]
        self.out = open(os.path.join(tmp, "platformsim.out"), "w")
        self.proc = subprocess.Popen(args + list(extra), stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(ports), 60):
            self.stop()
            raise RuntimeError("platformsim did not start")
        with open(ports) as f:
            self.ports = json.load(f)

    def requests(self, kind=None):
        if not os.path.exists(self.record):
            return []
        out = []
        with open(self.record) as f:
            for line in f:
                # The last line may be still half written by platformsim.
                if not line.endswith("\n"):
                    break
                line = line.strip()
                if line:
                    r = json.loads(line)
                    if kind is None or r.get("kind") == kind:
                        out.append(r)
        return out

    def stop(self):
        stop_process(self.proc, self.out)

    def switch(self, key, fault):
        """Sets key's switched fault through the control listener (None clears it); returns the
        answer's status."""
        body = json.dumps(dict(fault or {}, key=key, fault=(fault or {}).get("fault"))).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports['control']}/fault",
                                     data=body, method="PUT")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status


def log_lines(c, logdir):
    """corvane's log lines so far; fails the test at once when the program ended early."""
    c.check_running()
    path = os.path.join(logdir, "corvane.log")
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def config(sim, logdir, level="DEBUG", history=True, swimlane=True, period="1s", tick="200ms",
           targets=None, metrics=None, settings=None):
    """The configuration for sim. targets are (key, broker CN, type, account, broker name, URL,
    submission address or None, check cert, CA file); metrics the Metrics section's elements;
    settings replace the timers' and pools' values of the same names."""
    overrides = settings or {}
    p = sim.ports
    ca = p["ca"]
    trap = f"http://127.0.0.1:{p['trap']}"
    tls = f"https://127.0.0.1:{p['trap_tls']}"
    if targets is None:
        targets = [
            ("t1", "b1", "httptrap", "ops", "east", f"{tls}/trap/ingest/b1", None, True, ca),
            ("c1", "c1", "carbon", "dev", "west", f"localhost:{p['carbon'] + 1}",
             f"127.0.0.1:{p['carbon']}", True, ca),
        ]
    details = []
    for key, cn, kind, acc, name, url, sub, check, cafile in targets:
        d = {"key": key, "BrokerCN": cn, "IngestionType": kind, "StreamTagName": "e2e_canary",
             "MonitoringAccount": acc, "BrokerName": name, "IngestionURL": url,
             "IngestionCheckCert": check, "CACertsFile": cafile, "IngestionTimeout": 5,
             "TelvantaApiAuthToken": TOKENS[acc]}
        if sub is not None:
            d["SubmissionAddress"] = sub
        details.append(d)
    settings = {
        "SwimlaneLatencyIngestion": swimlane, "CanaryHistoryVisibility": history,
        "IngestionPeriod": period, "SearchAPIPeriod": 60, "SearchTick": tick,
        "SearchReceiveTick": tick, "JitterMin": 0, "JitterMax": 5,
        "IngestionPool": 2, "LatencySearchPool": 2, "HistorySearchPool": 2, "LatencyIngestion": 2,
        "LogDirectory": logdir, "TopLevelLog": "corvane.log", "Rotation": "24h",
        "Retention": "48h", "TopLogLevel": level,
        "MaxIngestionLatencyCount": 5,
        "APIAppName": APP, "APIURL": f"http://127.0.0.1:{p['api']}", "APIDebug": False,
        "APIDelay": 0, "APITimeout": "5s",
    }
    settings.update(overrides)
    traps = {
        "AbsenseHTTPTrap": configxml.trap(trap + "/trap/absence",
                                          "corvane_heartbeat|ST[host:%s]"),
        "LatencyHTTPTrap": configxml.trap(tls + "/trap/latency", "e2e_latency", check=True,
                                          ca=ca),
        "HistoryHTTPTrap": configxml.trap(tls + "/trap/history", "e2e_history", check=True,
                                          ca=ca),
    }
    lanes = [("ops", configxml.trap(f"{trap}/trap/swimlane/ops", "lane"))]
    return configxml.document(settings, traps, details, swimlanes=lanes, metrics=metrics)


class Corvane:
    def __init__(self, tmp, xml, *args):
        self.conf = os.path.join(tmp, "corvane.xml")
        with open(self.conf, "w") as f:
            f.write(xml)
        self.proc = subprocess.Popen([CORVANE, "-config", self.conf] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def check_running(self):
        """Fails the test at once, with what the program said, when it ended early."""
        if self.proc.poll() is not None:
            out, err = self.proc.communicate()
            raise AssertionError("corvane ended with status %d: %s %s" % (
                self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")))

    def stop(self, sig=signal.SIGINT, limit=20):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=limit)
        return self.proc.returncode, out.decode(), err.decode()


LATENCY_DOC = re.compile(
    r'^\{\n\t{7}"(?P<name>[^"]+)\|ST\[broker-cn:(?P<cn>[^,]+),broker-name:(?P<bn>[^,]+),'
    r'monitor-account:(?P<acc>[^,]+),signal:latency\]":\{\n\t{8}"_type": "n",\n\t{8}"_value": '
    r'(?P<v>\d+\.\d{16})\}\n\t{6}\}$')
HISTORY_DOC = re.compile(
    r'^\{\n\t{6}"e2e_history\|ST\[broker-cn:(?P<cn>[^,]+),broker-name:(?P<bn>[^,]+),'
    r'monitor-account:(?P<acc>[^,]+),signal:history\]":\{\n\t{7}"_type": "n",\n\t{7}"_value": '
    r'(?P<v>\d+\.\d{16})\}\n\t{5}\}$')


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmpobj = tempfile.TemporaryDirectory(prefix="corvane-e2e-")
        self.tmp = self.tmpobj.name
        self.logdir = os.path.join(self.tmp, "log")
        os.mkdir(self.logdir)
        self.sims = []
        self.procs = []

    def tearDown(self):
        for c in self.procs:
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.communicate()
        for s in self.sims:
            s.stop()
        self.tmpobj.cleanup()

    def sim(self, *extra):
        s = Sim(self.tmp, *extra)
        self.sims.append(s)
        return s

    def corvane(self, xml, *args):
        c = Corvane(self.tmp, xml, *args)
        self.procs.append(c)
        return c

    def log(self):
        with open(os.path.join(self.logdir, "corvane.log")) as f:
            return f.read()

    def test_pipeline_wire_formats_and_orderly_stop(self):
        delay = 1.0
        sim = self.sim("--delay", str(delay), "--history-fill", "0.5")
        c = self.corvane(config(sim, self.logdir), "-hostname", "e2e-host")

        def enough():
            c.check_running()
            if not os.path.exists(os.path.join(self.logdir, "corvane.log")):
                return False
            found = [l for l in self.log().splitlines() if " Found canary ingested " in l]
            reqs = sim.requests()
            hist = [r for r in reqs if r["path"] == "/trap/history"]
            # The finding attempt's report follows its log line.
            late = {LATENCY_DOC.match(r["body"])["cn"] for r in reqs
                    if r["path"] == "/trap/latency"
                    and float(LATENCY_DOC.match(r["body"])["v"]) >= delay}
            return (any("BrokerCN: b1 " in l for l in found) and
                    any("BrokerCN: c1 " in l for l in found) and hist and
                    late == {"b1", "c1"})
        self.assertTrue(wait_for(enough, 60), "both targets' canaries were not found in time")
        status, out, err = c.stop()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "received: interrupt\n")
        self.assertEqual(err, "")

        # A request the stop cut off before its body arrived is no wire format to check.
        reqs = [r for r in sim.requests() if whole(r)]
        # Canary sample through the HTTPS trap: one member, the canary's Unix seconds.
        samples = [r for r in reqs if r["path"] == "/trap/ingest/b1"]
        self.assertTrue(samples)
        for r in samples:
            self.assertEqual(r["method"], "PUT")
            self.assertRegex(r["body"], r'^\{"e2e_canary\|ST\[broker-cn:b1,broker-name:east,'
                                        r'monitor-account:ops,signal:epoch\]":\d{10}\}$')
            names = [h[0].lower() for h in r["headers"]]
            self.assertNotIn("content-type", names)
            self.assertIn(["Connection", "close"], [list(h) for h in r["headers"]])
        # Carbon line over TLS: dialled at the submission address, server name of the check one.
        lines = [r for r in reqs if r["kind"] == "carbon"]
        self.assertTrue(lines)
        for r in lines:
            self.assertRegex(r["body"], r"^e2e_canary;broker-cn=c1;broker-name=west;"
                                        r"monitor-account=dev;signal=epoch \d{10} \d{10}\n$")
            self.assertEqual(r.get("sni"), "localhost")
        # Tag search with the three headers in order and the exact query.
        finds = [r for r in reqs if r["path"] == "/orvexa/find/tags"]
        self.assertTrue(finds)
        hdrs = [h[0] for h in finds[0]["headers"]]
        order = [h for h in hdrs if h in ("X-Telvanta-App-Name", "X-Telvanta-Auth-Token",
                                          "Accept")]
        self.assertEqual(order, ["X-Telvanta-App-Name", "X-Telvanta-Auth-Token", "Accept"])
        queries = {r["query"] for r in finds}
        self.assertIn("query=and%28__name%3Ae2e_canary%2Cbroker-cn%3Ab1%29&activity=0&latest=2"
                      "&count_only=0&explain=0", queries)
        # Every latency report is preceded by a heartbeat; swimlane account ops gets a copy.
        lat = [r for r in reqs if r["path"] == "/trap/latency"]
        beats = [r for r in reqs if r["path"] == "/trap/absence"]
        lane = [r for r in reqs if r["path"] == "/trap/swimlane/ops"]
        for r in lat:
            self.assertRegex(r["body"], LATENCY_DOC)
        self.assertRegex(beats[0]["body"], r'^\{"corvane_heartbeat\|ST\[host:e2e-host\]":\d{10}\}$')
        ops = [r["body"] for r in lat if LATENCY_DOC.match(r["body"])["acc"] == "ops"]
        self.assertTrue(lane)
        # The two writes of one report go out on different workers: at the stop, one of a pair
        # may still be in flight.
        missing = [r["body"] for r in lane if r["body"] not in ops]
        self.assertLess(len(missing), len(lane))
        self.assertLessEqual(len(missing), 2, missing)
        self.assertGreaterEqual(len(beats), len(lat) + len(lane) - 4)  # in-flight at stop
        # A found canary's latency reflects the platform's visibility delay.
        found = [float(LATENCY_DOC.match(r["body"])["v"]) for r in lat]
        self.assertTrue(any(delay <= v < delay + 3 for v in found), found)
        # History visibility: half the periods hold 1, so the figure is 0.5.
        hist = [r for r in reqs if r["path"] == "/trap/history"]
        for r in hist:
            m = HISTORY_DOC.match(r["body"])
            self.assertTrue(m, r["body"])
            self.assertAlmostEqual(float(m["v"]), 0.5)
        log = self.log()
        self.assertIn(" INFO *** corvane starting ***\n", log)
        # Workers cut short by the stop may still log after it, until the log is drained.
        self.assertIn(" INFO Received: interrupt (Exiting...)\n", log)
        self.assertRegex(log, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} INFO [0-9a-f-]{36} Found "
                              r"canary ingested ")

    def test_attempts_are_reported_until_found(self):
        # Visible only after 2.2 s while searched every 0.5 s: several reports per canary, growing.
        sim = self.sim("--delay", "2.2")
        p = sim.ports
        targets = [("t1", "b9", "httptrap", "ops", "east",
                    f"http://127.0.0.1:{p['trap']}/trap/ingest/b9", None, False, "")]
        c = self.corvane(config(sim, self.logdir, history=False, swimlane=False, period="10s",
                                tick="500ms", targets=targets))

        def found():
            # Every attempt logs its line, then sends its report: wait for the finding attempt's
            # line and for as many reports as attempts.
            c.check_running()
            path = os.path.join(self.logdir, "corvane.log")
            log = open(path).read() if os.path.exists(path) else ""
            attempts = log.count(" Found canary ingested ") + log.count(" Failed to find canary ")
            vals = [float(LATENCY_DOC.match(r["body"])["v"])
                    for r in sim.requests() if r["path"] == "/trap/latency"]
            if " Found canary ingested " in log and len(vals) >= attempts:
                return vals
            return None
        vals = wait_for(found, 60)
        status, _, _ = c.stop()
        self.assertEqual(status, 0)
        self.assertTrue(vals, "canary never found")
        self.assertGreaterEqual(len(vals), 3, vals)
        self.assertEqual(vals, sorted(vals))
        self.assertGreaterEqual(vals[-1], 2.2)
        self.assertEqual(self.log().count(" Found canary ingested "), 1)

    def test_one_sample_per_target_per_period(self):
        # What the platform receives from each target, counted against the periods corvane ran:
        # a second canary in a period or a period without one moves the count by a period each
        # time; one period either way is the start (the first canary comes a period after the
        # start, later when start-up is slow) and the stop (a sample on its way).
        period = 1.0
        sim = self.sim()
        samples = {"b1": lambda r: r["path"] == "/trap/ingest/b1",
                   "c1": lambda r: r["kind"] == "carbon"}

        def counts():
            reqs = sim.requests()
            return {t: sum(1 for r in reqs if match(r)) for t, match in samples.items()}
        start = time.time()
        c = self.corvane(config(sim, self.logdir, level="INFO", history=False, swimlane=False,
                                period="%gs" % period))
        self.assertTrue(wait_for(lambda: c.check_running() or min(counts().values()) >= 6, 60,
                                 0.1), counts())
        elapsed = time.time() - start
        status, _, err = c.stop()
        self.assertEqual(status, 0, err)
        periods = elapsed / period
        for target, n in counts().items():
            self.assertTrue(periods - 2 <= n <= periods + 1, "%s: %d samples in %.2f periods" % (
                target, n, periods))

    def test_interrupt_ends_at_once_while_requests_hang(self):
        # Every answer takes 60 s: injectors and searchers sit in requests when SIGINT comes.
        sim = self.sim("--slow", "60")
        c = self.corvane(config(sim, self.logdir, history=False, swimlane=False))
        self.assertTrue(wait_for(lambda: sim.requests(), 30), "no request reached platformsim")
        start = time.monotonic()
        status, out, err = c.stop(limit=30)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual((status, out, err), (0, "received: interrupt\n", ""))
        self.assertIn(" INFO Received: interrupt (Exiting...)\n", self.log())

    def test_interrupt_ends_at_once_with_hundreds_in_flight(self):
        # Every answer takes 60 s and the pools are wide: hundreds of writes wait at once, and
        # none of them holds a thread of its own.
        sim = self.sim("--slow", "60")
        p = sim.ports
        tls = f"https://127.0.0.1:{p['trap_tls']}"
        targets = [(f"t{i}", f"b{i}", "httptrap", "ops", "east", f"{tls}/trap/ingest/b{i}", None,
                    True, p["ca"]) for i in range(300)]
        xml = config(sim, self.logdir, level="INFO", history=False, swimlane=False, period="5s",
                     targets=targets)
        xml = re.sub(r"<(IngestionPool|LatencySearchPool|HistorySearchPool|LatencyIngestion)>2<",
                     r"<\1>1000<", xml)
        c = self.corvane(xml)
        pid = c.proc.pid

        def sockets():
            n = 0
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
                except OSError:
                    pass
            return n

        def threads():
            with open(f"/proc/{pid}/status") as f:
                return int(next(l for l in f if l.startswith("Threads:")).split()[1])

        self.assertTrue(wait_for(lambda: sockets() >= 250, 60), f"{sockets()} sockets open")
        self.assertLessEqual(threads(), 16)
        start = time.monotonic()
        status, out, err = c.stop(limit=30)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual((status, out, err), (0, "received: interrupt\n", ""))
        self.assertIn(" INFO Received: interrupt (Exiting...)\n", self.log())

    def test_interrupt_ends_while_the_log_takes_no_writes(self):
        # The log file is a pipe whose reader stops reading: the writer blocks in write, the
        # queue fills behind it, and the stop must still end within its bound.
        sim = self.sim()
        fifo = os.path.join(self.logdir, "corvane.log")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)  # the smallest pipe fills first
            c = self.corvane(config(sim, self.logdir, period="100ms", tick="10ms"))
            seen = bytearray()

            def banner():
                c.check_running()
                try:
                    seen.extend(os.read(reader, 65536))
                except BlockingIOError:
                    pass
                return b"*** corvane starting ***" in seen
            self.assertTrue(wait_for(banner, 30), "no start banner in the log")

            def pending():
                return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]

            # From here on nobody reads, and the rest of the pipe is filled from here: the
            # writer blocks on its next line for certain, and the lines queued behind it stay.
            filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            try:
                for size in (4096, 64, 1):  # to the last byte: no line fits after it
                    try:
                        while True:
                            os.write(filler, b"x" * size)
                    except BlockingIOError:
                        pass
            finally:
                os.close(filler)
            self.assertGreaterEqual(pending(), 4096, "the log pipe is not full")
            start = time.monotonic()
            status, out, err = c.stop(limit=30)
            took = time.monotonic() - start
            self.assertEqual((status, out), (0, "received: interrupt\n"))
            self.assertEqual(err, "the log could not be drained within 5s: its file takes no "
                                  "writes\n")
            self.assertLess(took, 10)
        finally:
            os.close(reader)

    def test_search_tick_not_below_period_is_warned_about(self):
        sim = self.sim()
        warning = (" WARNING SearchTick 1s is not below IngestionPeriod 1s: canaries not found "
                   "at their first search will pile up and reported latencies will drift upward\n")
        # Both runs append to one log: the second, with a shorter tick, adds no warning.
        for run, tick in enumerate(("1s", "999ms"), 1):
            c = self.corvane(config(sim, self.logdir, level="INFO", period="1s", tick=tick))
            log = os.path.join(self.logdir, "corvane.log")
            self.assertTrue(wait_for(lambda: c.check_running() or os.path.exists(log) and
                                     self.log().count("*** corvane starting ***") == run, 20))
            status, _, _ = c.stop()
            self.assertEqual(status, 0)
            self.assertEqual(self.log().count(warning), 1, tick)
            self.assertEqual(self.log().count(" WARNING SearchTick "), 1, tick)

    def test_sigterm_keeps_default_action(self):
        sim = self.sim()
        c = self.corvane(config(sim, self.logdir, level="INFO"))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.logdir, "corvane.log")),
                                 20))
        status, out, _ = c.stop(signal.SIGTERM)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(out, "")
        self.assertNotIn("Received:", self.log())

    def test_warning_level_drops_banner_but_prints_signal(self):
        sim = self.sim()
        c = self.corvane(config(sim, self.logdir, level="WARNING"))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.logdir, "corvane.log")),
                                 20))
        status, out, _ = c.stop()
        self.assertEqual((status, out), (0, "received: interrupt\n"))
        self.assertNotIn("INFO", self.log())

    def test_fatal_startup_stops(self):
        sim = self.sim()
        cases = [
            (config(sim, self.logdir, level="Info"),
             "error converting configuration log level: failed to match error string value: "
             "Info\n"),
            (config(sim, os.path.join(self.tmp, "missing")),
             "error opening the log: error opening " + os.path.join(self.tmp, "missing") +
             "/corvane.log for append: error opening log file: "),
        ]
        for xml, want in cases:
            c = self.corvane(xml)
            out, err = c.proc.communicate(timeout=20)
            self.assertEqual(c.proc.returncode, 2, err)
            self.assertEqual(out, b"")
            self.assertTrue(err.decode().startswith(want), err)


def own_tests_only(cls):
    """For a test class built on EndToEnd in another module: the base class's own tests run in
    e2e_test.py, not again there."""
    for name in [n for n in dir(EndToEnd) if n.startswith("test_")]:
        setattr(cls, name, None)
    return cls


# The status ctest reads as "skipped" (SKIP_RETURN_CODE): a run that skipped a test is not
# reported as passed.
SKIPPED = 77


def run_tests(argv):
    """Runs the module's tests; exits 1 on a failure, SKIPPED when a test was skipped, else 0."""
    result = unittest.main(argv=argv, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print("skipped: %s" % "; ".join("%s (%s)" % (t.id(), why) for t, why in result.skipped))
        sys.exit(SKIPPED)
    sys.exit(0)


def parse_args(ap=None):
    """Reads --corvane and --platformsim, and whatever else ap was told of, into this module;
    returns the parsed arguments and the command line left for unittest."""
    global CORVANE, PLATFORMSIM
    ap = ap or argparse.ArgumentParser()
    ap.add_argument("--corvane", required=True)
    ap.add_argument("--platformsim", required=True)
    args, rest = ap.parse_known_args()
    CORVANE, PLATFORMSIM = args.corvane, args.platformsim
    return args, [sys.argv[0]] + rest


def main():
    run_tests(parse_args()[1])


if __name__ == "__main__":
    main()
