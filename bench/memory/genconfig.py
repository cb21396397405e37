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
import html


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
    a = p.parse_args()
    on = "false" if a.plain else "true"
    e = html.escape
    accounts = max(1, a.n // 10)
    out = []
    w = out.append
    w("<corvane>")
    w(f"<Features><SwimlaneLatencyIngestion>{on}</SwimlaneLatencyIngestion>"
      f"<CanaryHistoryVisibility>{on}</CanaryHistoryVisibility></Features>")
    w(f"<Timers><IngestionPeriod>{a.period}</IngestionPeriod><SearchAPIPeriod>60</SearchAPIPeriod>"
      f"<SearchTick>{a.tick}</SearchTick><SearchReceiveTick>{a.tick}</SearchReceiveTick>"
      "<JitterMin>0</JitterMin><JitterMax>1</JitterMax></Timers>")
    w("<Pools><IngestionPool>4</IngestionPool><LatencySearchPool>4</LatencySearchPool>"
      "<HistorySearchPool>2</HistorySearchPool><LatencyIngestion>4</LatencyIngestion></Pools>")
    w(f"<Logging><LogDirectory>{e(a.logdir)}</LogDirectory><TopLevelLog>corvane.log</TopLevelLog>"
      "<Rotation>24h</Rotation><Retention>168h</Retention><TopLogLevel>INFO</TopLogLevel>"
      "</Logging>")
    w("<LatencyError><MaxIngestionLatencyCount>100</MaxIngestionLatencyCount></LatencyError>")
    w(f"<TelvantaAPI><APIAppName>corvane</APIAppName><APIURL>{e(a.api)}</APIURL>"
      "<APIDebug>false</APIDebug><APIDelay>0</APIDelay><APITimeout>5s</APITimeout></TelvantaAPI>")

    def trap(name, path, label, attrs=""):
        return (f"<{name}{attrs}><URL>{e(a.trap)}{path}</URL><Timeout>5</Timeout>"
                f"<Label>{label}</Label><CheckCert>false</CheckCert>"
                f"<CACertsFile>{e(a.ca)}</CACertsFile></{name}>")

    w(trap("AbsenseHTTPTrap", "/absence", "corvane|ST[host:%s]"))
    w(trap("LatencyHTTPTrap", "/latency", "corvane.latency"))
    w(trap("HistoryHTTPTrap", "/history", "corvane.history"))
    if not a.plain:
        w("<SwimlaneIngestion>")
        for i in range(accounts):
            w(trap("Trap", f"/swimlane/acct{i}", "corvane.lane", f' mon_acc="acct{i}"'))
        w("</SwimlaneIngestion>")
    w("<IngestionList>")
    for i in range(a.n):
        carbon = i % 5 == 4 and not (a.plain or a.traps_only)
        w(f'<Detail key="t{i}"><BrokerCN>cn{i}</BrokerCN>'
          f"<IngestionType>{'carbon' if carbon else 'httptrap'}</IngestionType>"
          "<StreamTagName>corvane_canary</StreamTagName>"
          f"<MonitoringAccount>acct{i % accounts}</MonitoringAccount>"
          f"<BrokerName>broker-{i}</BrokerName>"
          f"<IngestionURL>{e(a.carbon) if carbon else e(a.trap) + '/ingest/cn' + str(i)}"
          "</IngestionURL>"
          + (f"<SubmissionAddress></SubmissionAddress>" if carbon else "")
          + f"<IngestionCheckCert>{on}</IngestionCheckCert>"
          f"<CACertsFile>{e(a.ca)}</CACertsFile><IngestionTimeout>5</IngestionTimeout>"
          f"<TelvantaApiAuthToken>token-{i % accounts}</TelvantaApiAuthToken></Detail>")
    w("</IngestionList>")
    if a.metrics:
        w(f"<Metrics><ListenAddress>{a.metrics}</ListenAddress></Metrics>")
    w("</corvane>")
    print("\n".join(out))


if __name__ == "__main__":
    main()
