// The PEM text of a CA file, as the pool reads it in memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/certpool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string pem(reinterpret_cast<const char*>(data), size);
  auto pool = corvane::CertPool::FromPEM(pem);
  // Only a CERTIFICATE block can add to the pool.
  if (pool->Count() < 0 || (pool->Count() > 0 && pem.find("CERTIFICATE") == std::string::npos))
    __builtin_trap();
  return 0;
}
