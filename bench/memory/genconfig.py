#!/usr/bin/env python3
"""Writes a corvane configuration of N targets for the memory measurements: history and
swimlanes on, every fifth target a Carbon target, ten targets per account, one swimlane trap
per account. Every address is on loopback; the API address and the trap port are arguments.

With --plain: history and swimlanes off and every target an HTTP trap target, the
shape of the waiting-canary measurement. With --traps-only: every target an HTTP trap target,
the rest as without it.

Usage: genconfig.py N LOGDIR [--api URL] [--trap URL] [--ca FILE] [--metrics ADDR]
                    [--period DURATION] [--tick DURATION] [--plain] [--traps-only]"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "configxml"))
import configxml  # noqa: E402 (the path above makes it importable)


def document(a):
    """The configuration for the parsed arguments a."""
    on = not a.plain
    accounts = max(1, a.n // 10)
    settings = {
        "SwimlaneLatencyIngestion": on, "CanaryHistoryVisibility": on,
        "IngestionPeriod": a.period, "SearchAPIPeriod": 60, "SearchTick": a.tick,
        "SearchReceiveTick": a.tick, "JitterMin": 0, "JitterMax": 1,
        "IngestionPool": 4, "LatencySearchPool": 4, "HistorySearchPool": 2, "LatencyIngestion": 4,
        "LogDirectory": a.logdir, "TopLevelLog": "corvane.log", "Rotation": "24h",
        "Retention": "168h", "TopLogLevel": "INFO",
        "MaxIngestionLatencyCount": 100,
        "APIAppName": "corvane", "APIURL": a.api, "APIDebug": False, "APIDelay": 0,
        "APITimeout": "5s",
    }

    def trap(path, label):
        return configxml.trap(a.trap + path, label, ca=a.ca)

    traps = {"AbsenseHTTPTrap": trap("/absence", "corvane|ST[host:%s]"),
             "LatencyHTTPTrap": trap("/latency", "corvane.latency"),
             "HistoryHTTPTrap": trap("/history", "corvane.history")}
    lanes = None if a.plain else [(f"acct{i}", trap(f"/swimlane/acct{i}", "corvane.lane"))
                                  for i in range(accounts)]
    targets = []
    for i in range(a.n):
        carbon = i % 5 == 4 and not (a.plain or a.traps_only)
        t = {"key": f"t{i}", "BrokerCN": f"cn{i}",
             "IngestionType": "carbon" if carbon else "httptrap",
             "StreamTagName": "corvane_canary", "MonitoringAccount": f"acct{i % accounts}",
             "BrokerName": f"broker-{i}",
             "IngestionURL": a.carbon if carbon else f"{a.trap}/ingest/cn{i}",
             "IngestionCheckCert": on, "CACertsFile": a.ca, "IngestionTimeout": 5,
             "TelvantaApiAuthToken": f"token-{i % accounts}"}
        if carbon:
            t["SubmissionAddress"] = ""
        targets.append(t)
    metrics = {"ListenAddress": a.metrics} if a.metrics else None
    return configxml.document(settings, traps, targets, swimlanes=lanes, metrics=metrics)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("n", type=int)
    p.add_argument("logdir")
    p.add_argument("--api", default="http://127.0.0.1:9/")
    p.add_argument("--trap", default="http://127.0.0.1:9")
    p.add_argument("--carbon", default="127.0.0.1:9")
    p.add_argument("--ca", default="", help="CA file named by every target (default: system)")
    p.add_argument("--metrics", default="")
    p.add_argument("--period", default="1h")
    p.add_argument("--tick", default="1s")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--traps-only", action="store_true")
    sys.stdout.write(document(p.parse_args()))


if __name__ == "__main__":
    main()
