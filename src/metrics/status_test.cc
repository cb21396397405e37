#include "metrics/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace corvane::metrics {
namespace {

const double now = 1.8e9;

StatusOptions opts(std::size_t rows = 300) { return {"    Git Commit: abc\n", 120, 600, rows}; }

// row is what a rendered row says: its state and its broker CN.
struct row {
  std::string state, cn;
  bool operator==(const row&) const = default;
};

std::vector<row> rowsOf(const std::string& page) {
  static const std::regex re(
      R"re(<tr class="[a-z]+" data-state="([a-z]+)"><td><span class="state">[^<]*</span></td><td class="text" title="[^"]*">([^<]*)</td>)re");
  std::vector<row> out;
  for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2]});
  return out;
}

std::ostream& operator<<(std::ostream& o, const row& r) { return o << r.state << ":" << r.cn; }

TEST(StatusPage, StatesFollowTheAlertThresholds) {
  struct {
    std::uint32_t failed;
    double oldest, latency;
    TargetState want;
  } cases[] = {
      {0, 0, 0, TargetState::Ok},
      {0, 600, 120, TargetState::Ok},  // at the thresholds: not yet
      {0, 0, 120.5, TargetState::Slow},
      {0, 600.5, 0, TargetState::NotFound},
      {0, 601, 500, TargetState::NotFound},  // not found wins over slow
      {1, 0, 0, TargetState::Failing},
      {3, 900, 500, TargetState::Failing},  // failing wins over both
  };
  for (const auto& c : cases)
    EXPECT_EQ(StateOf(c.failed, c.oldest, c.latency, opts()), c.want)
        << c.failed << " " << c.oldest << " " << c.latency;
}

// The registry's events make the states: a write that goes through ends a failure, a find
// sets the latency the page judges.
TEST(StatusPage, RowsAreWorstFirst) {
  auto reg = NewRegistry({});
  auto target = [&](const char* cn) {
    return reg->ForTarget({cn, std::string("name-") + cn, "ops", "httptrap"});
  };
  auto okFast = target("ok-fast");
  okFast->Injected();
  okFast->Found(2, now - 30);
  auto slowLess = target("slow-less");
  slowLess->Found(200, now - 5);
  auto failNever = target("fail-never");  // never found: failing the longest
  failNever->InjectFailed();
  auto notFoundYoung = target("notfound-young");
  notFoundYoung->OldestWaiting(700);
  auto okSlowest = target("ok-slowest");
  okSlowest->Found(100, now - 60);
  auto slowMore = target("slow-more");
  slowMore->Found(300, now - 10);
  auto failRecent = target("fail-recent");
  failRecent->Found(1, now - 20);
  failRecent->InjectFailed();
  failRecent->InjectFailed();
  auto notFoundOld = target("notfound-old");
  notFoundOld->OldestWaiting(2000);
  auto recovered = target("recovered");  // failed, then a write went through
  recovered->InjectFailed();
  recovered->Injected();
  recovered->Found(50, now - 1);
  auto idle = target("idle");  // nothing yet

  auto page = StatusPage(*reg, opts(), now, now - 3600);
  std::vector<row> want = {
      {"failing", "fail-never"},
      {"failing", "fail-recent"},
      {"notfound", "notfound-old"},
      {"notfound", "notfound-young"},
      {"slow", "slow-more"},
      {"slow", "slow-less"},
      {"ok", "ok-slowest"},
      {"ok", "recovered"},
      {"ok", "ok-fast"},
      {"ok", "idle"},
  };
  EXPECT_EQ(rowsOf(page), want);
  EXPECT_NE(page.find(R"(<span class="count">10 targets</span> <span class="count failing">2 )"
                      R"(failing</span> <span class="count notfound">2 not found</span> <span )"
                      R"(class="count slow">2 slow</span> <span class="count ok">4 ok</span> )"
                      R"(<span class="uptime">up 1 h 00 m</span>)"),
            std::string::npos)
      << page.substr(0, 3000);
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="5">)"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("id=\"rest\""), std::string::npos) << "every target has its row";
  // A row's figures: the last latency, the age of the find, the canaries waiting.
  EXPECT_NE(page.find(R"(<td>httptrap</td><td class="num">5 m 00 s</td><td class="num">10.0 s )"
                      R"(ago</td><td class="num">0</td>)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(<td class="num">&mdash;</td><td class="num">never</td><td )"
                      R"(class="num">0</td>)"),
            std::string::npos)
      << "a target never found";
}

