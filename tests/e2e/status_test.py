#!/usr/bin/env python3
"""End-to-end test of the status page in a real browser.

corvane runs against platformsim with the status page on and four targets: one whose trap
refuses every write (failing), one whose samples platformsim shows only after 60 s (not found
after 1.5 periods of 8 s), one it shows after 10 s (slow: above one period) and one that is fine,
with a broker name full of markup. Debian's headless chromium loads the page: the rendered DOM
must hold the rows worst first, the names as text and no element a name could have opened; a
screenshot of it is kept in the artefact directory. A second run with a target whose every
second sample is lost must show its lost samples in its row, and none in the other's, and the
watcher's line above the table.
"""

import argparse
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as base  # noqa: E402  (platformsim, configuration and waiting helpers)

CHROMIUM = shutil.which("chromium")
ARTEFACTS = None
HOSTILE = "<script>alert(\"x\")</script>&caf\u00e9'q'"


class Rows(html.parser.HTMLParser):
    """The table's rows as (data-state, [cell texts]), the summary's text, and the start tags."""

    def __init__(self):
        super().__init__()
        self.rows, self.tags, self.summary = [], [], ""
        self.cell = None
        self.inSummary = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        if tag == "tr" and "data-state" in a:
            self.rows.append((a["data-state"], []))
        elif tag == "td" and self.rows:
            self.cell = ""
        if a.get("id") == "summary" or self.inSummary:
            self.inSummary += 1

    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.rows[-1][1].append(self.cell.strip())
            self.cell = None
        if self.inSummary:
            self.inSummary -= 1

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data
        if self.inSummary:
            self.summary += data


def targets(p):
    trap = f"http://127.0.0.1:{p['trap']}/trap/ingest/"
    # key, BrokerCN, kind, account, BrokerName, URL, submission address, check, CA file
    return [
        ("ok", "fine-1", "httptrap", "ops", HOSTILE, trap + "ok", None, False, ""),
        ("slow", "slow-1", "httptrap", "dev", "west", trap + "slow", None, False, ""),
        ("bad", "bad-1", "httptrap", "ops", "north", trap + "bad", None, False, ""),
        ("lost", "lost-1", "httptrap", "dev", "south", trap + "lost", None, False, ""),
    ]


def chromium(tmp, *args):
    r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                        "--user-data-dir=" + os.path.join(tmp, "chromium")] + list(args),
                       capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


