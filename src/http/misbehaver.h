// misbehaver: a test-only peer for the kept connections' tests of AsyncTransfer.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::http {

// misbehaver is a plain HTTP/1.1 peer on 127.0.0.1 that keeps its connections open and answers
// each request with its target as the body, and then misbehaves on each connection as told:
// after its first answer, or in place of the answer to the second request on it.
class misbehaver {
 public:
  enum Idle { Quiet, StrayAnswer, Timeout408, StrayBytes, Hangup };
  // On a connection's second request; CloseAll: every request but the server's first is closed
  // unanswered, on any connection.
  enum Reused { Answer, Answer408, CloseUnanswered, CloseAll };

  // delay: each answer but the server's first waits this long.
  misbehaver(Idle idle, Reused reused, std::chrono::milliseconds delay = {})
      : idle(idle), reused(reused), delay(delay) {
    listenfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listenfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenfd, 16) != 0 ||
        ::getsockname(listenfd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "no loopback listener";
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~misbehaver() {
    {
      std::scoped_lock hold(mu);
      stopping = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenfd, SHUT_RDWR);
    acceptor.join();
    for (auto& t : workers) t.join();
    ::close(listenfd);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // WaitMisbehaved waits until the peer has misbehaved n times while idle.
  bool WaitMisbehaved(int n) {
    std::unique_lock hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(10), [&] { return misbehaved >= n; });
  }
  int Connections() {
    std::scoped_lock hold(mu);
    return accepted;
  }
  int Requests() {
    std::scoped_lock hold(mu);
    return requests;
  }

 private:
  void acceptLoop() {
    for (int i = 0; i < 100; ++i) {  // far more than any test makes
      int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::scoped_lock hold(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      open.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  // readTarget reads one request head and returns its target; "" when the client is gone.
  static std::string readTarget(int fd) {
    std::string in;
    char buf[1024];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, n);
    }
    size_t sp = in.find(' ');
    return in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
  }

  static void send(int fd, const std::string& out) {
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void serve(int fd) {
    for (int nth = 1;; ++nth) {
      std::string target = readTarget(fd);
      if (target.empty()) break;
      int seen;
      {
        std::scoped_lock hold(mu);
        seen = ++requests;
      }
      if (seen > 1 && delay.count() > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(delay.count())) != 0) break;
      }
      if (seen > 1 && reused == CloseAll) break;
      if (nth == 2 && reused == CloseUnanswered) break;
      if (nth == 2 && reused == Answer408) {
        send(fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
                   target);
      if (nth != 1 || idle == Quiet) continue;
      // Later than any client reads its answer, so the misbehaviour comes while it is idle.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 0) break;
      bool close = idle == Timeout408 || idle == Hangup;
      if (idle == StrayAnswer)
        send(fd, "HTTP/1.1 599 Stale\r\nContent-Length: 17\r\n\r\nnot your answer!!");
      if (idle == Timeout408)
        send(fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      if (idle == StrayBytes) send(fd, "\r\n\x00junk", 7);
      if (close) ::shutdown(fd, SHUT_WR);
      {
        std::scoped_lock hold(mu);
        ++misbehaved;
      }
      cv.notify_all();
      if (close) break;
    }
    std::scoped_lock hold(mu);
    open.erase(fd);
    ::close(fd);
  }
  static void send(int fd, const char* p, size_t n) { ::send(fd, p, n, MSG_NOSIGNAL); }

  Idle idle;
  Reused reused;
  std::chrono::milliseconds delay;
  int listenfd = -1;
  int port = 0;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool stopping = false;
  int accepted = 0;
  int requests = 0;
  int misbehaved = 0;
  std::set<int> open;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

}  // namespace corvane::http
