// Runs the built delayproxy between loopback clients and a small target server, and checks the
// delays, the bytes and the ends of connections as both sides see them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "testkit/testkit.h"

// Most tests here share one path: a client socket in the test dials a spawned child process, which
// connects on to an epoll server thread inside the test process. That thread logs timestamped
// events under a mutex, and the test thread compares them with its own readings of the same steady
// clock. The server is built first because its port goes into the child's --map argument, so it
// also outlives the child. A test dials once the child has printed its listener lines, and checks
// totals from the counters the child writes to stderr. The argument test skips all this and calls
// ParseArgs directly.
extern char** environ;

namespace corvane::delayproxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast truncates, so 99.9 ms counts as 99 ms: a lower bound checked with this passes only when
// the whole delay has gone by.
milliseconds since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from);
}

// Raising the soft limit up to the hard one needs no privilege. Child processes inherit the limit,
// so this has to run before the Proxy is built if the proxy is to benefit too.
void raiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// ---- the target ------------------------------------------------------------------------------

enum class Mode {
  echo,   // sends back what it reads; at the client's FIN adds "end after N\n" and closes;
          // a read ending in "RESET\n" resets the connection instead of answering
  greet,  // as echo, after saying "hello\n" first
  hold,   // accepts and never reads
};

// Peer is the proxy's target on 127.0.0.1 and a free port, served by one epoll thread that ends
// with the Peer or after five minutes. It records what happened to each connection and when.
class Peer {
 public:
  // bytes is the size of the read for r and the amount still queued for w; for the other kinds it
  // stays 0. conn counts accepted connections from 0.
  struct Event {
    int conn;
    char what;  // a accepted, r read, w about to write, e FIN read, x reset read, R reset sent
    Clock::time_point at;
    std::size_t bytes;
  };

