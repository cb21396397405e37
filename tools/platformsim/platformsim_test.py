#!/usr/bin/env python3
"""Self-test of platformsim: runs it on free loopback ports and talks to it as corvane would."""

import http.client
import json
import os
import queue
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "platformsim.py")
APP = "corvane-test"
TOKEN = "tok-1"
GOOD_HEADERS = {"X-Telvanta-App-Name": APP, "X-Telvanta-Auth-Token": TOKEN}
START_TIMEOUT = 30.0
WAIT_TIMEOUT = 10.0

LATENCY_DOC = ("{\n\t\t\t\t\t\t\t\"lat|ST[broker-cn:b1,broker-name:east,monitor-account:ops,"
               "signal:latency]\":{\n\t\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\t"
               "\"_value\": 1.5000000000000000}\n\t\t\t\t\t\t}")
HISTORY_DOC = ("{\n\t\t\t\t\t\t\"hist|ST[broker-cn:b1,broker-name:east,monitor-account:ops,"
               "signal:history]\":{\n\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t"
               "\"_value\": 0.7500000000000000}\n\t\t\t\t\t}")


def q(text):
    """The service's query escaping: unreserved bytes stay, a blank is +, the rest %XX."""
    return urllib.parse.quote_plus(text, safe="")


def findPath(query):
    return ("/orvexa/find/tags?query=%s&activity=0&latest=2&count_only=0&explain=0" % q(query))


def trixPath(query, start, end, period=60, fmt="DF4"):
    return ("/api-proxy/orvexa/extension/lua/public/trix_v1?query=%s&start=%d&end=%d&period=%d"
            "&format=%s" % (q("#min_period=%d\n%s" % (period, query)), start, end, period, fmt))


def sampleDoc(metric, cn, value, account="ops"):
    return '{"%s|ST[broker-cn:%s,broker-name:east,monitor-account:%s,signal:epoch]":%d}' % (
        metric, cn, account, value)


