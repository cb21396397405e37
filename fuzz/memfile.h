// memfile gives the fuzz targets a path whose content is the input, without touching a disk:
// a memfd opened again through /proc/self/fd, so the loaders under test take their usual path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace corvane::fuzz {

class MemFile {
 public:
  MemFile() : fd(::memfd_create("corvane-fuzz", MFD_CLOEXEC)) {
    if (fd < 0) std::abort();
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Set replaces the content and returns the path that reads it.
  std::string Set(const std::uint8_t* data, size_t size) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
  }

 private:
  int fd;
};

}  // namespace corvane::fuzz
