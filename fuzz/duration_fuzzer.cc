// The duration syntax of the configuration. A value that parses must come back unchanged from
// its log text, which the service writes and operators paste back into configurations.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = corvane::ParseDuration(text);
  if (!d) {
    if (d.error().Text().empty()) __builtin_trap();
    return 0;
  }
  std::string shown = corvane::FormatDuration(*d);
  auto again = corvane::ParseDuration(shown);
  if (!again || *again != *d) {
    std::fprintf(stderr, "duration %lld formats as \"%s\", which does not read back\n",
                 static_cast<long long>(d->count()), shown.c_str());
    __builtin_trap();
  }
  return 0;
}
