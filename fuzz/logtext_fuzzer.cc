// What peers send that reaches the log: reason phrases, the API's heads and bodies, TLS and HTTP
// error texts that quote the server, escaped so that no line can be forged; and URLs with their
// password hidden.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/logtext.h"

namespace {

// utf8Length is the length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// fitForALine: valid UTF-8 with no control character but the tab, C1 included.
bool fitForALine(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Length(s, i);
    if (n == 0) return false;
    if (n == 1 && ((c < 0x20 && c != '\t') || c == 0x7F)) return false;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string escaped = corvane::EscapeControl(in);
  if (!fitForALine(escaped)) __builtin_trap();
  // Text that is already fit comes back byte for byte, so escaping twice changes nothing more.
  if (fitForALine(in) && escaped != in) __builtin_trap();
  if (corvane::EscapeControl(escaped) != escaped) __builtin_trap();

  std::string redacted = corvane::RedactURL(in);
  // Only a password is replaced, never lengthened past its mask nor added to text without one.
  if (in.find('@') == std::string_view::npos && redacted != in) __builtin_trap();
  if (corvane::RedactURL(redacted) != redacted) __builtin_trap();
  return 0;
}
