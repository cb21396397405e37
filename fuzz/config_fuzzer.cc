// Whole configuration documents through GetConfig, the loader the service starts with.
#include <cstddef>
#include <cstdint>

#include "configfile/configfile.h"
#include "memfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static corvane::fuzz::MemFile file;
  auto cfg = corvane::configfile::GetConfig(file.Set(data, size));
  // A refused document must say why; the service prints the text and stops.
  if (!cfg && cfg.error().Text().empty()) __builtin_trap();
  return 0;
}
