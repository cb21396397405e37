#include "corvane/run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/os.h"
#include "canary/canary.h"
#include "carbonwrap/carbonwrap.h"
#include "httptrap/httptrap.h"
#include "logwrap/logwrap.h"
#include "telvantaapi/telvantaapi.h"

namespace corvane {
namespace {

// hostName asks the system unless the command line gave one.
Result<std::string> hostName(const std::string& spoof) {
  if (!spoof.empty()) return spoof;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Errorf("error calling gethostname(): {}", ErrnoText(errno));
  return std::string(buf);
}

// leave ends the process at once: tasks still blocked in requests, sleeps or full queues must
// not meet the teardown of statics, so no exit handlers run.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void Run(const commandline::CmdOpts& opts, const configfile::Config& conf) {
  // SIGINT is taken by sigwait on this task only; every task started from here inherits the
  // blocked mask, so the signal is never delivered to a worker.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A peer that hangs up mid-write must cost that send an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto level = logwrap::GetLogLevelValue(conf.Logging.TopLogLevel);
  if (!level) Fatal("error converting configuration log level: " + level.error().Text());
  auto opened = logwrap::NewLogger(conf.Logging.TopLevelLog, *level, conf.Logging.Rotation,
                                   conf.Logging.Retention);
  if (!opened) Fatal("error opening the log: " + opened.error().Text());
  std::shared_ptr<logwrap::LogWrap> topLog = *opened;

  auto host = hostName(opts.SpoofHost);
  if (!host) {
    topLog->CloseLog();
    Fatal(host.error().Text());
  }
  topLog->Printf(1, "*** corvane starting ***");
  // Each search tick hands out one canary per target and each period adds one: without a tick
  // shorter than the period, the canaries not found at once can never be caught up with.
  if (conf.Timers.SearchTick >= conf.Timers.IngestionPeriod)
    topLog->Printf(2,
                   "SearchTick {} is not below IngestionPeriod {}: canaries not found at their "
                   "first search will pile up and reported latencies will drift upward",
                   FormatDuration(conf.Timers.SearchTick),
                   FormatDuration(conf.Timers.IngestionPeriod));

  // Never destroyed: the process ends with _Exit while tasks may still hold the token.
  auto* run = new std::stop_source;
  std::stop_token ctx = run->get_token();
  auto fatal = [&](const std::string& message) {
    run->request_stop();
    topLog->CloseLog();
    Fatal(message);
  };

  auto absenseTrap = httptrap::NewHTTPTrapClient(ctx, conf.AbsenseHTTPTrap.Timeout,
                                                 conf.AbsenseHTTPTrap.CheckCert,
                                                 conf.AbsenseHTTPTrap.CACertsPool);
  auto latencyTrap = httptrap::NewHTTPTrapClient(ctx, conf.LatencyHTTPTrap.Timeout,
                                                 conf.LatencyHTTPTrap.CheckCert,
                                                 conf.LatencyHTTPTrap.CACertsPool);
  std::shared_ptr<httptrap::HTTPTrapClient> historyVisibilityTrap;
  if (conf.Features.CanaryHistoryVisibility) {
    historyVisibilityTrap = httptrap::NewHTTPTrapClient(ctx, conf.HistoryHTTPTrap.Timeout,
                                                        conf.HistoryHTTPTrap.CheckCert,
                                                        conf.HistoryHTTPTrap.CACertsPool);
  }

  canary::TrapMap trapProviderMap;
  canary::CarbonMap carbonProviderMap;
  canary::APIMap apiProviderMap;
  for (const auto& target : conf.IngestionList) {
    std::string key =
        canary::GetCanaryKey(target.BrokerCN, target.BrokerName, "epoch", target.MonitorAccount);
    if (target.IngestionType == "httptrap") {
      trapProviderMap[key] = httptrap::NewHTTPTrapClient(
          ctx, target.IngestionTimeout, target.IngestionCheckCert, target.CACertsPool);
    } else if (target.IngestionType == "carbon") {
      carbonProviderMap[key] = carbonwrap::NewCarbonClient(
          ctx, target.IngestionTimeout, target.IngestionURL, target.SubmissionAddress,
          target.IngestionCheckCert, target.CACertsPool);
    } else {
      fatal("received ingestion type we do not understand: " + target.IngestionType);
    }
    apiProviderMap[key] = telvantaapi::NewTelvantaAPI(
        ctx, conf.TelvantaAPI.APIURL, target.TelvantaApiAuthToken, conf.TelvantaAPI.APIAppName,
        conf.TelvantaAPI.APITimeout, conf.TelvantaAPI.APIDelay, topLog,
        conf.TelvantaAPI.APIDebug);
  }

  auto factory = canary::NewCanaryFactory(ctx, conf, topLog, trapProviderMap, carbonProviderMap,
                                          apiProviderMap);
  if (!factory) fatal("error initializing the canary generator: " + factory.error().Text());
  auto [latencySearchIn, historySearchIn, latencyIn] = (*factory)->GetCanaryChannels();

  auto buddy = canary::NewLatencyIngestionBuddy();
  if (conf.Features.SwimlaneLatencyIngestion) {
    for (const auto& lane : conf.SwimlaneIngestion) {
      auto sliTrap = httptrap::NewHTTPTrapClient(ctx, lane.HTTPTrap.Timeout,
                                                 lane.HTTPTrap.CheckCert,
                                                 lane.HTTPTrap.CACertsPool);
      buddy->AddBuddy(lane.MonitoringAccount, lane.HTTPTrap.URL, sliTrap);
    }
  }

  // The tasks are never joined: the process ends right after the log is closed.
  auto* tasks = new std::vector<std::jthread>;
  tasks->emplace_back(canary::LatencyIngestionManager, ctx, conf, latencyTrap, absenseTrap, *host,
                      topLog, buddy, latencyIn);
  tasks->emplace_back(canary::LatencySearchManager, ctx, conf, topLog, latencySearchIn,
                      latencyIn);
  if (conf.Features.CanaryHistoryVisibility) {
    auto* history = new std::vector<std::jthread>(canary::HistorySearchManager(
        ctx, conf, topLog, historyVisibilityTrap, historySearchIn));
    (void)history;
  }
  tasks->emplace_back(canary::IngestionManager, ctx, *factory, conf, topLog, latencySearchIn,
                      historySearchIn);

  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0) {
  }
  // A log device that takes no writes (a stuck mount, a pipe nobody reads) must not hold the
  // stop: the last message and the drain each get a bounded wait, then the process ends anyway.
  auto now = std::chrono::steady_clock::now();
  bool queued = topLog->PrintfUntil(now + std::chrono::seconds(2), 1, "Received: {} (Exiting...)",
                                    "interrupt");
  std::fputs("received: interrupt\n", stdout);
  run->request_stop();
  if (!topLog->CloseLogUntil(now + std::chrono::seconds(5)) || !queued)
    std::fputs("the log could not be drained within 5s: its file takes no writes\n", stderr);
  leave(0);
}

}  // namespace corvane
