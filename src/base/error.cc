#include "base/error.h"

#include <unistd.h>

#include <cstdio>

namespace corvane {

void Fatal(const std::string& message) {
  std::fflush(stdout);
  std::string line = message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // No exit handlers: other tasks may still be running and must not meet torn-down statics.
  ::_exit(2);
}

}  // namespace corvane
