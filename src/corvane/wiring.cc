#include "corvane/wiring.h"

#include "corvane/looplag.h"
#include "corvane/version.h"
#include "http/netloop.h"
#include "http/sessions.h"
#include "http/transfer.h"

namespace corvane {

std::shared_ptr<httptrap::HTTPTrapClient> NewTrapClient(std::stop_token ctx,
                                                        const configfile::HttpTrapConfig& trap,
                                                        std::shared_ptr<http::Network> net) {
  return httptrap::NewHTTPTrapClient(std::move(ctx), trap.Timeout, trap.CheckCert, trap.CACertsPool,
                                     std::move(net));
}

namespace {

Error endpointError(const Error& cause) {
  return Errorf("error starting the metrics endpoint: {}", cause);
}

}  // namespace

void SizeConnectionReuse(http::Network& net, const configfile::Config& conf) {
  const auto& p = conf.Pools;
  // Every search and history query may run at once, each on a connection of its own; every
  // write, report and history document may start its handshake beside the others.
  net.SizeReuse(p.LatencySearchPool + p.HistorySearchPool,
                p.IngestionPool + p.LatencyIngestion + p.HistorySearchPool);
}

std::optional<Error> CheckMetricsEndpoint(const configfile::Config& conf, bool portInUseOK) {
  if (!conf.Metrics.Enabled) return std::nullopt;
  bool inUse = false;
  auto err = metrics::CheckListen(conf.Metrics.Host, conf.Metrics.Port, &inUse);
  if (!err || (inUse && portInUseOK)) return std::nullopt;
  return endpointError(*err);
}

std::optional<metrics::StatusOptions> StatusPageOptions(const configfile::Config& conf) {
  if (!conf.Metrics.StatusPage) return std::nullopt;
  // The alert rules' thresholds are one and 1.5 periods of 60 s; the page keeps those
  // proportions to the configured period.
  double period = std::chrono::duration<double>(conf.Timers.IngestionPeriod).count();
  metrics::StatusOptions opts{VersionText(GetBuildInfo()), period, 1.5 * period};
  // CorvaneWatcherBehind's 5 s and 2 s, likewise.
  opts.BehindSeconds = period / 12;
  opts.LagSeconds = period / 30;
  return opts;
}

std::optional<Error> Wire(Service& s, const configfile::Config& conf,
                          std::shared_ptr<logwrap::LogProvider> log) {
  std::stop_token ctx = s.run.get_token();
  SizeConnectionReuse(*s.net, conf);
  s.absenseTrap = NewTrapClient(ctx, conf.AbsenseHTTPTrap, s.net);
  s.latencyTrap = NewTrapClient(ctx, conf.LatencyHTTPTrap, s.net);
  if (conf.Features.CanaryHistoryVisibility)
    s.historyVisibilityTrap = NewTrapClient(ctx, conf.HistoryHTTPTrap, s.net);

  // The registry comes first: each target's record carries its recorder.
  if (conf.Metrics.Enabled) {
    auto build = GetBuildInfo();
    s.metrics = metrics::NewRegistry({build.Version, build.GitCommit, build.GitBranch});
  }
  auto targets =
      canary::NewTargets(conf, canary::ServiceClients(ctx, conf, log, s.net), s.metrics.get());
  if (!targets) return Errorf("error initializing the canary generator: {}", targets.error());
  s.factory = canary::NewCanaryFactory(conf, std::move(*targets));
  std::tie(s.latencySearchIn, s.historySearchIn, s.latencyIn) = s.factory->GetCanaryChannels();
  if (s.metrics) {
    auto watchQueue = [&](const char* name, const std::shared_ptr<canary::CanaryQueue>& q) {
      s.metrics->WatchQueue(name, q->Capacity(), [q] { return q->Size(); });
    };
    watchQueue("latency_search", s.latencySearchIn);
    watchQueue("latency_ingestion", s.latencyIn);
    if (conf.Features.CanaryHistoryVisibility) watchQueue("history_search", s.historySearchIn);
  }

  s.buddy = canary::NewLatencyIngestionBuddy();
  if (conf.Features.SwimlaneLatencyIngestion) {
    for (const auto& lane : conf.SwimlaneIngestion)
      s.buddy->AddBuddy(lane.MonitoringAccount, lane.HTTPTrap.URL,
                        NewTrapClient(ctx, lane.HTTPTrap, s.net));
  }
  if (conf.Metrics.Enabled) {
    auto endpoint = metrics::Listen(conf.Metrics.Host, conf.Metrics.Port, s.metrics, {},
                                    StatusPageOptions(conf));
    if (!endpoint) return endpointError(endpoint.error());
    s.metricsEndpoint = std::move(*endpoint);
    log->Printf(logwrap::Level::Info, "Serving metrics on http://{}/metrics",
                conf.Metrics.ListenAddress);
  }
  return std::nullopt;
}

void Start(Service& s, const configfile::Config& conf, const std::string& host,
           std::shared_ptr<logwrap::LogProvider> log) {
  std::stop_token ctx = s.run.get_token();
  // Each manager runs on a network loop, where its exchanges stay; with two loops, ingestion and
  // history share one and latency search and latency ingestion the other, so that each loop
  // carries about half the sends. With one loop all four share it.
  // The network loops run on the real clock, and so do the managers on them.
  const auto& clock = RealClock();
  auto onLoop = [&](std::size_t which) -> std::shared_ptr<loop::EventLoop> {
    auto net = s.net->Loop(which);
    return {net, &net->Loop()};
  };
  canary::WatchRef watch = s.metrics ? s.metrics->Watcher() : nullptr;
  s.managers.push_back(canary::StartLatencyIngestionManager(ctx, conf, s.latencyTrap, s.absenseTrap,
                                                            host, log, s.buddy, s.latencyIn, clock,
                                                            onLoop(3), watch));
  s.managers.push_back(canary::StartLatencySearchManager(ctx, conf, log, s.latencySearchIn,
                                                         s.latencyIn, clock, onLoop(1), watch));
  if (conf.Features.CanaryHistoryVisibility) {
    s.managers.push_back(canary::StartHistorySearchManager(
        ctx, conf, log, s.historyVisibilityTrap, s.historySearchIn, clock, onLoop(2), watch));
  }
  s.managers.push_back(canary::StartIngestionManager(ctx, s.factory, conf, log, s.latencySearchIn,
                                                     s.historySearchIn, clock, onLoop(0), watch));
  if (watch) {
    // A quarter second between probes: a lag that lasts long enough to delay a search tick shows,
    // at a few wake-ups a second per loop.
    for (std::size_t i = 0; i < s.net->Count(); ++i) {
      s.probedLoops.push_back(s.net->Loop(i));
      ProbeLoopLag(s.probedLoops.back()->Loop(), i, watch, std::chrono::milliseconds(250));
    }
  }
}

}  // namespace corvane
