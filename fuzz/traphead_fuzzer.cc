// The head of a trap's answer, as the trap writer reads what the server sent so far.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/freshput.h"

namespace {

bool crlfOnly(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using corvane::http::HeadOutcome;
  std::string_view got(reinterpret_cast<const char*>(data), size);
  auto h = corvane::http::ParseHead(got);
  switch (h.state) {
    case HeadOutcome::More:
      // Nothing refusable seen yet: no whole head, no bare line end, room left.
      if (got.size() >= corvane::http::MaxHead || got.find("\r\n\r\n") != std::string_view::npos ||
          !crlfOnly(got.substr(0, got.size() - (got.ends_with('\r') ? 1 : 0))))
        __builtin_trap();
      break;
    case HeadOutcome::Bad:
      if (h.why.empty()) __builtin_trap();
      break;
    case HeadOutcome::Done: {
      // One whole head within the limit, lines ended by CRLF only, an HTTP/1.0 or 1.1 status.
      if (h.used < 16 || h.used > size || h.used > corvane::http::MaxHead) __builtin_trap();
      std::string_view head = got.substr(0, h.used);
      if (!head.ends_with("\r\n\r\n") || head.find("\r\n\r\n") != h.used - 4 || !crlfOnly(head))
        __builtin_trap();
      if ((h.r.proto != "HTTP/1.0" && h.r.proto != "HTTP/1.1") || h.r.code < 0 || h.r.code > 999 ||
          !got.starts_with(h.r.proto + " " + h.r.status + "\r\n"))
        __builtin_trap();
      for (const auto& [name, value] : h.r.headers)
        if (name.empty() || name.find_first_of(" \t:\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
          __builtin_trap();
      break;
    }
  }
  return 0;
}
