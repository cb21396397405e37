// /proc/self/stat's line and /proc/stat's text, as a scrape reads the process metrics from
// them: a command name may hold anything, and nothing read may stop the scrape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The line, then after the first NUL the boot time's file.
  auto nul = in.find('\0');
  std::string_view self = in.substr(0, nul);
  std::string_view stat = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  auto got = corvane::metrics::ReadProcessStat(self, stat, 100, 4096);
  // Nothing is read from a line with no field list after a closing parenthesis.
  if (self.find(')') == std::string_view::npos && (got.cpu || got.threads || got.start))
    __builtin_trap();
  // The start needs the boot time.
  if (got.start && stat.find("btime") == std::string_view::npos) __builtin_trap();
  return 0;
}
