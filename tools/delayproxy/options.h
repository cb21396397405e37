// delayproxy's command line: the listen -> target pairs, the delay of each direction and the
// proxy's lifetime. ParseArgs is pure: it reads no files and opens no sockets.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::delayproxy {

// An IP address and port, as given and as the socket calls take it.
struct Endpoint {
  std::string text;
  uint16_t port = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One listener and where its connections go.
struct Mapping {
  Endpoint listen;  // port 0 picks a free one
  Endpoint target;
};

struct Options {
  std::vector<Mapping> maps;
  std::chrono::microseconds up{0};    // client -> target
  std::chrono::microseconds down{0};  // target -> client
  std::chrono::seconds maxSeconds{3600};
  // Bytes read from one side and not yet written to the other; reading that side pauses above
  // it, so a slow reader holds back its writer as a real path would.
  std::size_t queueLimit = std::size_t{1} << 20;
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the arguments are good and help was not asked
  bool help = false;
  std::string error;  // why the arguments are wrong, one line
};

// ParseArgs reads the arguments after the program name.
ParseOutcome ParseArgs(const std::vector<std::string>& args);

// ParseEndpoint reads HOST:PORT, HOST being an IPv4 literal, [IPv6 literal] or localhost.
std::optional<Endpoint> ParseEndpoint(const std::string& text);

// FormatEndpoint writes an address as ParseEndpoint reads it: 127.0.0.1:80, [::1]:80.
std::string FormatEndpoint(const sockaddr_storage& addr);

// Usage is the help text.
extern const char* const Usage;

}  // namespace corvane::delayproxy
