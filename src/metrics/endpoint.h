// endpoint is the HTTP listener of GET /metrics, and of the status page at GET / when it is
// turned on (status.h): the run phase starts one when the configuration has a Metrics section
// (corvane/wiring.cc) and keeps it until the process ends.
// It serves connections at once, each on its own deadlines, on one thread of its own; a scrape
// streams the registry's text (text.h) in pieces as the client takes them, gzip-compressed when
// the client's Accept-Encoding takes gzip (encoding.h). Nothing in it is shared: its owner
// destroys it, which stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "metrics/metrics.h"
#include "metrics/status.h"

namespace corvane::metrics {

// EndpointLimits bound what clients can hold of the endpoint.
struct EndpointLimits {
  // Head is how long a client has, from connecting, to send its whole request head.
  std::chrono::milliseconds Head{5000};
  // Idle is how long a connection may pass nothing either way, as while the answer waits for a
  // client that does not read; whole seconds.
  std::chrono::seconds Idle{10};
  // Connections bounds the connections open at once; PerAddress those from one client address.
  // A connection past either is closed as soon as it is accepted.
  unsigned Connections = 64;
  unsigned PerAddress = 32;
};

// Endpoint serves GET /metrics (and with the status page GET and HEAD /) until it is destroyed; the
// destructor returns promptly, also with clients connected.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Port is the port it listens on (the configured one, or the one taken for port 0).
  std::uint16_t Port() const { return port; }

  struct server;

 private:
  friend Result<std::unique_ptr<Endpoint>> Listen(const std::string&, std::uint16_t,
                                                  std::shared_ptr<Registry>, EndpointLimits,
                                                  std::optional<StatusOptions>);
  Endpoint() = default;
  std::unique_ptr<server> srv;
  std::uint16_t port = 0;
};

// CheckListen does what Listen does with the address (make the socket, bind, listen), then lets
// it go: the error Listen would give for it, or none. When the only trouble is that the port is
// taken, inUse (if given) is set.
std::optional<Error> CheckListen(const std::string& host, std::uint16_t port,
                                 bool* inUse = nullptr);

// Listen starts serving reg's metrics on host (an IPv4 address) and port, and with status its
// status page at /; without it / answers 404 like any other path.
// It fails when the address cannot be listened on, naming the reason (such as "Address already
// in use").
Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg, EndpointLimits limits = {},
                                         std::optional<StatusOptions> status = std::nullopt);

}  // namespace corvane::metrics