  // The constructor binds to port 0, so the kernel picks a free port and getsockname reads it back
  // for Port(). A failure is recorded as a test failure and construction goes on.
  explicit Peer(Mode m) : mode(m) {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(lfd, SOMAXCONN) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "peer cannot listen: " << std::strerror(errno);
    }
    port = ntohs(a.sin_port);
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    add(lfd, EPOLLIN, listenerKey);
    add(wake, EPOLLIN, wakeKey);
    // The thread starts last because loop() uses the descriptors and the epoll set without a lock;
    // all of them must be in place by now.
    thread = std::thread([this] { loop(); });
  }

  ~Peer() {
    // Writing to the eventfd makes it readable, so epoll_wait returns at once and loop() leaves on
    // wakeKey. The join must come before the closes and the walk over conns and held, which belong
    // to the thread until it ends.
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
    thread.join();
    for (auto& [k, c] : conns) close(c.fd);
    for (int fd : held) close(fd);
    for (int fd : {lfd, ep, wake}) close(fd);
  }

  std::uint16_t Port() const { return port; }

  std::vector<Event> Events() {
    // The caller gets a copy made under the lock, since the thread may append, and so move the
    // vector's storage, at any moment.
    std::scoped_lock lock(mu);
    return events;
  }

  // Find returns the n-th event `what` of connection conn, or nothing.
  std::optional<Event> Find(int conn, char what, int n = 0) {
    std::scoped_lock lock(mu);
    // n counts down on matching events alone, because the comparison short-circuits. With n = 1
    // the first match sees 1 and leaves 0, and the second match is returned.
    for (const auto& e : events) {
      if (e.conn == conn && e.what == what && n-- == 0) return e;
    }
    return std::nullopt;
  }

  // WaitFor waits until done(open connections, events) holds, or limit passes.
  template <typename Done>
  bool WaitFor(milliseconds limit, Done done) {
    // done runs with mu held, so it must work from its two arguments; calling Events or Find from
    // inside it would deadlock. The result is what done says at the end, so a condition met just
    // as the limit passes still counts.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return done(open, events); });
  }

 private:
  // One echo connection's state. out holds bytes read but not yet sent back, read is the running
  // total quoted in the closing line, and events is the epoll mask now registered, where 0 means
  // the descriptor is not in the set yet.
  struct Conn {
    int fd;
    int index;
    std::string out;
    std::size_t read = 0;
    bool eof = false;
    std::uint32_t events = 0;
  };
  // Connections use their index, counted up from 0, as epoll key, so the two highest 64-bit values
  // cannot collide with one. An index is not reused, unlike a descriptor number, which accept4 may
  // hand out again after a close.
  static constexpr std::uint64_t listenerKey = ~0ull, wakeKey = ~0ull - 1;
  // Once 1 MiB waits to be sent, serve stops reading. The check comes before each read, so out can
  // overshoot by up to one 64 KiB buffer.
  static constexpr std::size_t outLimit = 1 << 20;

  void add(int fd, std::uint32_t ev, std::uint64_t key) {
    epoll_event e{};
    e.events = ev;
    e.data.u64 = key;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }

  // Takes mu itself, and mu is not recursive: callers must not hold it.
  void record(int conn, char what, std::size_t bytes = 0) {
    std::scoped_lock lock(mu);
    events.push_back({conn, what, Clock::now(), bytes});
  }

  void loop() {
    auto end = Clock::now() + 5min;
    epoll_event evs[64];
    while (Clock::now() < end) {
      // The one-second timeout lets an idle loop notice the five-minute end.
      int n = epoll_wait(ep, evs, 64, 1000);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == wakeKey) return;
        if (evs[i].data.u64 == listenerKey) {
          acceptAll();
        } else {
          serve(evs[i].data.u64);
        }
      }
      // Waiters are woken once per round, after all its events are handled, rather than in record
      // or drop. A new place that changes events or open outside this loop would need its own
      // notify.
      changed.notify_all();
    }
  }

  void acceptAll() {
    // One readiness report can stand for many waiting connections, so it accepts until the
    // non-blocking listener has none left. Whatever remains after an error is reported again, as
    // the epoll set is level-triggered.
    while (true) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int index = accepted++;
      record(index, 'a');
      {
        std::scoped_lock lock(mu);
        ++open;
      }
      // A held descriptor does not enter the epoll set, so nothing reads it and its kernel receive
      // buffer fills up. It still counts as open, and the destructor closes it.
      if (mode == Mode::hold) {
        held.push_back(fd);
        continue;
      }
      Conn& c = conns[static_cast<std::uint64_t>(index)] = Conn{fd, index, "", 0, false, 0};
      if (mode == Mode::greet) c.out = "hello\n";
      // Serving at once sends the greeting, if there is one, and registers the descriptor with
      // epoll, which acceptAll itself does not do. serve may also drop the connection, so c must
      // not be used afterwards.
      serve(static_cast<std::uint64_t>(index));
    }
  }

  // Moves one connection as far as it will go without blocking: read into out, send from out, then
  // close it or tell epoll what to wait for next. Each call to drop erases the Conn behind c and
  // it, hence the immediate return.
  void serve(std::uint64_t key) {
    auto it = conns.find(key);
    if (it == conns.end()) return;
    Conn& c = it->second;
    char buf[65536];
    while (!c.eof && c.out.size() < outLimit) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        record(c.index, 'r', static_cast<std::size_t>(n));
        c.read += static_cast<std::size_t>(n);
        std::string_view got(buf, static_cast<std::size_t>(n));
        // The marker is looked for in a single read, not across reads, so a test should send it
        // alone and after earlier replies have come back.
        if (got.ends_with("RESET\n")) {
          // Linger on with a zero timeout makes close send a reset instead of a FIN, and discards
          // unsent data.
          linger l{1, 0};
          setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          record(c.index, 'R');
          return drop(it);
        }
        c.out.append(got);
      } else if (n == 0) {
        record(c.index, 'e');
        c.eof = true;
        // The closing line is queued behind the echo still in out, so the client sees it after all
        // its own bytes. With 3 bytes read it is "end after 3\n".
        c.out += "end after " + std::to_string(c.read) + "\n";
      } else if (errno == EAGAIN) {
        break;
      } else {
        record(c.index, 'x');
        return drop(it);
      }
    }
    while (!c.out.empty()) {
      // Recorded before send, so the time is no later than the moment the bytes leave. Measured
      // from here, the way back cannot look shorter than it was.
      record(c.index, 'w', c.out.size());
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) break;
        record(c.index, 'x');
        return drop(it);
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    // The connection closes only when the FIN has been read and the closing line has gone out;
    // closing sooner would cut the answer short.
    if (c.eof && c.out.empty()) return drop(it);
    std::uint32_t want = 0;
    // Read interest is dropped at the FIN or while out is full, and write interest is asked for
    // only while bytes wait. The set is level-triggered, so leaving either on without need would
    // make epoll_wait return at once, over and over.
    if (!c.eof && c.out.size() < outLimit) want |= EPOLLIN;
    if (!c.out.empty()) want |= EPOLLOUT;
    if (want != c.events) {
      epoll_event e{};
      e.events = want;
      e.data.u64 = key;
      epoll_ctl(ep,
                c.events == 0 ? EPOLL_CTL_ADD
                : want == 0   ? EPOLL_CTL_DEL
                              : EPOLL_CTL_MOD,
                c.fd, &e);
      c.events = want;
    }
  }

  // Closing the descriptor also takes it out of the epoll set. The close must precede the erase,
  // which destroys the Conn that holds it.
  void drop(std::map<std::uint64_t, Conn>::iterator it) {
    close(it->second.fd);
    conns.erase(it);
    std::scoped_lock lock(mu);
    --open;
  }

  Mode mode;
  int lfd = -1, ep = -1, wake = -1;
  std::uint16_t port = 0;
  int accepted = 0;
  std::map<std::uint64_t, Conn> conns;  // the thread's own
  std::vector<int> held;
  std::mutex mu;  // guards events and open
  std::condition_variable changed;
  std::vector<Event> events;
  int open = 0;
  std::thread thread;
};

