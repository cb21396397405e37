/*
 * Turns host and port text into socket addresses and opens non-blocking TCP connections to them.
 * withPorts builds the address list, startConnect begins an attempt on one address, and
 * connectResult tells how a pending attempt ended once the socket is writable. Names are not
 * resolved here; lookupError only words the outcome of a look-up made elsewhere.
 */
#include "http/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os.h"
#include "http/resolve.h"

namespace corvane::http::tcp {

// "[::1]:443" gives host "::1" and port "443", without the brackets. An opening bracket that is
// never closed leaves the whole text as the host.
hostPort splitHostPort(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos) {
      hostPort hp{addr.substr(1, close - 1), "", false};
      if (close + 1 < addr.size() && addr[close + 1] == ':') {
        hp.port = addr.substr(close + 2);
        hp.hasPort = true;
      }
      return hp;
    }
    return {addr, "", false};
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets means a bare IPv6 address: in "::1" the first and last
  // colons differ, so all of it is the host. "db:" has a port, though an empty one.
  if (colon == std::string::npos || addr.find(':') != colon) return {addr, "", false};
  return {addr.substr(0, colon), addr.substr(colon + 1), true};
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

namespace {

// withPort adds the socket addresses of a numeric address (or, for an empty host, the local
// ones) with a port or service name to out. Nothing here asks a name server.
void withPort(const std::string& host, const std::string& port, addrList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host.empty() ? 0 : AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // A failure adds nothing to out; withPorts notices only when the whole list stays empty.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(res);
}

socklen_t addrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

// Cancellation outranks lateness, and lateness outranks the resolver's reason. A look-up of "db"
// that Failed in time with no reason reads "lookup db: no such host".
Error lookupError(const std::string& host, const Lookup& got, bool cancelled, bool late) {
  if (cancelled) return Errorf("lookup {}: {}", host, operationCancelled);
  if (got.outcome != Lookup::Failed || late) return Errorf("lookup {}: {}", host, deadlineExceeded);
  return Errorf("lookup {}: {}", host, got.reason.empty() ? "no such host" : got.reason);
}

// One usable host is enough, so others that yield no address are skipped silently. An empty hosts
// list also ends in the unknown port error.
Result<addrList> withPorts(const hostPort& hp, const std::vector<std::string>& hosts) {
  addrList out;
  for (const auto& h : hosts) withPort(h, hp.port, out);
  if (out.empty()) return Errorf("lookup {}: unknown port {:?}", hp.host, hp.port);
  return out;
}

Result<started> startConnect(const sockaddr_storage& ss) {
  int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  // The noSocket mark lets a caller tell a missing descriptor from an address that refused.
  if (s < 0) return Error(ErrnoText(errno), noSocket);
  // Closes the socket if connect fails at once; release hands it to the caller otherwise.
  UniqueFd sock(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), addrLen(ss)) == 0)
    return started{sock.release(), false};
  if (errno != EINPROGRESS) return Error(ErrnoText(errno));
  return started{sock.release(), true};
}

// Reading SO_ERROR also clears it, so the result is good for one call per attempt. A connect still
// in progress reads as 0 too, hence the wait for writability first.
std::optional<Error> connectResult(int sock) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return Error(ErrnoText(soErr));
  return std::nullopt;
}

}  // namespace corvane::http::tcp
