// dial is the Carbon client's way to a listener: address parsing, a name lookup bounded by the
// deadline (the HTTP side's shared look-ups), and a non-blocking TCP connect, each cut short by
// cancellation. Used by
// carbonwrap.cc only; every call is independent, so any number of tasks may dial at once.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace corvane::carbonwrap {

using Clock = std::chrono::steady_clock;

// Fixed error values of a wait that did not end in readiness; compare with Error::Is.
inline const Error deadlineExceeded{"deadline exceeded"};
inline const Error operationCancelled{"operation cancelled"};

struct hostPort {
  std::string host;
  std::string port;
  bool hasPort = false;
};

// splitHostPort takes "host:port", "[v6]:port", a bare host or a bare IPv6 literal.
hostPort splitHostPort(const std::string& addr);

// isIPLiteral tells an IPv4 or IPv6 address from a name.
bool isIPLiteral(const std::string& host);

// wait blocks until sock is ready for events, the deadline passes (deadlineExceeded) or cancelFd
// (an eventfd, -1 for none) is signalled (operationCancelled).
std::optional<Error> wait(int sock, short events, int cancelFd, Clock::time_point deadline);

// dial connects to the first address of "host:port" that answers, in the resolver's order, and
// returns the connected non-blocking socket, which the caller owns. cancelFd is signalled when
// ctx is. Errors read "dial tcp <address>: ...", those of the name "dial tcp <address>: lookup
// <host>: ...".
Result<int> dial(std::stop_token ctx, const std::string& address, int cancelFd,
                 Clock::time_point deadline);

}  // namespace corvane::carbonwrap