@base.own_tests_only
class StatusPage(base.EndToEnd):
    @unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/deps.sh installs it)")
    def test_the_page_in_a_browser(self):
        sim = self.sim("--delay", "0.3", "--delay-for", "slow-1=10", "--delay-for", "lost-1=60")
        req = urllib.request.Request(
            "http://127.0.0.1:%d/fault" % sim.ports["control"], method="PUT",
            data=json.dumps({"key": "trap:/trap/ingest/bad", "fault": "status",
                             "status": 503}).encode())
        urllib.request.urlopen(req, timeout=10).read()
        port = base.free_port()
        url = "http://127.0.0.1:%d/" % port
        c = self.corvane(base.config(
            sim, self.logdir, level="INFO", history=False, swimlane=False, period="8s",
            targets=targets(sim.ports),
            metrics={"ListenAddress": "127.0.0.1:%d" % port, "StatusPage": True}))

        want = [("failing", "bad-1"), ("notfound", "lost-1"), ("slow", "slow-1"),
                ("ok", "fine-1")]

        def served():
            c.check_running()
            page = base.answers(url, 10)
            if page is None:
                return None
            p = Rows()
            p.feed(page)
            return [(s, cells[1]) for s, cells in p.rows] == want
        # Not found takes a period until the first canary, 1.5 of waiting, then a search tick.
        self.assertTrue(base.wait_for(served, 60, 0.5), "the page never showed the four states")

        code, dom, err = chromium(self.tmp, "--dump-dom", url)
        self.assertEqual(code, 0, err)
        p = Rows()
        p.feed(dom)
        self.assertEqual([(s, cells[1]) for s, cells in p.rows], want, dom)
        header = ["State", "Broker CN", "Broker name", "Account", "Kind", "Last latency",
                  "Last found", "Waiting", "Recent latencies"]
        self.assertIn("<th>" + "</th><th>".join(header[:5]) + "</th>", dom)
        byCN = {cells[1]: cells for _, cells in p.rows}
        self.assertEqual(byCN["fine-1"][:5], ["ok", "fine-1", HOSTILE, "ops", "httptrap"])
        self.assertEqual(byCN["bad-1"][5:7], ["\u2014", "never"], "never found")
        self.assertRegex(byCN["slow-1"][5], r"^1[0-9]\.\d s$", "the slow target's latency")
        self.assertRegex(byCN["slow-1"][6], r" ago$")
        self.assertNotIn("script", p.tags, "a name opened no element")
        self.assertEqual(p.tags.count("svg"), 4, "a sparkline per row")
        self.assertIn("polyline", p.tags, "the found targets' latencies drawn")
        self.assertRegex(" ".join(p.summary.split()),
                         r"^4 targets 1 failing 1 not found 1 slow 1 ok up \d")
        self.assertIn("Git Commit:", dom)

        shot = os.path.join(ARTEFACTS, "status-page.png")
        if os.path.exists(shot):
            os.remove(shot)
        code, _, err = chromium(self.tmp, "--screenshot=" + shot, "--window-size=1280,900",
                                "--hide-scrollbars", url)
        self.assertEqual(code, 0, err)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot: %s" % shot)

        status, _, err = c.stop()
        self.assertEqual((status, err), (0, ""))

    @unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/deps.sh installs it)")
    def test_lost_samples_in_a_browser(self):
        # Every second sample of lossy-1 never shows: half its canaries are found through the
        # next one. fine-1 loses none.
        sim = self.sim("--delay", "0.3")
        req = urllib.request.Request(
            "http://127.0.0.1:%d/fault" % sim.ports["control"], method="PUT",
            data=json.dumps({"key": "samples:broker-cn:lossy-1,", "fault": "drop",
                             "every": 2}).encode())
        urllib.request.urlopen(req, timeout=10).read()
        port = base.free_port()
        url = "http://127.0.0.1:%d/" % port
        trap = "http://127.0.0.1:%d/trap/ingest/" % sim.ports["trap"]
        c = self.corvane(base.config(
            sim, self.logdir, level="INFO", history=False, swimlane=False, period="2s",
            targets=[("ok", "fine-1", "httptrap", "ops", "east", trap + "ok", None, False, ""),
                     ("lossy", "lossy-1", "httptrap", "ops", "west", trap + "lossy", None,
                      False, "")],
            metrics={"ListenAddress": "127.0.0.1:%d" % port, "StatusPage": True}))
        header = ["State", "Broker CN", "Broker name", "Account", "Kind", "Last latency",
                  "Last found", "Waiting", "Lost samples", "Recent latencies"]

        def lost(page):
            p = Rows()
            p.feed(page)
            return {cells[1]: cells[header.index("Lost samples")] for _, cells in p.rows}

        def served():
            c.check_running()
            page = base.answers(url, 10)
            got = lost(page) if page is not None else {}
            return got.get("fine-1") == "0" and int(got.get("lossy-1", "0")) >= 2
        self.assertTrue(base.wait_for(served, 60, 0.5), "the page never showed lost samples")

        code, dom, err = chromium(self.tmp, "--dump-dom", url)
        self.assertEqual(code, 0, err)
        self.assertIn("<th>" + "</th><th>".join(header[:5]) + "</th>", dom)
        self.assertIn('title="canaries found only through a later sample">Lost samples</th>', dom)
        got = lost(dom)
        self.assertEqual(got["fine-1"], "0", dom)
        # The watcher's line above the table: its state, and the queues and pools it judges by.
        line = re.search(r'<p class="watcher (keeping|behind)" id="watcher">(.*?)</p>', dom)
        self.assertIsNotNone(line, dom)
        self.assertLess(dom.index('id="watcher"'), dom.index('<table id="targets">'))
        self.assertRegex(re.sub(r"<[^>]+>", "", line.group(2)),
                         r"^(keeping up|behind)Watcher: last cycle [\d.]+ s late, last search "
                         r"slot wait [\d.]+ s, loop lag [\d.]+ s; queues latency_search \d+/\d+ "
                         r"latency_ingestion \d+/\d+; pools ingestion [0-2]/2 latency_search "
                         r"[0-2]/2 latency_ingestion [0-2]/2\.$")
        self.assertGreaterEqual(int(got["lossy-1"]), 2, dom)
        status, _, err = c.stop()
        self.assertEqual((status, err), (0, ""))


def main():
    global ARTEFACTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--artefacts", required=True, help="where the screenshot is kept")
    args, argv = base.parse_args(ap)
    ARTEFACTS = args.artefacts
    os.makedirs(ARTEFACTS, exist_ok=True)
    base.run_tests(argv)


if __name__ == "__main__":
    main()
