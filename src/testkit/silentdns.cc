#include "testkit/silentdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::testkit {
namespace {

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// tempFile writes content to a new file under /tmp and returns its path, or "" on failure.
std::string tempFile(const std::string& content) {
  char path[] = "/tmp/corvane-silentdns-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  writeAll(fd, content);
  ::close(fd);
  return path;
}

// writeFile writes s to an existing file in one write (as /proc/self/uid_map wants); "" on
// success, else why not.
std::string writeFile(const char* path, const std::string& s) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string("opening ") + path + ": " + strerror(errno);
  ssize_t n = ::write(fd, s.data(), s.size());
  int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(s.size()))
    return std::string("writing ") + path + ": " + strerror(saved);
  return "";
}

// ownNamespaces gives a child without root the rights the silent resolver takes: in a user
// namespace of its own it may mount in its own mount namespace and bind port 53 in its own
// network namespace, whose loopback it brings up. Mounts copied from a more privileged
// namespace become its slaves, so nothing mounted here shows outside. "" on success.
std::string ownNamespaces() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWNET): ") + strerror(errno);
  for (auto [path, text] : {std::pair{"/proc/self/setgroups", std::string("deny")},
                            {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
                            {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"}})
    if (auto err = writeFile(path, text); !err.empty()) return err;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::string("socket: ") + strerror(errno);
  ifreq lo{};
  strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(sock, SIOCGIFFLAGS, &lo) != 0) {
    err = std::string("reading the flags of lo: ") + strerror(errno);
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &lo) != 0)
      err = std::string("bringing lo up: ") + strerror(errno);
  }
  ::close(sock);
  return err;
}

// setUp makes the child's silent resolver; "" on success, else why not. The socket and the
// files stay until the child ends.
std::string setUp() {
  if (::unshare(CLONE_NEWNS) != 0) {
    int cause = errno;
    std::string err = std::string("unshare(CLONE_NEWNS): ") + strerror(cause);
    if (cause != EPERM) return err;
    if (auto own = ownNamespaces(); !own.empty()) return err + "; " + own;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + strerror(errno);
  // A loopback address of its own, so that no local name server's port 53 is in the way.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string server;
  for (int last = 1; last < 250 && server.empty(); ++last) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    std::string ip = "127.53.0." + std::to_string(last);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) server = ip;
  }
  if (server.empty()) return std::string("binding UDP port 53 on loopback: ") + strerror(errno);
  std::string resolv = tempFile("nameserver " + server + "\noptions timeout:" +
                                std::to_string(ResolverTimeout.count()) + " attempts:1\n");
  std::string nss = tempFile("hosts: files dns\n");
  if (resolv.empty() || nss.empty()) return "cannot write the resolver files under /tmp";
  std::string err;
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    err = std::string("bind-mounting /etc/resolv.conf: ") + strerror(errno);
  } else if (::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    err = std::string("bind-mounting /etc/nsswitch.conf: ") + strerror(errno);
  }
  // The mounts hold the files; their names are not needed any more.
  ::unlink(resolv.c_str());
  ::unlink(nss.c_str());
  return err;
}

}  // namespace

SilentDNSOutcome WithSilentDNS(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, std::string("pipe: ") + strerror(errno)};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {false, std::string("fork: ") + strerror(errno)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string err = setUp();
    if (!err.empty()) {
      writeAll(fds[1], "S" + err);
      ::_exit(0);
    }
    writeAll(fds[1], "R" + fn());
    // Lookups left behind are still running: end without waiting for anything.
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t k = ::read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      finished = true;
      break;
    }
    out.append(buf, static_cast<size_t>(k));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!finished)
    return {true, "the child did not finish within " + std::to_string(limit.count()) + "s"};
  if (out.empty()) return {true, "the child ended without a word"};
  if (out[0] == 'S') return {false, out.substr(1)};
  return {true, out.substr(1)};
}

}  // namespace corvane::testkit
