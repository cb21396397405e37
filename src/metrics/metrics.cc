#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "metrics/process.h"

namespace corvane::metrics {

namespace {

constexpr std::size_t reportKinds = 4;
constexpr std::size_t bucketCount = std::size(LatencyBuckets);

const char* kindName(ReportKind k) {
  switch (k) {
    case ReportKind::Latency:
      return "latency";
    case ReportKind::Heartbeat:
      return "heartbeat";
    case ReportKind::Swimlane:
      return "swimlane";
    case ReportKind::History:
      return "history";
  }
  return "";
}

// appendValue writes a sample value as the text format spells it.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void appendHead(std::string& out, std::string_view name, std::string_view help,
                std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// reports are corvane_report_sends_total by kind, then by outcome (failure, success).
struct Registry::reports {
  std::array<std::array<std::atomic<std::uint64_t>, 2>, reportKinds> n{};
};

// account is the latency histogram of one monitoring account. The latency histogram is per
// monitoring account; per target it would multiply the series of a scrape by four at ten
// thousand targets, so each target keeps its last latency as a gauge instead. Buckets count
// their own observations; a scrape adds them up.
struct Registry::account {
  explicit account(std::string l) : labels(std::move(l)) {}
  void Observe(double v) {
    std::size_t i = 0;
    while (i < bucketCount && !(v <= LatencyBuckets[i])) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(v, std::memory_order_relaxed);
  }
  const std::string labels;  // monitor_account="...", without braces: le follows
  std::array<std::atomic<std::uint64_t>, bucketCount + 1> buckets{};  // the last is +Inf
  std::atomic<double> sum{0};
};

// target is one target's recorder and its series; its label text is rendered once here.
struct Registry::target final : public TargetMetricsProvider {
  target(std::string l, std::shared_ptr<account> a, std::shared_ptr<reports> r)
      : labels(std::move(l)), acct(std::move(a)), sends(std::move(r)) {}

  static void add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static void set(std::atomic<double>& g, double v) { g.store(v, std::memory_order_relaxed); }

  void Created() override { add(created); }
  void Injected() override {
    add(injected);
    waiting.fetch_add(1, std::memory_order_relaxed);
  }
  void InjectFailed() override { add(injectFailed); }
  void SearchAttempted() override { add(attempts); }
  void SearchFailed() override { add(searchErrors); }
  void Found(double seconds, double when) override {
    add(found);
    acct->Observe(seconds);
    set(lastLatency, seconds);
    set(lastFound, when);
    if (waiting.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0) set(oldest, 0);
  }
  void OldestWaiting(double age) override { set(oldest, age); }
  void HistoryVisibility(double v) override { set(visibility, v); }
  void HistoryQueryFailed() override { add(historyFailures); }
  void ReportSent(ReportKind kind, bool ok) override {
    add(sends->n[static_cast<std::size_t>(kind)][ok ? 1 : 0]);
  }

