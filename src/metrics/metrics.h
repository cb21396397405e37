// metrics keeps the service's own Prometheus metrics and serves them on GET /metrics when the
// configuration's Metrics section asks for it. The run phase makes one Registry, resolves each
// target's recorder from it while wiring (recorder.h), and starts one Endpoint. Both are safe to
// share between tasks: recording is atomic updates on objects made at wiring time, and a scrape
// reads them without stopping the recorders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "metrics/recorder.h"

namespace prometheus {
class Exposer;
class Registry;
}  // namespace prometheus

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

class Registry final : public MetricsProvider {
 public:
  explicit Registry(const BuildLabels& build);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::shared_ptr<TargetMetricsProvider> ForTarget(const TargetLabels& target) override;

  // Text is what a scrape of the endpoint answers, uncompressed: the service's metrics and the
  // process metrics in the Prometheus text format.
  std::string Text() const;

 private:
  friend Result<std::unique_ptr<class Endpoint>> Listen(const std::string&, std::uint16_t,
                                                        std::shared_ptr<Registry>);
  struct families;
  std::shared_ptr<prometheus::Registry> registry;
  std::unique_ptr<families> fam;
};

std::shared_ptr<Registry> NewRegistry(const BuildLabels& build);

// Endpoint is the HTTP listener of GET /metrics; it stops listening when destroyed.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Port is the port it listens on (the configured one, or the one taken for port 0).
  std::uint16_t Port() const;

 private:
  friend Result<std::unique_ptr<Endpoint>> Listen(const std::string&, std::uint16_t,
                                                  std::shared_ptr<Registry>);
  Endpoint() = default;
  std::shared_ptr<Registry> registry;
  std::unique_ptr<prometheus::Exposer> exposer;
};

// Listen starts serving reg's metrics on host (an IPv4 address: Debian's build of the HTTP
// library has no IPv6) and port.
// It fails when the address cannot be listened on, naming the reason (such as "Address already
// in use").
Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg);

}  // namespace corvane::metrics
