/*
 * Gives tests a throwaway directory, a way to run the process out of descriptors, and whole-file
 * reads. Both classes make their change in the constructor and undo it in the destructor, so the
 * effect lasts as long as the object.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::testkit {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in this buffer, so path is taken from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  auto p = path / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

DescriptorsUsedUp::DescriptorsUsedUp() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) throw std::runtime_error("getrlimit failed");
  savedSoft = now.rlim_cur;
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    try {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  // One past the highest number: if that is 7, the limit becomes 8 and only gaps in 0 to 7 can
  // still be opened.
  rlimit lowered{static_cast<rlim_t>(highest) + 1, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
  for (int fd : taken) ::close(fd);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  now.rlim_cur = static_cast<rlim_t>(savedSoft);
  ::setrlimit(RLIMIT_NOFILE, &now);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace corvane::testkit
