// Conn is one connection of the clients that run their own sockets on an event loop, the trap
// writer (freshput.h) and Carbon (carbonwrap): the name looked up or known, the addresses tried in
// order, TLS through a trust setting's context with its sessions by place (sessions.h), bytes
// written, and what comes back read until the caller's reader has enough. It has one deadline, a
// timer on the loop's clock that the caller may move between stages, and one stop, the caller's
// token (its stop is posted to the loop) or Stop. Each stage ends in one call of the function
// the caller gave it, with nothing or a ConnFault that the caller words: a Conn words only what
// both clients word alike, with the labels it is given.
//
// Threads: a Conn belongs to its loop. It is made, driven and destroyed on the loop's thread (or
// before the loop starts and after it stops); its token may be stopped from any thread. A stage's
// function may destroy the Conn; one stage runs at a time, and the next one is started from that
// function or not at all.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/os.h"
#include "http/dial.h"
#include "http/resolve.h"
#include "http/sessions.h"
#include "loop/eventloop.h"

namespace corvane::http {

// ConnStage is where a Conn is: the stage a fault came from.
enum class ConnStage { idle, name, connect, handshake, write, read, close };

// ConnFault is why a stage did not end as asked.
struct ConnFault {
  enum Cause {
    Late,         // the deadline passed while the stage waited; err is tcp::deadlineExceeded
    Stopped,      // the token or Stop; err is tcp::operationCancelled
    NotFound,     // name: the look-up found nothing; lookup tells how it ended
    Unreachable,  // connect: no address took the connection (Conn::FirstConnectError)
    Setup,        // handshake: no TLS state could be made; err is OpenSSL's reason
    Failed,       // err is the failure: "<label>: <reason>", a port that is no port, a reader's
    Short,        // write: TLS took part of the bytes
  };
  Cause cause = Failed;
  ConnStage stage = ConnStage::idle;
  Error err{""};
  int sysErr = 0;  // close: errno of a close_notify that could not go
  Lookup lookup;   // NotFound
};

// ConnLabels name the calls in the failures a Conn words ("<label>: <reason>").
struct ConnLabels {
  const char* handshake;
  const char* write;
  const char* read;
};

// ConnRead is what one read brought: bytes, the peer's end (a close, with close_notify or bare),
// nothing yet (the read waits for events), or a failure, worded with the read label.
struct ConnRead {
  enum Kind { Data, End, Wait, Failed };
  Kind kind = Data;
  std::string_view data;
  short events = 0;          // Wait: POLLIN or POLLOUT
  int code = 0;              // TLS: SSL_get_error's; plain: 0
  std::optional<Error> err;  // Failed
};

// ConnReader takes what a Read brings until it has enough.
struct ConnReader {
  struct Verdict {
    bool done = false;
    std::optional<Error> err;  // ends the read with Failed
  };
  // enough, asked before every read, ends the read without reading; optional.
  std::function<bool()> enough;
  // room is the most bytes the next read may bring; optional (4096).
  std::function<std::size_t()> room;
  // got decides after each read: go on (read again, or wait when it waited), done, or failed. A
  // read past the end or a failure that got lets go on is the end.
  std::function<Verdict(const ConnRead&)> got;
};

// TLSPeer is whom a handshake is with: the name sent (unless an address) and checked (when
// verify is on), and the place its sessions are filed under.
struct TLSPeer {
  SSL_CTX* ctx = nullptr;
  std::string name;
  bool verify = true;
  TLSSessions::SessionPlace place;
};

class Conn {
 public:
  using Done = std::function<void(std::optional<ConnFault>)>;

  // helpers look names up; they and loop must outlive the Conn's look-up.
  Conn(loop::EventLoop& loop, LookUpHelpers& helpers, std::stop_token ctx, ConnLabels labels);
  // Closes the connection, sending close_notify when the handshake ended and none went yet and
  // the socket takes it at once. No stage's function is called.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Now is the loop's clock.
  Clock::time_point Now() const { return loop.GetClock().Now(); }
  // SetDeadline moves the one deadline (time_point::max() is none): a stage that waits past it
  // ends Late, and one that would begin to wait after it ends so at once.
  void SetDeadline(Clock::time_point at);
  Clock::time_point Deadline() const { return deadline; }
  // Stop ends the waiting stage Stopped, now; later stages end so at their first wait.
  void Stop();
  bool Stopped() const { return stopped || ctx.stop_requested(); }

  // Dial connects to port at known (numeric addresses, "" for the local ones) or, without them,
  // at host's addresses as looked up; the addresses are tried in order and the first to answer
  // is taken. noDelay sets TCP_NODELAY on the connection.
  struct Target {
    std::string host;
    std::string port;
    std::optional<std::vector<std::string>> known;
    bool noDelay = false;
  };
  void Dial(Target to, Done then);
  // Handshake makes the connection TLS with peer: its sessions are offered and filed at its place.
  void Handshake(TLSPeer peer, Done then);
  // Write sends bytes, over TLS once Handshake ended, plain before.
  void Write(std::string bytes, Done then);
  // Read reads until reader has enough.
  void Read(ConnReader reader, Done then);
  // CloseNotify sends TLS's close_notify; Failed, with sysErr, when it cannot go.
  void CloseNotify(Done then);

  ConnStage Stage() const { return at; }
  SSL* TLS() const { return ssl; }
  TLSSessions::SessionPlace& Place() { return place; }
  // WireBytesRead is what was read from the socket in all, TLS records included.
  std::uint64_t WireBytesRead() const;
  // FirstConnectError is the first address's failure; NoSocketError the last failure that made
  // no socket at all (this process's fault: descriptors or memory ran out).
  const std::optional<Error>& FirstConnectError() const { return firstErr; }
  const std::optional<Error>& NoSocketError() const { return noSocket; }

 private:
  void finish(std::optional<ConnFault> fault);
  void fail(ConnFault::Cause cause, Error err);
  void interrupt(ConnFault::Cause cause);
  // waitFor waits for events on the socket, then runs resume; unless the deadline passed or a
  // stop came, which end the stage first.
  void waitFor(short events, void (Conn::*resume)());
  void unwatch();
  void lookedUp(Lookup got);
  void connectNext();
  void connected();
  void handshakeStep();
  void writeStep();
  void readStep();
  void closeStep();

  loop::EventLoop& loop;
  LookUpHelpers& helpers;
  std::stop_token ctx;
  ConnLabels labels;
  std::shared_ptr<Conn*> self;  // what a posted stop or answer finds the Conn through
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  bool stopped = false;
  Clock::time_point deadline = Clock::time_point::max();
  loop::EventLoop::TimerId timer = 0;

  ConnStage at = ConnStage::idle;
  Done pending;  // the waiting stage's function
  void (Conn::*resume)() = nullptr;

  std::string host, port;
  bool noDelay = false;
  std::stop_source lookUp;  // ends the name's look-up when the Conn goes first
  tcp::addrList addrs;
  std::size_t nextAddr = 0;
  std::optional<Error> firstErr, noSocket;
  UniqueFd sock;
  int watched = -1;
  short watchedFor = 0;

  SSL* ssl = nullptr;
  TLSSessions::SessionPlace place;  // the new-session callback's, at a fixed address
  std::string out;
  std::size_t written = 0;
  ConnReader reader;
};

}  // namespace corvane::http