def waitUntil(fn, timeout=WAIT_TIMEOUT, step=0.05):
    """Calls fn until it returns something true or the deadline passes; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(step)


class Sim:
    """One platformsim process on free ports, with its output collected line by line."""

    def __init__(self, *extra, ignoreSigint=False):
        self.dir = tempfile.TemporaryDirectory(prefix="platformsim-test-")
        self.portsFile = os.path.join(self.dir.name, "ports.json")
        self.recordFile = os.path.join(self.dir.name, "record.jsonl")
        self.certs = os.path.join(self.dir.name, "certs")
        cmd = [sys.executable, SIM, "--trap-port", "0", "--trap-tls-port", "0", "--carbon-port",
               "0", "--api-port", "0", "--ports-file", self.portsFile, "--certs", self.certs,
               "--record", self.recordFile, "--app-name", APP, "--auth-token", TOKEN,
               "--auth-token", "tok-2", "--seed", "1", "--max-seconds", "120", *extra]
        pre = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignoreSigint else None
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=pre)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self.readOutput, daemon=True).start()
        ready = self.waitLine(r"^platformsim ready: ", START_TIMEOUT)
        if not ready:
            self.close()
            raise AssertionError("platformsim did not start: %s" % self.proc.stderr.read())
        with open(self.portsFile, encoding="utf-8") as f:
            self.ports = json.load(f)
        self.ca = self.ports["ca"]

    def readOutput(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def waitLine(self, pattern, timeout=WAIT_TIMEOUT):
        """Returns the first output line (since the last call) matching pattern, or None."""
        for line in self.seen:
            if re.search(pattern, line):
                self.seen.remove(line)
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if re.search(pattern, line):
                return line
            self.seen.append(line)

    def request(self, listener, method, path, body=None, headers=None, tls=False):
        port = self.ports[listener]
        if tls:
            ctx = ssl.create_default_context(cafile=self.ca)
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=WAIT_TIMEOUT,
                                               context=ctx)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_TIMEOUT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read().decode("utf-8")
        finally:
            conn.close()

    def api(self, path, headers=GOOD_HEADERS):
        status, text = self.request("api", "GET", path, headers=headers)
        return status, (json.loads(text) if status == 200 else text)

    def carbon(self, line, serverName="localhost"):
        ctx = ssl.create_default_context(cafile=self.ca)
        with socket.create_connection(("127.0.0.1", self.ports["carbon"]), WAIT_TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname=serverName) as s:
                s.sendall(line)

    def records(self):
        with open(self.recordFile, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def close(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(WAIT_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.dir.cleanup()
        return code


class SimTestCase(unittest.TestCase):
    simArgs = ()

    def setUp(self):
        self.sim = Sim(*self.simArgs)
        self.addCleanup(self.sim.close)


class SearchTest(SimTestCase):
    delay = 2.0
    simArgs = ("--delay", str(delay))

    def test_trap_sample_is_found_only_after_the_delay(self):
        value = int(time.time())
        written = time.monotonic()
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b1", sampleDoc("m1", "b1", value)),
                         (200, "OK"))
        path = findPath("and(__name:m1,broker-cn:b1)")
        early = self.sim.api(path)
        if time.monotonic() - written < self.delay:  # only an answer within the delay proves it
            self.assertEqual(early, (200, []))

        found = waitUntil(lambda: self.sim.api(path)[1])
        self.assertGreaterEqual(time.monotonic() - written, self.delay)
        self.assertEqual(len(found), 1)
        r = found[0]
        self.assertEqual(r["metric_name"],
                         "m1|ST[broker-cn:b1,broker-name:east,monitor-account:ops,signal:epoch]")
        self.assertEqual([row[1] for row in r["latest"]["numeric"]], [value])
        self.assertTrue(all(len(row) == 2 for row in r["latest"]["numeric"]))
        for member in ("uuid", "check_tags", "type", "egress_function", "account_id"):
            self.assertIn(member, r)
        self.assertEqual(self.sim.api(findPath("and(__name:m1,broker-cn:b2)")), (200, []))

        # Two more over HTTPS: latest keeps the two newest visible values only.
        for v in (value + 1, value + 2):
            self.assertEqual(self.sim.request("trap_tls", "PUT", "/trap/b1",
                                              sampleDoc("m1", "b1", v), tls=True), (200, "OK"))
        latest = waitUntil(lambda: [row[1] for row in
                                    self.sim.api(path)[1][0]["latest"]["numeric"]] ==
                           [value + 1, value + 2])
        self.assertTrue(latest, self.sim.api(path))

    def test_carbon_sample_over_tls(self):
        epoch = int(time.time())
        line = b"m2;broker-cn=b3;broker-name=west;monitor-account=dev;signal=epoch %d %d\n" % (
            epoch - 1, epoch)
        self.sim.carbon(b"not a carbon line\n")
        self.sim.carbon(line)
        self.assertIsNotNone(self.sim.waitLine(r"^reject   carbon line 'not a carbon line"))
        self.assertIsNotNone(self.sim.waitLine(
            r"^sample   carbon m2 b3/west/dev value=%d .* epoch=%d$" % (epoch - 1, epoch)))

        found = waitUntil(lambda: self.sim.api(findPath("and(__name:m2,broker-cn:b3)"))[1])
        self.assertEqual(found[0]["latest"]["numeric"], [[epoch * 1000, epoch - 1]])
        rec = [r for r in self.sim.records() if r["kind"] == "carbon"]
        # Each line came on a connection of its own, so the record may hold them in either order.
        self.assertEqual(sorted(r["body"] for r in rec), sorted(["not a carbon line\n",
                                                                  line.decode()]))
        self.assertEqual([r["sni"] for r in rec if r["body"] == line.decode()], ["localhost"])


class APITest(SimTestCase):
    simArgs = ("--history-fill", "0.75")

    def test_headers_are_checked(self):
        paths = [findPath("and(__name:m1,broker-cn:b1)"),
                 trixPath("find:count('m1', 'and(broker-cn:b1,monitor-account:ops)')", 0, 600)]
        cases = [
            ({}, 401),
            ({"X-Telvanta-App-Name": APP}, 401),
            ({"X-Telvanta-Auth-Token": TOKEN}, 401),
            ({"X-Telvanta-App-Name": "other", "X-Telvanta-Auth-Token": TOKEN}, 403),
            ({"X-Telvanta-App-Name": APP, "X-Telvanta-Auth-Token": "tok-3"}, 403),
            ({"x-telvanta-app-name": APP, "X-TELVANTA-AUTH-TOKEN": "tok-2"}, 200),
        ]
        for path in paths:
            for headers, want in cases:
                self.assertEqual(self.sim.api(path, headers)[0], want, (path, headers))

    def test_a_token_reads_only_its_own_account(self):
        sim = Sim("--auth-token", "tok-ops=ops", "--auth-token", "tok-dev=dev", "--delay", "0")
        self.addCleanup(sim.close)
        value = int(time.time())
        for account in ("ops", "dev"):
            self.assertEqual(sim.request("trap", "PUT", "/trap/" + account,
                                         sampleDoc("m1", "b1", value, account)), (200, "OK"))
        path = findPath("and(__name:m1,broker-cn:b1)")
        self.assertTrue(waitUntil(lambda: len(sim.api(path)[1]) == 2), sim.api(path))

        def headers(token):
            return {"X-Telvanta-App-Name": APP, "X-Telvanta-Auth-Token": token}

        def accounts(token):
            status, found = sim.api(path, headers(token))
            self.assertEqual(status, 200, (token, found))
            return sorted(re.search(r"monitor-account:(\w+)", r["metric_name"]).group(1)
                          for r in found)

        # tok-1 is bound to no account, and reads them all.
        cases = [("tok-ops", ["ops"]), ("tok-dev", ["dev"]), (TOKEN, ["dev", "ops"])]
        for token, want in cases:
            self.assertEqual(accounts(token), want, token)
        trix = trixPath("find:count('m1', 'and(broker-cn:b1,monitor-account:dev)')", 0, 600)
        find = findPath("and(__name:m1,monitor-account:dev)")
        for p in (trix, find):
            for token, want in (("tok-ops", 403), ("tok-dev", 200), (TOKEN, 200)):
                self.assertEqual(sim.api(p, headers(token))[0], want, (p, token))

    def test_trix_answer(self):
        signal_ = 1700000000
        start, end = signal_ - 259200, signal_ - 86400
        query = "find:count('m1', 'and(broker-cn:b1,monitor-account:ops)')"
        status, got = self.sim.api(trixPath(query, start, end))
        self.assertEqual(status, 200)
        self.assertEqual(got["version"], "DF4")
        self.assertEqual(got["head"], {"count": 2880, "start": start, "period": 60})
        self.assertEqual(len(got["meta"]), 1)
        self.assertEqual(len(got["data"]), 1)
        row = got["data"][0]
        self.assertEqual(len(row), 2880)
        self.assertEqual(set(row), {0, 1})
        self.assertEqual(sum(row) / 2880, 0.75)
        self.assertEqual(sum(row[:1440]), 1080)  # the ones are spread, not bunched

        for path in (trixPath(query, start, end, fmt="DF1"), trixPath(query, end, start),
                     trixPath(query, start, end, period=0), trixPath("count(m1)", start, end),
                     "/api-proxy/orvexa/extension/lua/public/trix_v1?start=1&end=2"):
            self.assertEqual(self.sim.api(path)[0], 400, path)
        self.assertEqual(self.sim.api("/orvexa/find/tags?latest=2")[0], 400)
        self.assertEqual(self.sim.api("/orvexa/other")[0], 404)


class TrapTest(SimTestCase):

    def test_documents_are_printed_recorded_and_counted_per_path(self):
        docs = [("/trap/latency", LATENCY_DOC, r"^latency  b1/east/ops  1\.500s  -> /trap/latency$"),
                ("/trap/history", HISTORY_DOC, r"^history  b1/east/ops  0\.7500  -> /trap/history$"),
                ("/trap/absence", '{"hb|ST[host:mon01]":1700000000}',
                 r"^heartbeat host=mon01  -> /trap/absence$")]
        for path, body, line in docs:
            self.assertEqual(self.sim.request("trap_tls", "PUT", path, body, tls=True),
                             (200, "OK"))
            self.assertIsNotNone(self.sim.waitLine(line), line)

        # Wire details reach the record file as sent: header order, raw body, query.
        conn = http.client.HTTPConnection("127.0.0.1", self.sim.ports["trap"], timeout=5)
        conn.putrequest("PUT", "/trap/latency?x=1", skip_accept_encoding=True)
        for k, v in (("X-Second", "b"), ("X-First", "a"), ("Content-Length",
                                                           str(len(LATENCY_DOC))),
                     ("Connection", "close")):
            conn.putheader(k, v)
        conn.endheaders(LATENCY_DOC.encode())
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

        recs = [r for r in self.sim.records() if r["kind"] == "httptrap"]
        self.assertEqual([(r["listener"], r["path"]) for r in recs],
                         [("trap_tls", "/trap/latency"), ("trap_tls", "/trap/history"),
                          ("trap_tls", "/trap/absence"), ("trap", "/trap/latency")])
        last = recs[-1]
        self.assertEqual((last["method"], last["query"], last["body"], last["status"]),
                         ("PUT", "x=1", LATENCY_DOC, 200))
        self.assertEqual([h[0] for h in last["headers"]],
                         ["Host", "X-Second", "X-First", "Content-Length", "Connection"])

        state = self.sim.api("/_sim/state", headers={})[1]
        self.assertEqual(state["traps"]["/trap/latency"], {"count": 2, "kinds": {"latency": 2}})
        self.assertEqual(state["traps"]["/trap/absence"]["kinds"], {"heartbeat": 1})

    def test_bad_documents_are_refused(self):
        cases = [("PUT", "{not json", 400), ("PUT", "[1, 2]", 400),
                 ("PUT", '{"m|ST[signal:epoch]":"text"}', 400),
                 ("PUT", '{"m|ST[signal:latency]":{"_type":"n","_value":nan}}', 400),
                 ("PUT", '{"m|ST[signal:latency]":{"_type":"n","_value":NaN}}', 400),
                 ("POST", '{"m":1}', 405), ("GET", None, 405)]
        for method, body, want in cases:
            self.assertEqual(self.sim.request("trap", method, "/t", body)[0], want, body)
        self.assertEqual(self.sim.api("/_sim/state", headers={})[1]["streams"], [])


class FaultTest(SimTestCase):
    simArgs = ("--fail-share", "1", "--fail-on", "trap", "--slow", "0.3", "--drop-share", "1",
               "--delay", "0")

    def test_failures_slowness_and_drops(self):
        t0 = time.monotonic()
        status, _ = self.sim.request("trap", "PUT", "/trap/b1", sampleDoc("m1", "b1", 5))
        self.assertEqual(status, 500)
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)

        # The API is not in --fail-on; a dropped Carbon sample never shows although the delay is 0.
        self.sim.carbon(b"m3;broker-cn=b9;signal=epoch 7 7\n")
        self.assertIsNotNone(self.sim.waitLine(r"^sample   carbon m3 .*never visible \(dropped\)"))
        self.assertEqual(self.sim.api(findPath("and(__name:m3,broker-cn:b9)")), (200, []))
        self.assertEqual(self.sim.api(findPath("and(__name:m1,broker-cn:b1)")), (200, []))


class DelayForTest(SimTestCase):
    """--delay-for holds one broker CN's samples back, the others keep --delay."""
    simArgs = ("--delay", "0", "--delay-for", "b2=1.5")

    def test_one_target_is_slow(self):
        written = time.monotonic()
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b2", sampleDoc("m1", "b2", 1)),
                         (200, "OK"))
        self.assertIsNotNone(self.sim.waitLine(r" b2/east/ops .*visible in 1\.50s"))
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b1", sampleDoc("m1", "b1", 1)),
                         (200, "OK"))
        self.assertIsNotNone(self.sim.waitLine(r" b1/east/ops .*visible in 0\.00s"))
        self.assertTrue(self.sim.api(findPath("and(__name:m1,broker-cn:b1)"))[1])
        if time.monotonic() - written < 1:
            self.assertEqual(self.sim.api(findPath("and(__name:m1,broker-cn:b2)")), (200, []))
        self.assertTrue(waitUntil(lambda: self.sim.api(findPath("and(__name:m1,broker-cn:b2)"))[1]))

    def test_bad_values_are_refused(self):
        for bad in ("b2", "b2=x", "=1", "b2=-1"):
            p = subprocess.run([sys.executable, SIM, "--delay-for", bad],
                               capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 2, bad)
            self.assertIn(b"--delay-for", p.stderr)


