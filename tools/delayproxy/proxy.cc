#include "proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::delayproxy {
namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::microseconds;

constexpr std::size_t readSize = 64 * 1024;
constexpr int readsPerWake = 16;  // then other sockets get their turn
constexpr auto acceptPause = std::chrono::milliseconds(100);

// What one direction carries, in order: bytes, then at most one end.
enum class Kind : std::uint8_t { data, fin, reset };

struct Chunk {
  Time at;  // when it may be written
  Kind kind;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of a connection: what was read from one side, waiting for the other.
struct Flow {
  std::deque<Chunk> chunks;
  std::size_t queued = 0;     // bytes not yet written
  std::optional<Time> timer;  // the due time this flow has on the heap
};

enum class State : std::uint8_t { waiting, connecting, open, closed };

struct Side {
  int fd = -1;
  State state = State::waiting;
  bool eof = false;      // read its FIN
  bool finSent = false;  // wrote ours
  bool blocked = false;  // a due write would block: waits for EPOLLOUT
  std::uint32_t events = 0;
};

enum Which : int { client = 0, upstream = 1 };

struct Conn {
  std::uint64_t id = 0;
  std::size_t map = 0;
  Time established;  // when the client's connect would have completed: accept + up + down
  Side sides[2];
  Flow flows[2];  // flows[w] is read from sides[w]: flows[client] goes up
};

// What a heap entry wakes.
enum class Job : std::uint8_t { flowUp, flowDown, connect, resumeAccept };

struct Timer {
  Time at;
  std::uint64_t id;  // connection id, or listener index for resumeAccept
  Job job;
  bool operator>(const Timer& o) const { return at > o.at; }
};

// epoll_data tags: the low two bits say what the rest is.
enum Tag : std::uint64_t { tagClient = 0, tagUpstream = 1, tagListener = 2, tagControl = 3 };
constexpr std::uint64_t controlTimer = 0, controlSignal = 1;

std::uint64_t key(std::uint64_t id, std::uint64_t tag) { return id << 2 | tag; }

Which other(Which w) { return w == client ? upstream : client; }

struct Counters {
  std::uint64_t accepted = 0, peak = 0, refused = 0, resets = 0;
  std::uint64_t bytes[2] = {0, 0};  // written up (to targets), down (to clients)
};

class Proxy {
 public:
  explicit Proxy(const Options& o) : opt(o) {}
  ~Proxy();
  bool Start(std::ostream& ready);
  void Loop();

 private:
  struct Listener {
    int fd = -1;
    std::size_t map = 0;
  };

  Conn* find(std::uint64_t id);
  void reapIfDone(Conn& c);
  void acceptOn(std::size_t l, Time now);
  void startConnect(Conn& c, Time now);
  void onEvent(std::uint64_t data, std::uint32_t ev);
  void onTimer(const Timer& t, Time now);
  void readFrom(Conn& c, Which w, Time now);
  void writable(Conn& c, Which w, Time now);
  void enqueue(Conn& c, Which from, Kind kind, std::string bytes, Time now);
  void flush(Conn& c, Which to, Time now);
  void failed(Conn& c, Which w, Time now);
  void closeSide(Conn& c, Which w, bool reset);
  void closeIfDone(Conn& c, Which w);
  void interest(Conn& c, Which w);
  void setEvents(int fd, std::uint32_t& have, std::uint32_t want, std::uint64_t data);
  void armTimer();
  void printCounters(const char* why);

