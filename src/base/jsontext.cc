/*
 * Escapes text for JSON strings byte by byte, using the short escapes where there is one and four
 * hex digits for other control bytes.
 */
#include "base/jsontext.h"

#include <fmt/format.h>

namespace corvane {

std::string JSONEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Without the cast, UTF-8 bytes would be negative where char is signed and pass for
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace corvane
