/*
 * Renders a registry's series into one self-contained HTML string. StatusPage copies the target
 * pointers under the registry's lock, then reads each target's atomics once into a pageRow, judges
 * it with StateOf and sorts the worst rows to the front. The text is then appended to a single
 * string in page order: summary, watcher line, table, the count of what was left out, footer.
 * Configured text such as label values, queue names and the build passes through AppendHTML, while
 * class names, numbers and durations come from the helpers here and go in as they are.
 */
#include "metrics/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "metrics/series.h"
#include "metrics/watcher.h"

namespace corvane::metrics {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// utf8Length is the length of the valid UTF-8 sequence at s[i], or 0 when none starts there
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails the
  // checks below without a length test of its own.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(0);
  // Lead bytes C0 and C1 are left out because they could only spell overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after E0 it starts at A0, since less would be an
    // overlong form of a value below U+0800; after ED it ends at 9F, since more would be a
    // surrogate.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise F0 needs at least 90, or the value would fit three bytes, and F4 at most 8F, which
    // ends the range at U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  // ASCII lands here too, so a caller must deal with bytes below 0x80 before it asks.
  return 0;
}

// labelValues takes a target's four label values back out of its label text (metrics.cc
// writes it, in this order), undoing the text format's escapes: the registry keeps only that
// text, and a page needs the values of a few hundred rows.
std::array<std::string, 4> labelValues(std::string_view labels) {
  std::array<std::string, 4> out;
  std::size_t i = 0;
  for (auto& v : out) {
    // The search resumes at the closing quote of the value before. If a label is missing, the loop
    // stops and the remaining values stay empty.
    i = labels.find("=\"", i);
    if (i == std::string_view::npos) break;
    for (i += 2; i < labels.size() && labels[i] != '"'; ++i) {
      // An escape is consumed as a pair, so an escaped backslash followed by the letter n gives a
      // backslash and an n, not a newline. An escaped quote does not end the value.
      if (labels[i] == '\\' && i + 1 < labels.size()) {
        ++i;
        v += labels[i] == 'n' ? '\n' : labels[i];
      } else {
        v += labels[i];
      }
    }
  }
  return out;  // broker CN, broker name, kind, account
}

// pageRow is one target as the page read it: one load of each series, so that its state, its
// place and its row agree.
struct pageRow {
  TargetState state;
  // The unit depends on the state: seconds since the last find for Failing, age of the oldest
  // waiting canary for NotFound, last latency for Slow and Ok. Values are therefore compared only
  // between rows of equal state.
  double order;  // within its state, larger first
  // Position in StatusPage's targets vector; it leads from a sorted row back to its target and
  // breaks ties.
  std::uint32_t index;
  std::uint32_t failed;
  std::int64_t waiting;
  double latency, found, oldest;
  std::uint64_t foundLater;
};

// Relies on TargetState being declared worst first. The index settles ties, for instance between
// two failing targets that never had a find, so the result does not depend on the sort being
// stable.
bool worseFirst(const pageRow& a, const pageRow& b) {
  if (a.state != b.state) return a.state < b.state;
  if (a.order != b.order) return a.order > b.order;
  return a.index < b.index;
}

// The state as a CSS class and data-state value. It must stay one word, as a class attribute
// splits at spaces, which is why it differs from StateName for NotFound; pageStyle's selectors use
// the same words.
const char* stateClass(TargetState s) {
  switch (s) {
    case TargetState::Failing:
      return "failing";
    case TargetState::NotFound:
      return "notfound";
    case TargetState::Slow:
      return "slow";
    case TargetState::Ok:
      return "ok";
  }
  return "";
}