  Options opt;
  int ep = -1, timerFd = -1, signalFd = -1;
  std::vector<Listener> listeners;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t nextId = 1;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::optional<Time> armed;
  Time deadline;
  bool stopping = false;
  Counters counts;
};

Proxy::~Proxy() {
  for (auto& [id, c] : conns) {
    for (auto& s : c->sides) {
      if (s.fd >= 0) close(s.fd);
    }
  }
  for (auto& l : listeners) {
    if (l.fd >= 0) close(l.fd);
  }
  for (int fd : {ep, timerFd, signalFd}) {
    if (fd >= 0) close(fd);
  }
}

bool Proxy::Start(std::ostream& ready) {
  // Two sockets a connection: take every descriptor the hard limit allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);

  ep = epoll_create1(EPOLL_CLOEXEC);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  signalFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (ep < 0 || timerFd < 0 || signalFd < 0) {
    std::fprintf(stderr, "delayproxy: %s\n", std::strerror(errno));
    return false;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = key(controlTimer, tagControl);
  epoll_ctl(ep, EPOLL_CTL_ADD, timerFd, &e);
  e.data.u64 = key(controlSignal, tagControl);
  epoll_ctl(ep, EPOLL_CTL_ADD, signalFd, &e);

  for (std::size_t i = 0; i < opt.maps.size(); ++i) {
    const auto& m = opt.maps[i];
    int fd = socket(m.listen.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&m.listen.addr), m.listen.len) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
      std::fprintf(stderr, "delayproxy: cannot listen on %s: %s\n", m.listen.text.c_str(),
                   std::strerror(errno));
      if (fd >= 0) close(fd);
      return false;
    }
    listeners.push_back({fd, i});
    e.events = EPOLLIN;
    e.data.u64 = key(i, tagListener);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  for (const auto& l : listeners) {
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&got), &len);
    ready << FormatEndpoint(got) << '=' << opt.maps[l.map].target.text << '\n';
  }
  ready << "ready" << std::endl;
  deadline = Clock::now() + opt.maxSeconds;
  return true;
}

void Proxy::Loop() {
  std::vector<epoll_event> events(256);
  while (!stopping) {
    armTimer();
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "delayproxy: epoll_wait: %s\n", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) onEvent(events[i].data.u64, events[i].events);
    Time now = Clock::now();
    // Connections are looked up by id, so an entry whose connection has gone is skipped.
    while (!timers.empty() && timers.top().at <= now) {
      Timer t = timers.top();
      timers.pop();
      onTimer(t, now);
    }
    if (now >= deadline) {
      printCounters("--max-seconds reached");
      stopping = true;
    }
  }
}

void Proxy::armTimer() {
  Time at = timers.empty() ? deadline : std::min(timers.top().at, deadline);
  if (armed == at) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  itimerspec its{};
  its.it_value.tv_sec = ns / 1000000000;
  its.it_value.tv_nsec = ns % 1000000000;
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &its, nullptr);
  armed = at;
}

void Proxy::printCounters(const char* why) {
  std::fprintf(stderr,
               "delayproxy: %s: connections %llu accepted, %zu open, %llu peak, %llu refused, "
               "%llu reset; bytes up %llu, down %llu\n",
               why, static_cast<unsigned long long>(counts.accepted), conns.size(),
               static_cast<unsigned long long>(counts.peak),
               static_cast<unsigned long long>(counts.refused),
               static_cast<unsigned long long>(counts.resets),
               static_cast<unsigned long long>(counts.bytes[0]),
               static_cast<unsigned long long>(counts.bytes[1]));
}

Conn* Proxy::find(std::uint64_t id) {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second.get();
}

void Proxy::reapIfDone(Conn& c) {
  if (c.sides[client].state == State::closed && c.sides[upstream].state == State::closed) {
    conns.erase(c.id);
  }
}

void Proxy::onEvent(std::uint64_t data, std::uint32_t ev) {
  std::uint64_t id = data >> 2;
  Time now = Clock::now();
  switch (data & 3) {
    case tagControl:
      if (id == controlTimer) {
        std::uint64_t expirations;
        while (read(timerFd, &expirations, sizeof expirations) > 0) {
        }
        armed.reset();  // fired: arm again even for the same time
      } else {
        signalfd_siginfo si;
        while (read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo == SIGUSR1) {
            printCounters("counters");
          } else {
            printCounters(si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
            stopping = true;
          }
        }
      }
      return;
    case tagListener:
      acceptOn(id, now);
      return;
  }
  Conn* c = find(id);
  if (c == nullptr) return;
  Which w = (data & 3) == tagUpstream ? upstream : client;
  Side& s = c->sides[w];
  bool trouble = ev & (EPOLLERR | EPOLLHUP);
  if ((s.events & EPOLLIN) && (ev & EPOLLIN || trouble)) readFrom(*c, w, now);
  if (s.fd >= 0 && (s.events & EPOLLOUT) && (ev & EPOLLOUT || trouble)) writable(*c, w, now);
  reapIfDone(*c);
}