// ---- the proxy -------------------------------------------------------------------------------

std::string target(const Peer& p) { return "127.0.0.1:" + std::to_string(p.Port()); }

// Proxy runs the built program with args (plus --max-seconds 300 unless they set it), its stderr
// in a file, and waits for its ready lines.
class Proxy {
 public:
  // status also stays -1 when the program was ended by a signal of its own or was not running, so
  // a test for 0 or 2 proves an ordinary exit.
  struct End {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string err;
  };

  // Spawns the program and collects its output until "ready" or the deadline. A program that ends
  // early closes its end of the pipe, so the constructor returns soon and the test finds Ready()
  // false or reads the status with Wait.
  explicit Proxy(std::vector<std::string> args) : errPath((dir.Path() / "stderr").string()) {
    // Only the two-argument form is recognised here; "--max-seconds=5" would not match and the
    // default would be appended as well.
    if (std::find(args.begin(), args.end(), "--max-seconds") == args.end()) {
      args.insert(args.end(), {"--max-seconds", "300"});
    }
    args.insert(args.begin(), DELAYPROXY_BIN);
    int outPipe[2];
    // Both ends are close-on-exec, so the child keeps just the copy dup2 makes on its standard
    // output, where that flag is cleared.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers refer to the strings inside args, so args must not change between here and
    // posix_spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, DELAYPROXY_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would not report the end of the stream when
    // the child exits.
    close(outPipe[1]);
    out = outPipe[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << DELAYPROXY_BIN << ": " << rc;
      pid = -1;
      return;
    }
    auto deadline = Clock::now() + 10s + testkit::Late;
    std::string text;
    while (text.find("ready\n") == std::string::npos && Clock::now() < deadline) {
      // Polling in 100 ms slices keeps the deadline effective even when the child prints nothing.
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;  // it ended
      text.append(buf, static_cast<std::size_t>(n));
    }
    // Splits the text into complete lines and keeps those other than "ready", one for each
    // listener; a last line without its newline is left out.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = text.substr(at, nl - at);
      if (line != "ready") ready.push_back(line);
    }
  }

  // The child is killed and reaped here unless Wait has already done so and set pid to -1. This
  // body runs before dir is destroyed, so the process is gone before its stderr directory.
  ~Proxy() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // Ready says whether the program printed its ready line.
  bool Ready() const { return pid > 0 && !ready.empty(); }

  // Port is the port listener i took, from its ready line "ADDR:PORT=TARGET".
  std::uint16_t Port(std::size_t i = 0) const {
    if (i >= ready.size()) return 0;
    const std::string& l = ready[i];
    auto eq = l.find('=');
    auto colon = l.rfind(':', eq);
    return static_cast<std::uint16_t>(std::stoi(l.substr(colon + 1, eq - colon - 1)));
  }

  const std::vector<std::string>& ReadyLines() const { return ready; }
  pid_t Pid() const { return pid; }
  std::string Err() const { return testkit::ReadFile(errPath); }

  // WaitCounters asks for the counters (SIGUSR1) until a line holding want is printed, or
  // limit passes; it returns the last line printed.
  std::string WaitCounters(const std::string& want, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string last;
    while (pid > 0 && Clock::now() < deadline) {
      // The line count is taken before the signal, so a quick answer cannot be mistaken for an old
      // line.
      std::size_t before = lines(Err());
      kill(pid, SIGUSR1);
      auto asked = Clock::now();
      std::string err;
      // The comma expression reads the file again on every test. After a second without a new line
      // the outer loop signals once more, within the caller's limit.
      while ((err = Err(), lines(err) == before) && Clock::now() < asked + 1s) {
        std::this_thread::sleep_for(10ms);
      }
      last = lastLine(err);
      if (last.find(want) != std::string::npos) return last;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // Stop sends sig and waits for the end.
  End Stop(int sig = SIGTERM) {
    if (pid > 0) kill(pid, sig);
    return Wait(10s + testkit::Late);
  }

  // Wait waits for the program to end by itself, killing it when limit passes.
  End Wait(milliseconds limit) {
    End e;
    if (pid <= 0) return e;
    auto deadline = Clock::now() + limit;
    int status = 0;
    pid_t got = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so got == 0 after the loop means
    // the limit passed.
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      e.status = WEXITSTATUS(status);
    }
    // The pid has been reaped and the system may give it to another process. Clearing it keeps
    // later calls to Stop and the destructor from signalling a stranger. Stderr is read after the
    // end, so the final counters are in it.
    pid = -1;
    e.err = Err();
    return e;
  }

  // CPU is the program's user + system time so far.
  milliseconds CPU() const {
    std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> f;
    // The program name in parentheses may itself contain spaces, so splitting starts after the
    // last ')'. The first entry is then field 3 of the stat line, which puts fields 14 and 15,
    // utime and stime, at indexes 11 and 12.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (std::size_t at = 0, sp; at < rest.size(); at = sp + 1) {
      sp = rest.find(' ', at);
      if (sp == std::string::npos) sp = rest.size();
      f.push_back(rest.substr(at, sp - at));
    }
    long ticks = std::stol(f.at(11)) + std::stol(f.at(12));  // utime, stime
    // Ticks become milliseconds through the system's tick rate: at 100 ticks a second, 7 ticks are
    // 70 ms, and nothing finer than 10 ms shows.
    return milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  }

  // RSS is the program's resident memory in bytes.
  long RSS() const {
    std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    // The kernel gives VmRSS in units of 1024 bytes; stol skips the blanks before the number.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6)) * 1024;
  }

 private:
  static std::size_t lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  static std::string lastLine(const std::string& s) {
    if (s.empty()) return "";
    // The search starts before the final newline, or it would find that one. In "a\nb\n" it starts
    // at index 2, finds the newline at 1 and returns "b\n", trailing newline included.
    auto start = s.rfind('\n', s.size() - 2);
    return s.substr(start == std::string::npos ? 0 : start + 1);
  }

  // dir must be declared before errPath, whose initialiser in the constructor uses it.
  testkit::TempDir dir;
  std::string errPath;
  pid_t pid = -1;
  int out = -1;
  std::vector<std::string> ready;
};

