// dial holds the steps of the Carbon client and the trap writer to a listener, for a caller that
// waits on an event loop: address parsing, the wording of a name look-up's end (the look-ups are
// the shared ones, http/resolve.h), and a non-blocking TCP connect. Every call is independent,
// so any number of tasks may use them at once.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/resolve.h"

namespace corvane::http::tcp {

using Clock = std::chrono::steady_clock;

// Fixed error values of a wait that did not end in readiness; compare with Error::Is.
inline const Error deadlineExceeded{"deadline exceeded"};
inline const Error operationCancelled{"operation cancelled"};
// noSocket is the cause of an error whose socket could not be made at all (descriptors or memory
// ran out), as against a connection refused or lost on the way; the error's text is the system's.
inline const Error noSocket{"no socket"};

struct hostPort {
  std::string host;
  std::string port;
  bool hasPort = false;
};

// splitHostPort takes "host:port", "[v6]:port", a bare host or a bare IPv6 literal.
hostPort splitHostPort(const std::string& addr);

// isIPLiteral tells an IPv4 or IPv6 address from a name.
bool isIPLiteral(const std::string& host);

// The steps, for a caller that waits on an event loop. Each waits for nothing.
using addrList = std::vector<sockaddr_storage>;

// lookupError words a look-up of host that found nothing: cancelled when the send's run was
// stopped, late when its deadline had passed.
Error lookupError(const std::string& host, const Lookup& got, bool cancelled, bool late);

// withPorts gives the socket addresses of hosts (numeric, or "" for the local ones) at hp's
// port, or the "unknown port" error.
Result<addrList> withPorts(const hostPort& hp, const std::vector<std::string>& hosts);

// startConnect opens a non-blocking socket and starts connecting it; pending tells that the
// connection is not made yet: wait for the socket to be writable, then ask connectResult. An
// error that Is(noSocket) made no socket.
struct started {
  int sock = -1;
  bool pending = false;
};
Result<started> startConnect(const sockaddr_storage& ss);
std::optional<Error> connectResult(int sock);

}  // namespace corvane::http::tcp
