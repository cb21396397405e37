/*
 * Converts between duration text and int64 nanoseconds. ParseDuration takes off the sign, then
 * reads term after term: leadingInt and leadingFraction consume digits from the front of one
 * shared view, unitOf gives the multiplier, and an unsigned total grows until the text is used up.
 * FormatDuration fills a buffer from its end backwards, because division yields the lowest digits
 * first.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace corvane {
namespace {

// 2^63, one more than INT64_MAX: magnitudes may reach it so that INT64_MIN can be parsed, and
// ParseDuration refuses it at the end when there is no minus sign.
constexpr std::uint64_t limit = std::uint64_t{1} << 63;

std::string quote(std::string_view s) { return fmt::format("\"{}\"", s); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// leadingInt consumes leading digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Tested before multiplying, so that x * 10 plus a digit cannot wrap 64 bits.
    if (x > limit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > limit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// leadingFraction consumes the digits after a point; digits beyond what fits are ignored.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed; one left in s would be reported as a missing
    // unit.
    if (overflow) continue;
    if (x > (limit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > limit) {
      overflow = true;
      continue;
    }
    x = y;
    // For .25 the loop ends with x = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  // Zero marks an unknown unit; ParseDuration must test for it before dividing by the unit.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Errorf("invalid duration {}", quote(text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone 0 may lack a unit: 00 goes on into the loop and fails there.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so 1h-5m gives the unit "h-", which is unknown.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || isDigit(s[i]))) ++i;
    if (i == 0) return Errorf("missing unit in duration {}", quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitOf(u);
    if (unit == 0) return Errorf("unknown unit {} in duration {}", quote(u), quote(text));
    // Dividing the limit avoids an overflow in the check itself: 2562048h fails because limit /
    // unit is 2562047.
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // In 1.5h, f = 5 and scale = 10 add 5 * 360000000000 ns, or 30 minutes. The cast drops any
      // part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  if (neg) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > limit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// fmtFrac writes v/10^prec's fraction into the tail of buf without trailing zeros.
size_t fmtFrac(char* buf, size_t w, std::uint64_t& v, int prec) {
  // Set at the first nonzero digit from the right; zeros after that are inner ones and must stay.
  // With prec 6, 450250000 writes .25 and leaves 450 in v for fmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, -2562047h47m16.854775808s, takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  bool neg = n < 0;
  // Unsigned negation gives INT64_MIN its magnitude, 2^63, which int64 cannot hold.
  if (neg) u = ~u + 1;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      // The lead byte is stored second because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      // Minutes are written even when they are zero below an hour count, as in 1h0m2s.
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace corvane
