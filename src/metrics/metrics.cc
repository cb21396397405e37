#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "metrics/process.h"

namespace corvane::metrics {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

namespace {

constexpr std::size_t reportKinds = 4;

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

// reportCounters are corvane_report_sends_total by kind, then by outcome (failure, success).
using reportCounters = std::array<std::array<Counter*, 2>, reportKinds>;

}  // namespace

// families are the service's metric families, made once with the registry. The latency
// histogram is per monitoring account; per target it would multiply the series of a scrape by
// four at ten thousand targets (see bench/metrics), so each target keeps its last latency as a
// gauge instead.
struct Registry::families {
  explicit families(prometheus::Registry& r)
      : created(BuildCounter()
                    .Name("corvane_canaries_created_total")
                    .Help("Canaries made for the target.")
                    .Register(r)),
        injected(BuildCounter()
                     .Name("corvane_canaries_injected_total")
                     .Help("Canaries written to the target.")
                     .Register(r)),
        injectFailed(BuildCounter()
                         .Name("corvane_canary_inject_failures_total")
                         .Help("Canaries that could not be written to the target.")
                         .Register(r)),
        attempts(BuildCounter()
                     .Name("corvane_search_attempts_total")
                     .Help("Searches for the target's canaries through the platform's API.")
                     .Register(r)),
        searchErrors(BuildCounter()
                         .Name("corvane_search_errors_total")
                         .Help("Searches that failed: an API error or an unusable answer.")
                         .Register(r)),
        found(BuildCounter()
                  .Name("corvane_canaries_found_total")
                  .Help("Canaries found by a search.")
                  .Register(r)),
        historyFailures(BuildCounter()
                            .Name("corvane_history_query_failures_total")
                            .Help("History visibility queries that failed.")
                            .Register(r)),
        reports(BuildCounter()
                    .Name("corvane_report_sends_total")
                    .Help("Reports sent to the platform's traps, by kind and outcome.")
                    .Register(r)),
        waiting(BuildGauge()
                    .Name("corvane_canaries_waiting")
                    .Help("Canaries written and not found yet.")
                    .Register(r)),
        oldest(BuildGauge()
                   .Name("corvane_oldest_waiting_canary_age_seconds")
                   .Help("Age of the oldest canary not found yet, as of the last search tick; 0 "
                         "when none waits.")
                   .Register(r)),
        lastFound(BuildGauge()
                      .Name("corvane_last_found_timestamp_seconds")
                      .Help("Unix time of the last canary found.")
                      .Register(r)),
        lastLatency(BuildGauge()
                        .Name("corvane_last_ingestion_latency_seconds")
                        .Help("Ingestion latency of the last canary found.")
                        .Register(r)),
        visibility(BuildGauge()
                       .Name("corvane_history_visibility_ratio")
                       .Help("Last history visibility figure of the target's canaries.")
                       .Register(r)),
        build(BuildGauge()
                  .Name("corvane_build_info")
                  .Help("Always 1; the labels tell the version and commit of this build.")
                  .Register(r)),
        latency(BuildHistogram()
                    .Name("corvane_ingestion_latency_seconds")
                    .Help("Ingestion latency of found canaries, per monitoring account.")
                    .Register(r)) {
    for (std::size_t k = 0; k < reportKinds; ++k) {
      auto kind = kindName(static_cast<ReportKind>(k));
      reportCounter[k][0] = &reports.Add({{"kind", kind}, {"outcome", "failure"}});
      reportCounter[k][1] = &reports.Add({{"kind", kind}, {"outcome", "success"}});
    }
  }

  Family<Counter>& created;
  Family<Counter>& injected;
  Family<Counter>& injectFailed;
  Family<Counter>& attempts;
  Family<Counter>& searchErrors;
  Family<Counter>& found;
  Family<Counter>& historyFailures;
  Family<Counter>& reports;
  Family<Gauge>& waiting;
  Family<Gauge>& oldest;
  Family<Gauge>& lastFound;
  Family<Gauge>& lastLatency;
  Family<Gauge>& visibility;
  Family<Gauge>& build;
  Family<Histogram>& latency;
  reportCounters reportCounter{};
  std::shared_ptr<prometheus::Collectable> process = NewProcessCollector();
};

namespace {

// targetRecorder holds references to one target's metric objects, resolved once, so recording
// never looks a label up.
class targetRecorder final : public TargetMetricsProvider {
 public:
  targetRecorder(const prometheus::Labels& l, Histogram& latency, const reportCounters& reports,
                 Family<Counter>& created, Family<Counter>& injected, Family<Counter>& injectFailed,
                 Family<Counter>& attempts, Family<Counter>& searchErrors, Family<Counter>& found,
                 Family<Counter>& historyFailures, Family<Gauge>& waiting, Family<Gauge>& oldest,
                 Family<Gauge>& lastFound, Family<Gauge>& lastLatency, Family<Gauge>& visibility)
      : created(created.Add(l)),
        injected(injected.Add(l)),
        injectFailed(injectFailed.Add(l)),
        attempts(attempts.Add(l)),
        searchErrors(searchErrors.Add(l)),
        found(found.Add(l)),
        historyFailures(historyFailures.Add(l)),
        waiting(waiting.Add(l)),
        oldest(oldest.Add(l)),
        lastFound(lastFound.Add(l)),
        lastLatency(lastLatency.Add(l)),
        visibility(visibility.Add(l)),
        latency(latency),
        reports(reports) {}

