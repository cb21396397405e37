#!/usr/bin/env python3
"""soak: runs corvane for a long time against platformsim and accounts for every canary.

    python3 bench/soak/soak.py [--minutes 10] [--targets 200] [--corvane build/src/corvane/corvane]

Half the targets write through the HTTPS trap, half as Carbon lines over TLS. platformsim
fails a share of the HTTP requests (--fail-share, default 0.2) and makes each sample visible
after a random 1 to 4 s. SearchTick is well below IngestionPeriod, so the waiting lists drain.
At the end corvane is stopped with SIGINT and these are checked:

  reports        every search attempt (a "Found" or "Failed to find" log line) produced exactly
                 one latency report at the latency trap, matched by target and latency
  canaries       made = found + still waiting + failed to inject, and no canary that was
                 written and not found fell silent (it is still being searched)
  rss/threads/fds  resident memory, threads and open descriptors flat after the warm-up
                 (least-squares slopes per minute)
  heartbeats     never a gap longer than two ingestion periods
  stop           SIGINT ends it with status 0 within a second, "received: interrupt" printed,
                 the log's last line whole and the stop logged

It prints one table and exits with status 1 when a check fails. Not part of the test suite.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP = "corvane-soak"
TOKEN = "soak-token"

sys.path.insert(0, os.path.join(ROOT, "tools", "configxml"))
import configxml  # noqa: E402 (the path above makes it importable)

ATTEMPT = re.compile(r"^\S+ \S+ INFO (?P<id>\S+) (?P<what>Found|Failed to find) canary ingested "
                     r".* - BrokerCN: (?P<cn>\S+) - .* - Latency: (?P<lat>\d+\.\d+)")
INJECTED = re.compile(r"^\S+ \S+ DEBUG (?P<id>\S+) Ran injection for: ")
NOT_INJECTED = re.compile(r"^\S+ \S+ WARNING (?P<id>\S+) Failed to inject: ")
LIST_SIZE = re.compile(r" INFO Search List Size: (\d+)$")
REPORT = re.compile(r'"soak_latency\|ST\[broker-cn:(?P<cn>[^,]+),.*"_value": (?P<v>\d+\.\d+)\}',
                    re.S)
STAMP = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}) ")


def configuration(p, logdir, n, period, tick):
    ca = p["ca"]
    tls = f"https://127.0.0.1:{p['trap_tls']}"
    details = []
    for i in range(n):
        carbon = i % 2 == 1
        d = {"key": f"s{i}", "BrokerCN": f"s{i}",
             "IngestionType": "carbon" if carbon else "httptrap",
             "StreamTagName": "soak_canary", "MonitoringAccount": "ops", "BrokerName": f"b{i % 7}",
             "IngestionURL": f"localhost:{p['carbon']}" if carbon else f"{tls}/trap/ingest/s{i}",
             "IngestionCheckCert": True, "CACertsFile": ca, "IngestionTimeout": 5,
             "TelvantaApiAuthToken": TOKEN}
        if carbon:
            d["SubmissionAddress"] = ""
        details.append(d)
    settings = {
        "SwimlaneLatencyIngestion": False, "CanaryHistoryVisibility": True,
        "IngestionPeriod": f"{period}s", "SearchAPIPeriod": 60, "SearchTick": f"{tick}ms",
        "SearchReceiveTick": f"{tick // 2}ms", "JitterMin": 0, "JitterMax": 500,
        "IngestionPool": 16, "LatencySearchPool": 16, "HistorySearchPool": 4,
        "LatencyIngestion": 16,
        "LogDirectory": logdir, "TopLevelLog": "corvane.log", "Rotation": "24h",
        "Retention": "48h", "TopLogLevel": "DEBUG",
        "MaxIngestionLatencyCount": 100,
        "APIAppName": APP, "APIURL": f"http://127.0.0.1:{p['api']}", "APIDebug": False,
        "APIDelay": 0, "APITimeout": "10s",
    }
    traps = {
        "AbsenseHTTPTrap": configxml.trap(f"http://127.0.0.1:{p['trap']}/trap/absence",
                                          "soak_heartbeat|ST[host:%s]"),
        "LatencyHTTPTrap": configxml.trap(f"{tls}/trap/latency", "soak_latency", check=True,
                                          ca=ca),
        "HistoryHTTPTrap": configxml.trap(f"{tls}/trap/history", "soak_history", check=True,
                                          ca=ca),
    }
    return configxml.document(settings, traps, details, swimlanes=[])


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+) kB", status)[1]) / 1024
    threads = int(re.search(r"Threads:\s+(\d+)", status)[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, threads, fds


def slope(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    if len(points) < 3:
        return 0.0
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    den = sum((t - mx) ** 2 for t, _ in points)
    return 60 * sum((t - mx) * (v - my) for t, v in points) / den if den else 0.0


def log_time(line):
    m = STAMP.match(line)
    return time.mktime(time.strptime(m[1][:19], "%Y/%m/%d %H:%M:%S")) + float(m[1][19:]) if m \
        else None


def main():
    ap = argparse.ArgumentParser(description="Soak corvane against platformsim.")
    ap.add_argument("--corvane", default=os.path.join(ROOT, "build/src/corvane/corvane"))
    ap.add_argument("--platformsim", default=os.path.join(ROOT, "tools/platformsim/platformsim.py"))
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--targets", type=int, default=200)
    ap.add_argument("--period", type=int, default=10, help="IngestionPeriod in seconds")
    ap.add_argument("--tick", type=int, default=1000, help="SearchTick in milliseconds")
    ap.add_argument("--fail-share", type=float, default=0.2)
    ap.add_argument("--keep", help="keep the log, record, configuration and resources.csv (the "
                    "process samples) in this directory")
    args = ap.parse_args()
    if not os.access(args.corvane, os.X_OK):
        ap.error("no corvane at %s (build it: ninja -C build corvane)" % args.corvane)

    tmpobj = None
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        tmp = args.keep
    else:
        tmpobj = tempfile.TemporaryDirectory(prefix="corvane-soak-")
        tmp = tmpobj.name
    logdir = os.path.join(tmp, "log")
    os.makedirs(logdir, exist_ok=True)
    record = os.path.join(tmp, "record.jsonl")
    portsFile = os.path.join(tmp, "ports.json")
    seconds = args.minutes * 60
    sim = subprocess.Popen(
        [sys.executable, args.platformsim, "--trap-port", "0", "--trap-tls-port", "0",
         "--carbon-port", "0", "--api-port", "0", "--ports-file", portsFile, "--certs",
         os.path.join(tmp, "certs"), "--record", record, "--app-name", APP, "--auth-token",
         TOKEN, "--delay-min", "1", "--delay-max", "4", "--fail-share", str(args.fail_share),
         "--max-seconds", str(seconds + 300), "--quiet"],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    corvane = None
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(portsFile) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(portsFile) as f:
            ports = json.load(f)
        conf = os.path.join(tmp, "corvane.xml")
        with open(conf, "w") as f:
            f.write(configuration(ports, logdir, args.targets, args.period, args.tick))
        corvane = subprocess.Popen([args.corvane, "-config", conf, "-hostname", "soak"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        start = time.monotonic()
        warmup = max(60.0, seconds * 0.2)
        samples = []
        print("soak: %d targets for %.1f minutes in %s" % (args.targets, args.minutes, tmp),
              file=sys.stderr)
        while time.monotonic() - start < seconds:
            if corvane.poll() is not None:
                break
            samples.append((time.monotonic() - start, *proc_sample(corvane.pid)))
            time.sleep(5)
        alive = corvane.poll() is None
        stopWall = time.time()
        t0 = time.monotonic()
        corvane.send_signal(signal.SIGINT)
        try:
            out, err = corvane.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            corvane.kill()
            out, err = corvane.communicate()
        stopSecs = time.monotonic() - t0
        status = corvane.returncode
    finally:
        if corvane is not None and corvane.poll() is None:
            corvane.kill()
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()

    logPath = os.path.join(logdir, "corvane.log")
    logText = ""
    if os.path.exists(logPath):
        with open(logPath, errors="replace") as f:
            logText = f.read()
    lines = logText.splitlines()
    reqs = []
    with open(record) as f:
        for line in f:
            if line.strip():
                reqs.append(json.loads(line))

    rows = []

    def check(name, value, limit, ok):
        rows.append((name, value, limit, "ok" if ok else "FAILED"))

    check("ran to the end", "yes" if alive else "ended early (status %s)" % status, "yes", alive)

    # Reports: attempts logged before the last seconds (later ones may be in flight at the stop)
    # against latency reports received, matched by target and latency.
    grace = stopWall - 10
    attempts, reports = {}, {}
    for line in lines:
        m = ATTEMPT.match(line)
        if m and (log_time(line) or 0) < grace:
            key = (m["cn"], "%.6f" % float(m["lat"]))
            attempts[key] = attempts.get(key, 0) + 1
    for r in reqs:
        if r["path"] == "/trap/latency":
            m = REPORT.search(r.get("body", ""))
            if m:
                key = (m["cn"], "%.6f" % float(m["v"]))
                reports[key] = reports.get(key, 0) + 1
    expected = sum(attempts.values())
    matched = sum(min(n, reports.get(k, 0)) for k, n in attempts.items())
    doubled = sum(max(0, reports.get(k, 0) - n) for k, n in attempts.items())
    check("latency reports", "%d expected, %d received, %d twice" % (expected, matched, doubled),
          "one per attempt", expected > 0 and matched == expected and doubled == 0)

    # Canaries.
    made = {m["id"] for m in map(INJECTED.match, lines) if m}
    failed = {m["id"] for m in map(NOT_INJECTED.match, lines) if m}
    lastSeen, found = {}, set()
    for line in lines:
        m = INJECTED.match(line) or ATTEMPT.match(line)
        if m:
            lastSeen[m["id"]] = log_time(line) or 0
            if m.re is ATTEMPT and m["what"] == "Found":
                found.add(m["id"])
    waiting = made - failed - found
    stale = 3 * args.period + 10  # longer than any waiting list takes to come round
    silent = {i for i in waiting if lastSeen.get(i, 0) < stopWall - stale}
    sizes = [int(m[1]) for m in map(LIST_SIZE.search, lines) if m]
    check("canaries", "made %d = found %d + waiting %d + failed %d; last list size %s" % (
        len(made), len(found & made), len(waiting), len(failed & made),
        sizes[-1] if sizes else "?"), "none vanished, none silent",
        len(made) > 0 and len(made) == len(found & made) + len(waiting) + len(failed & made)
        and not silent and found <= made)
    if silent:
        check("silent canaries", len(silent), 0, False)

    # Resources after the warm-up.
    late = [s for s in samples if s[0] >= warmup]
    for i, (name, limit) in enumerate((("rss MB/min", 2.0), ("threads/min", 1.0),
                                       ("fds/min", 1.0)), start=1):
        pts = [(s[0], s[i]) for s in late]
        sl = slope(pts)
        first = "%g -> %g" % (round(pts[0][1], 1), round(pts[-1][1], 1)) if pts else "no samples"
        check(name, "%+.3f (%s)" % (sl, first), "< %g" % limit, bool(pts) and abs(sl) < limit)

    # Heartbeats: from the first to the stop.
    beats = sorted(r["time"] for r in reqs if r["path"] == "/trap/absence")
    gaps = [b - a for a, b in zip(beats, beats[1:])] + ([stopWall - beats[-1]] if beats else [])
    worst = max(gaps) if gaps else float("inf")
    check("heartbeat gap", "%.2fs (%d heartbeats)" % (worst, len(beats)),
          "<= %ds" % (2 * args.period), worst <= 2 * args.period)

    # The stop.
    lastWhole = logText.endswith("\n")
    logged = " INFO Received: interrupt (Exiting...)\n" in logText
    okStop = (status == 0 and stopSecs <= 1.0 and out == b"received: interrupt\n" and lastWhole
              and logged)
    check("SIGINT stop", "status %s in %.3fs, stdout %r, log %s" % (
        status, stopSecs, out.decode(errors="replace"),
        "whole" if lastWhole and logged else "cut or stop not logged"), "0 within 1s", okStop)

    width = max(len(r[0]) for r in rows)
    vwidth = max(len(str(r[1])) for r in rows)
    print("%-*s  %-*s  %-28s %s" % (width, "check", vwidth, "measured", "limit", "result"))
    for name, value, limit, result in rows:
        print("%-*s  %-*s  %-28s %s" % (width, name, vwidth, value, limit, result))
    print("soak: %.1f minutes, %d targets, fail share %.2f, %d requests at platformsim" % (
        args.minutes, args.targets, args.fail_share, len(reqs)))
    if err:
        print("corvane stderr: %s" % err.decode(errors="replace").strip()[:2000])
    with open(os.path.join(tmp, "resources.csv"), "w") as f:
        f.write("seconds,rss_mb,threads,fds\n")
        for s in samples:
            f.write("%.1f,%.1f,%d,%d\n" % s)
    if tmpobj is not None:
        tmpobj.cleanup()
    return 0 if all(r[3] == "ok" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