// A target's lost samples (finds through a later sample) sit in its own row, after the waiting
// canaries; they do not change its state.
TEST(StatusPage, ShowsEachTargetsLostSamples) {
  auto reg = NewRegistry({});
  auto lossy = reg->ForTarget({"lossy", "n", "ops", "httptrap"});
  auto sound = reg->ForTarget({"sound", "n", "ops", "httptrap"});
  for (int i = 0; i < 1234; ++i) {
    lossy->Injected();
    lossy->Found(2, now - 1);
    lossy->FoundThroughLater();
  }
  sound->Injected();
  sound->Found(1, now - 1);
  auto page = StatusPage(*reg, opts(), now, now);
  EXPECT_NE(page.find(R"(<th class="num" title="canaries found only through a later sample">)"
                      R"(Lost samples</th>)"),
            std::string::npos);
  std::vector<row> want = {{"ok", "lossy"}, {"ok", "sound"}};
  EXPECT_EQ(rowsOf(page), want);
  auto rowOf = [&](const std::string& cn) {
    auto at = page.find(R"(title=")" + cn + R"(")");
    return page.substr(at, page.find("</tr>", at) - at);
  };
  EXPECT_NE(rowOf("lossy").find(R"(<td class="num">0</td><td class="num lost">1,234</td>)"),
            std::string::npos)
      << rowOf("lossy");
  EXPECT_NE(rowOf("sound").find(R"(<td class="num">0</td><td class="num lost">0</td>)"),
            std::string::npos)
      << rowOf("sound");
}

// The line above the table says whether corvane keeps up with its own work, by the last cycle,
// slot wait and loop lag against the thresholds, and shows the queues and pools it is judged by.
TEST(StatusPage, WatcherLineAboveTheTable) {
  struct {
    const char* name;
    double cycle, slot, lag;
    bool behind;
  } cases[] = {
      {"nothing late", 0, 0, 0, false},    {"at the thresholds", 5, 5, 2, false},
      {"a cycle late", 5.5, 0, 0, true},   {"a search waited", 0, 6, 0, true},
      {"a loop lagging", 0, 0, 2.5, true},
  };
  for (const auto& c : cases) {
    auto reg = NewRegistry({});
    auto w = reg->Watcher();
    w->CycleLate(c.cycle);
    w->SlotWait(c.slot);
    w->LoopLag(0, 0.001);
    w->LoopLag(3, c.lag);
    w->PoolSize(Pool::Ingestion, 10);
    w->PoolInProgress(Pool::Ingestion, 4);
    w->PoolSize(Pool::LatencySearch, 1);
    w->PoolInProgress(Pool::LatencySearch, 1);
    reg->WatchQueue("latency_search", 1000, [] { return std::size_t{1200}; });
    reg->ForTarget({"t", "n", "ops", "httptrap"});
    StatusOptions o = opts();
    o.BehindSeconds = 5;
    o.LagSeconds = 2;
    EXPECT_EQ(WatcherBehind(*reg, o), c.behind) << c.name;
    auto page = StatusPage(*reg, o, now, now);
    auto at = page.find(R"(<p class="watcher )");
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_LT(at, page.find(R"(<table id="targets">)")) << "above the table";
    EXPECT_GT(at, page.find("</header>")) << "under the summary";
    auto line = page.substr(at, page.find("</p>", at) + 4 - at);
    std::string want =
        fmt::format(R"(<p class="watcher {0}" id="watcher"><span class="state">{1}</span>Watcher: )"
                    "last cycle {2} late, last search slot wait {3}, loop lag {4}; queues "
                    "latency_search 1,200/1,000; pools ingestion 4/10 latency_search 1/1.</p>",
                    c.behind ? "behind" : "keeping", c.behind ? "behind" : "keeping up",
                    fmt::format("{:.2f} s", c.cycle), fmt::format("{:.2f} s", c.slot),
                    fmt::format("{:.2f} s", std::max(c.lag, 0.001)));
    EXPECT_EQ(line, want) << c.name;
  }
}

// Past the row limit the worst are shown and the rest counted by state.
TEST(StatusPage, ShowsTheWorstAndCountsTheRest) {
  auto reg = NewRegistry({});
  for (int i = 0; i < 12; ++i) {
    auto t = reg->ForTarget({fmt::format("t{:02}", i), "n", "ops", "carbon"});
    if (i % 4 == 0) t->InjectFailed();
    if (i % 4 == 1) t->Found(130 + i, now - 1);
  }
  auto page = StatusPage(*reg, opts(5), now, now);
  std::vector<row> want = {
      {"failing", "t00"}, {"failing", "t04"}, {"failing", "t08"}, {"slow", "t09"}, {"slow", "t05"}};
  EXPECT_EQ(rowsOf(page), want);
  EXPECT_NE(page.find(R"(<p class="rest" id="rest">7 more targets not shown: 0 failing, 0 not )"
                      R"(found, 1 slow, 6 ok.</p>)"),
            std::string::npos)
      << page;
}

