/*
 * Opens a TCP connection from an address with a port, under one absolute deadline and an optional
 * cancel descriptor. dial splits the address, resolves the host to a list of socket addresses and
 * tries them in order until one connects; the caller then owns the returned descriptor. The name
 * lookup and the connect both sleep in wait, so the deadline bounds the sequence as a whole, not
 * each step. A name is looked up on a detached thread, which passes its result back through a
 * shared block and an eventfd.
 */
#include "carbonwrap/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os.h"

namespace corvane::carbonwrap {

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
  // More than one colon without brackets is taken as a bare IPv6 host: "::1" comes back whole with
  // no port, while "db:443" gives "db" and "443". "db:" still sets hasPort, with an empty port.
  if (colon == std::string::npos || addr.find(':') != colon) return {addr, "", false};
  return {addr.substr(0, colon), addr.substr(colon + 1), true};
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Success means only that poll reported something on sock, which may be an error or hang-up, so
// the caller must fetch the outcome itself. A negative cancelFd turns cancelling off.
std::optional<Error> wait(int sock, short events, int cancelFd, Clock::time_point deadline) {
  pollfd fds[2] = {{sock, events, 0}, {cancelFd, POLLIN, 0}};
  nfds_t n = cancelFd >= 0 ? 2 : 1;
  while (true) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return deadlineExceeded;
    // Rounded up so that a sub-millisecond remainder still sleeps.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps the value within int; a longer wait just goes round the loop, which works out
    // the time left afresh.
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    // Tested first, so a cancel wins when both descriptors are ready.
    if (n == 2 && fds[1].revents != 0) return operationCancelled;
    if (fds[0].revents != 0) return std::nullopt;
  }
}

namespace {

// lookup is shared with the resolver thread, which may outlive an abandoned send.
struct lookup {
  std::mutex mu;  // guards done, rc, res
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Runs when the last of caller and resolver thread lets go, so an abandoned lookup still frees
  // its list.
  ~lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

using addrList = std::vector<sockaddr_storage>;

// resolve turns a host into addresses. Literals are parsed in place; names go to a thread of
// their own because getaddrinfo cannot be bounded or cancelled.
Result<addrList> resolve(const hostPort& hp, int cancelFd, Clock::time_point deadline) {
  char* end = nullptr;
  unsigned long port = std::strtoul(hp.port.c_str(), &end, 10);
  // "443" passes; "https" and "70000" do not, and go to getaddrinfo even when the host is a
  // literal.
  bool numericPort = !hp.port.empty() && *end == '\0' && port <= 65535;

  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (numericPort && inet_pton(AF_INET, hp.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return addrList{ss};
  }
  if (numericPort && inet_pton(AF_INET6, hp.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return addrList{ss};
  }

  auto st = std::make_shared<lookup>();
  if (st->ready.get() < 0) return Error(ErrnoText(errno));
  try {
    // Captures copies only, because resolve may return at the deadline while getaddrinfo still
    // runs.
    std::thread([st, host = hp.host, service = hp.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      {
        std::scoped_lock lock(st->mu);
        st->rc = rc;
        st->res = res;
        st->done = true;
      }
      // Signalled after the result is stored; the eventfd stays readable, so a caller that polls
      // later still sees it.
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(st->ready.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  if (auto err = wait(st->ready.get(), POLLIN, cancelFd, deadline))
    return Errorf("lookup {}: {}", hp.host, *err);
  std::scoped_lock lock(st->mu);
  if (st->rc != 0) return Errorf("lookup {}: {}", hp.host, gai_strerror(st->rc));
  addrList out;
  for (addrinfo* a = st->res; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  if (out.empty()) return Errorf("lookup {}: no such host", hp.host);
  return out;
}

socklen_t addrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// connectOne makes one non-blocking TCP connection, bounded by the deadline and cancelFd.
Result<int> connectOne(const sockaddr_storage& ss, int cancelFd, Clock::time_point deadline) {
  int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return Error(ErrnoText(errno));
  UniqueFd sock(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), addrLen(ss)) != 0) {
    if (errno != EINPROGRESS) return Error(ErrnoText(errno));
    if (auto err = wait(s, POLLOUT, cancelFd, deadline)) return *err;
    // Writable means the connect has ended, not that it succeeded; SO_ERROR tells which.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return Error(ErrnoText(soErr));
  }
  return sock.release();
}

}  // namespace

Result<int> dial(const std::string& address, int cancelFd, Clock::time_point deadline) {
  hostPort hp = splitHostPort(address);
  if (!hp.hasPort) return Errorf("dial tcp {}: missing port in address", address);
  auto addrs = resolve(hp, cancelFd, deadline);
  if (!addrs) return Errorf("dial tcp {}: {}", address, addrs.error());
  std::optional<Error> first;
  for (const auto& a : *addrs) {
    auto s = connectOne(a, cancelFd, deadline);
    if (s) return *s;
    if (!first) first = s.error();
    // Deadline and cancel are shared by all attempts, so trying further addresses is pointless.
    if (s.error().Is(deadlineExceeded) || s.error().Is(operationCancelled)) break;
  }
  // first is set here: resolve never succeeds with an empty list, and the first failed attempt
  // fills it.
  return Errorf("dial tcp {}: {}", address, *first);
}

}  // namespace corvane::carbonwrap