  const std::string labels;  // {broker_cn="...",...}, escaped
  const std::shared_ptr<account> acct;
  const std::shared_ptr<reports> sends;
  std::atomic<std::uint64_t> created{0}, injected{0}, injectFailed{0}, attempts{0}, searchErrors{0},
      found{0}, historyFailures{0};
  std::atomic<std::int64_t> waiting{0};
  std::atomic<double> oldest{0}, lastFound{0}, lastLatency{0}, visibility{0};
};

Registry::Registry(const BuildLabels& build)
    : buildLabels(fmt::format("{{branch=\"{}\",commit=\"{}\",version=\"{}\"}}",
                              EscapeLabelValue(build.Branch), EscapeLabelValue(build.Commit),
                              EscapeLabelValue(build.Version))),
      sends(std::make_shared<reports>()) {}

Registry::~Registry() = default;

std::shared_ptr<TargetMetricsProvider> Registry::ForTarget(const TargetLabels& t) {
  auto labels = fmt::format(
      "{{broker_cn=\"{}\",broker_name=\"{}\",ingestion_type=\"{}\",monitor_account=\"{}\"}}",
      EscapeLabelValue(t.BrokerCN), EscapeLabelValue(t.BrokerName),
      EscapeLabelValue(t.IngestionType), EscapeLabelValue(t.MonitorAccount));
  std::lock_guard lock(mu);
  if (auto it = byLabels.find(labels); it != byLabels.end()) return targets[it->second];
  auto& acct = byAccount[t.MonitorAccount];
  if (!acct) {
    acct = std::make_shared<account>(
        fmt::format("monitor_account=\"{}\"", EscapeLabelValue(t.MonitorAccount)));
    accounts.push_back(acct);
  }
  auto rec = std::make_shared<target>(std::move(labels), acct, sends);
  targets.push_back(rec);
  byLabels.emplace(rec->labels, targets.size() - 1);
  return rec;
}

bool Registry::Write(const Sink& out, std::size_t chunk) const {
  std::vector<const target*> ts;
  std::vector<const account*> as;
  {
    std::lock_guard lock(mu);
    ts.reserve(targets.size());
    for (const auto& t : targets) ts.push_back(t.get());
    as.reserve(accounts.size());
    for (const auto& a : accounts) as.push_back(a.get());
  }
  std::string buf;
  buf.reserve(chunk + 4096);
  auto flush = [&](bool force) {
    if (buf.empty() || (!force && buf.size() < chunk)) return true;
    bool ok = out(buf);
    buf.clear();
    return ok;
  };
  auto counter = [&](std::string_view name, std::string_view help,
                     std::atomic<std::uint64_t> target::*field) {
    appendHead(buf, name, help, "counter");
    for (const auto* t : ts) {
      fmt::format_to(std::back_inserter(buf), "{}{} {}\n", name, t->labels,
                     (t->*field).load(std::memory_order_relaxed));
      if (!flush(false)) return false;
    }
    return true;
  };
  auto gauge = [&](std::string_view name, std::string_view help,
                   std::atomic<double> target::*field) {
    appendHead(buf, name, help, "gauge");
    for (const auto* t : ts) {
      buf += name;
      buf += t->labels;
      buf += ' ';
      appendValue(buf, (t->*field).load(std::memory_order_relaxed));
      buf += '\n';
      if (!flush(false)) return false;
    }
    return true;
  };
  using T = target;
  bool ok =
      counter("corvane_canaries_created_total", "Canaries made for the target.", &T::created) &&
      counter("corvane_canaries_injected_total", "Canaries written to the target.", &T::injected) &&
      counter("corvane_canary_inject_failures_total",
              "Canaries that could not be written to the target.", &T::injectFailed) &&
      counter("corvane_search_attempts_total",
              "Searches for the target's canaries through the platform's API.", &T::attempts) &&
      counter("corvane_search_errors_total",
              "Searches that failed: an API error or an unusable answer.", &T::searchErrors) &&
      counter("corvane_canaries_found_total", "Canaries found by a search.", &T::found) &&
      counter("corvane_history_query_failures_total", "History visibility queries that failed.",
              &T::historyFailures);
  if (!ok) return false;

  appendHead(buf, "corvane_report_sends_total",
             "Reports sent to the platform's traps, by kind and outcome.", "counter");
  for (std::size_t k = 0; k < reportKinds; ++k) {
    for (std::size_t o = 0; o < 2; ++o)
      fmt::format_to(std::back_inserter(buf),
                     "corvane_report_sends_total{{kind=\"{}\",outcome=\"{}\"}} {}\n",
                     kindName(static_cast<ReportKind>(k)), o ? "success" : "failure",
                     sends->n[k][o].load(std::memory_order_relaxed));
  }

  appendHead(buf, "corvane_canaries_waiting", "Canaries written and not found yet.", "gauge");
  for (const auto* t : ts) {
    fmt::format_to(std::back_inserter(buf), "corvane_canaries_waiting{} {}\n", t->labels,
                   t->waiting.load(std::memory_order_relaxed));
    if (!flush(false)) return false;
  }
  ok = gauge("corvane_oldest_waiting_canary_age_seconds",
             "Age of the oldest canary not found yet, as of the last search tick; 0 when none "
             "waits.",
             &T::oldest) &&
       gauge("corvane_last_found_timestamp_seconds", "Unix time of the last canary found.",
             &T::lastFound) &&
       gauge("corvane_last_ingestion_latency_seconds",
             "Ingestion latency of the last canary found.", &T::lastLatency) &&
       gauge("corvane_history_visibility_ratio",
             "Last history visibility figure of the target's canaries.", &T::visibility);
  if (!ok) return false;

  appendHead(buf, "corvane_build_info",
             "Always 1; the labels tell the version and commit of this build.", "gauge");
  fmt::format_to(std::back_inserter(buf), "corvane_build_info{} 1\n", buildLabels);

  appendHead(buf, "corvane_ingestion_latency_seconds",
             "Ingestion latency of found canaries, per monitoring account.", "histogram");
  for (const auto* a : as) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bucketCount; ++i) {
      total += a->buckets[i].load(std::memory_order_relaxed);
      buf += "corvane_ingestion_latency_seconds_bucket{";
      buf += a->labels;
      buf += ",le=\"";
      if (i < bucketCount) {
        appendValue(buf, LatencyBuckets[i]);
      } else {
        buf += "+Inf";
      }
      fmt::format_to(std::back_inserter(buf), "\"}} {}\n", total);
    }
    fmt::format_to(std::back_inserter(buf), "corvane_ingestion_latency_seconds_sum{{{}}} ",
                   a->labels);
    appendValue(buf, a->sum.load(std::memory_order_relaxed));
    fmt::format_to(std::back_inserter(buf), "\ncorvane_ingestion_latency_seconds_count{{{}}} {}\n",
                   a->labels, total);
    if (!flush(false)) return false;
  }

