// A request to the metrics endpoint, sent over loopback as a client would send it, and the
// endpoint's dispatch of it: /metrics to GET, the status page to GET and HEAD at /, a path with a
// control byte refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"

namespace {

using namespace corvane::metrics;

std::uint16_t port() {
  // Made once and never let go: the endpoint's thread serves every input of the run.
  static Endpoint* ep = [] {
    auto reg = NewRegistry({"v", "c", "b"});
    reg->ForTarget({"b1", "east", "ops", "httptrap"})->Created();
    EndpointLimits limits;
    // A head cut short (most inputs) is let go soon: the run measures inputs, not waits.
    limits.Head = std::chrono::milliseconds(20);
    auto got = Listen("127.0.0.1", 0, reg, limits, StatusOptions{"build", 60, 90, 10});
    if (!got) std::abort();
    return got->release();
  }();
  return ep->Port();
}

// exchange sends the request, ends the sending side and reads the answer to its end.
std::string exchange(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read it all
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  std::string answer = exchange(request);
  if (answer.empty()) return 0;  // closed without an answer: not a request
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) __builtin_trap();
  std::string_view status = std::string_view(answer).substr(9, 3);
  if (status == "200") {
    // Never for a path with a control byte in it, sent or encoded: the request line's target is
    // the second word of its first line.
    auto at = request.find_first_not_of("\r\n");
    if (at == std::string_view::npos) return 0;
    auto line = request.substr(at, request.find_first_of("\r\n", at) - at);
    auto sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) return 0;
    auto target = line.substr(line.find_first_not_of(" \t", sp) == std::string_view::npos
                                  ? line.size()
                                  : line.find_first_not_of(" \t", sp));
    target = target.substr(0, target.find_first_of(" \t"));
    // A raw NUL ends the path as the HTTP library hands it over: what follows it is not seen.
    auto path = target.substr(0, std::min(target.find('?'), target.find('\0')));
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto c = static_cast<unsigned char>(path[i]);
      if (c < 0x20 || c == 0x7F) __builtin_trap();
      if (c != '%') continue;
      auto hex = path.substr(i + 1, 2);
      if (hex.size() == 2 && (hex[0] == '0' || hex[0] == '1') &&
          std::isxdigit(static_cast<unsigned char>(hex[1])))
        __builtin_trap();
      if (hex == "7f" || hex == "7F") __builtin_trap();
    }
  }
  return 0;
}
