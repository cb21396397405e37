#!/usr/bin/env python3
"""The engine through the built binary: corvane against platformsim on loopback, run as a
machine with one, two or four cores runs it (CORVANE_NETWORK_LOOPS), while a peer hangs and
recovers, answers late on a kept connection, or sends a certificate chain whose CA file holds
only the issuer.

A queue between two stages fills while a report trap or the history trap hangs; on a machine
with fewer than four loops the queue's writer and its only reader share a loop. Once the trap
is back, every kind of work must go on at its usual pace: nothing waits for good.
"""

import http.client
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402 (the path above makes it importable)
from e2e_test import config, wait_for  # noqa: E402

WARNING = re.compile(r"^\S+ \S+ WARNING ")
FOUND = re.compile(r"^\S+ \S+ INFO \S+ Found canary ingested \S+ ago: .* - BrokerCN: (?P<cn>\S+) ")
SEARCH_ERROR = "error proxing find tags through quorix"
FOREIGN = "Search answered for another series: "


class Base(unittest.TestCase):
    def setUp(self):
        self.tmpobj = tempfile.TemporaryDirectory(prefix="corvane-engine-")
        self.tmp = self.tmpobj.name
        self.logdir = os.path.join(self.tmp, "log")
        os.mkdir(self.logdir)
        self.sim = None
        self.c = None

    def tearDown(self):
        if self.c is not None and self.c.proc.poll() is None:
            self.c.proc.kill()
            self.c.proc.communicate()
        if self.sim is not None:
            self.sim.stop()
        self.tmpobj.cleanup()

    def start_sim(self, *extra):
        self.sim = e2e_test.Sim(self.tmp, "--delay", "0.2", "--max-seconds", "300", *extra)

    def start(self, xml, loops=None):
        old = os.environ.get("CORVANE_NETWORK_LOOPS")
        if loops is not None:
            os.environ["CORVANE_NETWORK_LOOPS"] = str(loops)
        try:
            self.c = e2e_test.Corvane(self.tmp, xml)
        finally:
            if old is None:
                os.environ.pop("CORVANE_NETWORK_LOOPS", None)
            else:
                os.environ["CORVANE_NETWORK_LOOPS"] = old

    def lines(self):
        return e2e_test.log_lines(self.c, self.logdir)

    def switch(self, key, fault):
        self.assertEqual(self.sim.switch(key, fault), 200)

    def work(self, since, until):
        """What platformsim saw between two times: canary writes, searches, heartbeats, and
        answered latency and history reports."""
        out = {"writes": 0, "searches": 0, "heartbeats": 0, "reports": 0, "history": 0}
        for r in self.sim.requests():
            if not since <= r.get("time", 0) < until:
                continue
            path = r.get("path", "")
            if path.startswith("/trap/ingest/"):
                out["writes"] += 1
            elif "find/tags" in path:
                out["searches"] += 1
            elif path == "/trap/absence":
                out["heartbeats"] += 1
            elif path == "/trap/latency" and r.get("status") == 200:
                out["reports"] += 1
            elif path == "/trap/history" and r.get("status") == 200:
                out["history"] += 1
        return out


def plain_config(sim, logdir, period="1s", tick="20ms", history=False, trap_timeout=1,
                 pools=(1, 4, 1, 1), targets=None, api_url=None):
    p = sim.ports
    trap = f"http://127.0.0.1:{p['trap']}"
    if targets is None:
        targets = [("h1", "h1", "httptrap", "ops", "east", f"{trap}/trap/ingest/h1", None, False,
                    "")]
    xml = config(sim, logdir, level="INFO", history=history, swimlane=False, period=period,
                 tick=tick, targets=targets)
    # Plain traps with short deadlines: a hanging one fails each send after trap_timeout.
    for tag, path in (("LatencyHTTPTrap", "latency"), ("HistoryHTTPTrap", "history")):
        xml = re.sub(r"(<%s>\s*<URL>)[^<]*(</URL>)" % tag,
                     r"\g<1>%s/trap/%s\g<2>" % (trap, path), xml)
    xml = re.sub(r"(<(LatencyHTTPTrap|HistoryHTTPTrap|AbsenseHTTPTrap)>.*?<Timeout>)\d+(<)",
                 r"\g<1>%d\g<3>" % trap_timeout, xml, flags=re.S)
    xml = re.sub(r"(<(LatencyHTTPTrap|HistoryHTTPTrap)>.*?<CheckCert>)true(<)", r"\g<1>false\3",
                 xml, flags=re.S)
    for name, n in zip(("IngestionPool", "LatencySearchPool", "HistorySearchPool",
                        "LatencyIngestion"), pools):
        xml = re.sub(r"<%s>\d+<" % name, "<%s>%d<" % (name, n), xml)
    if api_url is not None:
        xml = re.sub(r"<APIURL>[^<]*<", "<APIURL>%s<" % api_url, xml)
    return xml