// ---- clients ---------------------------------------------------------------------------------

// Fd closes its descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// dial connects a blocking socket, with 30 s timeouts on its reads and writes.
Fd dial(std::uint16_t port, bool v6 = false) {
  Fd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{30, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed connect is recorded but does not stop the caller, which gets the socket back and
  // fails at its next step.
  EXPECT_EQ(rc, 0) << "connect: " << std::strerror(errno);
  return s;
}

// readExactly reads n bytes, or what came before the end, an error or the timeout.
std::string readExactly(int fd, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Asking for no more than is missing leaves later bytes in the socket for the next read.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Meant for short messages, since a partial send counts as a failure. The assertion ends this
// function, not the calling test. MSG_NOSIGNAL turns a broken connection into an error instead of
// a SIGPIPE that would end the test process.
void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// exchange sends data, then its FIN, while reading everything until the end comes back.
std::string exchange(int fd, const std::string& data, milliseconds limit) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  std::size_t sent = 0;
  bool finSent = false;
  auto deadline = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < deadline) {
    // Empty data satisfies this on the first pass, so the FIN goes out before anything else.
    if (sent == data.size() && !finSent) {
      shutdown(fd, SHUT_WR);
      finSent = true;
    }
    // After the FIN, POLLOUT is no longer requested; a socket that stays writable would make poll
    // return at once each time.
    pollfd p{fd, static_cast<short>(POLLIN | (finSent ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 65536),
                       MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return got;
      }
    }
  }
  ADD_FAILURE() << "exchange still going at the deadline: sent " << sent << " got " << got.size();
  return got;
}