class SwitchedFaultTest(SimTestCase):
    """Faults switched through the control listener take effect at once and end when cleared."""

    simArgs = ("--delay", "0", "--carbon-listeners", "2")

    def switch(self, doc):
        body = json.dumps(doc)
        return self.sim.request("control", "PUT", "/fault", body)[0]

    def test_switches_on_and_off(self):
        find = findPath("and(__name:m1,broker-cn:b1)")
        # The API: a refused listener takes connections again, on the same port, once cleared.
        self.assertEqual(self.switch({"key": "api", "fault": "refuse"}), 200)
        with self.assertRaises(ConnectionRefusedError):
            self.sim.api(find)
        self.assertEqual(self.switch({"key": "api", "fault": None}), 200)
        self.assertEqual(self.sim.api(find), (200, []))
        # A match limits an API fault to the queries that contain it.
        self.switch({"key": "api", "fault": "status", "status": 503, "match": "broker-cn:b1"})
        self.assertEqual(self.sim.api(find)[0], 503)
        self.assertEqual(self.sim.api(findPath("and(__name:m1,broker-cn:b2)")), (200, []))
        self.switch({"key": "api", "fault": "deep", "depth": 3})
        self.assertEqual(self.sim.api(find), (200, [{"latest": {"numeric": [[[]]]}}]))

        # A trap fault holds for its path prefix only, and the faulted sample is not stored.
        self.switch({"key": "trap:/trap/b1", "fault": "status", "status": 404})
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b1/x", sampleDoc("m1", "b1", 5))[0],
                         404)
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b2", sampleDoc("m1", "b2", 5)),
                         (200, "OK"))
        self.switch({"key": "trap:/trap/b1", "fault": "cut-headers"})
        body = sampleDoc("m1", "b1", 6).encode()
        with socket.create_connection(("127.0.0.1", self.sim.ports["trap"]), 10) as raw:
            raw.sendall(b"PUT /trap/b1 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                        % (len(body), body))
            got = b""
            while chunk := raw.recv(4096):
                got += chunk
        self.assertEqual(got, b"HTTP/1.1 200 OK\r\nContent-Ty")
        self.switch({"key": "trap:/trap/b1", "fault": None})
        self.switch({"key": "api", "fault": None})
        self.assertEqual(self.sim.request("trap", "PUT", "/trap/b1", sampleDoc("m1", "b1", 7)),
                         (200, "OK"))
        self.assertEqual([row[1] for row in waitUntil(lambda: self.sim.api(find)[1])[0]
                          ["latest"]["numeric"]], [7])

        # Carbon: a certificate for another host fails verification on that listener only.
        self.switch({"key": "carbon2", "fault": "wrong-host"})
        ctx = ssl.create_default_context(cafile=self.sim.ca)
        with socket.create_connection(("127.0.0.1", self.sim.ports["carbon2"]), 10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ctx.wrap_socket(raw, server_hostname="localhost")
        self.sim.carbon(b"m4;broker-cn=b4;signal=epoch 1 1\n")
        self.assertIsNotNone(self.sim.waitLine(r"^sample   carbon m4 "))

        # Unknown keys and faults are refused.
        self.assertEqual(self.switch({"key": "carbon9", "fault": "refuse"}), 400)
        self.assertEqual(self.switch({"key": "api", "fault": "hang"}), 400)
        status, text = self.sim.request("control", "GET", "/faults")
        self.assertEqual((status, sorted(json.loads(text))), (200, ["carbon2"]))


    def test_samples_stall_and_slow_down(self):
        def latest(cn):
            rows = self.sim.api(findPath("and(__name:m5,broker-cn:%s)" % cn))[1]
            return [row[1] for row in rows[0]["latest"]["numeric"]] if rows else []

        def put(cn, value):
            self.assertEqual(self.sim.request("trap", "PUT", "/trap/" + cn,
                                              sampleDoc("m5", cn, value)), (200, "OK"))
        put("b1", 1)
        put("b2", 1)
        self.sim.carbon(b"m5;broker-cn=b3;signal=epoch 1 1\n")
        self.assertTrue(waitUntil(lambda: latest("b1") and latest("b2") and latest("b3")))
        # A stall matched to b1 holds back b1's samples, from a trap or Carbon alike; b2's and
        # samples written once it is cleared show as before.
        self.assertEqual(self.switch({"key": "samples:broker-cn:b1,", "fault": "stall"}), 200)
        put("b1", 2)
        self.sim.carbon(b"m5;broker-cn=b1;signal=epoch 3 3\n")
        self.assertIsNotNone(self.sim.waitLine(r"^sample   carbon m5 b1/.*never visible"))
        put("b2", 2)
        self.assertTrue(waitUntil(lambda: latest("b2") == [1, 2]))
        self.assertEqual(latest("b1"), [1])
        # A delay for every stream's samples; b1's stall is over once cleared.
        self.switch({"key": "samples:broker-cn:b1,", "fault": None})
        self.switch({"key": "samples:", "fault": "delay", "seconds": 1.5})
        written = time.monotonic()
        put("b1", 4)
        self.sim.carbon(b"m5;broker-cn=b3;signal=epoch 4 4\n")
        self.assertIsNotNone(self.sim.waitLine(r"^sample   carbon m5 b3/.*visible in 1\.50s"))
        if time.monotonic() - written < 1:
            self.assertEqual((latest("b1"), latest("b3")), ([1], [1]))
        self.assertTrue(waitUntil(lambda: latest("b1") == [1, 4] and latest("b3") == [1, 4]))
        self.switch({"key": "samples:", "fault": None})
        put("b1", 5)
        self.assertTrue(waitUntil(lambda: latest("b1") == [4, 5], 1))
        # Drops at a share of 1 hold back every sample, at 0 none.
        self.switch({"key": "samples:broker-cn:b1,", "fault": "drop", "share": 1})
        put("b1", 6)
        self.assertIsNotNone(
            self.sim.waitLine(r"^sample   httptrap m5 b1/.* value=6 .*never visible"))
        self.switch({"key": "samples:broker-cn:b1,", "fault": "drop", "share": 0})
        put("b1", 7)
        self.assertTrue(waitUntil(lambda: latest("b1") == [5, 7], 1))
        # Every second sample dropped, counted from the switch.
        self.switch({"key": "samples:broker-cn:b1,", "fault": "drop", "every": 2})
        for v in (8, 9, 10, 11):
            put("b1", v)
        self.assertTrue(waitUntil(lambda: latest("b1") == [8, 10], 1))
        self.switch({"key": "samples:broker-cn:b1,", "fault": None})
        self.assertEqual(self.switch({"key": "samples:", "fault": "refuse"}), 400)
        self.assertEqual(self.switch({"key": "samples", "fault": "stall"}), 400)


class StopTest(unittest.TestCase):

    def test_stops_by_itself_and_on_signals(self):
        for how in ("max-seconds", "SIGINT", "SIGTERM"):
            sim = Sim("--max-seconds", "3") if how == "max-seconds" else Sim()
            self.addCleanup(sim.close)
            ports = sim.portsFile
            if how != "max-seconds":
                sim.proc.send_signal(getattr(signal, how))
            self.assertEqual(sim.proc.wait(WAIT_TIMEOUT), 0, how)
            self.assertIsNotNone(sim.waitLine(r"^platformsim stopped \(%s\)$" % how), how)
            self.assertFalse(os.path.exists(ports), how)

    def test_sigint_ignored_at_start_stays_ignored(self):
        sim = Sim(ignoreSigint=True)
        self.addCleanup(sim.close)
        sim.proc.send_signal(signal.SIGINT)
        self.assertEqual(sim.api("/_sim/state", headers={})[0], 200)
        self.assertIsNone(sim.proc.poll())
        self.assertEqual(sim.close(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
