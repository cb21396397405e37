#!/usr/bin/env python3
"""platformsim: a local stand-in for the platform that corvane watches.

It lets corvane run on one machine and gives end-to-end tests a real peer. Everything listens on
127.0.0.1 only. Default ports (examples/demo.xml points at these):

    18080  HTTP trap collector, plain HTTP  (PUT of JSON documents, any path)
    18443  HTTP trap collector, HTTPS       (same, over TLS)
    18203  Carbon plaintext-with-tags listener over TLS
    18081  web API, plain HTTP              (tag search and TRIX queries)

A port of 0 picks a free port; --ports-file then tells which ones were taken, as JSON:
    {"trap": P, "trap_tls": P, "carbon": P, "api": P, "control": P, "carbon_listeners": [P...],
     "certs": DIR, "ca": PATH, "pid": N}
The file is written (atomically) once every listener is up, and removed again at exit.

Samples written through a trap or Carbon become visible to the tag search after a delay (fixed
with --delay, or random per sample between --delay-min and --delay-max; --delay-for CN=SECONDS
fixes it for the samples of broker CN, so one target can be slow beside the others). The TRIX query answers
a synthetic history whose share of 1-valued periods is --history-fill.

API tokens: --auth-token TOKEN=ACCOUNT accepts TOKEN for the monitoring account ACCOUNT only:
its searches see that account's streams alone, and a query that names another account's
monitor-account tag is refused with 403. A bare TOKEN reads every account.

Fault injection: --fail-share answers that share of HTTP requests with 500 (--fail-on picks
which listeners), --slow delays HTTP answers, --drop-share accepts samples but never shows them.

Switched faults, turned on and off while a client runs, through the control listener (plain
HTTP on its own port, "control" in the ports file, so that it answers whatever the others do):
    PUT /fault {"key": K, "fault": F, ...}    sets the fault of K; "fault": null clears it
    GET /faults                                the faults in force
Keys and their faults:
    "api"          the web API (tag search and TRIX). "match": only requests whose decoded query
                   contains this text. Faults: "refuse" (the listener is closed, whatever the
                   match), "status" ("status": code), "slow" (answer after "seconds"), "garbage"
                   (200 with a body that is not JSON), "badtype" (200 with JSON of wrong types),
                   "deep" (200 with an array nested "depth" deep, default 50000), "huge" (200
                   with a valid JSON body of "megabytes", default 50).
    "trap:PATH"    HTTP trap requests whose path starts with PATH, on both trap listeners.
                   Faults: "status" ("status": code), "hang" (no answer until the fault is
                   cleared or "seconds" pass, then the connection closes), "reset" (the
                   connection is reset), "cut-headers" (a status line and half a header, then
                   the connection closes). A faulted sample is not stored.
    "samples:TEXT" samples written through a trap or Carbon whose stream name
                   ("name|ST[tag:value,...]") contains TEXT ("samples:" for all), whatever
                   their listener. Faults: "stall" (accepted but never made visible, as a
                   stalled pipeline), "delay" (visible after "seconds" instead of the usual
                   delay, as a slow one), "drop" (each accepted but never made visible at
                   random, with the chance "share", default 0.5, as a lossy one; with "every":
                   N, the Nth, 2Nth, ... sample the fault matches instead). Only samples written while the fault holds are
                   affected; of several keys that match a sample, one holds.
    "carbon", "carbon2", ...   one Carbon listener (--carbon-listeners makes more). Faults:
                   "refuse" (the listener is closed), "untrusted" (a certificate from a CA
                   nobody trusts), "wrong-host" (a certificate of the right CA for another
                   name), "cut" (the connection is reset in the middle of the first line; the
                   line is not stored).

Output: one readable line per thing received, on stdout, flushed. --record FILE appends every
request as one JSON line: kind, listener, method, path, query, headers in order, body, status;
a trap write of a sample also visible_in, its delay in seconds from receipt until searchable,
and visible_at, the Unix time from which it is.
GET /_sim/state on the API port (no headers needed) answers what was received so far.

TLS: a throw-away CA and a server certificate for 127.0.0.1/localhost are made with the openssl
tool at start in --certs DIR (ca.pem there is what corvane's CACertsFile should name).

It stops by itself after --max-seconds, and cleanly on SIGINT or SIGTERM. SIGINT is left alone
when it was ignored at start (as for a background job of a script), so that a script decides
when this process stops.
"""

import argparse
import base64
import http.server
import json
import os
import random
import re
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

DEFAULT_TRAP_PORT = 18080
DEFAULT_TRAP_TLS_PORT = 18443
DEFAULT_CARBON_PORT = 18203
DEFAULT_API_PORT = 18081
DEFAULT_APP_NAME = "corvane-demo"
DEFAULT_AUTH_TOKENS = ["demo-token-ops=ops", "demo-token-dev=dev"]

HOST = "127.0.0.1"
FIND_TAGS_PATH = "/orvexa/find/tags"
TRIX_PATH = "/api-proxy/orvexa/extension/lua/public/trix_v1"
STATE_PATH = "/_sim/state"
MAX_BODY = 1 << 20
MAX_CARBON_LINE = 1 << 16
SAMPLES_PER_STREAM = 1000
MAX_TRIX_PERIODS = 1_000_000
IO_TIMEOUT = 15.0


