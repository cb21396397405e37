// The web API's TRIX (history) answer, decoded as the client decodes a body it received.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telvantaapi/telvantaapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto got =
      corvane::telvantaapi::DecodeTRIX(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got && got.error().Text().empty()) __builtin_trap();
  return 0;
}
