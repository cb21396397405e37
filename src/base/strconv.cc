#include "base/strconv.h"

#include <algorithm>
#include <cctype>

namespace corvane {

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Errorf("parsing \"{}\": invalid syntax", text);
  std::uint64_t v = 0;
  bool overflow = false;
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("parsing \"{}\": invalid syntax", text);
    if (overflow) continue;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (cutoff - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow || (!neg && v > cutoff - 1) || (neg && v > cutoff))
    return Errorf("parsing \"{}\": value out of range", text);
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace corvane