class Sim:
    """Shared state of all listeners: stored streams, counters, output and the record file."""

    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.rng = random.Random(args.seed)
        self.lock = threading.Lock()  # guards streams, seq, traps, counts, carbonLines, rng
        self.outLock = threading.Lock()  # keeps printed and recorded lines whole
        self.streams = {}
        self.seq = 0
        self.traps = {}
        self.counts = {}
        self.carbonLines = 0
        self.recordFile = open(args.record, "a", encoding="utf-8") if args.record else None
        self.failOn = {k.strip() for k in args.fail_on.split(",") if k.strip()}
        self.tokens = parseTokens(args.auth_token or DEFAULT_AUTH_TOKENS)  # token -> account
        self.delayFor = args.delay_for  # broker CN -> its fixed delay
        self.faultLock = threading.Lock()  # guards faults
        self.faults = {}  # key -> fault settings, see the module's text
        self.dropCounts = {}  # id of a "drop" fault with "every" -> samples it has matched
        self.faultChanged = threading.Condition(self.faultLock)
        self.listeners = {}  # name -> Listener
        self.tlsContexts = {}  # certificate kind -> server context

    # Switched faults.

    def fault(self, key, query=None):
        """The fault in force for key (and, for the API, that request's query), or None."""
        with self.faultLock:
            f = self.faults.get(key)
        if f is None:
            return None
        if query is not None and f.get("match") and f["match"] not in query:
            return None
        return f

    def trapFault(self, path):
        """The key and fault in force for a trap request to path, or (None, None)."""
        with self.faultLock:
            for key, f in self.faults.items():
                if key.startswith("trap:") and path.startswith(key[5:]):
                    return key, f
        return None, None

    def sampleFault(self, stream):
        """The fault in force for samples of stream, or None."""
        with self.faultLock:
            for key, f in self.faults.items():
                if key.startswith("samples:") and key[8:] in stream:
                    return f
        return None

    def setFault(self, key, f):
        if f is not None and f.get("fault") is None:
            f = None
        if f is not None and f["fault"] == "huge":
            hugeBody(int(f.get("megabytes", 50)))  # made now: the first answer is not late
        with self.faultLock:
            old = self.faults.pop(key, None)
            self.dropCounts.pop(id(old), None)
            if f is not None:
                self.faults[key] = f
            self.faultChanged.notify_all()
        listener = self.listeners.get(key)
        if listener is not None:
            if f is not None and f["fault"] == "refuse":
                listener.close()
            else:
                listener.open()
        self.say("fault    %s %s" % (key, json.dumps(f) if f else "cleared"))

    def waitFaultCleared(self, key, seconds):
        """Waits until key's fault changes, seconds pass or the simulator stops."""
        deadline = time.monotonic() + seconds
        with self.faultLock:
            f = self.faults.get(key)
            while self.faults.get(key) is f and not self.stop.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.faultChanged.wait(min(left, 0.2))

    # Output.

    def say(self, text):
        if self.args.quiet:
            return
        if self.args.timestamps:
            now = time.time()
            text = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d " % (
                int(now * 1000) % 1000) + text
        with self.outLock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def record(self, entry):
        with self.lock:
            self.counts[entry["kind"]] = self.counts.get(entry["kind"], 0) + 1
        line = json.dumps(entry, ensure_ascii=False)
        with self.outLock:
            if self.recordFile is not None:  # closed at shutdown
                self.recordFile.write(line + "\n")
                self.recordFile.flush()

    # Randomness; one generator so that --seed makes a run repeatable.

    def chance(self, share):
        if share <= 0:
            return False
        with self.lock:
            return self.rng.random() < share

    def visibilityDelay(self, tags=()):
        a = self.args
        cn = dict(tags).get("broker-cn")
        if cn in self.delayFor:
            return self.delayFor[cn]
        if a.delay_min is not None or a.delay_max is not None:
            lo = a.delay_min if a.delay_min is not None else 0.0
            hi = a.delay_max if a.delay_max is not None else lo
            with self.lock:
                return self.rng.uniform(lo, hi)
        return a.delay

    # Stored samples.

    def addSample(self, name, tags, value, timeMs):
        """Stores one value; returns (delay until visible, dropped)."""
        dropped = self.chance(self.args.drop_share)
        delay = self.visibilityDelay(tags)
        f = self.sampleFault(streamName(name, tags))
        if f is not None and f["fault"] == "stall":
            dropped = True
        elif f is not None and f["fault"] == "drop" and "every" in f:
            with self.faultLock:
                n = self.dropCounts[id(f)] = self.dropCounts.get(id(f), 0) + 1
            dropped = dropped or n % int(f["every"]) == 0
        elif f is not None and f["fault"] == "drop":
            dropped = dropped or self.chance(float(f.get("share", 0.5)))
        elif f is not None and f["fault"] == "delay":
            delay = float(f.get("seconds", 60))
        visibleAt = time.monotonic() + delay
        key = (name, tuple(tags))
        with self.lock:
            self.seq += 1
            stream = self.streams.setdefault(key, [])
            if not dropped:
                stream.append((timeMs, self.seq, value, visibleAt))
                if len(stream) > SAMPLES_PER_STREAM:
                    del stream[0]
        return delay, dropped

    def findTags(self, terms, latest, account=None):
        """Streams matching terms; with account, only those of that monitoring account."""
        now = time.monotonic()
        results = []
        with self.lock:
            items = [(k, list(v)) for k, v in self.streams.items()]
        for (name, tags), samples in items:
            if not matches(name, tags, terms):
                continue
            if account is not None and dict(tags).get("monitor-account") != account:
                continue
            visible = sorted(s for s in samples if s[3] <= now)
            if not visible:
                continue
            newest = visible[-latest:] if latest > 0 else []
            metric = streamName(name, tags)
            result = {
                "uuid": str(uuid.uuid5(uuid.NAMESPACE_URL, "platformsim:" + metric)),
                "check_tags": ["%s:%s" % kv for kv in tags],
                "metric_name": metric,
                "type": "numeric",
                "egress_function": "average",
                "account_id": self.args.account_id,
            }
            if latest > 0:
                result["latest"] = {"numeric": [[s[0], s[2]] for s in newest]}
            results.append(result)
        return results

    def noteTrap(self, path, kind):
        with self.lock:
            t = self.traps.setdefault(path, {"count": 0, "kinds": {}})
            t["count"] += 1
            t["kinds"][kind] = t["kinds"].get(kind, 0) + 1

    def state(self):
        now = time.monotonic()
        with self.lock:
            return {
                "traps": json.loads(json.dumps(self.traps)),
                "carbon_lines": self.carbonLines,
                "requests": dict(self.counts),
                "streams": [{
                    "metric_name": streamName(name, tags),
                    "stored": len(samples),
                    "visible": sum(1 for s in samples if s[3] <= now),
                } for (name, tags), samples in self.streams.items()],
            }