std::string randomBytes(std::size_t n) {
  // The seed is the length, so each run sends the same bytes for a given size and a failure can be
  // repeated.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen());
  return s;
}

// ---- tests -----------------------------------------------------------------------------------

TEST(DelayProxyArgs, DelaysMapsAndMistakes) {
  // An --rtt is split evenly and kept in microseconds, so 45 ms gives 22500 each way, and a delay
  // of 0.5 ms gives 500. A direction that is not mentioned gets 0.
  struct {
    std::vector<std::string> args;
    long up, down;      // microseconds, when good
    const char* error;  // part of the error, or nullptr when good
  } cases[] = {
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--rtt", "50"}, 25000, 25000, nullptr},
      {{"--map=127.0.0.1:0=[::1]:80", "--rtt=45"}, 22500, 22500, nullptr},
      {{"--map", "[::1]:0=localhost:80", "--delay-up", "30", "--delay-down", "0.5"},
       30000,
       500,
       nullptr},
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--delay-down", "7"}, 0, 7000, nullptr},
      {{}, 0, 0, "no --map given"},
      {{"--map", "127.0.0.1:0"}, 0, 0, "bad --map"},
      {{"--map", "127.0.0.1:0=::1:80"}, 0, 0, "bad --map"},
      {{"--map", "example.com:1=127.0.0.1:2"}, 0, 0, "bad --map"},
      {{"--map", "127.0.0.1:0=127.0.0.1:0"}, 0, 0, "the target needs a port"},
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--rtt", "-5"}, 0, 0, "bad --rtt -5"},
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--rtt", "10", "--delay-up", "5"},
       0,
       0,
       "exclude each other"},
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--max-seconds", "0"}, 0, 0, "bad --max-seconds"},
      {{"--map", "127.0.0.1:0=127.0.0.1:80", "--rtt"}, 0, 0, "--rtt needs a value"},
      {{"--port", "1"}, 0, 0, "unknown option --port"},
  };
  for (const auto& c : cases) {
    std::string name = testing::PrintToString(c.args);
    auto got = ParseArgs(c.args);
    if (c.error != nullptr) {
      EXPECT_FALSE(got.options) << name;
      EXPECT_NE(got.error.find(c.error), std::string::npos) << name << ": " << got.error;
      continue;
    }
    // This has to be an assertion that ends the test, because the next lines dereference options.
    ASSERT_TRUE(got.options) << name << ": " << got.error;
    EXPECT_EQ(got.options->up.count(), c.up) << name;
    EXPECT_EQ(got.options->down.count(), c.down) << name;
    // None of the good cases sets --max-seconds, so each must show the default.
    EXPECT_EQ(got.options->maxSeconds, 3600s) << name;
  }
}

TEST(DelayProxy, WrongArgumentsEndWithStatus2AndTheReason) {
  Proxy p({"--map", "127.0.0.1:0"});
  auto end = p.Wait(10s + testkit::Late);
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.err.find("bad --map 127.0.0.1:0"), std::string::npos) << end.err;
}

