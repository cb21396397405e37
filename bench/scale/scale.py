#!/usr/bin/env python3
"""Scale benchmark: corvane against nginx on loopback, beside a reference client.

Usage: python3 bench/scale/scale.py --corvane PATH [--corvane-before PATH]
                                     [--quick | --long] [--only NAME ...] [--rtt MS[,MS...]]

Starts nginx (Debian's, with its stream module) in a temporary directory as a fast stand-in for
the platform: plain HTTP, HTTPS with session resumption offered, HTTPS without it, and Carbon
over TLS with and without resumption, each TLS listener offering TLS 1.2 only or 1.2 and 1.3.
Runs corvane on generated configurations and prints one table: each figure beside the before
binary's (measured in the same run, alternating) and beside the reference client's (refclient.cc)
where one exists. TLS rows are measured per protocol version and per OpenSSL configuration (the
machine's, and OpenSSL's defaults), with the resumed handshakes and groups that nginx logged. With --rtt, every connection to nginx
(corvane's and the reference client's) goes through tools/delayproxy with that round trip, and
one table is printed per round trip. Python standard library only.
"""

import argparse
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "configxml"))
import configxml  # noqa: E402 (the path above makes it importable)

CLK_TCK = os.sysconf("SC_CLK_TCK")
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
CPU_TARGETS = 50  # the CPU rows' targets at a 1 s period: canaries a second
# nginx's listeners. The unsuffixed TLS ones offer TLS 1.2 only, as the rows measured before TLS
# 1.3 was offered; the "13" ones offer 1.2 and 1.3, as real platforms do, so clients choose 1.3.
LISTENERS = ("http", "tls", "tls_nores", "carbon", "carbon_nores",
             "tls13", "tls13_nores", "carbon13", "carbon13_nores")
# Every TLS row is measured for each protocol version and for each OpenSSL configuration of the
# clients (corvane and the reference): the machine's, and OpenSSL's own defaults.
TLS_VERSIONS = ("1.2", "1.3")
OPENSSL_CONFS = (("machine", "machine's OpenSSL config", {}),
                 ("defaults", "OpenSSL defaults", {"OPENSSL_CONF": "/dev/null"}))
MEASURES = ["mem10k", "mem1k", "threads", "growth", "cpu", "trapsend", "capacity", "idle",
            "ceiling", "long"]

FOUND_BODY = '[{"metric_name":"corvane_canary","type":"numeric","latest":{"numeric":[[1,1e15]]}}]'
NEVER_BODY = '[{"metric_name":"corvane_canary","type":"numeric","latest":{"numeric":[[1,1]]}}]'
TRIX_BODY = ('{"version":"DF4","head":{"count":3,"start":0,"period":60},'
             '"meta":[{"kind":"numeric","label":"canary","tags":[]}],"data":[[1,1,0.5]]}')


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


# ---- processes -----------------------------------------------------------------------------

STARTED = []  # every process this script started, stopped by PID at the end


def spawn(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    STARTED.append(p)
    return p


def stop(p, sig=signal.SIGINT, wait=20):
    if p.poll() is None:
        try:
            p.send_signal(sig)
            p.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)
    if p in STARTED:
        STARTED.remove(p)


def stop_all():
    for p in list(STARTED):
        stop(p, signal.SIGTERM, 10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline, proc=None):
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


# ---- the platform --------------------------------------------------------------------------

