/*
 * Turns argument strings into an Options value, and socket addresses to and from their HOST:PORT
 * text. ParseArgs walks the arguments once, handing endpoints to ParseEndpoint and numbers to two
 * strict parsers that report bad input as nullopt, which it turns into a one-line error. Checks
 * that span several options wait until the walk is over. FormatEndpoint goes the other way, so
 * that the proxy can print the port a listener really got.
 */
#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace corvane::delayproxy {

const char* const Usage =
    "usage: delayproxy --map LISTEN=TARGET [--map ...] [--rtt MS | --delay-up MS --delay-down MS]\n"
    "                  [--max-seconds N]\n"
    "\n"
    "Forwards every connection accepted on LISTEN (HOST:PORT; port 0 picks a free one) to\n"
    "TARGET, delaying each direction. HOST is an IPv4 literal, [IPv6 literal] or localhost.\n"
    "  --rtt MS          round trip; half of it each way\n"
    "  --delay-up MS     one-way delay client -> target (default 0)\n"
    "  --delay-down MS   one-way delay target -> client (default 0)\n"
    "  --max-seconds N   ends by itself after N seconds (default 3600)\n"
    "\n"
    "What is delayed, with U the up delay and D the down delay:\n"
    "  - the connection to the target is opened U after the client's is accepted;\n"
    "  - the client's connect() returns at once (the kernel answers it); its round trip is\n"
    "    charged to its first bytes instead: what the client sends counts as sent no earlier\n"
    "    than U + D after it connected;\n"
    "  - every byte and the FIN from the client reach the target U after that, in order;\n"
    "  - every byte and the FIN from the target reach the client D after the proxy reads them;\n"
    "  - a refused connect or a reset on one side resets the other after the same delay.\n"
    "So connect + request + first answer byte costs 2 x (U + D), and a target that speaks\n"
    "first is heard U + D after the client connected.\n"
    "\n"
    "When ready it prints one line LISTEN=TARGET per --map, in order and with the port it\n"
    "took, then 'ready'. SIGINT and SIGTERM end it; it prints its counters to stderr at the end\n"
    "and on SIGUSR1.\n";

namespace {

// Accepts fractions and rounds to whole microseconds: "0.25" gives 250. The ceiling is 600000 ms,
// ten minutes.
std::optional<std::chrono::microseconds> parseMillis(const std::string& text) {
  // strtod would turn an empty string into 0 with end on the terminator, which passes the checks
  // below.
  if (text.empty()) return std::nullopt;
  // strtod sets errno on a range error but never clears it, so a stale value would reject good
  // input.
  errno = 0;
  char* end = nullptr;
  double ms = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > 600000) {
    return std::nullopt;
  }
  return std::chrono::microseconds(std::llround(ms * 1000));
}

std::optional<long> parseWhole(const std::string& text, long min, long max) {
  // strtol takes a leading sign, so "+80" and "-0" have to be refused here.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(const std::string& text) {
  // The last colon is the separator, since an IPv6 host has its own: "[::1]:80" splits into
  // "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  auto port = parseWhole(text.substr(colon + 1), 0, 65535);
  if (!port) return std::nullopt;
  Endpoint e;
  e.text = text;
  e.port = static_cast<uint16_t>(*port);
  // localhost means the IPv4 loopback only; no resolver is asked.
  if (host == "localhost") host = "127.0.0.1";
  // "[]" is too short for this branch and then fails as an IPv4 literal.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) {
      return std::nullopt;
    }
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(*port));
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  // The length must match the family, as bind and connect are given it along with addr.
  e.len = sizeof(sockaddr_in);
  return e;
}

std::string FormatEndpoint(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Options are built in a local and copied to the outcome only at the end, so each error return
// leaves out.options empty. A repeated --map adds a pair; for the other options the last value
// wins.
ParseOutcome ParseArgs(const std::vector<std::string>& args) {
  ParseOutcome out;
  Options o;
  // Optional, so that an explicit 0 still counts as given when --rtt is checked against the
  // one-way delays.
  std::optional<std::chrono::microseconds> rtt, up, down;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    // Only the first '=' splits, so "--map=A=B" gives the name "--map" and the value "A=B".
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      out.help = true;
      return out;
    }
    // Checked before a value is fetched, so an unknown last option is reported as unknown, not as
    // lacking a value.
    if (name != "--map" && name != "--rtt" && name != "--delay-up" && name != "--delay-down" &&
        name != "--max-seconds") {
      out.error = "unknown option " + args[i];
      return out;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        out.error = name + " needs a value";
        return out;
      }
      value = args[++i];
    }
    if (name == "--map") {
      auto eq = value.find('=');
      auto listen = eq == std::string::npos ? std::nullopt : ParseEndpoint(value.substr(0, eq));
      auto target = eq == std::string::npos ? std::nullopt : ParseEndpoint(value.substr(eq + 1));
      if (!listen || !target) {
        out.error = "bad --map " + value + ": want LISTEN=TARGET, each HOST:PORT";
        return out;
      }
      // Port 0 makes sense only for listening, where the kernel picks one.
      if (target->port == 0) {
        out.error = "bad --map " + value + ": the target needs a port";
        return out;
      }
      o.maps.push_back({*listen, *target});
    } else if (name == "--max-seconds") {
      auto n = parseWhole(value, 1, 100L * 24 * 3600);
      if (!n) {
        out.error = "bad --max-seconds " + value + ": want a whole number of seconds >= 1";
        return out;
      }
      o.maxSeconds = std::chrono::seconds(*n);
    } else {
      auto ms = parseMillis(value);
      if (!ms) {
        out.error = "bad " + name + " " + value + ": want milliseconds >= 0";
        return out;
      }
      (name == "--rtt" ? rtt : name == "--delay-up" ? up : down) = ms;
    }
  }
  if (o.maps.empty()) {
    out.error = "no --map given";
    return out;
  }
  if (rtt && (up || down)) {
    out.error = "--rtt and --delay-up/--delay-down exclude each other";
    return out;
  }
  if (rtt) {
    // down takes the remainder, so the halves always add up to the round trip: 5 microseconds
    // become 2 up and 3 down.
    o.up = *rtt / 2;
    o.down = *rtt - o.up;
  } else {
    o.up = up.value_or(std::chrono::microseconds(0));
    o.down = down.value_or(std::chrono::microseconds(0));
  }
  out.options = o;
  return out;
}

}  // namespace corvane::delayproxy