// Each direction's delay, seen from both ends: the target's clock and the client's are one.
TEST(DelayProxy, EachDirectionPaysItsDelay) {
  struct {
    int up, down;  // ms
  } cases[] = {{100, 100}, {160, 40}, {0, 150}, {150, 0}};
  // Unequal pairs such as 160 and 40 expose swapped directions. There rtt is 200: the accept comes
  // no sooner than 160 ms, the first read 360 ms, the first reply 400 ms, and the second exchange
  // takes at least 200 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE("up " + std::to_string(c.up) + " down " + std::to_string(c.down));
    milliseconds up(c.up), down(c.down), rtt = up + down;
    Peer peer(Mode::echo);
    Proxy proxy({"--map", "127.0.0.1:0=" + target(peer), "--delay-up", std::to_string(c.up),
                 "--delay-down", std::to_string(c.down)});
    ASSERT_TRUE(proxy.Ready()) << proxy.Err();

    auto t0 = Clock::now();
    Fd s = dial(proxy.Port());
    sendAll(s.fd, "one\n");
    ASSERT_EQ(readExactly(s.fd, 4), "one\n");
    auto t1 = Clock::now();
    // The reply has already arrived, and the target records each event before it sends, so these
    // lookups need no waiting.
    auto accepted = peer.Find(0, 'a'), read = peer.Find(0, 'r'), wrote = peer.Find(0, 'w');
    ASSERT_TRUE(accepted && read && wrote);
    // Opening pays up; the first bytes pay the handshake's round trip and then up.
    EXPECT_GE(since(t0, accepted->at), up);
    EXPECT_GE(since(t0, read->at), up + rtt);
    EXPECT_GE(since(wrote->at, t1), down);
    EXPECT_GE(since(t0, t1), 2 * rtt);
    EXPECT_LT(since(t0, t1), 3 * 2 * rtt + testkit::Late);

    auto t2 = Clock::now();
    sendAll(s.fd, "two\n");
    ASSERT_EQ(readExactly(s.fd, 4), "two\n");
    auto t3 = Clock::now();
    read = peer.Find(0, 'r', 1);
    wrote = peer.Find(0, 'w', 1);
    ASSERT_TRUE(read && wrote);
    EXPECT_GE(since(t2, read->at), up);
    EXPECT_GE(since(wrote->at, t3), down);
    EXPECT_GE(since(t2, t3), rtt);
    EXPECT_LT(since(t2, t3), 3 * rtt + testkit::Late);
  }
}

TEST(DelayProxy, TargetThatSpeaksFirstIsHeardOneRoundTripAfterConnecting) {
  Peer peer(Mode::greet);
  Proxy proxy({"--map", "127.0.0.1:0=" + target(peer), "--rtt", "200"});
  ASSERT_TRUE(proxy.Ready()) << proxy.Err();
  auto t0 = Clock::now();
  Fd s = dial(proxy.Port());
  EXPECT_EQ(readExactly(s.fd, 6), "hello\n");
  // Opening the target's connection pays 100 ms up and the greeting 100 ms down; the client sends
  // nothing.
  EXPECT_GE(since(t0, Clock::now()), 200ms);
  EXPECT_LT(since(t0, Clock::now()), 3 * 200ms + testkit::Late);
}

// The target answers the client's FIN with "end after N\n": it must come after all N bytes, and
// still reach the client after the client has half-closed.
TEST(DelayProxy, BytesArriveWholeAndInOrderAndTheFinAfterThem) {
  struct {
    const char* listen;
    const char* rtt;
    std::size_t size;
  } cases[] = {
      {"127.0.0.1", "40", 8 << 20}, {"[::1]", "40", 1 << 20}, {"127.0.0.1", "0", 8 << 20},
      {"127.0.0.1", "60", 1},       {"127.0.0.1", "60", 0},  // the FIN alone, sent before the
                                                             // target is even connected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " rtt " + c.rtt + " size " + std::to_string(c.size));
    Peer peer(Mode::echo);
    Proxy proxy({"--map", std::string(c.listen) + ":0=" + target(peer), "--rtt", c.rtt});
    ASSERT_TRUE(proxy.Ready()) << proxy.Err();
    std::string data = randomBytes(c.size);
    std::string trailer = "end after " + std::to_string(c.size) + "\n";
    // A leading '[' marks the IPv6 listener, which needs an IPv6 client socket.
    Fd s = dial(proxy.Port(), c.listen[0] == '[');
    std::string got = exchange(s.fd, data, 60s + testkit::Late);
    EXPECT_EQ(got.size(), data.size() + trailer.size());
    // A plain comparison keeps a mismatch from printing megabytes of random data; the offset of
    // the first difference is shown instead.
    EXPECT_TRUE(got == data + trailer)
        << "first difference at "
        << std::mismatch(got.begin(), got.end(), data.begin(), data.end()).first - got.begin();
    auto end = proxy.Stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("1 accepted, 0 open"), std::string::npos) << end.err;
    // Down carries the echo and the closing line. For size 1, "end after 1\n" is 12 bytes, so the
    // counters must read up 1, down 13.
    EXPECT_NE(end.err.find("bytes up " + std::to_string(c.size) + ", down " +
                           std::to_string(c.size + trailer.size())),
              std::string::npos)
        << end.err;
  }
}