void Proxy::onTimer(const Timer& t, Time now) {
  if (t.job == Job::resumeAccept) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key(t.id, tagListener);
    epoll_ctl(ep, EPOLL_CTL_ADD, listeners[t.id].fd, &e);
    return;
  }
  Conn* c = find(t.id);
  if (c == nullptr) return;
  if (t.job == Job::connect) {
    startConnect(*c, now);
  } else {
    Which to = t.job == Job::flowUp ? upstream : client;
    Flow& f = c->flows[other(to)];
    if (f.timer == t.at) f.timer.reset();
    flush(*c, to, now);
  }
  reapIfDone(*c);
}

void Proxy::acceptOn(std::size_t l, Time now) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listeners[l].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop listening a moment instead of spinning on the backlog.
        std::fprintf(stderr, "delayproxy: accept: %s; pausing\n", std::strerror(errno));
        epoll_ctl(ep, EPOLL_CTL_DEL, listeners[l].fd, nullptr);
        timers.push({now + acceptPause, l, Job::resumeAccept});
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the delay is ours alone
    auto c = std::make_unique<Conn>();
    c->id = nextId++;
    c->map = listeners[l].map;
    c->established = now + opt.up + opt.down;
    c->sides[client].fd = fd;
    c->sides[client].state = State::open;
    Conn& ref = *c;
    conns.emplace(c->id, std::move(c));
    ++counts.accepted;
    counts.peak = std::max<std::uint64_t>(counts.peak, conns.size());
    interest(ref, client);
    if (opt.up.count() == 0) {
      startConnect(ref, now);
      reapIfDone(ref);
    } else {
      timers.push({now + opt.up, ref.id, Job::connect});
    }
  }
}

void Proxy::startConnect(Conn& c, Time now) {
  Side& u = c.sides[upstream];
  if (u.state != State::waiting) return;
  const Endpoint& t = opt.maps[c.map].target;
  u.fd = socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (u.fd >= 0) {
    int one = 1;
    setsockopt(u.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(u.fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) {
      u.state = State::open;
      interest(c, upstream);
      flush(c, upstream, now);
      return;
    }
    if (errno == EINPROGRESS) {
      u.state = State::connecting;
      interest(c, upstream);
      return;
    }
  }
  ++counts.refused;
  failed(c, upstream, now);
}

void Proxy::writable(Conn& c, Which w, Time now) {
  Side& s = c.sides[w];
  if (s.state == State::connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ++counts.refused;
      failed(c, w, now);
      return;
    }
    s.state = State::open;
  }
  s.blocked = false;
  flush(c, w, now);
  interest(c, w);
}

void Proxy::readFrom(Conn& c, Which w, Time now) {
  Side& s = c.sides[w];
  Flow& out = c.flows[w];
  static char buf[readSize];
  for (int i = 0; i < readsPerWake && s.state == State::open && !s.eof; ++i) {
    if (out.queued >= opt.queueLimit) break;
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      enqueue(c, w, Kind::data, std::string(buf, static_cast<std::size_t>(n)), now);
    } else if (n == 0) {
      s.eof = true;
      enqueue(c, w, Kind::fin, {}, now);
      closeIfDone(c, w);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      failed(c, w, now);
      return;
    }
  }
  interest(c, w);
}

// enqueue stamps what was read from side `from` with the time it may reach the other side.
void Proxy::enqueue(Conn& c, Which from, Kind kind, std::string bytes, Time now) {
  Which to = other(from);
  if (c.sides[to].state == State::closed) return;  // nobody left to tell
  Flow& f = c.flows[from];
  Time at = from == client ? std::max(now, c.established) + opt.up : now + opt.down;
  f.queued += bytes.size();
  bool wasEmpty = f.chunks.empty();
  f.chunks.push_back({at, kind, std::move(bytes)});
  if (wasEmpty) flush(c, to, now);
}