class HangingTraps(Base):
    """A trap that hangs long enough to fill the queue in front of the stage that writes to it,
    then answers again."""

    def recovers(self, loops, trap, hang, history, floors):
        self.start_sim()
        # The canary is never visible: every search tick searches it and reports its age.
        self.switch("samples:", {"fault": "stall"})
        period = "50ms" if history else "1s"
        self.start(plain_config(self.sim, self.logdir, period=period, history=history), loops)
        self.assertTrue(wait_for(lambda: self.work(0, time.time() + 1)["reports"] >= 5, 30),
                        "no reports before the fault: %s" % self.work(0, time.time() + 1))
        self.switch("trap:" + trap, {"fault": "hang", "seconds": 60})
        time.sleep(hang)
        self.switch("trap:" + trap, None)
        # The sends that hung end within their deadline; then the backlog drains.
        time.sleep(2)
        t0 = time.time()
        time.sleep(4)
        got = self.work(t0, time.time())
        self.c.check_running()
        for kind, floor in floors.items():
            self.assertGreaterEqual(got[kind], floor, "%d loop(s): %s after the trap came back"
                                    % (loops, got))

    def test_latency_trap_hangs_and_recovers(self):
        # 50 reports a second fill the latency queue (100) in two seconds.
        for loops in (1, 2, 4):
            with self.subTest(loops=loops):
                self.recovers(loops, "/trap/latency", 6, False,
                              {"writes": 2, "searches": 20, "heartbeats": 20, "reports": 20})
            self.tearDown()
            self.setUp()

    def test_history_trap_hangs_and_recovers(self):
        # 20 canaries a second fill the history queue (100) in about six seconds.
        for loops in (1, 2):
            with self.subTest(loops=loops):
                self.recovers(loops, "/trap/history", 9, True,
                              {"writes": 10, "searches": 20, "heartbeats": 20, "reports": 20,
                               "history": 5})
            self.tearDown()
            self.setUp()


class MisbehavingAPI:
    """A proxy in front of platformsim's API that keeps the client's connection open and, after
    each answer, either writes a stray 599 answer 50 ms later ("stray") or, when no request
    came within 100 ms, a 408 and closes ("idle408"). Stops by itself after max_seconds."""

    def __init__(self, target_port, mode, max_seconds=120):
        self.target, self.mode = target_port, mode
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(16)
        self.srv.settimeout(0.5)
        self.port = self.srv.getsockname()[1]
        self.stop_at = time.monotonic() + max_seconds
        self.done = threading.Event()
        self.strays = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        self.done.set()

    def live(self):
        return not self.done.is_set() and time.monotonic() < self.stop_at

    def accept(self):
        while self.live():
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
        self.srv.close()

    def serve(self, conn):
        lock = threading.Lock()
        conn.settimeout(0.1 if self.mode == "idle408" else 0.5)
        buf = b""
        try:
            while self.live():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    if self.mode == "idle408" and not buf:
                        with lock:
                            conn.sendall(b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                                         b"Content-Length: 0\r\n\r\n")
                        return
                    continue
                if not chunk:
                    return
                buf += chunk
                while b"\r\n\r\n" in buf:
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    answer = self.forward(head)
                    with lock:
                        conn.sendall(answer)
                    if self.mode == "stray":
                        threading.Timer(0.05, self.stray, args=(conn, lock)).start()
        except OSError:
            pass
        finally:
            time.sleep(0.2)  # a stray still on its way finds the socket open
            conn.close()

    def stray(self, conn, lock):
        try:
            with lock:
                conn.sendall(b"HTTP/1.1 599 Stale\r\nContent-Length: 17\r\n\r\nnot your answer!!")
            self.strays += 1
        except OSError:
            pass

    def forward(self, head):
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        headers.pop("Connection", None)
        c = http.client.HTTPConnection("127.0.0.1", self.target, timeout=10)
        try:
            c.request(method, target, headers=headers)
            r = c.getresponse()
            body = r.read()
            status, reason = r.status, r.reason
        finally:
            c.close()
        return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (status, reason.encode(), len(body)) + body)