// A reset on one side reaches the other after the delay, and the proxy keeps nothing of it.
TEST(DelayProxy, ResetsAndRefusalsReachTheOtherSide) {
  enum class Fault { clientResets, targetResets, targetRefuses };
  for (Fault f : {Fault::clientResets, Fault::targetResets, Fault::targetRefuses}) {
    SCOPED_TRACE(static_cast<int>(f));
    Peer peer(Mode::echo);
    std::string to = target(peer);
    if (f == Fault::targetRefuses) {
      // Binding without listening finds a free port, and spare closes it at the end of this block,
      // so the proxy's connection there is refused.
      Fd spare(socket(AF_INET, SOCK_STREAM, 0));  // a port nobody listens on
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(spare.fd, reinterpret_cast<sockaddr*>(&a), len);
      getsockname(spare.fd, reinterpret_cast<sockaddr*>(&a), &len);
      to = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    Proxy proxy({"--map", "127.0.0.1:0=" + to, "--rtt", "100"});
    ASSERT_TRUE(proxy.Ready()) << proxy.Err();
    auto t0 = Clock::now();
    Fd s = dial(proxy.Port());
    if (f != Fault::targetRefuses) {
      sendAll(s.fd, "hi\n");
      ASSERT_EQ(readExactly(s.fd, 3), "hi\n");
    }
    if (f == Fault::clientResets) {
      linger l{1, 0};
      setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // The swap moves the descriptor into the temporary, which closes it at the end of this
      // statement; with the linger setting above, that sends the reset.
      s = Fd();
      EXPECT_TRUE(peer.WaitFor(10s + testkit::Late, [](int, const std::vector<Peer::Event>& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const auto& e) { return e.what == 'x'; });
      }));
      EXPECT_FALSE(peer.Find(0, 'e')) << "the target saw a FIN, not a reset";
    } else {
      if (f == Fault::targetResets) {
        // The clock restarts here so that the 100 ms below measures the marker's way up and the
        // reset's way back, without the earlier exchange. In the refused case it runs from before
        // the dial.
        t0 = Clock::now();
        sendAll(s.fd, "RESET\n");
      }
      char ch;
      EXPECT_EQ(recv(s.fd, &ch, 1, 0), -1);
      EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
      EXPECT_GE(since(t0, Clock::now()), 100ms);
    }
    // The comma and space matter: "0 open" alone would also match "2000 open".
    std::string counters = proxy.WaitCounters(", 0 open", 10s + testkit::Late);
    EXPECT_NE(counters.find(", 0 open"), std::string::npos) << counters;
    EXPECT_NE(counters.find(f == Fault::targetRefuses ? ", 1 refused" : ", 0 refused"),
              std::string::npos)
        << counters;
  }
}