  void Created() override { created.Increment(); }
  void Injected() override {
    injected.Increment();
    waiting.Increment();
  }
  void InjectFailed() override { injectFailed.Increment(); }
  void SearchAttempted() override { attempts.Increment(); }
  void SearchFailed() override { searchErrors.Increment(); }
  void Found(double seconds, double when) override {
    found.Increment();
    latency.Observe(seconds);
    lastLatency.Set(seconds);
    lastFound.Set(when);
    waiting.Decrement();
    if (waiting.Value() <= 0) oldest.Set(0);
  }
  void OldestWaiting(double age) override { oldest.Set(age); }
  void HistoryVisibility(double v) override { visibility.Set(v); }
  void HistoryQueryFailed() override { historyFailures.Increment(); }
  void ReportSent(ReportKind kind, bool ok) override {
    reports[static_cast<std::size_t>(kind)][ok ? 1 : 0]->Increment();
  }

 private:
  Counter& created;
  Counter& injected;
  Counter& injectFailed;
  Counter& attempts;
  Counter& searchErrors;
  Counter& found;
  Counter& historyFailures;
  Gauge& waiting;
  Gauge& oldest;
  Gauge& lastFound;
  Gauge& lastLatency;
  Gauge& visibility;
  Histogram& latency;
  const reportCounters& reports;
};

// bindError tries to listen where the endpoint could not, to name the system's reason.
std::optional<std::string> bindError(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return "not an IPv4 address";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<std::string> why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    why = std::strerror(errno);
  ::close(fd);
  return why;
}

}  // namespace

Registry::Registry(const BuildLabels& build)
    : registry(std::make_shared<prometheus::Registry>()),
      fam(std::make_unique<families>(*registry)) {
  fam->build.Add({{"version", build.Version}, {"commit", build.Commit}, {"branch", build.Branch}})
      .Set(1);
}

Registry::~Registry() = default;

std::shared_ptr<TargetMetricsProvider> Registry::ForTarget(const TargetLabels& t) {
  prometheus::Labels l{{"broker_cn", t.BrokerCN},
                       {"broker_name", t.BrokerName},
                       {"monitor_account", t.MonitorAccount},
                       {"ingestion_type", t.IngestionType}};
  auto& hist = fam->latency.Add(
      {{"monitor_account", t.MonitorAccount}},
      Histogram::BucketBoundaries(std::begin(LatencyBuckets), std::end(LatencyBuckets)));
  return std::make_shared<targetRecorder>(
      l, hist, fam->reportCounter, fam->created, fam->injected, fam->injectFailed, fam->attempts,
      fam->searchErrors, fam->found, fam->historyFailures, fam->waiting, fam->oldest,
      fam->lastFound, fam->lastLatency, fam->visibility);
}

std::string Registry::Text() const {
  auto all = registry->Collect();
  for (auto& f : fam->process->Collect()) all.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(all);
}

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build) {
  return std::make_shared<Registry>(build);
}

Endpoint::~Endpoint() = default;

std::uint16_t Endpoint::Port() const {
  auto ports = exposer->GetListeningPorts();
  return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg) {
  std::string where = fmt::format("{}:{}", host, port);
  std::unique_ptr<Endpoint> ep(new Endpoint);
  ep->registry = std::move(reg);
  try {
    ep->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", where, "num_threads", "2"});
  } catch (const std::exception& e) {
    // The listener's own text says only that it could not start; the system's says why.
    auto why = bindError(host, port);
    return Errorf("cannot listen on {}: {}", where, why ? *why : std::string(e.what()));
  }
  ep->exposer->RegisterCollectable(ep->registry->registry);
  ep->exposer->RegisterCollectable(ep->registry->fam->process);
  return ep;
}

}  // namespace corvane::metrics
