// os holds the few operating-system helpers the modules share: the text of an errno value, a
// file descriptor that closes itself, reading a whole file, and the descriptor limit. All are
// safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace corvane {

// ErrnoText is the system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// UniqueFd owns one descriptor and closes it on every way out. -1 means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  // release gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
  // reset closes the descriptor held, if any, and holds n instead.
  void reset(int n = -1);

 private:
  int fd;
};

// FileTooLarge is returned unwrapped by ReadAll and ReadFile when the data passes the limit.
inline const Error FileTooLarge{"file too large"};

// ReadAll reads fd to its end, retrying interrupted reads. sizeHint (the file's size when known)
// saves regrowing the buffer. More than limit bytes gives FileTooLarge, having read at most one
// byte past the limit, so an endless source (/dev/zero) costs no more than the limit. Other
// errors carry the system's text.
Result<std::string> ReadAll(int fd, std::size_t limit, std::size_t sizeHint = 0);

// ReadFile opens path read-only and reads it whole, as ReadAll. The error of a failed open is
// the system's text alone; the caller adds the path.
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

// FileLimit is the process's limit on open descriptors (RLIMIT_NOFILE): soft is the one that
// holds, hard the most it may be raised to; was is the soft limit before RaiseFileLimit.
struct FileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  std::uint64_t was = 0;
};

// RaiseFileLimit raises the soft limit to the hard one (an unlimited hard limit to the kernel's
// fs.nr_open), as servers do: the default soft limit of 1024 is far below what large pools hold
// while the platform is slow. The error carries the system's text and the limit as it stays.
std::pair<FileLimit, std::optional<Error>> RaiseFileLimit();

}  // namespace corvane