def streamName(name, tags):
    if not tags:
        return name
    return "%s|ST[%s]" % (name, ",".join("%s:%s" % kv for kv in tags))


def parseStreamName(member):
    """Splits "name|ST[k:v,...]" into the name and its ordered tags."""
    m = re.fullmatch(r"([^|]*)\|ST\[(.*)\]", member, re.S)
    if not m:
        return member, []
    tags = []
    for part in m.group(2).split(","):
        k, _, v = part.partition(":")
        tags.append((k, v))
    return m.group(1), tags


def parseTagQuery(q):
    """Parses and(k:v,...) or a single k:v into (key, value) terms; __name is the metric."""
    q = q.strip()
    m = re.fullmatch(r"and\((.*)\)", q, re.S)
    body = m.group(1) if m else q
    terms = []
    for part in body.split(","):
        k, sep, v = part.strip().partition(":")
        if not sep or not k:
            raise ValueError("unsupported tag query term %r" % part)
        terms.append((k, v))
    return terms


def parseTokens(bindings):
    """TOKEN=ACCOUNT binds a token to one monitoring account; a bare TOKEN reads every account."""
    tokens = {}
    for binding in bindings:
        token, sep, account = binding.partition("=")
        tokens[token] = account if sep else None
    return tokens


def otherAccount(terms, account):
    """The monitoring account that terms name other than account, or None."""
    for k, v in terms:
        if k == "monitor-account" and account is not None and v != account:
            return v
    return None


def matches(name, tags, terms):
    d = dict(tags)
    for k, v in terms:
        if k == "__name":
            if name != v:
                return False
        elif d.get(k) != v:
            return False
    return True


def refuseConstant(name):
    raise ValueError("%s is not JSON" % name)