class Platform:
    """nginx in its own directory, and the bench CA and server certificate."""

    def __init__(self, d):
        self.d = d
        # nginx listens on `listen`; clients are pointed at `ports`, the same ports or a delay
        # proxy's in front of them (route).
        self.listen = {k: free_port() for k in LISTENERS}
        self.ports = dict(self.listen)
        self.ca = os.path.join(d, "ca.pem")
        self.http_log = os.path.join(d, "tls-http.log")
        self.stream_log = os.path.join(d, "tls-stream.log")
        self.proc = None

    def make_certs(self):
        d = self.d
        run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True,
                                        timeout=60)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/ca.key", "-out",
            self.ca, "-days", "30", "-subj", "/CN=corvane bench CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/server.key", "-out",
            f"{d}/server.csr", "-subj", "/CN=127.0.0.1")
        with open(f"{d}/server.ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", f"{d}/server.csr", "-CA", self.ca, "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "30", "-extfile",
            f"{d}/server.ext")

    def conf(self):
        d, p = self.d, self.listen
        locations = f"""
    location /trap/ {{ return 200 ""; }}
    location = /found/orvexa/find/tags {{ return 200 '{FOUND_BODY}'; }}
    location = /never/orvexa/find/tags {{ return 200 '{NEVER_BODY}'; }}
    location ~ ^/(found|never)/api-proxy/orvexa/extension/lua/public/trix_v1$ {{
      return 200 '{TRIX_BODY}';
    }}
    location / {{ return 404; }}
"""
        temps = "".join(f"  {k}_temp_path {d}/{k};\n"
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        def https(port, proto, zone):
            res = (f"    ssl_session_tickets on;\n    ssl_session_cache shared:{zone}:10m;\n"
                   if zone else "    ssl_session_tickets off;\n    ssl_session_cache off;\n")
            return f"    listen 127.0.0.1:{port} ssl;\n    ssl_protocols {proto};\n" + res
        v12, v13 = "TLSv1.2", "TLSv1.2 TLSv1.3"
        logged = f"    access_log {self.http_log} tlsconn if=$firstrequest;\n"
        http_tls = "".join(f"  server {{\n{https(p[k], proto, zone)}{logged}{locations}  }}\n"
                           for k, proto, zone in (("tls", v12, "http12"),
                                                  ("tls_nores", v12, None),
                                                  ("tls13", v13, "http13"),
                                                  ("tls13_nores", v13, None)))
        stream_tls = "".join(f"  server {{\n{https(p[k], proto, zone)}    return \"\";\n  }}\n"
                             for k, proto, zone in (("carbon", v12, "carbon12"),
                                                    ("carbon_nores", v12, None),
                                                    ("carbon13", v13, "carbon13"),
                                                    ("carbon13_nores", v13, None)))
        # One line per TLS connection, with what was negotiated: the first request of each
        # connection in http, each session in stream (Carbon sends close after one line).
        fields = "$server_port $ssl_protocol $ssl_curve $ssl_session_reused"
        return f"""load_module {STREAM_MODULE};
daemon off;
worker_processes auto;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  log_format tlsconn '{fields}';
  map $connection_requests $firstrequest {{ 1 1; default 0; }}
{temps}  keepalive_requests 1000000;
  keepalive_timeout 75s;
  default_type application/json;
  ssl_certificate {d}/server.pem;
  ssl_certificate_key {d}/server.key;
  server {{
    listen 127.0.0.1:{p['http']};
{locations}  }}
{http_tls}}}
stream {{
  log_format tlsconn '{fields}';
  access_log {self.stream_log} tlsconn;
  ssl_certificate {d}/server.pem;
  ssl_certificate_key {d}/server.key;
{stream_tls}}}
"""

    def start(self, nginx):
        self.make_certs()
        conf = os.path.join(self.d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.conf())
        self.proc = spawn([nginx, "-e", f"{self.d}/nginx-error.log", "-p", self.d, "-c", conf],
                          stdout=subprocess.DEVNULL, stderr=open(f"{self.d}/nginx.out", "w"))
        deadline = time.monotonic() + 15
        for port in self.listen.values():
            if not wait_port(port, deadline, self.proc):
                raise Failure("nginx did not start: " + tail(f"{self.d}/nginx.out") +
                              tail(f"{self.d}/nginx-error.log"))

    def stop(self):
        if self.proc:
            stop(self.proc, signal.SIGQUIT, 10)

    def cpu(self):
        """CPU seconds of nginx's workers (children of the master)."""
        total = 0.0
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                kids = f.read().split()
        except OSError:
            return 0.0
        for k in kids:
            try:
                total += cpu_seconds(int(k))
            except OSError:
                pass
        return total

    def log_mark(self):
        """Where nginx's two TLS connection logs end now."""
        return tuple(os.path.getsize(f) if os.path.exists(f) else 0
                     for f in (self.http_log, self.stream_log))

    def handshakes(self, since, kinds):
        """Handshakes nginx logged after mark since on the listeners kinds."""
        ports = {str(self.listen[k]) for k in kinds}
        h = Handshakes()
        for path, start in zip((self.http_log, self.stream_log), since):
            try:
                with open(path, "rb") as f:
                    f.seek(start)
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            for line in text.splitlines():
                fields = line.split(" ")
                if len(fields) == 4 and fields[0] in ports:
                    h.add(*fields[1:])
        return h

    def route(self, ports=None):
        """Points clients at ports (kind -> port), or straight at nginx when None."""
        self.ports = dict(ports or self.listen)

    def base(self, kind):
        """URL base for 'http', 'tls' or 'tls_nores'."""
        scheme = "http" if kind == "http" else "https"
        return f"{scheme}://127.0.0.1:{self.ports[kind]}"


class Handshakes:
    """TLS connections as nginx logged them: protocol, key-share group and resumption."""

    def __init__(self):
        self.total, self.resumed = 0, 0
        self.protocols, self.groups = {}, {}

    def add(self, protocol, group, reused):
        if protocol in ("", "-"):
            return  # a port probe, no handshake
        self.total += 1
        self.resumed += reused == "r"
        self.protocols[protocol] = self.protocols.get(protocol, 0) + 1
        # A resumed TLS 1.2 connection makes no key share: nginx logs no group for it.
        if group not in ("", "-"):
            self.groups[group] = self.groups.get(group, 0) + 1

    def merge(self, other):
        self.total += other.total
        self.resumed += other.resumed
        for mine, theirs in ((self.protocols, other.protocols), (self.groups, other.groups)):
            for k, v in theirs.items():
                mine[k] = mine.get(k, 0) + v
        return self

    def resumed_text(self):
        if not self.total:
            return "-"
        return f"{100 * self.resumed / self.total:.1f}% of {self.total}"

    def groups_text(self):
        n = sum(self.groups.values())
        if not n:
            return "-" if not self.total else "none (all resumed)"
        parts = sorted(self.groups.items(), key=lambda kv: -kv[1])
        if len(parts) == 1:
            return parts[0][0]
        return ", ".join(f"{g} {100 * c / n:.0f}%" for g, c in parts)

    def text(self):
        protos = ", ".join(f"{k} {v}" for k, v in sorted(self.protocols.items()))
        return (f"{self.resumed} of {self.total} resumed, {self.total - self.resumed} full "
                f"({protos or 'no TLS'}; groups {self.groups_text()})")


def tail(path, n=2000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-n:]
    except OSError:
        return ""


# ---- corvane -------------------------------------------------------------------------------

POOL_NAMES = ("IngestionPool", "LatencySearchPool", "LatencyIngestion", "HistorySearchPool")


def pool_settings(pools):
    """Every pool the same size, or one size each in POOL_NAMES' order."""
    sizes = pools if isinstance(pools, tuple) else (pools,) * len(POOL_NAMES)
    return dict(zip(POOL_NAMES, sizes))


def pool_list(text):
    sizes = tuple(int(x) for x in text.split(","))
    if len(sizes) not in (1, len(POOL_NAMES)) or min(sizes) < 1:
        raise argparse.ArgumentTypeError(f"one size, or one for each of {', '.join(POOL_NAMES)}")
    return sizes[0] if len(sizes) == 1 else sizes


def formula_pools(n, period, rtt, jitter=(0, 50), api_delay=0.0, searches=1, swimlane_share=1.0):
    """The pools docs/configuration.md gives for n targets at period (s) over a round trip
    rtt (s), in POOL_NAMES' order: the items in flight by Little's law, with the headroom the
    document adds (1.5x for ingestion, 2x for the others)."""
    rate, j = n / period, sum(jitter) / 2 / 1000
    sizes = (1.5 * rate * (j + 3 * rtt),
             2 * rate * searches * (j + api_delay + rtt),
             2 * rate * searches * (1 + swimlane_share) * (j + 6 * rtt),
             2 * rate * (j + api_delay + 4 * rtt))
    return tuple(min(10000, max(1, math.ceil(x - 1e-9))) for x in sizes)


def pools_text(pools):
    return "/".join(map(str, pools)) if isinstance(pools, tuple) else str(pools)


def config_xml(plat, d, n, *, period="1s", search_tick="200ms", receive_tick="100ms",
               jitter=(0, 50), pools=64, trap="tls", api="tls", carbon="carbon", found=True,
               carbon_share=0.0, history=False, swimlane=False, metrics_port=None,
               ca_for_traps=True):
    """A configuration of n targets against plat; trap and api name a Platform base, carbon
    the listener of the Carbon targets."""
    trap_base = plat.base(trap)
    api_url = plat.base(api) + ("/found/" if found else "/never/")
    ca = plat.ca if (trap != "http" and ca_for_traps) else ""
    accounts = max(1, min(100, n // 10))
    carbon_every = round(1 / carbon_share) if carbon_share > 0 else 0

    def trapsec(path, label):
        return configxml.trap(f"{trap_base}/trap/{path}", label, timeout=10, check=True, ca=ca)

    settings = {
        "SwimlaneLatencyIngestion": swimlane, "CanaryHistoryVisibility": history,
        "IngestionPeriod": period, "SearchAPIPeriod": 60, "SearchTick": search_tick,
        "SearchReceiveTick": receive_tick, "JitterMin": jitter[0], "JitterMax": jitter[1],
        **pool_settings(pools),
        "LogDirectory": d, "TopLevelLog": "corvane.log", "Rotation": "24h", "Retention": "48h",
        "TopLogLevel": "INFO",
        "MaxIngestionLatencyCount": 100,
        "APIAppName": "corvane", "APIURL": api_url, "APIDebug": False, "APIDelay": 0,
        "APITimeout": "10s",
    }
    traps = {"AbsenseHTTPTrap": trapsec("absence", "corvane_heartbeat|ST[host:%s]"),
             "LatencyHTTPTrap": trapsec("latency", "ingestion_latency"),
             "HistoryHTTPTrap": trapsec("history", "history_visibility")}
    lanes = [(f"acct{a}", trapsec(f"swimlane/acct{a}", f"acct{a}_latency"))
             for a in range(accounts)] if swimlane else []
    targets = []
    for i in range(n):
        acct = f"acct{i % accounts}"
        t = {"key": f"t{i}", "BrokerCN": f"b{i}.{acct}.bench", "IngestionType": "httptrap",
             "StreamTagName": "corvane_canary", "MonitoringAccount": acct, "BrokerName": f"b{i}",
             "IngestionURL": f"{trap_base}/trap/canary/{i}", "IngestionCheckCert": True,
             "CACertsFile": ca, "IngestionTimeout": 10, "TelvantaApiAuthToken": f"token-{acct}"}
        if carbon_every and i % carbon_every == 0:
            t.update({"IngestionType": "carbon",
                      "IngestionURL": f"127.0.0.1:{plat.ports[carbon]}",
                      "SubmissionAddress": "", "CACertsFile": plat.ca})
        targets.append(t)
    metrics = {"ListenAddress": f"127.0.0.1:{metrics_port}"} if metrics_port else None
    return configxml.document(settings, traps, targets, swimlanes=lanes, metrics=metrics)


ONLINE = "/sys/devices/system/cpu/online"


def cpu_list_text(cpus):
    """CPUs as the kernel lists them in ONLINE: "0-1", "3,5-7"."""
    runs, out = [], []
    for c in sorted(cpus):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    for a, b in runs:
        out.append(str(a) if a == b else f"{a}-{b}")
    return ",".join(out)


class Cores:
    """The CPUs corvane runs on with --cores, and a file listing them as the online CPUs.

    Pinning alone leaves corvane counting every CPU of the machine (glibc's get_nprocs, behind
    std::thread::hardware_concurrency, reads ONLINE), so it would run the loops of a larger
    machine. Each corvane therefore runs in a mount namespace of its own with this file bound
    over ONLINE; nothing else sees it."""

    def __init__(self, cpus, workdir):
        self.cpus = sorted(cpus)
        self.text = cpu_list_text(self.cpus)
        self.online = os.path.join(workdir, "online")
        with open(self.online, "w") as f:
            f.write(self.text + "\n")

    def wrap(self, argv):
        # unshare, sh and taskset each exec the next, so the PID spawned is corvane's.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                'f=$1; shift; mount --bind "$f" ' + ONLINE + '; exec "$@"', "sh", self.online,
                "taskset", "--cpu-list", self.text, *argv]

    def check(self, pid, binary, deadline):
        """Fails unless pid has become binary, pinned to these CPUs and seeing them online."""
        want = os.path.realpath(binary)
        while True:
            try:
                if os.readlink(f"/proc/{pid}/exe") == want:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise Failure(f"{binary} did not start under unshare and taskset")
            time.sleep(0.05)
        pinned = sorted(os.sched_getaffinity(pid))
        with open(f"/proc/{pid}/root{ONLINE}") as f:
            online = f.read().strip()
        if pinned != self.cpus or online != self.text:
            raise Failure(f"corvane runs on CPUs {pinned} and sees {online!r} online, not "
                          f"{self.cpus} and {self.text!r}")


class Corvane:
    """One corvane process on a generated configuration, in a directory of its own."""

    def __init__(self, binary, plat, workdir, name, n, metrics=True, env=None, cores=None,
                 start_timeout=60, **conf):
        self.d = tempfile.mkdtemp(prefix=name + "-", dir=workdir)
        self.metrics_port = free_port() if metrics else None
        path = os.path.join(self.d, "corvane.xml")
        with open(path, "w") as f:
            f.write(config_xml(plat, self.d, n, metrics_port=self.metrics_port, **conf))
        env = dict(os.environ, SSL_CERT_FILE=plat.ca, **(env or {}))  # the API trusts the CA only
        self.started = time.monotonic()
        argv = [binary, "-config", path]
        self.proc = spawn(cores.wrap(argv) if cores else argv, env=env, stdin=subprocess.DEVNULL,
                          stdout=open(f"{self.d}/stdout", "w"), stderr=open(f"{self.d}/stderr", "w"))
        self.pid = self.proc.pid
        deadline = time.monotonic() + start_timeout
        try:
            if self.metrics_port and not wait_port(self.metrics_port, deadline, self.proc):
                raise Failure(f"corvane did not start ({binary}): " + tail(f"{self.d}/stderr"))
            self.alive()
            if cores:
                cores.check(self.pid, binary, deadline)
        except Failure:
            self.stop()
            raise
        self.ready = time.monotonic()  # running: its metrics answer

    def alive(self):
        if self.proc.poll() is not None:
            raise Failure(f"corvane exited with {self.proc.returncode}: " + tail(f"{self.d}/stderr"))

    def age(self):
        return time.monotonic() - self.started

    def rss(self):
        self.alive()
        return rss_bytes(self.pid)

    def cpu(self):
        self.alive()
        return cpu_seconds(self.pid)

    def threads(self):
        self.alive()
        return thread_count(self.pid)

    def metrics(self):
        """Totals of the counters the benchmark reads, summed over targets."""
        self.alive()
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=30) as r:
            text = r.read().decode()
        m = {"waiting": 0.0, "created": 0.0, "injected": 0.0, "inject_failures": 0.0,
             "found": 0.0, "search_errors": 0.0, "searches": 0.0, "reported": 0.0,
             "report_failures": 0.0}
        names = {"corvane_canaries_waiting": "waiting", "corvane_canaries_created_total": "created",
                 "corvane_canaries_injected_total": "injected",
                 "corvane_canary_inject_failures_total": "inject_failures",
                 "corvane_canaries_found_total": "found", "corvane_search_errors_total": "search_errors",
                 "corvane_search_attempts_total": "searches"}
        for line in text.splitlines():
            if not line or line[0] == "#":
                continue
            name = re.split(r"[{ ]", line, 1)[0]
            value = float(line.rsplit(" ", 1)[1])
            if name in names:
                m[names[name]] += value
            elif name == "corvane_report_sends_total" and 'kind="latency"' in line:
                m["reported" if 'outcome="success"' in line else "report_failures"] += value
        return m

    def stop(self):
        stop(self.proc, signal.SIGINT, 30)
        err = tail(f"{self.d}/stderr", 400)
        shutil.rmtree(self.d, ignore_errors=True)
        return err


def sleep_until(t):
    d = t - time.monotonic()
    if d > 0:
        time.sleep(d)


# ---- the reference client ------------------------------------------------------------------

def build_refclient(workdir, given):
    if given:
        return given
    out = os.path.join(workdir, "refclient")
    cmd = ["g++", "-std=c++20", "-O2", "-o", out, os.path.join(HERE, "refclient.cc"),
           "-lcurl", "-lssl", "-lcrypto", "-pthread"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise Failure("cannot build the reference client: " + r.stderr[-2000:])
    return out


def refclient(bench, *, trap, api, count, threads=4, carbon=False, found=True, rate=0, env=None):
    """Median CPU per item (ms) of three runs of the reference client, and the handshakes nginx
    saw from them; rate > 0 paces it, env is added to its environment."""
    plat = bench.plat
    mark = plat.log_mark()
    if carbon:
        args = ["--carbon", f"127.0.0.1:{plat.ports[trap]}", "--cafile", plat.ca]
    else:
        tb = plat.base(trap)
        args = ["--trap", f"{tb}/trap/canary/0", "--heartbeat", f"{tb}/trap/absence",
                "--latency", f"{tb}/trap/latency", "--search",
                plat.base(api) + ("/found/" if found else "/never/") +
                "orvexa/find/tags?query=and%28__name%3Acorvane_canary%2Cbroker-cn%3Ab0.acct0.bench%29"
                "&activity=0&latest=2&count_only=0&explain=0", "--cafile", plat.ca]
    if rate > 0:
        args += ["--rate", str(rate)]
    figures = []
    for _ in range(bench.repeats):
        r = subprocess.run([bench.refclient, *args, "--count", str(count), "--threads", str(threads)],
                           capture_output=True, text=True, timeout=600,
                           env=dict(os.environ, **(env or {})))
        out = json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else {}
        if r.returncode != 0 or not out:
            raise Failure(f"reference client failed: {r.stdout} {r.stderr}")
        figures.append(out["cpu_per_item_ms"])
    return statistics.median(figures), plat.handshakes(mark, {trap, api} - {None})


# ---- the round trip ------------------------------------------------------------------------

DELAYPROXY_SRC = os.path.join(HERE, "..", "..", "tools", "delayproxy")


def build_delayproxy(workdir, given):
    if given:
        return given
    out = os.path.join(workdir, "delayproxy")
    cmd = ["g++", "-std=c++20", "-O2", "-o", out] + \
        [os.path.join(DELAYPROXY_SRC, f) for f in ("main.cc", "options.cc", "proxy.cc")]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise Failure("cannot build the delay proxy: " + r.stderr[-2000:])
    return out


class DelayProxy:
    """tools/delayproxy in front of every nginx listener, with one round trip (ms)."""

    def __init__(self, binary, plat, rtt, workdir):
        self.err_path = os.path.join(workdir, f"delayproxy-{rtt:g}.err")
        kinds = list(plat.listen)
        argv = [binary, "--rtt", f"{rtt:g}", "--max-seconds", "10800"]
        for k in kinds:
            argv += ["--map", f"127.0.0.1:0=127.0.0.1:{plat.listen[k]}"]
        self.proc = spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=open(self.err_path, "w"))
        out, deadline = b"", time.monotonic() + 15
        while b"ready\n" not in out and time.monotonic() < deadline:
            if select.select([self.proc.stdout], [], [], 0.5)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break  # it ended
                out += chunk
        lines = out.decode().splitlines()[:-1] if b"ready\n" in out else []
        if len(lines) != len(kinds):
            stop(self.proc)
            raise Failure(f"the delay proxy did not start: {lines} " + tail(self.err_path))
        # One "127.0.0.1:PORT=TARGET" line per --map, in order.
        self.ports = {k: int(l.split("=")[0].rsplit(":", 1)[1]) for k, l in zip(kinds, lines)}

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        """Stops it; returns its closing counters line, and says FAILED if it had ended."""
        ended = self.proc.poll()
        stop(self.proc, signal.SIGINT, 10)
        self.proc.stdout.close()
        lines = tail(self.err_path).strip().splitlines()
        last = lines[-1] if lines else ""
        return last if ended is None else f"FAILED: it had ended with status {ended}: {last}"


# ---- measures ------------------------------------------------------------------------------

class Bench:
    def __init__(self, args, plat, workdir, refclient_path, rtt=0, cores=None):
        self.args, self.plat, self.workdir, self.refclient = args, plat, workdir, refclient_path
        self.rtt = rtt  # ms, between every client and nginx
        self.cores = cores  # a Cores, or None: corvane runs on every CPU the script may use
        self.quick, self.long = args.quick, args.long
        self.repeats = 3
        self.long_size = (10000, 60, args.long_seconds)  # targets, period (s), duration (s)
        self.long_pools = args.long_pools
        self.binaries = [("new", args.corvane)]
        if args.corvane_before:
            self.binaries.append(("before", args.corvane_before))
        self.rows = []
        self.notes = []
        self.handshakes = {}  # binary label -> Handshakes of its last TLS measure

    def start(self, binary, name, n, **conf):
        return Corvane(binary, self.plat, self.workdir, name, n, cores=self.cores, **conf)

    def corvane_cpus(self):
        return len(self.cores.cpus) if self.cores else len(os.sched_getaffinity(0))

    def tls_variants(self):
        """(row label, listener kinds, environment) for every protocol version and OpenSSL
        configuration the TLS rows are measured with."""
        for version in TLS_VERSIONS:
            v = "" if version == "1.2" else "13"
            kinds = {"tls": f"tls{v}", "tls_nores": f"tls{v}_nores", "carbon": f"carbon{v}",
                     "carbon_nores": f"carbon{v}_nores"}
            for _, label, env in OPENSSL_CONFS:
                yield f"TLS {version}, {label}", kinds, env

    def note_handshakes(self, row, figs, ref=None):
        """The server's count of each binary's (and the reference's) handshakes for a row."""
        parts = [f"{k}: {figs[k].text()}" for k in figs]
        if ref is not None:
            parts.append(f"reference: {ref.text()}")
        self.notes.append(f"handshakes, {row}: " + "; ".join(parts))

    def each(self, fn):
        """fn(binary) for the binary under test and the before binary, alternating."""
        out = {}
        for label, path in self.binaries:
            self.current = label  # names the binary in the notes
            out[label] = fn(path)
        return out

    def row(self, measure, figs, ref=None, unit="", goal="", fmt="{:.2f}", tls=None):
        """tls: the Handshakes behind the row's corvane figure (the reference's on a row of the
        reference only), for its resumed and groups cells."""
        self.rows.append((measure, figs, ref, unit, goal, fmt, tls))

    # Resident memory at 10,000 targets before the first cycle.
    def mem10k(self):
        n = 2000 if self.quick else 10000

        def one(binary):
            c = self.start(binary, "mem10k", n, metrics=False, period="1h", pools=16, trap="tls",
                           api="tls", carbon_share=0.2, history=True, swimlane=True)
            try:
                rss = settle(c, 90 if not self.quick else 30)
            finally:
                c.stop()
            return rss / 1e6
        figs = self.each(one)
        self.row(f"RSS, {n} targets (20% Carbon, history+swimlane), before the first cycle",
                 figs, unit="MB", goal="<= 48 MB at 10000", fmt="{:.1f}")

    # Resident memory at 1,000 HTTP targets at a 1 s period, steady.
    def mem1k(self):
        n, wait = (300, 12) if self.quick else (1000, 30)

        def one(binary):
            c = self.start(binary, "mem1k", n, trap="http", api="http")
            try:
                sleep_until(c.started + wait)
                samples = []
                for _ in range(5):
                    samples.append(c.rss())
                    time.sleep(1)
                m = c.metrics()
            finally:
                c.stop()
            self.notes.append(f"mem1k {self.current}: reported {m['reported']:.0f} of "
                              f"~{n * (wait + 4):.0f} due, waiting {m['waiting']:.0f}")
            return statistics.median(samples) / 1e6
        figs = self.each(one)
        self.row(f"RSS, {n} HTTP targets at 1 s, steady after {wait} s", figs, unit="MB",
                 goal="<= 24 MB at 1000", fmt="{:.1f}")

    # Threads with small and with very large pools: waiting must not cost a thread.
    def threads(self):
        n, wait = (100, 10) if self.quick else (300, 20)
        for pools in (4, 4096):
            def one(binary):
                c = self.start(binary, f"threads{pools}", n, trap="tls", api="tls", pools=pools,
                               carbon_share=0.2, history=True, swimlane=True)
                most = 0
                try:
                    while c.age() < wait:
                        most = max(most, c.threads())
                        time.sleep(0.5)
                    m = c.metrics()
                finally:
                    c.stop()
                self.notes.append(f"threads, pools {pools} {self.current}: reported "
                                  f"{m['reported']:.0f}, waiting {m['waiting']:.0f}")
                return most
            figs = self.each(one)
            self.row(f"threads (most), {n} HTTPS targets at 1 s (20% Carbon), pools of {pools}",
                     figs, goal="<= 16, same for any pool size", fmt="{:.0f}")

    # Growth of resident memory per canary left waiting.
    def growth(self):
        n, warm, window = (50, 8, 25) if self.quick else (50, 10, 90)

        def one(binary):
            c = self.start(binary, "growth", n, trap="http", api="http", found=False,
                           search_tick="500ms")
            try:
                sleep_until(c.started + warm)
                m0, r0 = c.metrics(), c.rss()
                sleep_until(c.started + warm + window)
                m1, r1 = c.metrics(), c.rss()
            finally:
                c.stop()
            waiting = m1["waiting"] - m0["waiting"]
            if waiting <= 0:
                raise Failure(f"growth: no canaries waiting ({m0} -> {m1})")
            self.notes.append(f"growth {self.current}: {m0['waiting']:.0f} -> {m1['waiting']:.0f} waiting, "
                              f"RSS {r0 / 1e6:.1f} -> {r1 / 1e6:.1f} MB over {window} s")
            return (r1 - r0) / waiting
        figs = self.each(one)
        self.row(f"RSS growth per waiting canary ({n} targets, never found, {window} s)", figs,
                 unit="B", goal="<= 256 B", fmt="{:.0f}")

    def cpu_per_canary(self, binary, name, trap, api, n=CPU_TARGETS, env=None):
        """corvane CPU (ms) per canary reported, at n targets and a 1 s period. The handshakes
        nginx saw in the window go to self.handshakes."""
        warm, window = (4, 6) if self.quick else (10, 30)
        c = self.start(binary, name, n, trap=trap, api=api, env=env)
        try:
            sleep_until(c.started + warm)
            m0, t0, mark = c.metrics(), c.cpu(), self.plat.log_mark()
            sleep_until(c.started + warm + window)
            m1, t1 = c.metrics(), c.cpu()
            self.handshakes[self.current] = self.plat.handshakes(mark, {trap, api})
        finally:
            c.stop()
        reported = m1["reported"] - m0["reported"]
        fails = (m1["inject_failures"] + m1["search_errors"] + m1["report_failures"])
        if reported <= 0:
            raise Failure(f"{name}: nothing reported ({m1})")
        self.notes.append(f"{name} {self.current}: {reported:.0f} canaries reported in {window} s "
                          f"(due {n * window}), failures {fails:.0f}")
        return (t1 - t0) * 1000 / reported

    # CPU per canary over plain HTTP and over HTTPS with resumption offered.
    def cpu(self):
        count = 300 if self.quick else 2000
        paced_count = 100 if self.quick else 1000
        variants = [("http", "plain HTTP", "http", {})] + \
            [("tls", f"HTTPS, resumption offered, {label}", kinds["tls"], env)
             for label, kinds, env in self.tls_variants()]
        for kind, label, listener, env in variants:
            tls = kind != "http"
            figs = self.each(lambda b: self.cpu_per_canary(b, "cpu-" + kind, listener, listener,
                                                           env=env))
            seen = {k: self.handshakes[k] for k in figs} if tls else {}
            ref, ref_seen = refclient(self, trap=listener, api=listener,
                                      count=count if not tls else count // 2, env=env)
            self.row(f"CPU per canary, {label} (4 requests)", figs, ref=ref, unit="ms",
                     goal="<= 1.3x reference", fmt="{:.3f}", tls=seen.get("new"))
            if tls:
                self.note_handshakes(f"CPU per canary, {label}", seen, ref_seen)
            # The same figures against the reference paced as corvane runs here: flat out, its
            # threads never sleep, and a sleep and wake per request is most of a loopback
            # request's cost on a virtual machine.
            paced, _ = refclient(self, trap=listener, api=listener, count=paced_count,
                                 rate=CPU_TARGETS, env=env)
            self.row(f"  the same, reference paced at {CPU_TARGETS} canaries/s", figs, ref=paced,
                     unit="ms", fmt="{:.3f}", tls=seen.get("new"))
            if tls:
                # The API's own connections: with the traps plain, nginx's count is the API's
                # new connections alone, and whether they resumed.
                api = self.each(lambda b: self.cpu_per_canary(b, "cpu-api-" + kind, "http",
                                                              listener, env=env))
                api_seen = {k: self.handshakes[k] for k in api}
                what = ("API HTTPS resumption offered, traps plain, " +
                        label.removeprefix("HTTPS, resumption offered, "))
                self.row(f"CPU per canary, {what}", api, unit="ms", fmt="{:.3f}",
                         tls=api_seen.get("new"))
                self.note_handshakes(what, api_seen)

    # CPU per HTTPS trap send, with and without resumption offered.
    def trapsend(self):
        count = 300 if self.quick else 1500
        plain = self.each(lambda b: self.cpu_per_canary(b, "send-plain", "http", "http"))
        ref_plain, _ = refclient(self, trap="http", api="http", count=count)
        self.notes.append("per HTTPS trap send = (CPU per canary with HTTPS traps - 1/4 of the "
                          "CPU per plain-HTTP canary) / 3; plain-HTTP canary: " +
                          ", ".join(f"{k} {v:.3f} ms" for k, v in plain.items()) +
                          f", reference {ref_plain:.3f} ms")

        # A send's share: the canary's CPU less a quarter of a plain-HTTP canary (its search),
        # over its three trap sends.
        def per_send(canary, plain_canary):
            return (canary - plain_canary / 4) / 3

        for label, kinds, env in self.tls_variants():
            def measure(kind):
                figs = self.each(lambda b: self.cpu_per_canary(b, "send-" + kind, kinds[kind],
                                                               "http", env=env))
                return figs, {k: self.handshakes[k] for k in figs}
            res, res_seen = measure("tls")
            nores, nores_seen = measure("tls_nores")
            ref_res, ref_res_seen = refclient(self, trap=kinds["tls"], api="http", count=count,
                                              env=env)
            ref_nores, ref_nores_seen = refclient(self, trap=kinds["tls_nores"], api="http",
                                                  count=count, env=env)
            what = f"traps HTTPS resumption offered, API plain, {label}"
            self.row(f"CPU per canary, {what}", res, ref=ref_res, unit="ms", fmt="{:.3f}",
                     tls=res_seen["new"])
            self.note_handshakes(what, res_seen, ref_res_seen)
            what = f"traps HTTPS no resumption, API plain, {label}"
            self.row(f"CPU per canary, {what}", nores, ref=ref_nores, unit="ms", fmt="{:.3f}",
                     tls=nores_seen["new"])
            self.note_handshakes(what, nores_seen, ref_nores_seen)

            send_res = {k: per_send(res[k], plain[k]) for k in res}
            send_nores = {k: per_send(nores[k], plain[k]) for k in nores}
            # The TLS floor: a Carbon line is one connection with one small write, through
            # OpenSSL alone with a shared context, so it shows what a handshake itself costs.
            carbon_res, carbon_res_seen = refclient(self, trap=kinds["carbon"], api=None,
                                                    count=count, carbon=True, env=env)
            carbon_nores, carbon_nores_seen = refclient(self, trap=kinds["carbon_nores"],
                                                        api=None, count=count, carbon=True,
                                                        env=env)
            self.row(f"reference only: TLS connection + one line, resumed (OpenSSL), {label}", {},
                     ref=carbon_res, unit="ms", fmt="{:.3f}", tls=carbon_res_seen)
            self.row(f"reference only: TLS connection + one line, full handshake (OpenSSL), "
                     f"{label}", {}, ref=carbon_nores, unit="ms", fmt="{:.3f}",
                     tls=carbon_nores_seen)
            self.row(f"CPU per HTTPS trap send, resumption offered (derived), {label}", send_res,
                     ref=per_send(ref_res, ref_plain), unit="ms", fmt="{:.3f}",
                     goal="<= 0.5x before's full-handshake send", tls=res_seen["new"])
            self.row(f"CPU per HTTPS trap send, no resumption (derived), {label}", send_nores,
                     ref=per_send(ref_nores, ref_plain), unit="ms", fmt="{:.3f}",
                     tls=nores_seen["new"])
            if "before" in send_nores:
                self.goal_lines.append(
                    f"resumed send (new) / full-handshake send (before), {label}: "
                    f"{send_res['new']:.3f} / {send_nores['before']:.3f} = "
                    f"{send_res['new'] / send_nores['before']:.2f}x (goal <= 0.5x)")

    # Highest target count at a 1 s period over HTTPS that keeps up.
    def capacity(self):
        for label, kinds, env in self.tls_variants():
            self.capacity_with(label, kinds["tls"], env)

    def capacity_with(self, label, listener, env):
        if self.quick:
            steps, step_s, win0, budget = [50, 300], 12, 5, 40
        else:
            steps, step_s, win0, budget = [50, 100, 150, 200, 350, 500, 750, 1000, 1500, 2000], 60, 25, 600

        def one(binary):
            best, detail, t_end = 0, [], time.monotonic() + budget
            seen = Handshakes()
            for n in steps:
                if time.monotonic() + step_s > t_end:
                    detail.append(f"{n}: not tried (time)")
                    break
                c = self.start(binary, f"cap{n}", n, trap=listener, api=listener, pools=128,
                               env=env)
                try:
                    sleep_until(c.started + win0)
                    m0, cpu0, ng0, mark = c.metrics(), c.cpu(), self.plat.cpu(), self.plat.log_mark()
                    mid = c.started + (win0 + step_s) / 2
                    sleep_until(mid)
                    mm = c.metrics()
                    sleep_until(c.started + step_s)
                    m1, cpu1, ng1 = c.metrics(), c.cpu(), self.plat.cpu()
                    seen.merge(self.plat.handshakes(mark, {listener}))
                finally:
                    c.stop()
                window = step_s - win0
                due = n * window
                reported = m1["reported"] - m0["reported"]
                growth = m1["waiting"] - m0["waiting"]
                flat = growth <= 0.05 * due and m1["waiting"] - mm["waiting"] <= 0.05 * due / 2
                keeps_up = reported >= 0.95 * due
                ok = flat and keeps_up and m1["inject_failures"] == 0
                detail.append(f"{n}: {reported / window:.0f}/s reported of {n}/s due, waiting "
                              f"{m0['waiting']:.0f}->{mm['waiting']:.0f}->{m1['waiting']:.0f}, "
                              f"CPU {100 * (cpu1 - cpu0) / window:.0f}% (nginx "
                              f"{100 * (ng1 - ng0) / window:.0f}%), inject failures "
                              f"{m1['inject_failures']:.0f} {'ok' if ok else 'BEHIND'}")
                log(f"capacity {label} {self.current}: " + detail[-1])
                if not ok:
                    break
                best = n
            self.notes.append(f"capacity {label} {self.current}: " + "; ".join(detail))
            self.handshakes[self.current] = seen
            return best
        figs = self.each(one)
        seen = {k: self.handshakes[k] for k in figs}
        what = f"Capacity at 1 s period over HTTPS (highest step that keeps up), {label}"
        self.row(what, figs, unit="targets", goal=">= 500", fmt="{:.0f}", tls=seen["new"])
        self.note_handshakes(f"capacity, {label}", seen)

    # CPU while idle between cycles at 10,000 targets, 60 s period.
    def idle(self):
        n, period = (2000, 30) if self.quick else (10000, 60)

        def one(binary):
            c = self.start(binary, "idle", n, period=f"{period}s", search_tick="5s",
                           receive_tick="1s", trap="http", api="http")
            try:
                # The first cycle falls due one period after start; wait for its work to end.
                sleep_until(c.started + period + 2)
                quiet_since, last, t_last = None, c.cpu(), time.monotonic()
                while c.age() < 2 * period - 10:
                    time.sleep(1)
                    now, t = c.cpu(), time.monotonic()
                    busy = (now - last) / (t - t_last)
                    last, t_last = now, t
                    if busy < 0.02:
                        if quiet_since is None:
                            quiet_since = (t, now)
                        elif t - quiet_since[0] >= 3:
                            break
                    else:
                        quiet_since = None
                start = c.age()
                t0, cpu0 = time.monotonic(), c.cpu()
                sleep_until(c.started + 2 * period - 3)
                t1, cpu1 = time.monotonic(), c.cpu()
                m = c.metrics()
            finally:
                c.stop()
            window = t1 - t0
            self.notes.append(f"idle {self.current}: window {start:.0f}-{start + window:.0f} s after start, "
                              f"first cycle reported {m['reported']:.0f} of {n}, "
                              f"waiting {m['waiting']:.0f}")
            if window < 5:
                return float("nan")
            return 100 * (cpu1 - cpu0) / window
        figs = self.each(one)
        self.row(f"CPU idle between cycles, {n} targets at {period} s (HTTP)", figs, unit="% core",
                 goal="<= 0.1%", fmt="{:.3f}")

    # 10,000 targets at a 60 s period over HTTPS for 10 minutes.
    def long_run(self):
        n, period, total = self.long_size

        def one(binary):
            c = self.start(binary, "long", n, period=f"{period}s", search_tick="5s",
                           receive_tick="1s", trap="tls", api="tls", pools=self.long_pools,
                           carbon_share=0.2, history=True, swimlane=True)
            backlog, peaks, threads = [], [], 0
            try:
                for k in range(1, total // period + 1):
                    # Every 5 s through the cycle: the most resident memory and threads.
                    peak = 0
                    while c.age() < k * period + period - 5:
                        peak, threads = max(peak, c.rss()), max(threads, c.threads())
                        time.sleep(5)
                    peaks.append(peak)
                    m = c.metrics()
                    backlog.append(m["waiting"])
                cpu = c.cpu()
                rss = max(peaks, default=0)
            finally:
                c.stop()
            cycles = total // period
            self.notes.append(f"long {self.current}: backlog 5 s before each next cycle "
                              f"{[int(b) for b in backlog]}, most RSS each cycle (MB) "
                              f"{[round(p / 1e6, 1) for p in peaks]}, created {m['created']:.0f}, reported "
                              f"{m['reported']:.0f} of {n * cycles} due, write failures "
                              f"{m['inject_failures']:.0f}, CPU {cpu:.0f} s "
                              f"({cpu / max(m['reported'], 1) * 1e3:.2f} ms per canary), "
                              f"most RSS {rss / 1e6:.1f} MB, most threads {threads}")
            return m["reported"] / (n * cycles) * 100, rss / 1e6, threads, \
                cpu / max(m["reported"], 1) * 1e3
        figs = self.each(one)
        pick = lambda i: {k: v[i] for k, v in figs.items()}
        what = f"{n} targets at {period} s, HTTPS, 20% Carbon, history+swimlane, pools {pools_text(self.long_pools)}"
        self.row(f"{what}, {total} s: canaries reported", pick(0), unit="%",
                 goal="100%, backlog flat", fmt="{:.1f}")
        self.row(f"{what}: most RSS", pick(1), unit="MB", goal="<= 48 MB", fmt="{:.1f}")
        self.row(f"{what}: most threads", pick(2), goal="<= 16", fmt="{:.0f}")
        self.row(f"{what}: CPU per canary", pick(3), unit="ms", fmt="{:.2f}")

    # The ceiling of corvane on the deployed machines' cores (with --cores): 10,000 and 20,000
    # HTTPS targets at 60 s over TLS 1.3 with OpenSSL's defaults, the pools sized as
    # docs/configuration.md tells an operator to for this round trip.
    def ceiling(self):
        if self.quick:
            sizes, period, search, receive, lead = (1000, 2000), 10, "2s", "500ms", 2
        else:
            sizes, period, search, receive, lead = (10000, 20000), 60, "5s", "1s", 5
        cycles = 4  # the first, then three to judge the backlog by
        goals = {10000: ("<= 48 MB", ""), 20000: ("<= 96 MB", "<= 16")}
        ncpu, runs = self.corvane_cpus(), len(sizes) * len(self.binaries)
        # Each run ends `lead` s before its fifth cycle; allow 20 s to start and stop.
        log(f"ceiling: {runs} runs of about {((cycles + 1) * period - lead + 20) / 60:.1f} min, "
            f"about {runs * ((cycles + 1) * period - lead + 20) / 60:.0f} min in all")
        env = {"OPENSSL_CONF": "/dev/null"}
        for n in sizes:
            pools = formula_pools(n, period, self.rtt / 1000)

            def one(binary):
                c = self.start(binary, f"ceil{n}", n, period=f"{period}s", search_tick=search,
                               receive_tick=receive, trap="tls13", api="tls13", carbon="carbon13",
                               pools=pools, carbon_share=0.2, history=True, swimlane=True,
                               env=env, start_timeout=120)
                rss, threads, marks = [], 0, []
                try:
                    # The first cycle comes one period after start; mark `lead` s before each
                    # next one, so that mark k closes cycle k. Sample every second in between.
                    for k in range(1, cycles + 1):
                        until = c.ready + (k + 1) * period - lead
                        while time.monotonic() < until:
                            rss.append((k, c.rss()))
                            threads = max(threads, c.threads())
                            time.sleep(max(0.0, min(1.0, until - time.monotonic())))
                        marks.append((c.metrics(), c.cpu(), self.plat.cpu(), self.plat.log_mark(),
                                      time.monotonic()))
                    seen = self.plat.handshakes(marks[0][3], {"tls13", "carbon13"})
                finally:
                    c.stop()
                m = [x[0] for x in marks]
                reported = [m[0]["reported"]] + [b["reported"] - a["reported"]
                                                 for a, b in zip(m, m[1:])]
                backlog = [x["waiting"] for x in m]
                worst = min(reported[1:]) / n * 100
                growing = backlog[-1] - backlog[0] > 0.02 * n
                fails = m[-1]["inject_failures"]
                keeps = worst >= 95 and not growing and fails == 0
                window = marks[-1][4] - marks[0][4]
                cpu = 100 * (marks[-1][1] - marks[0][1]) / window / ncpu
                nginx = 100 * (marks[-1][2] - marks[0][2]) / window
                steady = statistics.median(r for k, r in rss if k >= 2) / 1e6
                most = max(r for _, r in rss) / 1e6
                peaks = [round(max(r for k, r in rss if k == i) / 1e6, 1)
                         for i in range(1, cycles + 1)]
                resumed = 100 * seen.resumed / seen.total if seen.total else None
                self.handshakes[self.current] = seen
                self.notes.append(
                    f"ceiling {n} {self.current}: reported per cycle {[int(r) for r in reported]} "
                    f"of {n} due, waiting {lead} s before each next cycle "
                    f"{[int(b) for b in backlog]}, write failures {fails:.0f}, report failures "
                    f"{m[-1]['report_failures']:.0f}, search errors {m[-1]['search_errors']:.0f}; "
                    f"most RSS per cycle (MB) {peaks}; most threads {threads}; over cycles 2-"
                    f"{cycles} ({window:.0f} s) corvane {cpu:.0f}% of {ncpu} cores, nginx "
                    f"{nginx:.0f}% of one core; TLS {seen.text()}")
                verdict = ("yes" if keeps else "NO") + \
                    f": {worst:.1f}%, {'growing' if growing else 'flat'}"
                log(f"ceiling {n} {self.current}: keeps up {verdict}, most RSS {most:.1f} MB, "
                    f"{threads} threads, CPU {cpu:.0f}% of {ncpu} cores")
                return verdict, most, steady, threads, cpu, resumed
            figs = self.each(one)
            pick = lambda i: {k: v[i] for k, v in figs.items()}
            rss_goal, threads_goal = goals.get(n, ("", ""))
            self.row(f"ceiling, {n} targets at {period} s on {ncpu} cores: keeps up (worst cycle "
                     f"after the first, backlog)", pick(0), goal="keeps up", fmt="{}",
                     tls=self.handshakes["new"])
            self.row(f"  {n}: most RSS", pick(1), unit="MB", goal=rss_goal, fmt="{:.1f}")
            self.row(f"  {n}: steady RSS (median after the first cycle)", pick(2), unit="MB",
                     fmt="{:.1f}")
            self.row(f"  {n}: most threads", pick(3), goal=threads_goal, fmt="{:.0f}")
            self.row(f"  {n}: corvane CPU, % of its {ncpu} cores", pick(4), unit="%",
                     fmt="{:.0f}")
            self.row(f"  {n}: TLS connections resumed (nginx)", pick(5), unit="%", fmt="{:.1f}")
            self.notes.append(f"ceiling {n}: HTTPS traps and API, 20% Carbon, history and "
                              f"swimlane on, TLS 1.3 listeners, OPENSSL_CONF=/dev/null, jitter "
                              f"0-50 ms, search tick {search}, pools {pools_text(pools)} "
                              f"(docs/configuration.md for a {self.rtt:g} ms round trip, one "
                              f"search per canary, every account a swimlane)")

    def run(self, only):
        self.goal_lines = []
        table = {"mem10k": self.mem10k, "mem1k": self.mem1k, "threads": self.threads,
                 "growth": self.growth,
                 "cpu": self.cpu, "trapsend": self.trapsend, "capacity": self.capacity,
                 "idle": self.idle, "ceiling": self.ceiling, "long": self.long_run}
        for name in MEASURES:
            if only and name not in only:
                continue
            if name == "long" and not (self.long or (only and "long" in only)):
                continue
            log(f"measure {name}")
            try:
                table[name]()
            except Failure as e:
                log(f"measure {name} failed: {e}")
                self.notes.append(f"{name}: FAILED: {e}")

    def print(self):
        before = len(self.binaries) > 1
        head = ["measure", "corvane"] + (["before"] if before else []) + \
               ["reference", "ratio"] + (["vs before"] if before else []) + \
               ["resumed (nginx)", "groups", "goal"]
        lines = [head]
        for measure, figs, ref, unit, goal, fmt, tls in self.rows:
            f = lambda v: "-" if v is None else fmt.format(v) + (" " + unit if unit else "")
            num = lambda v: isinstance(v, (int, float))
            new = figs.get("new")
            cells = [measure, f(new)]
            if before:
                cells.append(f(figs.get("before")))
            cells.append(f(ref))
            cells.append(f"{new / ref:.2f}x" if ref and num(new) else "-")
            if before:
                b = figs.get("before")
                cells.append(f"{new / b:.2f}x" if b and num(b) and num(new) else "-")
            cells += [tls.resumed_text(), tls.groups_text()] if tls else ["-", "-"]
            cells.append(goal)
            lines.append(cells)
        widths = [max(len(r[i]) for r in lines) for i in range(len(head))]
        out = []
        for k, r in enumerate(lines):
            out.append("| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |")
            if k == 0:
                out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        print("\n".join(out))
        for g in self.goal_lines:
            print(g)
        print("\nnotes:")
        for n in self.notes:
            print("  " + n)


def settle(c, limit):
    """Resident memory once it has stopped changing (within 1% over 5 s), or at the limit."""
    samples, deadline = [], c.started + limit
    while time.monotonic() < deadline:
        samples.append(c.rss())
        if len(samples) >= 6 and max(samples[-6:]) <= min(samples[-6:]) * 1.01 and c.age() > 8:
            break
        time.sleep(1)
    return samples[-1]


def find_nginx():
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx or not os.path.exists(STREAM_MODULE):
        print("scale.py needs nginx and its stream module from Debian:\n"
              "  apt-get install nginx libnginx-mod-stream   (or: bash scripts/deps.sh)",
              file=sys.stderr)
        sys.exit(2)
    return nginx


def rtt_list(text):
    """--rtt's value: round trips in ms, comma-separated."""
    try:
        rtts = [float(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of milliseconds: {text}")
    if any(r < 0 or r > 10000 for r in rtts):
        raise argparse.ArgumentTypeError(f"round trips are 0 to 10000 ms: {text}")
    return rtts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corvane", required=True, help="the corvane binary under test")
    ap.add_argument("--corvane-before", help="a second binary, measured alternately in the same run")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="short windows, small sizes: a few minutes")
    mode.add_argument("--long", action="store_true", help="also 10,000 targets over HTTPS for 10 minutes")
    ap.add_argument("--only", nargs="+", choices=MEASURES, help="run only these measures")
    ap.add_argument("--refclient", help="a built reference client (default: built with g++)")
    ap.add_argument("--rtt", type=rtt_list, metavar="MS[,MS...]",
                    help="round trips to put between every client and nginx, through "
                         "tools/delayproxy; one table each (0: direct)")
    ap.add_argument("--long-pools", type=pool_list, default=128, metavar="N[,N,N,N]",
                    help="the pools' sizes in the long run: one for all (default 128), or one "
                         "each for IngestionPool, LatencySearchPool, LatencyIngestion and "
                         "HistorySearchPool")
    ap.add_argument("--long-seconds", type=int, default=600, metavar="S",
                    help="how long the long run lasts (default 600), in whole periods of 60 s")
    ap.add_argument("--delayproxy", help="a built delay proxy (default: built with g++)")
    ap.add_argument("--cores", type=int, metavar="N",
                    help="run corvane on N CPUs of its own, seeing N CPUs online, as on a "
                         "machine with N cores; everything else runs on the other CPUs")
    args = ap.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    if args.cores is not None and not 1 <= args.cores < len(allowed):
        ap.error(f"--cores: 1 to {len(allowed) - 1} (this process may use {len(allowed)} CPUs)")
    if args.long_seconds < 60:
        ap.error("--long-seconds: at least one period, 60")
    for b in (args.corvane, args.corvane_before):
        if b and not os.access(b, os.X_OK):
            ap.error(f"not an executable: {b}")
    args.corvane = os.path.abspath(args.corvane)
    if args.corvane_before:
        args.corvane_before = os.path.abspath(args.corvane_before)
    nginx = find_nginx()

    # Ctrl-C and SIGTERM both unwind through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    workdir = tempfile.mkdtemp(prefix="corvane-scale-")
    plat = Platform(workdir)
    cores = None
    if args.cores:
        # corvane takes the last N CPUs; this script, and so nginx, the delay proxy and the
        # reference client it starts, keep the others.
        cores = Cores(allowed[-args.cores:], workdir)
        os.sched_setaffinity(0, allowed[:-args.cores])
        log(f"corvane on CPUs {cores.text}, "
            f"everything else on {cpu_list_text(allowed[:-args.cores])}")
    load0 = os.getloadavg()
    status = 0
    t0 = time.monotonic()
    try:
        ref = build_refclient(workdir, args.refclient)
        proxy_bin = None
        if any(args.rtt or []):
            proxy_bin = build_delayproxy(workdir, args.delayproxy)
        plat.start(nginx)
        log(f"nginx up in {workdir}: {plat.listen}")
        benches = []
        for rtt in args.rtt or [None]:
            proxy = None
            if rtt:
                proxy = DelayProxy(proxy_bin, plat, rtt, workdir)
                plat.route(proxy.ports)
                log(f"round trip {rtt:g} ms through the delay proxy: {plat.ports}")
            elif rtt is not None:
                log("round trip 0: direct")
            bench = Bench(args, plat, workdir, ref, rtt or 0, cores)
            benches.append((rtt, bench))
            try:
                bench.run(args.only)
            finally:
                if proxy:
                    cpu = proxy.cpu()
                    counters = proxy.stop()
                    plat.route(None)
                    bench.notes.append(f"delay proxy: CPU {cpu:.1f} s; {counters}")
        print(f"\ncorvane: {args.corvane}" +
              (f"\nbefore:  {args.corvane_before}" if args.corvane_before else "") +
              f"\nmode: {'quick' if args.quick else 'long' if args.long else 'normal'}, "
              f"{(time.monotonic() - t0) / 60:.1f} min, {os.cpu_count()} cores" +
              (f", corvane on CPUs {cores.text}, seeing {len(cores.cpus)} online"
               if cores else "") +
              ", load average (1 min) {:.1f} at start, {:.1f} at end".format(
                  load0[0], os.getloadavg()[0]) +
              ", figures vary between runs: compare within one run\n")
        for rtt, bench in benches:
            if rtt is not None:
                print(f"round trip {rtt:g} ms: " +
                      (f"through tools/delayproxy, {rtt / 2:g} ms each way\n" if rtt else
                       "direct\n"))
            bench.print()
            if rtt is not None:
                print()
            if any("FAILED" in n for n in bench.notes):
                status = 1
    except KeyboardInterrupt:
        log("interrupted")
        status = 130
    except Failure as e:
        log(f"failed: {e}")
        status = 1
    finally:
        stop_all()
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