// flush writes what is due on the flow towards side `to`, and sets the timer for the rest.
void Proxy::flush(Conn& c, Which to, Time now) {
  Side& d = c.sides[to];
  Flow& f = c.flows[other(to)];
  if (d.state != State::open || d.blocked) return;  // opening, or waiting for EPOLLOUT
  while (!f.chunks.empty() && f.chunks.front().at <= now) {
    Chunk& ch = f.chunks.front();
    if (ch.kind == Kind::reset) {
      closeSide(c, to, true);
      return;
    }
    if (ch.kind == Kind::fin) {
      shutdown(d.fd, SHUT_WR);
      d.finSent = true;
      f.chunks.pop_front();
      closeIfDone(c, to);
      if (d.state == State::closed) return;
      continue;
    }
    while (ch.sent < ch.bytes.size()) {
      ssize_t n = send(d.fd, ch.bytes.data() + ch.sent, ch.bytes.size() - ch.sent, MSG_NOSIGNAL);
      if (n > 0) {
        ch.sent += static_cast<std::size_t>(n);
        f.queued -= static_cast<std::size_t>(n);
        counts.bytes[to == upstream ? 0 : 1] += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        d.blocked = true;
        interest(c, to);
        interest(c, other(to));
        return;
      } else {
        failed(c, to, now);
        return;
      }
    }
    f.chunks.pop_front();
  }
  if (!f.chunks.empty() && f.timer != f.chunks.front().at) {
    f.timer = f.chunks.front().at;
    timers.push({*f.timer, c.id, to == upstream ? Job::flowUp : Job::flowDown});
  }
  interest(c, other(to));  // its reading may resume now that its flow has drained
}

// failed ends side w after an error on it (refused, reset, broken pipe): what was on its way to
// it is dropped, and the other side is reset once what it was already owed has reached it.
void Proxy::failed(Conn& c, Which w, Time now) {
  closeSide(c, w, false);
  ++counts.resets;
  if (c.sides[other(w)].state != State::closed) enqueue(c, w, Kind::reset, {}, now);
}

void Proxy::closeSide(Conn& c, Which w, bool reset) {
  Side& s = c.sides[w];
  if (s.fd >= 0) {
    if (reset) {
      linger l{1, 0};
      setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(s.fd);  // also leaves the epoll set
  }
  s.fd = -1;
  s.events = 0;
  s.state = State::closed;
  Flow& in = c.flows[other(w)];
  in.chunks.clear();
  in.queued = 0;
  // The other side's bytes now have nowhere to go: read them only to drop them.
  Side& o = c.sides[other(w)];
  if (o.state == State::open) interest(c, other(w));
}

// closeIfDone closes a side that has said all it will and heard all it will.
void Proxy::closeIfDone(Conn& c, Which w) {
  Side& s = c.sides[w];
  if (s.state == State::open && s.eof && s.finSent) closeSide(c, w, false);
}

void Proxy::interest(Conn& c, Which w) {
  Side& s = c.sides[w];
  std::uint32_t want = 0;
  if (s.state == State::connecting) {
    want = EPOLLOUT;
  } else if (s.state == State::open) {
    if (!s.eof && c.flows[w].queued < opt.queueLimit) want |= EPOLLIN;
    if (s.blocked) want |= EPOLLOUT;
  }
  setEvents(s.fd, s.events, want, key(c.id, w == client ? tagClient : tagUpstream));
}

// setEvents leaves a socket out of the set while nothing is wanted from it, so that a hang-up
// it cannot act on yet does not wake the loop over and over.
void Proxy::setEvents(int fd, std::uint32_t& have, std::uint32_t want, std::uint64_t data) {
  if (fd < 0 || want == have) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = data;
  if (want == 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  } else {
    epoll_ctl(ep, have == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
  }
  have = want;
}

}  // namespace

int Run(const Options& o, std::ostream& ready) {
  Proxy p(o);
  if (!p.Start(ready)) return 1;
  p.Loop();
  return 0;
}

}  // namespace corvane::delayproxy
