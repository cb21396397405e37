#include "base/os.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane {

std::string ErrnoText(int err) {
  // strerror may share one buffer between threads; the GNU strerror_r fills ours or returns
  // a text of its own.
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

void UniqueFd::reset(int n) {
  if (fd >= 0) ::close(fd);
  fd = n;
}

Result<std::string> ReadAll(int fd, std::size_t limit, std::size_t sizeHint) {
  std::string data;
  // One byte more than wanted, so that the end of a file that fits is seen without a regrow.
  data.resize(std::min(std::max<std::size_t>(sizeHint + 1, 65536), limit + 1));
  std::size_t used = 0;
  while (true) {
    if (used == data.size()) {
      if (used > limit) return FileTooLarge;
      data.resize(std::min(data.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return FileTooLarge;
  data.resize(used);
  return data;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error(ErrnoText(errno));
  struct stat st {};
  std::size_t hint =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  return ReadAll(fd.get(), limit, hint);
}

std::pair<FileLimit, std::optional<Error>> RaiseFileLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0)
    return {{}, Errorf("error reading the open files limit: {}", ErrnoText(errno))};
  FileLimit got{now.rlim_cur, now.rlim_max, now.rlim_cur};
  rlim_t want = now.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; nr_open is the most it takes.
    auto text = ReadFile("/proc/sys/fs/nr_open", 64);
    want = text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
    if (want == 0) want = now.rlim_cur;
  }
  if (want <= now.rlim_cur) return {got, std::nullopt};
  rlimit raised{want, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return {got, Errorf("error raising the open files limit to {}: {}", want, ErrnoText(errno))};
  got.soft = want;
  return {got, std::nullopt};
}

}  // namespace corvane