// grouped writes n with thousands separated by commas.
std::string grouped(std::uint64_t n) {
  auto digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: in 1234 that is before the 2,
    // giving 1,234. The test for i > 0 keeps 123 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// span writes a duration in seconds the way a person reads it at a glance.
std::string span(double s) {
  // Written as a negation so that NaN becomes 0 along with negative values, such as the age of a
  // find stamped later than the page's now.
  if (!(s >= 0)) s = 0;
  if (s < 10) return fmt::format("{:.2f} s", s);
  if (s < 60) return fmt::format("{:.1f} s", s);
  // From a minute on, fractions are cut and the two largest units shown: 170 gives "2 m 50 s",
  // 3600 gives "1 h 00 m", 90000 gives "1 d 01 h".
  auto whole = static_cast<std::uint64_t>(s);
  if (whole < 3600) return fmt::format("{} m {:02} s", whole / 60, whole % 60);
  if (whole < 86400) return fmt::format("{} h {:02} m", whole / 3600, whole % 3600 / 60);
  return fmt::format("{} d {:02} h", whole / 86400, whole % 86400 / 3600);
}

// sparkline draws the latencies, oldest first, as a line in a fixed box whose top is the
// largest of them; the newest sits at the right edge, so targets line up by time.
void sparkline(std::string& out, const float* v, std::size_t n, const char* state) {
  constexpr double width = 120, height = 24, pad = 2;
  // 32 points have 31 gaps between them; the step is fixed by the ring's size, not by n, so a
  // short history fills only the right part of the box.
  constexpr auto slots = static_cast<double>(recentLatencies::size - 1);
  // The size, the viewBox and the baseline's coordinates are literals that have to agree with
  // width, height and pad.
  out += R"(<svg class="spark" width="120" height="24" viewBox="0 0 120 24" role="img")";
  constexpr std::string_view baseline = R"(<line x1="2" y1="22.5" x2="118" y2="22.5"/>)";
  // Must return before max_element, whose result could not be dereferenced for an empty range.
  if (n == 0) {
    out += R"( aria-label="no latency yet">)";
    out += baseline;
    out += "</svg>";
    return;
  }
  double top = *std::max_element(v, v + n);
  fmt::format_to(std::back_inserter(out),
                 R"( aria-label="last {} latencies, highest {}">{}<polyline class="{}" points=")",
                 n, span(top), baseline, state);
  // Avoids dividing by zero when all latencies are 0; the line then lies at the bottom. The label
  // above has already been written with the real highest value.
  if (!(top > 0)) top = 1;
  double x = 0, y = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // With latencies 1 and 3, the first point is at 118 - 116 * 1 / 31 = 114.3 and 22 - 20 * 1 / 3
    // = 15.3, the second at 118.0 and 2.0. SVG's y grows downwards, hence the subtraction.
    x = width - pad - (width - 2 * pad) * static_cast<double>(n - 1 - k) / slots;
    y = height - pad - (height - 2 * pad) * std::clamp(static_cast<double>(v[k]) / top, 0.0, 1.0);
    fmt::format_to(std::back_inserter(out), "{}{:.1f},{:.1f}", k ? " " : "", x, y);
  }
  // x and y still hold the last point of the loop, so the dot marks the newest latency.
  fmt::format_to(std::back_inserter(out),
                 R"("/><circle class="{}" cx="{:.1f}" cy="{:.1f}" r="2"/></svg>)", state, x, y);
}

