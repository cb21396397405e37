// testkit: test-only helpers shared by the module tests. Never linked into the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::testkit {

// TempDir makes a fresh directory and removes it with everything inside when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path; }
  // Write creates (or replaces) the file name inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path;
};

// WaitUntil waits, holding mu between checks, until done() holds; false when limit passes first.
// The test servers' waits for requests, connections and handshakes are all this.
template <typename Done>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds limit,
               Done done) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, done);
}

// Late is how late a task may run after what it waits for happened, with the machine's two cores
// busy with other builds and tests. A bound on a deadline is the deadline plus Late; "at once"
// is within Late, tested against a deadline far beyond it.
inline constexpr std::chrono::milliseconds Late{2000};

// TookMoreThan says "took N ms" when more than limit has passed since start, else "".
inline std::string TookMoreThan(std::chrono::steady_clock::time_point start,
                                std::chrono::milliseconds limit) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return took > limit ? "took " + std::to_string(took.count()) + " ms" : "";
}

// DescriptorsUsedUp takes every descriptor the process may still open: it lowers the soft
// RLIMIT_NOFILE to just past the highest one open and fills the gaps below. Whatever opens a
// descriptor meanwhile fails with "Too many open files". It gives all back when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  unsigned long long savedSoft = 0;
  std::vector<int> taken;
};

// ReadFile returns the whole file, or the empty text when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace corvane::testkit