class KeptConnections(Base):
    def two_targets(self):
        trap = f"http://127.0.0.1:{self.sim.ports['trap']}"
        return [(cn, cn, "httptrap", "ops", "east", f"{trap}/trap/ingest/{cn}", None, False, "")
                for cn in ("b1", "b2")]

    def test_a_late_stray_answer_gives_no_verdict_on_another_brokers_answer(self):
        self.start_sim()
        # b2's samples are never visible: a "Found" for b2 can only be b1's answer read as b2's.
        self.switch("samples:broker-cn:b2", {"fault": "stall"})
        proxy = MisbehavingAPI(self.sim.ports["api"], "stray")
        self.addCleanup(proxy.close)
        self.start(plain_config(self.sim, self.logdir, tick="30ms", pools=(2, 2, 1, 2),
                                targets=self.two_targets(),
                                api_url=f"http://127.0.0.1:{proxy.port}"))
        self.assertTrue(wait_for(lambda: any(FOREIGN in l for l in self.lines()), 30),
                        "no answer read on another search's connection in 30 s (strays: %d)"
                        % proxy.strays)
        time.sleep(5)
        found = [m["cn"] for m in map(FOUND.match, self.lines()) if m]
        self.assertIn("b1", found)
        self.assertNotIn("b2", found, "a verdict on another broker's answer")
        foreign = [l for l in self.lines() if FOREIGN in l]
        self.assertTrue(all(WARNING.match(l) and "BrokerCN: " in l for l in foreign), foreign[:3])

    def test_a_408_on_an_idle_connection_is_no_search_error(self):
        self.start_sim()
        proxy = MisbehavingAPI(self.sim.ports["api"], "idle408")
        self.addCleanup(proxy.close)
        self.start(plain_config(self.sim, self.logdir, tick="300ms", pools=(2, 2, 1, 2),
                                targets=self.two_targets(),
                                api_url=f"http://127.0.0.1:{proxy.port}"))
        self.assertTrue(wait_for(lambda: {m["cn"] for m in map(FOUND.match, self.lines()) if m}
                                 >= {"b1", "b2"}, 30), "not both targets found")
        time.sleep(4)
        errors = [l for l in self.lines() if SEARCH_ERROR in l]
        self.assertEqual(errors, [])


class IssuerOnlyCAFile(Base):
    def test_a_ca_file_with_only_the_issuer_is_trusted_by_the_trap_and_carbon(self):
        self.start_sim("--intermediate")
        p = self.sim.ports
        issuer = p["intermediate"]
        tls = f"https://127.0.0.1:{p['trap_tls']}"
        targets = [
            ("t1", "t1", "httptrap", "ops", "east", f"{tls}/trap/ingest/t1", None, True, issuer),
            ("c1", "c1", "carbon", "dev", "west", f"localhost:{p['carbon']}", "", True, issuer),
        ]
        xml = config(self.sim, self.logdir, level="INFO", history=False, swimlane=False,
                     targets=targets)
        xml = xml.replace(p["ca"], issuer)  # the latency trap's CA file too
        self.start(xml)
        self.assertTrue(wait_for(lambda: {m["cn"] for m in map(FOUND.match, self.lines()) if m}
                                 >= {"t1", "c1"}, 40), "not both targets found: %s"
                        % [l for l in self.lines() if WARNING.match(l)][:3])
        self.assertTrue(wait_for(lambda: self.work(0, time.time() + 1)["reports"] >= 2, 20))
        warnings = [l for l in self.lines() if WARNING.match(l)]
        self.assertFalse([l for l in warnings if "certificate" in l], warnings[:3])


if __name__ == "__main__":
    e2e_test.run_tests(e2e_test.parse_args()[1])