// Inlined so that the page needs no second request. The state selectors must match stateClass, and
// behind and keeping the classes watcherLine writes.
constexpr std::string_view pageStyle = R"(<style>
:root{color-scheme:light}
body{margin:0;padding:20px 28px;font:14px/1.45 system-ui,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:#1f2733;background:#f4f6f8}
header{display:flex;flex-wrap:wrap;justify-content:space-between;align-items:flex-start;gap:12px 32px;margin-bottom:16px}
h1{margin:0 0 8px;font-size:20px;font-weight:650;letter-spacing:.01em}
.summary{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin:0}
.count{padding:3px 11px;border-radius:13px;font-weight:600;background:#e9ecef}
.uptime{margin-left:8px;color:#5b6573}
pre.build{margin:0;padding:8px 12px;font:12px/1.4 ui-monospace,"DejaVu Sans Mono",monospace;color:#3d4754;background:#fff;border:1px solid #e1e5ea;border-radius:6px}
table{width:100%;border-collapse:collapse;background:#fff;border:1px solid #e1e5ea;border-radius:6px}
th,td{padding:6px 12px;text-align:left;white-space:nowrap;border-bottom:1px solid #edf0f3}
th{font-size:11.5px;font-weight:600;text-transform:uppercase;letter-spacing:.05em;color:#5b6573;background:#fafbfc}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td.text{max-width:22ch;overflow:hidden;text-overflow:ellipsis}
tbody tr:last-child td{border-bottom:0}
.state{display:inline-block;min-width:68px;padding:1px 8px;border-radius:10px;font-size:12px;font-weight:600;text-align:center}
.failing .state,.count.failing{background:#fde2e1;color:#a3191f}
.notfound .state,.count.notfound{background:#ffe5cc;color:#8f4700}
.slow .state,.count.slow{background:#fff1b8;color:#6d5200}
.ok .state,.count.ok{background:#d8f5dd;color:#1c6b2c}
svg.spark{display:block}
svg.spark line{stroke:#dfe3e8;stroke-width:1}
polyline{fill:none;stroke-width:1.6;stroke-linejoin:round;stroke-linecap:round}
polyline.failing{stroke:#c92a2a}polyline.notfound{stroke:#d9480f}polyline.slow{stroke:#b08900}polyline.ok{stroke:#2b8a3e}
circle.failing{fill:#c92a2a}circle.notfound{fill:#d9480f}circle.slow{fill:#b08900}circle.ok{fill:#2b8a3e}
.watcher{margin:0 2px 12px;color:#3d4754}
.watcher .state{margin-right:8px}
.watcher.behind .state{background:#fde2e1;color:#a3191f}
.watcher.keeping .state{background:#d8f5dd;color:#1c6b2c}
.rest,footer{margin:12px 2px 0;color:#5b6573}
footer{font-size:12px}
</style>)";

}  // namespace

std::string_view StateName(TargetState s) {
  switch (s) {
    case TargetState::Failing:
      return "failing";
    case TargetState::NotFound:
      return "not found";
    case TargetState::Slow:
      return "slow";
    case TargetState::Ok:
      return "ok";
  }
  return "";
}

// Comparisons are strict, so a value exactly at its threshold does not count yet: with
// NotFoundSeconds at 90, an age of 90 passes and 90.5 is NotFound.
TargetState StateOf(std::uint32_t failedWrites, double oldestWaiting, double lastLatency,
                    const StatusOptions& opts) {
  if (failedWrites > 0) return TargetState::Failing;
  if (oldestWaiting > opts.NotFoundSeconds) return TargetState::NotFound;
  if (lastLatency > opts.SlowSeconds) return TargetState::Slow;
  return TargetState::Ok;
}

namespace {

// bidiControl is the code point of a UTF-8 sequence that is a bidirectional control (the marks,
// the embeddings and overrides, the isolates), or 0. Shown as they are, they would turn the text
// around them: a name could read as another, or move into the cell beside it.
char32_t bidiControl(std::string_view seq) {
  char32_t cp = 0;
  if (seq.size() == 2) {
    cp = (static_cast<char32_t>(seq[0] & 0x1F) << 6) | (seq[1] & 0x3F);
  } else if (seq.size() == 3) {
    // The masks strip the UTF-8 marker bits and any sign extension of char. E2 80 AE gives 0x2000
    // | 0 | 0x2E = 0x202E.
    cp = (static_cast<char32_t>(seq[0] & 0x0F) << 12) |
         (static_cast<char32_t>(seq[1] & 0x3F) << 6) | (seq[2] & 0x3F);
  } else {
    return 0;
  }
  bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
              (cp >= 0x2066 && cp <= 0x2069);
  return bidi ? cp : 0;
}

}  // namespace

// A single pass over the input, so nothing already written is escaped again; text that holds a
// reference, such as "&amp;", shows literally.
void AppendHTML(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          // Tab and newline stay, which keeps the lines of the build text in its pre block; a
          // carriage return is replaced.
          if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            out += replacementChar;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    // C1 controls (U+0080 to U+009F) are valid UTF-8 but no text either.
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)) {
      out += replacementChar;
      i += n == 0 ? 1 : n;
    } else if (auto bidi = bidiControl(s.substr(i, n))) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(bidi));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

bool WatcherBehind(const Registry& reg, const StatusOptions& opts) {
  constexpr auto r = std::memory_order_relaxed;
  const auto& w = *reg.watch;
  if (w.cycle.last.load(r) > opts.BehindSeconds || w.slot.last.load(r) > opts.BehindSeconds)
    return true;
  // One late loop is enough, which is why watcherLine shows the largest lag and not an average.
  for (const auto& l : w.loops)
    if (l.last.load(r) > opts.LagSeconds) return true;
  return false;
}

namespace {

// watcherLine writes the line above the table: whether corvane keeps up with its own work, and
// the figures that tell which stage is short.
void watcherLine(std::string& out, const Registry::watcher& w, bool behind) {
  constexpr auto r = std::memory_order_relaxed;
  double lag = 0;
  for (const auto& l : w.loops) lag = std::max(lag, l.last.load(r));
  fmt::format_to(std::back_inserter(out),
                 R"(<p class="watcher {}" id="watcher"><span class="state">{}</span>Watcher: )"
                 "last cycle {} late, last search slot wait {}, loop lag {}",
                 behind ? "behind" : "keeping", behind ? "behind" : "keeping up",
                 span(w.cycle.last.load(r)), span(w.slot.last.load(r)), span(lag));
  out += "; queues";
  // A queue's length is asked for at render time and may exceed its capacity; it is then shown as
  // it is, for example 1,200/1,000.
  for (const auto& q : w.Queues()) {
    out += ' ';
    AppendHTML(out, q.name);
    fmt::format_to(std::back_inserter(out), " {}/{}", grouped(q.length()), grouped(q.capacity));
  }
  out += "; pools";
  for (std::size_t i = 0; i < poolCount; ++i) {
    auto size = w.pools[i].size.load(r);
    // A pool whose size is 0 is left out of the line.
    if (size == 0) continue;
    fmt::format_to(std::back_inserter(out), " {} {}/{}", PoolName(static_cast<Pool>(i)),
                   grouped(w.pools[i].taken.load(r)), grouped(size));
  }
  out += ".</p>\n";
}

}  // namespace

std::string StatusPage(const Registry& reg, const StatusOptions& opts, double now, double started) {
  std::vector<const Registry::target*> targets;
  {
    // Held only while the pointers are copied, so formatting does not keep others waiting for the
    // mutex. The pointers are used after it is released, so the targets must outlive this call.
    std::scoped_lock lock(reg.mu);
    targets.reserve(reg.targets.size());
    for (const auto& t : reg.targets) targets.push_back(t.get());
  }
  constexpr auto never = std::numeric_limits<double>::infinity();
  std::vector<pageRow> rows;
  rows.reserve(targets.size());
  std::array<std::uint64_t, 4> counts{};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto* t = targets[i];
    constexpr auto r = std::memory_order_relaxed;
    // Sorting and printing use these copies and do not load again; otherwise a recorder could
    // change a figure after the row was judged by it. The initializers follow pageRow's field
    // order.
    pageRow row{TargetState::Ok,
                0,
                static_cast<std::uint32_t>(i),
                t->failStreak.load(r),
                t->waiting.load(r),
                t->lastLatency.load(r),
                t->lastFound.load(r),
                t->oldest.load(r),
                t->foundLater.load(r)};
    row.state = StateOf(row.failed, row.oldest, row.latency, opts);
    switch (row.state) {
      case TargetState::Failing:
        // Time since the last find stands for how long the target has been failing; one without a
        // find gets infinity and sorts first.
        row.order = row.found > 0 ? now - row.found : never;
        break;
      case TargetState::NotFound:
        row.order = row.oldest;
        break;
      default:
        row.order = row.latency;
    }
    // Indexed by the enum's value, so the array needs one place per TargetState. Counting happens
    // before the cut to Rows, so the summary covers all targets.
    ++counts[static_cast<std::size_t>(row.state)];
    rows.push_back(row);
  }
  std::size_t shown = std::min(opts.Rows, rows.size());
  // Only the first shown rows are put in order; those behind them stay unsorted and are merely
  // counted.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                    worseFirst);

  std::string out;
  out.reserve(4096 + shown * 1200);
  out += R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="5">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>corvane status</title>
)";
  out += pageStyle;
  out += "</head>\n<body>\n<header><div><h1>corvane</h1>\n<p class=\"summary\" id=\"summary\">";
  fmt::format_to(std::back_inserter(out), "<span class=\"count\">{} targets</span>",
                 grouped(rows.size()));
  for (auto s : {TargetState::Failing, TargetState::NotFound, TargetState::Slow, TargetState::Ok})
    fmt::format_to(std::back_inserter(out), R"( <span class="count {}">{} {}</span>)",
                   stateClass(s), grouped(counts[static_cast<std::size_t>(s)]), StateName(s));
  fmt::format_to(std::back_inserter(out), R"( <span class="uptime">up {}</span></p></div>)",
                 span(now - started));
  out += "\n<pre class=\"build\" id=\"build\">";
  AppendHTML(out, opts.Build);
  out += "</pre></header>\n";
  watcherLine(out, *reg.watch, WatcherBehind(reg, opts));
  out +=
      R"(<table id="targets"><thead><tr><th>State</th><th>Broker CN</th><th>Broker name</th><th>Account</th><th>Kind</th><th class="num">Last latency</th><th class="num">Last found</th><th class="num">Waiting</th><th class="num" title="canaries found only through a later sample">Lost samples</th><th>Recent latencies</th></tr></thead>
<tbody>
)";
  std::array<float, recentLatencies::size> recent{};
  for (std::size_t k = 0; k < shown; ++k) {
    const auto& row = rows[k];
    const auto* t = targets[row.index];
    // The names follow the order of the label text, kind before account, whereas the table's
    // columns put the account first.
    auto [cn, name, kind, account] = labelValues(t->labels);
    const char* cls = stateClass(row.state);
    fmt::format_to(std::back_inserter(out),
                   R"(<tr class="{0}" data-state="{0}"><td><span class="state">{1}</span></td>)",
                   cls, StateName(row.state));
    for (const auto* text : {&cn, &name, &account}) {
      out += R"(<td class="text" title=")";
      AppendHTML(out, *text);
      out += "\">";
      AppendHTML(out, *text);
      out += "</td>";
    }
    out += "<td>";
    AppendHTML(out, kind);
    out += R"(</td><td class="num">)";
    // The time of the last find, not the latency, tells whether there was one, since a latency of
    // 0 can be real.
    out += row.found > 0 ? span(row.latency) : "&mdash;";
    out += R"(</td><td class="num">)";
    out += row.found > 0 ? span(now - row.found) + " ago" : "never";
    fmt::format_to(std::back_inserter(out),
                   R"(</td><td class="num">{}</td><td class="num lost">{}</td><td>)",
                   grouped(static_cast<std::uint64_t>(std::max<std::int64_t>(row.waiting, 0))),
                   grouped(row.foundLater));
    // Copy fills the buffer before sparkline's body runs. The buffer is reused between rows, so
    // only the first n places belong to this target.
    sparkline(out, recent.data(), t->recent.Copy(recent), cls);
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";
  if (shown < rows.size()) {
    // Subtracting the shown rows leaves the hidden ones by state. With 3 failing, 3 slow and 6 ok
    // targets and 5 rows, that is 0 failing, 1 slow and 6 ok.
    std::array<std::uint64_t, 4> rest = counts;
    for (std::size_t k = 0; k < shown; ++k) --rest[static_cast<std::size_t>(rows[k].state)];
    fmt::format_to(std::back_inserter(out),
                   R"(<p class="rest" id="rest">{} more targets not shown: {} failing, {} not )"
                   "found, {} slow, {} ok.</p>\n",
                   grouped(rows.size() - shown), grouped(rest[0]), grouped(rest[1]),
                   grouped(rest[2]), grouped(rest[3]));
  }
  std::time_t at = static_cast<std::time_t>(now);
  std::tm utc{};
  // Fills the caller's own struct, unlike gmtime with its shared result, as several pages may be
  // rendered at once.
  gmtime_r(&at, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
  // The thresholds come from opts, so the legend states what StateOf applied. The 5 s is literal
  // text and has to match the refresh value in the page's head.
  fmt::format_to(std::back_inserter(out),
                 "<footer>Worst first. Slow: last latency above {}; not found: oldest waiting "
                 "canary older than {}; failing: the last write failed. Rendered {}, refreshed "
                 "every 5 s. <a href=\"/metrics\">/metrics</a></footer>\n</body></html>\n",
                 span(opts.SlowSeconds), span(opts.NotFoundSeconds), stamp);
  return out;
}

}  // namespace corvane::metrics
