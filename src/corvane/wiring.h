// The run phase's wiring: every outbound client of the service, the canary factory and its
// queues, the swimlane buddy registry, and the managers' tasks, built from the loaded
// configuration.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "canary/engine.h"
#include "configfile/config.h"
#include "http/netloop.h"
#include "httptrap/httptrap.h"
#include "logwrap/logprovider.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"

namespace corvane {

// Service is everything the run phase builds. It is made once and never destroyed: the process
// ends with _Exit while tasks may still hold any part of it.
struct Service {
  std::stop_source run;  // the one cancellation token of the process
  // The network every client and manager runs on: its loops, trust settings and look-ups.
  std::shared_ptr<http::Network> net = std::make_shared<http::Network>();
  std::shared_ptr<httptrap::HTTPTrapClient> absenseTrap, latencyTrap, historyVisibilityTrap;
  std::shared_ptr<canary::CanaryFactory> factory;
  std::shared_ptr<canary::CanaryQueue> latencySearchIn, historySearchIn, latencyIn;
  std::shared_ptr<canary::LatencyIngestionBuddy> buddy;
  std::shared_ptr<metrics::Registry> metrics;  // with the Metrics section only
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  // The managers, begun on the network loops: no thread of their own. Ended when run is
  // cancelled; never let go.
  std::vector<std::unique_ptr<canary::Running>> managers;
  // The network loops whose lag is measured, with the Metrics section only.
  std::vector<std::shared_ptr<http::NetLoop>> probedLoops;
};

// NewTrapClient builds a trap client from a trap's settings.
std::shared_ptr<httptrap::HTTPTrapClient> NewTrapClient(std::stop_token ctx,
                                                        const configfile::HttpTrapConfig& trap,
                                                        std::shared_ptr<http::Network> net);

// StatusPageOptions are the status page's settings when the configuration turns it on: the
// -version text, and the thresholds of slow and not found scaled to the ingestion period.
std::optional<metrics::StatusOptions> StatusPageOptions(const configfile::Config& conf);

// Wire builds the global clients, the targets with their clients, the factory, the queues and
// the buddy registry into s, and with the Metrics section the metrics and their listener. The error
// is the fatal stop's message.
std::optional<Error> Wire(Service& s, const configfile::Config& conf,
                          std::shared_ptr<logwrap::LogProvider> log);

// SizeConnectionReuse sizes, for net, the API connections kept for later requests and the TLS
// sessions kept per place to what the pools let run at once. Wire calls it first.
void SizeConnectionReuse(http::Network& net, const configfile::Config& conf);

// CheckMetricsEndpoint is Wire's metrics listener tried and let go: Wire's error for it, or
// none (also without the Metrics section). With portInUseOK a port that is only taken passes.
std::optional<Error> CheckMetricsEndpoint(const configfile::Config& conf, bool portInUseOK);

// Start starts the managers in the order their queues need readers: latency ingestion, latency
// search, history search (with that feature), ingestion.
void Start(Service& s, const configfile::Config& conf, const std::string& host,
           std::shared_ptr<logwrap::LogProvider> log);

}  // namespace corvane