  AppendProcessMetrics(buf);
  return flush(true);
}

std::string Registry::Text() const {
  std::string all;
  Write([&](std::string_view piece) {
    all += piece;
    return true;
  });
  return all;
}

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build) {
  return std::make_shared<Registry>(build);
}

namespace {

using Clock = std::chrono::steady_clock;

enum class ready { yes, timeout, stop };

// waitFor waits until fd has one of events, the deadline passes or the wake descriptor is
// written (the endpoint stops).
ready waitFor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ready::timeout;
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return ready::stop;
    if (n > 0) return ready::yes;  // also an error or hang-up, which the next call reports
  }
}

// sendAll writes data to the nonblocking fd; it gives up when the client has gone, has not
// taken anything for stall, or the endpoint stops.
bool sendAll(int fd, std::string_view data, int wake, std::chrono::milliseconds stall) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd, POLLOUT, wake, Clock::now() + stall) != ready::yes) return false;
    } else {
      return false;
    }
  }
  return true;
}

void refuse(int fd, int wake, std::chrono::milliseconds stall, std::string_view status,
            std::string_view extra = {}) {
  std::string body = fmt::format("{}\n", status.substr(status.find(' ') + 1));
  sendAll(fd,
          fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                      status, body.size(), extra, body),
          wake, stall);
}

// A request head longer than this is refused: a scrape's is a few hundred bytes.
constexpr std::size_t maxHead = 8192;

}  // namespace

Endpoint::~Endpoint() {
  if (wake >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  if (thread.joinable()) thread.join();
  if (listener >= 0) ::close(listener);
  if (wake >= 0) ::close(wake);
}

// serve answers one connection at a time until the endpoint stops.
void Endpoint::serve() {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // Out of descriptors, say: wait a moment (or the stop) rather than spin on the backlog.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED &&
          waitFor(wake, POLLIN, wake, Clock::now() + std::chrono::seconds(1)) == ready::stop)
        return;
      continue;
    }
    answer(conn);
    // Read what the client still sends before closing, so that the close does not reset the
    // connection and lose the answer on its way; bounded in bytes and time.
    ::shutdown(conn, SHUT_WR);
    auto until = Clock::now() + std::min<Clock::duration>(limits.Head, std::chrono::seconds(1));
    char sink[4096];
    for (std::size_t left = 64 * 1024; left > 0;) {
      if (waitFor(conn, POLLIN, wake, until) != ready::yes) break;
      ssize_t n = ::recv(conn, sink, sizeof sink, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      left -= std::min(left, static_cast<std::size_t>(n));
    }
    ::close(conn);
  }
}

void Endpoint::answer(int conn) {
  auto deadline = Clock::now() + limits.Head;
  std::string head;
  char buf[2048];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > maxHead)
      return refuse(conn, wake, limits.Stall, "431 Request Header Fields Too Large");
    if (waitFor(conn, POLLIN, wake, deadline) != ready::yes) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return refuse(conn, wake, limits.Stall, "400 Bad Request");
  auto method = line.substr(0, sp1);
  auto path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  if (path != "/metrics") return refuse(conn, wake, limits.Stall, "404 Not Found");
  if (method != "GET")
    return refuse(conn, wake, limits.Stall, "405 Method Not Allowed", "Allow: GET\r\n");
  if (!sendAll(conn,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
               "Connection: close\r\n\r\n",
               wake, limits.Stall))
    return;
  registry->Write([&](std::string_view piece) { return sendAll(conn, piece, wake, limits.Stall); });
}

Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg, EndpointLimits limits) {
  std::string where = fmt::format("{}:{}", host, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Errorf("cannot listen on {}: not an IPv4 address", where);
  std::unique_ptr<Endpoint> ep(new Endpoint);
  ep->registry = std::move(reg);
  ep->limits = limits;
  ep->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ep->listener < 0) return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  int one = 1;
  ::setsockopt(ep->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ep->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ep->listener, 16) != 0)
    return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(ep->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  ep->port = ntohs(addr.sin_port);
  ep->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep->wake < 0) return Errorf("cannot listen on {}: {}", where, std::strerror(errno));
  ep->thread = std::jthread([e = ep.get()] { e->serve(); });
  return ep;
}

}  // namespace corvane::metrics
