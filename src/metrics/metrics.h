// metrics keeps the service's own Prometheus metrics and serves them on GET /metrics when the
// configuration's Metrics section asks for it. The run phase makes one Registry, resolves each
// target's recorder from it while wiring (recorder.h), and starts one Endpoint. Both are safe to
// share between tasks: recording is atomic updates on objects made at wiring time, and a scrape
// reads them without stopping the recorders.
//
// The exposition is written here rather than by a general client library: at ten thousand
// targets a library that keeps each series' labels as a map and renders a scrape whole in memory
// cost several hundred megabytes and most of a CPU second per scrape (bench/metrics). Each
// target's label text is rendered once, when its recorder is made, and a scrape streams the text
// in small pieces straight to the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "metrics/recorder.h"

namespace corvane::metrics {

// BuildLabels are the labels of corvane_build_info.
struct BuildLabels {
  std::string Version;
  std::string Commit;
  std::string Branch;
};

// LatencyBuckets are the upper bounds, in seconds, of the ingestion latency histogram: a
// quarter second to half an hour.
inline constexpr double LatencyBuckets[] = {0.25, 0.5, 1,   2,   5,   10,   15,
                                            30,   60,  120, 300, 600, 1200, 1800};

// EscapeLabelValue escapes a label value for the text format: backslash, double quote and
// newline.
std::string EscapeLabelValue(std::string_view v);

// Sink receives the exposition piece by piece; it returns false to stop the scrape (the client
// has gone).
using Sink = std::function<bool(std::string_view)>;

class Registry final : public MetricsProvider {
 public:
  explicit Registry(const BuildLabels& build);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::shared_ptr<TargetMetricsProvider> ForTarget(const TargetLabels& target) override;

  // Write hands the exposition to out in pieces of about chunk bytes; it returns false when out
  // stopped it.
  bool Write(const Sink& out, std::size_t chunk = 64 * 1024) const;

  // Text is what a scrape of the endpoint answers: the service's metrics and the process
  // metrics in the Prometheus text format.
  std::string Text() const;

  struct target;
  struct account;
  struct reports;

 private:
  std::string buildLabels;
  std::shared_ptr<reports> sends;
  mutable std::mutex mu;  // guards the tables below; recording never takes it
  std::vector<std::shared_ptr<target>> targets;
  std::unordered_map<std::string_view, std::size_t> byLabels;  // keys point into each target
  std::vector<std::shared_ptr<account>> accounts;              // in the order first seen
  std::unordered_map<std::string, std::shared_ptr<account>> byAccount;
};

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build);

// EndpointLimits bound what one client can hold the endpoint for; it serves one connection at a
// time.
struct EndpointLimits {
  // Head is how long a client has to send its request head.
  std::chrono::milliseconds Head{5000};
  // Stall is how long the answer may wait for a client that does not read.
  std::chrono::milliseconds Stall{10000};
};

// Endpoint is the HTTP listener of GET /metrics; it stops listening when destroyed, also with a
// client connected.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Port is the port it listens on (the configured one, or the one taken for port 0).
  std::uint16_t Port() const { return port; }

 private:
  friend Result<std::unique_ptr<Endpoint>> Listen(const std::string&, std::uint16_t,
                                                  std::shared_ptr<Registry>, EndpointLimits);
  Endpoint() = default;
  void serve();
  void answer(int conn);
  std::shared_ptr<Registry> registry;
  EndpointLimits limits;
  int listener = -1;
  int wake = -1;  // an eventfd written to stop
  std::uint16_t port = 0;
  std::jthread thread;
};

// Listen starts serving reg's metrics on host (an IPv4 address) and port.
// It fails when the address cannot be listened on, naming the reason (such as "Address already
// in use").
Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg, EndpointLimits limits = {});

}  // namespace corvane::metrics