def isNumber(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def targetText(tags):
    d = dict(tags)
    return "%s/%s/%s" % (d.get("broker-cn", "?"), d.get("broker-name", "?"),
                         d.get("monitor-account", "?"))


def classify(tags, isObject):
    d = dict(tags)
    if not isObject and "host" in d:
        return "heartbeat"
    sig = d.get("signal")
    if isObject and sig in ("latency", "history"):
        return sig
    if sig == "epoch":
        return "sample"
    return "metric"


def bodyFields(raw):
    try:
        return {"body": raw.decode("utf-8")}
    except UnicodeDecodeError:
        return {"body_base64": base64.b64encode(raw).decode("ascii")}


def fmtNumber(v):
    return str(v) if isinstance(v, int) else repr(v)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IO_TIMEOUT

    def version_string(self):
        return "platformsim"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(IO_TIMEOUT)
            self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 (name fixed by the base class)
        pass

    @property
    def sim(self):
        return self.server.sim

    def readBody(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline(100).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1000).strip():
                        pass
                    return out
                if len(out) + size > MAX_BODY:
                    raise ValueError("body too large")
                out += self.rfile.read(size)
                self.rfile.readline(10)
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n > 0 else b""

    def answer(self, status, body, contentType="text/plain; charset=utf-8"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            contentType = "application/json"
        self.status = status
        self.pending = (status, contentType, body if isinstance(body, bytes) else
                        body.encode("utf-8", "surrogateescape"))

    def flushAnswer(self):
        status, contentType, data = self.pending
        self.send_response(status)
        self.send_header("Content-Type", contentType)
        self.send_header("Content-Length", str(len(data)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def entry(self, kind, raw):
        u = urllib.parse.urlsplit(self.path)
        e = {
            "time": time.time(),
            "kind": kind,
            "listener": self.server.listenerName,
            "method": self.command,
            "path": u.path,
            "query": u.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        e.update(bodyFields(raw))
        return e

    def faults(self, area):
        """Applies --slow and --fail-share; returns True when the request was failed."""
        a = self.sim.args
        if a.slow > 0 and self.sim.chance(a.slow_share):
            self.sim.stop.wait(a.slow)
        if area in self.sim.failOn and self.sim.chance(a.fail_share):
            self.answer(500, "simulated failure")
            self.sim.say("fail     500 %s %s" % (self.command, self.path))
            return True
        return False

    def handle_one_request(self):
        self.status = 0
        self.pending = None
        self.fault = None
        self.visibleIn = self.visibleAt = None
        super().handle_one_request()

    def serve(self):
        raw = b""
        kind = self.server.listenerName
        try:
            raw = self.readBody()
        except (ValueError, OSError) as err:
            self.close_connection = True
            self.answer(413 if "large" in str(err) else 400, "bad request body: %s" % err)
        else:
            try:
                kind = self.dispatch(raw)
            except Exception as err:  # a fault of this program; the peer still gets an answer
                self.close_connection = True
                self.answer(500, "platformsim internal error: %r" % err)
                self.sim.say("error    %s %s: %r" % (self.command, self.path, err))
        # Recorded before the answer goes out: a client that has its answer finds its request
        # in the record file.
        entry = dict(self.entry(kind, raw), status=self.status)
        if self.fault:
            entry["fault"] = self.fault
        if self.visibleIn is not None:
            entry["visible_in"] = self.visibleIn  # seconds from its receipt until searchable
            entry["visible_at"] = self.visibleAt  # Unix time from which it is searchable
        self.sim.record(entry)
        if self.pending is not None:
            self.flushAnswer()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = lambda self: self.serve()


class TrapHandler(Handler):
    """HTTP trap collector: a PUT of one JSON object of metric members, to any path."""

    def dispatch(self, raw):
        path = urllib.parse.urlsplit(self.path).path
        if self.command != "PUT":
            self.answer(405, "traps take PUT")
            return "httptrap"
        if self.switchedFault(path) or self.faults("trap"):
            return "httptrap"
        try:
            doc = json.loads(raw.decode("utf-8"), parse_constant=refuseConstant)
            if not isinstance(doc, dict):
                raise ValueError("document is not a JSON object")
            members = []
            for member, val in doc.items():
                isObject = isinstance(val, dict)
                value = val.get("_value") if isObject else val
                if not isNumber(value):
                    raise ValueError("member %r has no numeric value" % member)
                members.append((member, value, isObject))
        except ValueError as err:  # also JSON and UTF-8 decoding errors
            self.answer(400, "bad trap document: %s" % err)
            self.sim.say("reject   400 PUT %s: %s" % (path, err))
            return "httptrap"
        self.answer(200, "OK")
        for member, value, isObject in members:
            name, tags = parseStreamName(member)
            kind = classify(tags, isObject)
            self.sim.noteTrap(path, kind)
            stored = time.time()
            delay, dropped = self.sim.addSample(name, tags, value, int(stored * 1000))
            self.sim.say(describe(kind, "httptrap", name, tags, value, delay, dropped, path))
            if kind == "sample" and not dropped:
                self.visibleIn, self.visibleAt = delay, stored + delay
        return "httptrap"


    def switchedFault(self, path):
        """Acts out the trap fault in force for path; returns True when the request was
        faulted (then nothing is stored)."""
        key, f = self.sim.trapFault(path)
        if f is None:
            return False
        name = f["fault"]
        self.fault = name
        self.close_connection = True
        self.sim.say("fault    %s PUT %s" % (name, path))
        if name == "status":
            self.answer(int(f.get("status", 500)), "switched fault")
        elif name == "hang":
            self.sim.waitFaultCleared(key, float(f.get("seconds", 60)))
        elif name == "reset":
            resetConnection(self.connection)
        elif name == "cut-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Ty")
            self.wfile.flush()
        else:
            self.fault = None
            return False
        return True


def resetConnection(sock):
    """Closes sock so that the peer sees a reset, not an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if isinstance(sock, ssl.SSLSocket):
            os.close(sock.detach())  # no close_notify: the reset is all the peer gets
        else:
            sock.close()
    except OSError:
        pass


def describe(kind, via, name, tags, value, delay, dropped, path):
    where = "  -> %s" % path if path else ""
    if kind == "heartbeat":
        return "heartbeat host=%s%s" % (dict(tags).get("host", "?"), where)
    if kind == "latency":
        return "latency  %s  %.3fs%s" % (targetText(tags), value, where)
    if kind == "history":
        return "history  %s  %.4f%s" % (targetText(tags), value, where)
    visible = "never visible (dropped)" if dropped else "visible in %.2fs" % delay
    if kind == "sample":
        return "sample   %s %s %s value=%s  %s%s" % (via, name, targetText(tags), fmtNumber(value),
                                                     visible, where)
    return "metric   %s %s value=%s  %s%s" % (via, streamName(name, tags), fmtNumber(value),
                                              visible, where)


class APIHandler(Handler):
    """Web API: the tag search and the TRIX query, both behind the two request headers."""

    def dispatch(self, raw):
        u = urllib.parse.urlsplit(self.path)
        if u.path == STATE_PATH:
            self.answer(200, self.sim.state())
            return "state"
        if u.path.endswith(FIND_TAGS_PATH):
            kind = "find"
        elif u.path.endswith(TRIX_PATH):
            kind = "trix"
        else:
            self.answer(404, {"error": "no such API: %s" % u.path})
            return "api"
        if self.command != "GET":
            self.answer(405, {"error": "GET only"})
            return kind
        if self.switchedFault(urllib.parse.unquote_plus(u.query)):
            return kind
        if self.faults("api") or not self.authorised():
            return kind
        account = self.sim.tokens[self.headers.get("X-Telvanta-Auth-Token")]
        qs = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        try:
            if kind == "find":
                self.findTags(qs, account)
            else:
                self.trix(qs, account)
        except ValueError as err:
            self.answer(400, {"error": str(err)})
            self.sim.say("reject   400 %s: %s" % (kind, err))
        return kind

    def switchedFault(self, query):
        """Answers as the API fault in force says; returns True when the request was faulted."""
        f = self.sim.fault("api", query)
        if f is None:
            return False
        name = f["fault"]
        self.fault = name
        if name == "slow":
            self.sim.waitFaultCleared("api", float(f.get("seconds", 10)))
            self.fault = None
            return False
        if name == "status":
            self.answer(int(f.get("status", 500)), {"error": "switched fault"})
        elif name == "garbage":
            self.answer(200, "<html><body>502 Bad Gateway</body></html>\x00\xff")
        elif name == "badtype":
            self.answer(200, [{"uuid": 7, "check_tags": "broker-cn:x", "account_id": "one",
                               "latest": {"numeric": "none"}}])
        elif name == "deep":
            depth = int(f.get("depth", 50000))
            self.answer(200, '[{"latest":{"numeric":' + "[" * depth + "]" * depth + "}}]")
        elif name == "huge":
            self.answer(200, hugeBody(int(f.get("megabytes", 50))), "application/json")
        else:
            return False
        self.sim.say("fault    %s api %s" % (name, self.path.split("?")[0]))
        return True

    def authorised(self):
        sim = self.sim
        app = self.headers.get("X-Telvanta-App-Name")
        token = self.headers.get("X-Telvanta-Auth-Token")
        for name, value in (("X-Telvanta-App-Name", app), ("X-Telvanta-Auth-Token", token)):
            if value is None:
                self.answer(401, {"error": "missing header %s" % name})
                sim.say("reject   401 %s (no %s)" % (self.path.split("?")[0], name))
                return False
        if app != sim.args.app_name or token not in sim.tokens:
            self.answer(403, {"error": "application name or token not accepted"})
            why = "token not accepted" if token not in sim.tokens else "app %r not accepted" % app
            sim.say("reject   403 %s (%s)" % (self.path.split("?")[0], why))
            return False
        return True

    def refusedAccount(self, terms, account):
        """Answers 403 when the query names an account the request's token is not for."""
        other = otherAccount(terms, account)
        if other is None:
            return False
        self.answer(403, {"error": "token not accepted for account %s" % other})
        self.sim.say("reject   403 %s (token of %s, query of %s)" % (self.path.split("?")[0],
                                                                     account, other))
        return True

    def findTags(self, qs, account=None):
        query = one(qs, "query")
        terms = parseTagQuery(query)
        latest = intParam(qs, "latest", 0)
        if not 0 <= latest <= 2:
            raise ValueError("latest must be 0, 1 or 2")
        if self.refusedAccount(terms, account):
            return
        results = self.sim.findTags(terms, latest, account)
        self.answer(200, results)
        newest = []
        for r in results:
            newest += [fmtNumber(row[1]) for row in r.get("latest", {}).get("numeric", [])]
        self.sim.say("find     %s -> %d result(s)%s" % (query, len(results),
                                                       ", latest " + " ".join(newest)
                                                       if newest else ""))

    def trix(self, qs, account=None):
        text = one(qs, "query")
        start = intParam(qs, "start")
        end = intParam(qs, "end")
        period = intParam(qs, "period")
        fmt = one(qs, "format")
        if fmt != "DF4":
            raise ValueError("unsupported format %r" % fmt)
        if period <= 0 or end <= start:
            raise ValueError("need period > 0 and start < end")
        count = (end - start + period - 1) // period
        if count > MAX_TRIX_PERIODS:
            raise ValueError("too many periods")
        m = re.fullmatch(r"#min_period=(\d+)\n(.*)", text, re.S)
        expr = m.group(2) if m else text
        q = re.fullmatch(r"find:count\('([^']*)',\s*'([^']*)'\)", expr.strip())
        if not q:
            raise ValueError("unsupported TRIX query %r" % expr)
        terms = parseTagQuery(q.group(2))
        if self.refusedAccount(terms, account):
            return
        ones = round(self.sim.args.history_fill * count)
        # Spread the ones evenly so that any sub-window has about the same share.
        data = [((i + 1) * ones) // count - (i * ones) // count for i in range(count)]
        self.answer(200, {
            "version": "DF4",
            "head": {"count": count, "start": start, "period": period},
            "meta": [{"kind": "numeric", "label": expr,
                      "tags": ["__name:%s" % q.group(1)] + ["%s:%s" % t for t in terms]}],
            "data": [data],
        })
        self.sim.say("trix     %s %s  %d periods of %ds, sum %d" % (q.group(1), q.group(2), count,
                                                                      period, ones))


_hugeBodies = {}


def hugeBody(megabytes):
    """A valid tag-search answer of about megabytes MB: results of one long metric name each."""
    if megabytes not in _hugeBodies:
        item = b'{"uuid":"x","metric_name":"' + b"m" * 65000 + b'"}'
        n = max(1, megabytes * (1 << 20) // (len(item) + 1))
        _hugeBodies[megabytes] = b"[" + b",".join([item] * n) + b"]"
    return _hugeBodies[megabytes]


def one(qs, name):
    vals = qs.get(name)
    if not vals:
        raise ValueError("missing parameter %s" % name)
    return vals[0]


def intParam(qs, name, default=None):
    if name not in qs and default is not None:
        return default
    try:
        return int(one(qs, name))
    except ValueError:
        raise ValueError("parameter %s must be an integer" % name) from None


class CarbonHandler(socketserver.StreamRequestHandler):
    """Carbon listener: lines "name;tag=value;... value [epoch]" until the client closes."""

    timeout = IO_TIMEOUT

    def setup(self):
        self.request.settimeout(IO_TIMEOUT)
        self.request.do_handshake()
        super().setup()

    def handle(self):
        sim = self.server.sim
        sni = getattr(self.request, "sim_sni", None)
        f = sim.fault(self.server.listenerName)
        if f is not None and f["fault"] == "cut":
            part = self.rfile.read(8)
            sim.record({"time": time.time(), "kind": "carbon-cut", "listener":
                        self.server.listenerName, "method": "", "path": "", "query": "",
                        "headers": [], "sni": sni, "fault": "cut",
                        **bodyFields(part)})
            sim.say("fault    cut %s after %d bytes" % (self.server.listenerName, len(part)))
            resetConnection(self.request)
            return
        while True:
            line = self.rfile.readline(MAX_CARBON_LINE)
            if not line:
                return
            with sim.lock:
                sim.carbonLines += 1
            entry = {"time": time.time(), "kind": "carbon", "listener": "carbon", "method": "",
                     "path": "", "query": "", "headers": [], "sni": sni}
            entry.update(bodyFields(line))
            sim.record(entry)
            self.line(sim, line)

    def line(self, sim, raw):
        text = raw.decode("utf-8", "replace")
        fields = text.rstrip("\n").split(" ")
        try:
            if not text.endswith("\n") or len(fields) not in (2, 3):
                raise ValueError("want name, value and optional epoch, ending in a line feed")
            path = fields[0].split(";")
            name, tags = path[0], []
            for t in path[1:]:
                k, sep, v = t.partition("=")
                if not sep or not k or not v:
                    raise ValueError("bad tag %r" % t)
                tags.append((k, v))
            value = parseNumber(fields[1])
            epoch = int(fields[2]) if len(fields) == 3 else None
        except ValueError as err:
            sim.say("reject   carbon line %r: %s" % (text, err))
            return
        timeMs = epoch * 1000 if epoch is not None else int(time.time() * 1000)
        delay, dropped = sim.addSample(name, tags, value, timeMs)
        kind = "sample" if dict(tags).get("signal") == "epoch" else "metric"
        text = describe(kind, "carbon", name, tags, value, delay, dropped, "")
        if epoch is not None:
            text += "  epoch=%d" % epoch
        sim.say(text)


def parseNumber(s):
    if re.fullmatch(r"[-+]?\d+", s):
        return int(s)
    v = float(s)  # raises ValueError for anything else
    if v != v or v in (float("inf"), float("-inf")):
        raise ValueError("value %r is not finite" % s)
    return v


class TLSMixin:
    """Wraps accepted sockets; the handshake runs on the handler's thread, not the accept loop."""

    tlsContext = None

    def server_activate(self):
        self.conns = set()
        self.connsLock = threading.Lock()
        super().server_activate()

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tlsContext is not None:
            ctx = self.tlsContext
            f = self.sim.fault(self.listenerName)
            if f is not None and f["fault"] in self.sim.tlsContexts:
                ctx = self.sim.tlsContexts[f["fault"]]
            sock = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self.connsLock:
            self.conns.add(sock)
        return sock, addr

    def shutdown_request(self, request):
        with self.connsLock:
            self.conns.discard(request)
        super().shutdown_request(request)

    def dropConnections(self):
        """Ends the connections still open, kept-alive ones included, as a server that goes
        down does."""
        with self.connsLock:
            conns, self.conns = self.conns, set()
        for sock in conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ssl.SSLError, OSError)):
            self.sim.say("error    %s from %s:%d: %s" % (self.listenerName, client_address[0],
                                                         client_address[1], err))
            return
        super().handle_error(request, client_address)


class HTTPListener(TLSMixin, http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # socketserver's backlog of 5 drops the connections of a cycle's burst of writes, whose
    # clients then retry a second later: a delay of this stand-in, not the platform's.
    request_queue_size = 128


class CarbonListener(TLSMixin, socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """Switches faults: PUT /fault with a JSON object, GET /faults."""

    protocol_version = "HTTP/1.1"
    timeout = IO_TIMEOUT

    def log_message(self, format, *args):  # noqa: A002 (name fixed by the base class)
        pass

    def reply(self, status, doc):
        data = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/faults":
            return self.reply(404, {"error": "no such path"})
        with self.server.sim.faultLock:
            self.reply(200, dict(self.server.sim.faults))

    def do_PUT(self):
        sim = self.server.sim
        if self.path != "/fault":
            return self.reply(404, {"error": "no such path"})
        try:
            n = int(self.headers.get("Content-Length") or 0)
            doc = json.loads(self.rfile.read(n).decode("utf-8")) if n <= MAX_BODY else None
            key = doc["key"]
            fault = doc.get("fault")
            known = {"api": API_FAULTS, "trap": TRAP_FAULTS, "carbon": CARBON_FAULTS,
                     "samples": SAMPLE_FAULTS}
            kind = key.partition(":")[0] if key.startswith(("trap:", "samples:")) else (
                "carbon" if key.startswith("carbon") else key)
            if (kind not in known or (kind == "carbon" and key not in sim.listeners)
                    or key == "samples"):
                raise ValueError("unknown key %r" % key)
            if fault is not None and fault not in known[kind]:
                raise ValueError("unknown fault %r for %s" % (fault, key))
        except (ValueError, KeyError, TypeError, AttributeError) as err:
            return self.reply(400, {"error": "bad fault: %s" % err})
        sim.setFault(key, doc if fault is not None else None)
        self.reply(200, {"key": key, "fault": fault})


API_FAULTS = ("refuse", "status", "slow", "garbage", "badtype", "deep", "huge")
TRAP_FAULTS = ("status", "hang", "reset", "cut-headers")
CARBON_FAULTS = ("refuse", "untrusted", "wrong-host", "cut")
SAMPLE_FAULTS = ("stall", "delay", "drop")


class Listener:
    """One listening server that can be closed (connections are then refused) and opened again
    on the same port."""

    def __init__(self, sim, name, port, cls, handler, tlsContext):
        self.sim, self.name, self.cls, self.handler = sim, name, cls, handler
        self.tlsContext = tlsContext
        self.lock = threading.Lock()  # guards srv, thread
        self.srv = None
        self.thread = None
        self.port = port
        self.open()

    def open(self):
        with self.lock:
            if self.srv is not None:
                return
            srv = self.cls((HOST, self.port), self.handler)
            srv.sim = self.sim
            srv.listenerName = self.name
            srv.tlsContext = self.tlsContext
            self.port = srv.server_address[1]
            self.srv = srv
            self.thread = threading.Thread(target=srv.serve_forever,
                                           kwargs={"poll_interval": 0.2}, name=self.name,
                                           daemon=True)
            self.thread.start()

    def close(self):
        with self.lock:
            srv, self.srv = self.srv, None
        if srv is not None:
            srv.shutdown()
            srv.server_close()
            srv.dropConnections()


def makeCerts(directory, intermediate=False):
    """Writes a throw-away CA (ca.pem, ca.key) and a server certificate for 127.0.0.1 and
    localhost (server.pem, server.key) signed by it; with intermediate, signed by an issuing
    CA (intermediate.pem) that the CA signed, and server.pem holds the leaf and that issuer."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *cmd: subprocess.run(  # noqa: E731
        ["openssl", *cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.tmp"), "-days", "30",
        "-subj", "/CN=platformsim throw-away CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("server.ext"), "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    issuer, issuerKey = p("ca.tmp"), p("ca.key")
    if intermediate:
        run("req", *ec, "-keyout", p("intermediate.key"), "-out", p("intermediate.csr"),
            "-subj", "/CN=platformsim throw-away issuing CA")
        with open(p("intermediate.ext"), "w", encoding="ascii") as f:
            f.write("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                    "keyUsage=critical,keyCertSign,cRLSign\n")
        run("x509", "-req", "-in", p("intermediate.csr"), "-CA", p("ca.tmp"), "-CAkey",
            p("ca.key"), "-CAcreateserial", "-out", p("intermediate.pem"), "-days", "30",
            "-extfile", p("intermediate.ext"))
        issuer, issuerKey = p("intermediate.pem"), p("intermediate.key")
    run("x509", "-req", "-in", p("server.csr"), "-CA", issuer, "-CAkey", issuerKey,
        "-CAcreateserial", "-out", p("server.pem"), "-days", "30", "-extfile", p("server.ext"))
    if intermediate:
        with open(p("server.pem"), "a", encoding="ascii") as out, \
                open(p("intermediate.pem"), encoding="ascii") as inter:
            out.write(inter.read())
    # For the certificate faults: the right names from a CA nobody trusts, and the right CA
    # for a name nobody dials.
    run("req", "-x509", *ec, "-keyout", p("untrusted.key"), "-out", p("untrusted.pem"),
        "-days", "30", "-subj", "/CN=localhost",
        "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost")
    run("req", *ec, "-keyout", p("wronghost.key"), "-out", p("wronghost.csr"),
        "-subj", "/CN=wrong.invalid")
    with open(p("wronghost.ext"), "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:wrong.invalid\n")
    run("x509", "-req", "-in", p("wronghost.csr"), "-CA", p("ca.tmp"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("wronghost.pem"), "-days", "30",
        "-extfile", p("wronghost.ext"))
    for name in ("server.csr", "server.ext", "ca.srl", "wronghost.csr", "wronghost.ext",
                 "intermediate.csr", "intermediate.ext", "intermediate.srl"):
        if os.path.exists(p(name)):
            os.remove(p(name))
    os.replace(p("ca.tmp"), p("ca.pem"))  # ca.pem appears only once the set is complete
    return p("ca.pem"), p("server.pem"), p("server.key")


def parseArgs(argv):
    ap = argparse.ArgumentParser(description="Local stand-in for the platform corvane watches.")
    ap.add_argument("--trap-port", type=int, default=DEFAULT_TRAP_PORT)
    ap.add_argument("--trap-tls-port", type=int, default=DEFAULT_TRAP_TLS_PORT)
    ap.add_argument("--carbon-port", type=int, default=DEFAULT_CARBON_PORT)
    ap.add_argument("--api-port", type=int, default=DEFAULT_API_PORT)
    ap.add_argument("--control-port", type=int, default=0,
                    help="port of the fault switch (default: a free one)")
    ap.add_argument("--carbon-listeners", type=int, default=1,
                    help="Carbon listeners to run: carbon, carbon2, ... (default %(default)s); "
                    "the others take free ports")
    ap.add_argument("--ports-file", help="write the ports taken here as JSON once ready")
    ap.add_argument("--certs", help="directory for the throw-away certificates "
                    "(default: a temporary directory removed at exit)")
    ap.add_argument("--intermediate", action="store_true",
                    help="sign the server certificate by an issuing CA (intermediate.pem in the "
                    "certificates' directory, \"intermediate\" in the ports file) and send it "
                    "with the leaf")
    ap.add_argument("--app-name", default=DEFAULT_APP_NAME,
                    help="expected X-Telvanta-App-Name (default %(default)s)")
    ap.add_argument("--auth-token", action="append",
                    help="an accepted X-Telvanta-Auth-Token, as TOKEN=ACCOUNT to let it read only "
                    "the monitoring account ACCOUNT (searches show only that account's streams, "
                    "a query naming another account is refused with 403), or as TOKEN to let it "
                    "read every account; repeatable (default: %s)"
                    % ", ".join(DEFAULT_AUTH_TOKENS))
    ap.add_argument("--account-id", type=int, default=1, help="account_id in tag search results")
    ap.add_argument("--delay", type=float, default=2.0,
                    help="seconds until a written sample is searchable (default %(default)s)")
    ap.add_argument("--delay-min", type=float, help="random delay per sample: lower bound")
    ap.add_argument("--delay-max", type=float, help="random delay per sample: upper bound")
    ap.add_argument("--delay-for", action="append", default=[], metavar="CN=SECONDS",
                    help="the delay of broker CN's samples, whatever the others'; repeatable")
    ap.add_argument("--history-fill", type=float, default=0.75,
                    help="share of TRIX periods that hold 1 (default %(default)s)")
    ap.add_argument("--fail-share", type=float, default=0.0,
                    help="share of HTTP requests answered with 500")
    ap.add_argument("--fail-on", default="trap,api",
                    help="listeners that --fail-share applies to: trap, api (default %(default)s)")
    ap.add_argument("--slow", type=float, default=0.0, help="seconds to wait before answering")
    ap.add_argument("--slow-share", type=float, default=1.0,
                    help="share of HTTP requests that --slow applies to (default %(default)s)")
    ap.add_argument("--drop-share", type=float, default=0.0,
                    help="share of samples accepted but never made visible")
    ap.add_argument("--seed", type=int, help="seed of the random choices")
    ap.add_argument("--record", help="append every request to this file as a JSON line")
    ap.add_argument("--max-seconds", type=float, help="stop after this many seconds")
    ap.add_argument("--timestamps", action="store_true", help="start output lines with the time")
    ap.add_argument("--quiet", action="store_true", help="print only the ready and stop lines")
    args = ap.parse_args(argv)
    for name in ("fail_share", "drop_share", "slow_share", "history_fill"):
        if not 0.0 <= getattr(args, name) <= 1.0:
            ap.error("--%s must lie between 0 and 1" % name.replace("_", "-"))
    for name in ("delay", "delay_min", "delay_max", "slow"):
        if (getattr(args, name) or 0) < 0:
            ap.error("--%s must not be negative" % name.replace("_", "-"))
    if (args.delay_min is not None and args.delay_max is not None
            and args.delay_max < args.delay_min):
        ap.error("--delay-max must not be below --delay-min")
    delays = {}
    for d in args.delay_for:
        cn, eq, secs = d.rpartition("=")
        try:
            delays[cn] = float(secs)
        except ValueError:
            eq = ""
        if not eq or not cn or delays[cn] < 0:
            ap.error("--delay-for takes CN=SECONDS with SECONDS not negative: %r" % d)
    args.delay_for = delays
    return args


def main(argv):
    args = parseArgs(argv)
    sim = Sim(args)
    stopReason = ["max-seconds"]

    def onSignal(signum, _frame):
        stopReason[0] = signal.Signals(signum).name
        sim.stop.set()

    signal.signal(signal.SIGTERM, onSignal)
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, onSignal)

    tmpCerts = None
    certDir = args.certs
    if certDir is None:
        tmpCerts = tempfile.TemporaryDirectory(prefix="platformsim-certs-")
        certDir = tmpCerts.name
    try:
        caPath, certPath, keyPath = makeCerts(certDir, args.intermediate)
    except (OSError, subprocess.CalledProcessError) as err:
        detail = getattr(err, "stderr", b"") or b""
        sys.stderr.write("platformsim: cannot make certificates in %s: %s %s\n"
                         % (certDir, err, detail.decode("utf-8", "replace")))
        return 1
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certPath, keyPath)
    ctx.sni_callback = lambda sock, name, _ctx: setattr(sock, "sim_sni", name)
    for kind, stem in (("untrusted", "untrusted"), ("wrong-host", "wronghost")):
        other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        other.load_cert_chain(os.path.join(certDir, stem + ".pem"),
                              os.path.join(certDir, stem + ".key"))
        other.sni_callback = ctx.sni_callback
        sim.tlsContexts[kind] = other

    listeners = [
        ("trap", args.trap_port, HTTPListener, TrapHandler, False),
        ("trap_tls", args.trap_tls_port, HTTPListener, TrapHandler, True),
        ("carbon", args.carbon_port, CarbonListener, CarbonHandler, True),
        ("api", args.api_port, HTTPListener, APIHandler, False),
        ("control", args.control_port, HTTPListener, ControlHandler, False)]
    listeners += [("carbon%d" % i, 0, CarbonListener, CarbonHandler, True)
                  for i in range(2, args.carbon_listeners + 1)]
    try:
        for name, port, cls, handler, tls in listeners:
            sim.listeners[name] = Listener(sim, name, port, cls, handler, ctx if tls else None)
    except OSError as err:
        sys.stderr.write("platformsim: cannot listen: %s\n" % err)
        for listener in sim.listeners.values():
            listener.close()
        return 1

    ports = {name: l.port for name, l in sim.listeners.items()}
    info = dict(ports, certs=os.path.abspath(certDir), ca=os.path.abspath(caPath), pid=os.getpid())
    if args.intermediate:
        info["intermediate"] = os.path.abspath(os.path.join(certDir, "intermediate.pem"))
    info["carbon_listeners"] = [ports["carbon"]] + [
        ports["carbon%d" % i] for i in range(2, args.carbon_listeners + 1)]
    if args.ports_file:
        tmp = args.ports_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(info, f)
        os.replace(tmp, args.ports_file)
    with sim.outLock:
        print("platformsim ready: trap http://%s:%d  trap-tls https://%s:%d  carbon-tls %s:%d  "
              "api http://%s:%d/  ca %s" % (HOST, ports["trap"], HOST, ports["trap_tls"], HOST,
                                            ports["carbon"], HOST, ports["api"], info["ca"]),
              flush=True)

    deadline = None if args.max_seconds is None else time.monotonic() + args.max_seconds
    while not sim.stop.is_set():
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        sim.stop.wait(left)
    sim.stop.set()  # wakes handlers waiting out --slow

    # In parallel: quicker.
    stoppers = [threading.Thread(target=l.close) for l in sim.listeners.values()]
    for t in stoppers:
        t.start()
    for t in stoppers:
        t.join()
    if args.ports_file and os.path.exists(args.ports_file):
        os.remove(args.ports_file)
    if sim.recordFile is not None:
        with sim.outLock:
            sim.recordFile.close()
            sim.recordFile = None
    if tmpCerts is not None:
        tmpCerts.cleanup()
    with sim.outLock:
        print("platformsim stopped (%s)" % stopReason[0], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
