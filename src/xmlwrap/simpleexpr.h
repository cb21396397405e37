// The expression shapes that the configuration loader repeats and that the lookup tables
// (XPathIndex over libxml2's tree, CompactDoc over its own) answer without the XPath engine.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane::xmlwrap {

// An expression the tables can answer:
//   //Parent/Child                            (item and attr empty)
//   //Parent/Item[@Attr='Value']/Child
//   //Parent/Item/@Attr                       (child empty)
struct SimpleExpr {
  std::string_view parent, item, attr, value, child;
};

inline bool takeLiteral(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Only plain ASCII names: anything else (prefixes, other name characters) goes to the engine.
inline bool takeName(std::string_view& s, std::string_view& out) {
  // 1: may start a name, 2: may continue one.
  static constexpr auto kinds = [] {
    std::array<unsigned char, 256> k{};
    for (int c = 'A'; c <= 'Z'; ++c) k[c] = k[c + 'a' - 'A'] = 3;
    for (int c = '0'; c <= '9'; ++c) k[c] = 2;
    k['_'] = 3;
    k['-'] = 2;
    return k;
  }();
  auto kind = [&](size_t i) { return kinds[static_cast<unsigned char>(s[i])]; };
  if (s.empty() || (kind(0) & 1) == 0) return false;
  size_t i = 1;
  while (i < s.size() && (kind(i) & 2) != 0) ++i;
  out = s.substr(0, i);
  s.remove_prefix(i);
  return true;
}

inline std::optional<SimpleExpr> parseSimple(std::string_view s) {
  SimpleExpr e;
  std::string_view second;
  if (!takeLiteral(s, "//") || !takeName(s, e.parent) || !takeLiteral(s, "/") ||
      !takeName(s, second))
    return std::nullopt;
  if (s.empty()) {
    e.child = second;
    return e;
  }
  e.item = second;
  if (takeLiteral(s, "/@")) {
    if (!takeName(s, e.attr) || !s.empty()) return std::nullopt;
    return e;
  }
  if (!takeLiteral(s, "[@") || !takeName(s, e.attr) || !takeLiteral(s, "='")) return std::nullopt;
  size_t end = s.find('\'');
  if (end == std::string_view::npos) return std::nullopt;
  e.value = s.substr(0, end);
  s.remove_prefix(end);
  if (!takeLiteral(s, "']/") || !takeName(s, e.child) || !s.empty()) return std::nullopt;
  return e;
}

}  // namespace corvane::xmlwrap