// Every configured text reaches the page as text: markup, quotes and ampersands as references,
// UTF-8 as it is, control characters and bytes that are not UTF-8 as U+FFFD, so the page is
// valid UTF-8 and nothing a name holds can open an element or leave an attribute.
TEST(StatusPage, EscapesEveryConfiguredText) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"R&D &amp;", "R&amp;D &amp;amp;"},
      {"caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x90\xA6",
       "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x90\xA6"},
      {"bad\xFF", "bad" + fffd},
      {"\xC3", fffd},                                   // cut short
      {"\xE6\x9D", fffd + fffd},                        // cut short, two bytes
      {"\xC0\xBC", fffd + fffd},                        // an overlong '<'
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"a\x01"
       "b\x1B[31m\x7F",
       "a" + fffd + "b" + fffd + "[31m" + fffd},
      {"\xC2\x9B"
       "x",
       fffd + "x"},  // a C1 control
      {std::string("n\0l", 3), "n" + fffd + "l"},
      {"tab\there", "tab\there"},
      // Bidirectional controls, which would turn the text around them, show as what they are.
      {"east\xE2\x80\xAEtsae", "east\\u202etsae"},  // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},
      // Their neighbours are text: a zero-width joiner, Hebrew and Arabic letters.
      {"\xE2\x80\x8D\xD7\x90\xD8\xA8", "\xE2\x80\x8D\xD7\x90\xD8\xA8"},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendHTML(got, c.in);
    EXPECT_EQ(got, c.want) << c.in;
  }

  // On the page: each text of a target and the build text.
  auto reg = NewRegistry({});
  for (const auto& c : cases) reg->ForTarget({c.in, c.in, c.in, c.in})->InjectFailed();
  auto o = opts();
  o.Build = "<b>build</b> \xFF";
  auto page = StatusPage(*reg, o, now, now);
  for (const auto& c : cases) {
    // CN and name in a cell and in its title, then the account; the kind after them.
    std::string cell = fmt::format(R"(<td class="text" title="{0}">{0}</td>)", c.want);
    auto at = page.find(cell + cell + cell + "<td>" + c.want + "</td>");
    EXPECT_NE(at, std::string::npos) << c.in;
  }
  EXPECT_NE(page.find("<pre class=\"build\" id=\"build\">&lt;b&gt;build&lt;/b&gt; " + fffd),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find('\xFF'), std::string::npos);
}

// The sparkline draws the ring's last latencies, oldest first, the newest at the right edge and
// the highest at the top; older ones have left the ring.
TEST(StatusPage, SparklineKeepsTheLastLatencies) {
  auto reg = NewRegistry({});
  auto few = reg->ForTarget({"few", "n", "ops", "carbon"});
  few->Found(1, now);
  few->Found(3, now);
  auto many = reg->ForTarget({"many", "n", "ops", "carbon"});
  for (int i = 1; i <= 40; ++i) many->Found(i % 2 ? 125 : 130 + i, now);  // 170 is the last
  auto none = reg->ForTarget({"none", "n", "ops", "carbon"});

  auto page = StatusPage(*reg, opts(), now, now);
  auto pointsOf = [&](const std::string& cn) {
    auto at = page.find("title=\"" + cn + "\"");
    auto p = page.find("points=\"", at);
    auto end = page.find('"', p + 8);
    if (at == std::string::npos || p == std::string::npos || p > page.find("</tr>", at))
      return std::string();
    return page.substr(p + 8, end - p - 8);
  };
  EXPECT_EQ(pointsOf("few"), "114.3,15.3 118.0,2.0");
  auto many_ = pointsOf("many");
  EXPECT_EQ(std::count(many_.begin(), many_.end(), ','), 32) << many_;
  EXPECT_TRUE(many_.starts_with("2.0,")) << "the oldest of 32 at the left edge: " << many_;
  EXPECT_TRUE(many_.ends_with(" 118.0,2.0")) << "the newest, also the highest: " << many_;
  EXPECT_NE(page.find(R"(aria-label="last 32 latencies, highest 2 m 50 s")"), std::string::npos);
  EXPECT_EQ(pointsOf("none"), "");
  EXPECT_NE(page.find(R"(aria-label="no latency yet")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::metrics