TEST(DelayProxy, TwoThousandConnectionsAtOnce) {
  constexpr int n = 2000;
  // The target lives in this process, so each connection costs it two descriptors, about 4000 in
  // all. The proxy inherits the raised limit because it is spawned afterwards.
  raiseFileLimit();
  Peer peer(Mode::echo);
  Proxy proxy({"--map", "127.0.0.1:0=" + target(peer), "--rtt", "40"});
  ASSERT_TRUE(proxy.Ready()) << proxy.Err();
  auto cpu0 = proxy.CPU();

  std::vector<Fd> socks;
  std::vector<pollfd> polls;
  std::vector<std::string> got(n);
  std::vector<bool> sent(n, false);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy.Port());
  for (int i = 0; i < n; ++i) {
    // Non-blocking sockets let all the connects be under way together; EINPROGRESS is the normal
    // answer, and POLLOUT later says that a connect has finished.
    socks.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(socks.back().fd, 0) << std::strerror(errno);
    int rc = connect(socks.back().fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    polls.push_back({socks.back().fd, POLLOUT, 0});
  }
  // The messages run from "conn 10000\n" to "conn 11999\n": all 11 bytes long, so lengths compare
  // simply, and all different, so bytes delivered to the wrong connection show up.
  auto message = [](int i) { return "conn " + std::to_string(10000 + i) + "\n"; };
  int done = 0;
  auto deadline = Clock::now() + 60s + testkit::Late;
  while (done < n && Clock::now() < deadline) {
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      auto& p = polls[static_cast<std::size_t>(i)];
      // Each entry moves through three stages held in its events field: POLLOUT until connected,
      // POLLIN until the whole echo is back, then 0.
      if (p.revents & POLLOUT) {
        sendAll(p.fd, message(i));
        p.events = POLLIN;
      } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[64];
        ssize_t r = recv(p.fd, buf, sizeof buf, 0);
        ASSERT_GT(r, 0) << "connection " << i << ": " << std::strerror(errno);
        got[static_cast<std::size_t>(i)].append(buf, static_cast<std::size_t>(r));
        if (got[static_cast<std::size_t>(i)].size() == message(i).size()) {
          p.events = 0;
          ++done;
        }
      }
    }
  }
  ASSERT_EQ(done, n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], message(i));
  std::string counters =
      proxy.WaitCounters(", " + std::to_string(n) + " open", 10s + testkit::Late);
  EXPECT_NE(counters.find(", " + std::to_string(n) + " open"), std::string::npos) << counters;
  EXPECT_TRUE(peer.WaitFor(1s, [&](int open, const auto&) { return open == n; }));
  std::cout << "[ info ] proxy CPU for " << n
            << " connections opened and echoed once: " << (proxy.CPU() - cpu0).count() << " ms\n";

  // Destroying the Fds closes every client socket, and both the proxy and the target must then
  // come down to 0 open.
  socks.clear();
  counters = proxy.WaitCounters(", 0 open", 30s + testkit::Late);
  EXPECT_NE(counters.find(", 0 open"), std::string::npos) << counters;
  EXPECT_TRUE(peer.WaitFor(10s, [](int open, const auto&) { return open == 0; }));
}

// A target that does not read holds its client back: the proxy queues a bounded amount.
TEST(DelayProxy, QueuesAreBoundedWhenTheTargetDoesNotRead) {
  Peer peer(Mode::hold);
  Proxy proxy({"--map", "127.0.0.1:0=" + target(peer), "--rtt", "20"});
  ASSERT_TRUE(proxy.Ready()) << proxy.Err();
  Fd s = dial(proxy.Port());
  fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  std::string block(65536, 'x');
  std::size_t total = 0;
  // The cap of 512 MiB ends the loop if nothing pushes back, and total then fails the 128 MiB
  // check.
  constexpr std::size_t cap = std::size_t{512} << 20;
  while (total < cap) {
    pollfd p{s.fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0) break;  // stalled for 2 s: held back
    ssize_t n = send(s.fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) total += static_cast<std::size_t>(n);
  }
  // Kernel buffers on both hops account for the rest; an unbounded queue reaches the cap.
  EXPECT_LT(total, std::size_t{128} << 20);
  // Measured while the client is still connected and its data still queued, as s lives to the end
  // of the test.
  EXPECT_LT(proxy.RSS(), 64l << 20);
}

// The proxy ends cleanly by itself at --max-seconds and on SIGINT and SIGTERM, with counters.
TEST(DelayProxy, EndsByItselfOrOnSignal) {
  struct {
    int sig;  // 0: wait for --max-seconds 1
    const char* why;
  } cases[] = {{0, "--max-seconds reached"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Peer peer(Mode::echo);
    // Taken before the proxy starts, so the one-second minimum below holds whatever time the start
    // takes.
    auto t0 = Clock::now();
    Proxy proxy({"--map", "127.0.0.1:0=" + target(peer), "--rtt", "10", "--max-seconds",
                 c.sig == 0 ? "1" : "300"});
    ASSERT_TRUE(proxy.Ready()) << proxy.Err();
    Fd s = dial(proxy.Port());
    sendAll(s.fd, "x\n");
    ASSERT_EQ(readExactly(s.fd, 2), "x\n");
    // s is still open at this point, which is why the final counters must say 1 open.
    auto end = c.sig == 0 ? proxy.Wait(1s + 2 * testkit::Late) : proxy.Stop(c.sig);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find(std::string(c.why) + ": connections 1 accepted, 1 open"),
              std::string::npos)
        << end.err;
    if (c.sig == 0) {
      EXPECT_GE(since(t0, Clock::now()), 1s);
    }
  }
}

}  // namespace
}  // namespace corvane::delayproxy
