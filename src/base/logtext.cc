#include "base/logtext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace corvane {
namespace {

// utf8Length is the length of the valid UTF-8 sequence that starts s, with its code point, or
// 0 when s does not start with one (bad lead, truncated, overlong, surrogate, past U+10FFFF).
size_t utf8Length(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8Length(s, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
    } else {
      // C1 controls: some terminals act on them as on ESC sequences.
      if (cp <= 0x9f) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out.append(s.substr(0, n));
      }
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  // The authority follows "scheme://", or "//", or starts the text when there is neither.
  size_t start = 0;
  size_t scheme = url.find("://");
  auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (scheme != std::string_view::npos && scheme > 0 &&
      std::all_of(url.begin(), url.begin() + scheme, schemeChar)) {
    start = scheme + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "********";
  out += url.substr(start + at);
  return out;
}

}  // namespace corvane
