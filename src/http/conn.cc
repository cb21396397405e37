/*
 * Drives one connection through its stages in non-blocking steps. A public call stores its
 * callback in pending, names the stage in at and runs the first step. A step that cannot go on
 * hands itself to waitFor, which watches the socket and keeps the step in resume, so that the next
 * event runs it again. Results, failures, the deadline and a stop all leave through finish. Dial
 * has to succeed before the other stages, since they use the socket it leaves in sock.
 */
#include "http/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "http/tlsstep.h"

namespace corvane::http {

Conn::Conn(loop::EventLoop& l, LookUpHelpers& h, std::stop_token c, ConnLabels lb)
    : loop(l), helpers(h), ctx(std::move(c)), labels(lb), self(std::make_shared<Conn*>(this)) {
  if (ctx.stop_possible()) {
    // The posted task may run after the Conn is gone, so it holds a weak_ptr and does nothing once
    // self has died. Posting also moves the interrupt to the loop's thread, whichever thread asked
    // for the stop.
    onStop.emplace(ctx, std::function<void()>([l = &loop, w = std::weak_ptr<Conn*>(self)] {
                     l->Post([w] {
                       if (auto s = w.lock()) (*s)->interrupt(ConnFault::Stopped);
                     });
                   }));
  }
}

Conn::~Conn() {
  onStop.reset();  // waits for a stop being posted from another thread
  lookUp.request_stop();
  // The socket is closed below, with the Conn: its close ends the epoll registration.
  if (watched >= 0) loop.UnwatchClosing(watched);
  if (timer != 0) loop.Cancel(timer);
  if (ssl != nullptr) {
    // close_notify is tried once and its result ignored, so destruction does not wait for the
    // peer.
    if (SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0)
      SSL_shutdown(ssl);
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for a
    // failure of another connection on this loop.
    ERR_clear_error();
  }
}

void Conn::SetDeadline(Clock::time_point when) {
  if (timer != 0) loop.Cancel(timer);
  timer = 0;
  deadline = when;
  if (when == Clock::time_point::max()) return;
  timer = loop.At(when, [this] {
    // The id is spent once the timer fires. It is cleared before interrupt because the callback
    // may call SetDeadline or destroy the Conn, and both cancel a nonzero id.
    timer = 0;
    interrupt(ConnFault::Late);
  });
}

void Conn::Stop() {
  stopped = true;
  interrupt(ConnFault::Stopped);
}

std::uint64_t Conn::WireBytesRead() const {
  // The count comes from the TLS read BIO, so a plain connection reports 0.
  return ssl != nullptr ? BIO_number_read(SSL_get_rbio(ssl)) : 0;
}

// pending is emptied before the call because the callback may start the next stage, which fills it
// again. The socket stays watched; an event that finds resume null removes the watch.
void Conn::finish(std::optional<ConnFault> fault) {
  if (fault) fault->stage = at;
  auto then = std::move(pending);
  pending = nullptr;
  resume = nullptr;
  // Last: then may destroy the Conn.
  if (then) then(std::move(fault));
}

void Conn::fail(ConnFault::Cause cause, Error err) {
  ConnFault f;
  f.cause = cause;
  f.err = std::move(err);
  finish(std::move(f));
}

// Without a pending stage this does nothing, and the next wait notices the missed deadline or
// stop. The watch goes first so that no socket event resumes a stage that has ended.
void Conn::interrupt(ConnFault::Cause cause) {
  if (!pending) return;
  unwatch();
  if (at == ConnStage::name) lookUp.request_stop();
  fail(cause, cause == ConnFault::Late ? tcp::deadlineExceeded : tcp::operationCancelled);
}

void Conn::waitFor(short events, void (Conn::*then)()) {
  // The deadline is tested first, so a stage that is both late and stopped ends Late.
  if (Now() >= deadline) return interrupt(ConnFault::Late);
  if (Stopped()) return interrupt(ConnFault::Stopped);
  int fd = sock.get();
  if (watched >= 0 && watched != fd) unwatch();
  if (watched == fd) {
    // Stages can share one registration: a read that waits for POLLIN after a connect that waited
    // for POLLOUT needs just this change of events.
    if (events != watchedFor) loop.Modify(fd, static_cast<std::uint32_t>(events));
  } else {
    loop.Watch(fd, static_cast<std::uint32_t>(events), [this](std::uint32_t) {
      // Between stages nothing waits: level-triggered events would come again and again.
      if (resume == nullptr) return unwatch();
      (this->*resume)();
    });
    watched = fd;
  }
  watchedFor = events;
  resume = then;
}

// This clears resume too, which is why waitFor stores its step only after any call to it.
void Conn::unwatch() {
  if (watched >= 0) loop.Unwatch(watched);
  watched = -1;
  resume = nullptr;
}

void Conn::Dial(Target to, Done then) {
  pending = std::move(then);
  at = ConnStage::name;
  host = std::move(to.host);
  port = std::move(to.port);
  noDelay = to.noDelay;
  if (to.known) {
    auto found = tcp::withPorts({host, port, true}, *to.known);
    if (!found) return fail(ConnFault::Failed, found.error());
    addrs = std::move(*found);
    return connectNext();
  }
  // The look-up does not pass through waitFor, so the same two checks are made here.
  if (Now() >= deadline) return interrupt(ConnFault::Late);
  if (Stopped()) return interrupt(ConnFault::Stopped);
  helpers.Push(host, deadline, lookUp.get_token(), loop, self,
               [this](Lookup got) { lookedUp(std::move(got)); });
}

void Conn::lookedUp(Lookup got) {
  // An answer that arrives after a deadline or stop finds pending empty and is dropped.
  if (at != ConnStage::name || !pending) return;
  if (got.outcome != Lookup::Found) {
    ConnFault f;
    f.cause = ConnFault::NotFound;
    f.lookup = std::move(got);
    return finish(std::move(f));
  }
  auto found = tcp::withPorts({host, port, true}, got.addrs);
  if (!found) return fail(ConnFault::Failed, found.error());
  addrs = std::move(*found);
  connectNext();
}

// nextAddr moves on before each attempt, so connected can call this again after a failure. If the
// first of three addresses refuses, nextAddr is already 1 and the second is tried. firstErr keeps
// the first failure, noSocket the latest of its kind.
void Conn::connectNext() {
  at = ConnStage::connect;
  while (nextAddr < addrs.size()) {
    auto s = tcp::startConnect(addrs[nextAddr++]);
    if (!s) {
      if (!firstErr) firstErr = s.error();
      if (s.error().Is(tcp::noSocket)) noSocket = s.error();
      continue;
    }
    sock.reset(s->sock);
    if (!s->pending) return connected();
    return waitFor(POLLOUT, &Conn::connected);
  }
  ConnFault f;
  f.cause = ConnFault::Unreachable;
  f.err = firstErr.value_or(Error("no address"));
  finish(std::move(f));
}

void Conn::connected() {
  // A socket turns writable when its connect fails as well as when it succeeds; only the socket's
  // error tells which.
  if (auto err = tcp::connectResult(sock.get())) {
    if (!firstErr) firstErr = *err;
    // The watch must go before the socket closes: the next socket may get the same descriptor
    // number, and waitFor would then take it for one already registered.
    unwatch();
    sock.reset();
    return connectNext();
  }
  if (noDelay) {
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  finish(std::nullopt);
}

void Conn::Handshake(TLSPeer peer, Done then) {
  pending = std::move(then);
  at = ConnStage::handshake;
  ssl = peer.ctx != nullptr ? SSL_new(peer.ctx) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(tls::socketMethod()) : nullptr;
  if (bio == nullptr) return fail(ConnFault::Setup, Error(tls::opensslText()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock.get())));
  // One BIO serves both directions, and SSL_free releases it with ssl.
  SSL_set_bio(ssl, bio, bio);
  bool isIP = tcp::isIPLiteral(peer.name);
  // Server name indication carries host names only, so an address is not sent.
  if (!isIP && !peer.name.empty()) SSL_set_tlsext_host_name(ssl, peer.name.c_str());
  if (peer.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // This refuses certificate names such as w*.example.com, while *.example.com can still match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP)
      X509_VERIFY_PARAM_set1_ip_asc(param, peer.name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, peer.name.c_str(), 0);
  }
  place = std::move(peer.place);
  place.Attach(ssl, Now());
  handshakeStep();
}

void Conn::handshakeStep() {
  auto step = tls::tryStep(ssl, labels.handshake, [this] { return SSL_connect(ssl); });
  if (step.err) return fail(ConnFault::Failed, *step.err);
  // A handshake both sends and receives, so the step itself says which event to wait for.
  if (step.r <= 0) return waitFor(step.events, &Conn::handshakeStep);
  finish(std::nullopt);
}

void Conn::Write(std::string bytes, Done then) {
  pending = std::move(then);
  at = ConnStage::write;
  // The bytes stay unchanged in out until the stage ends, because OpenSSL expects a write that had
  // to wait to be repeated with the same data.
  out = std::move(bytes);
  written = 0;
  writeStep();
}

void Conn::writeStep() {
  if (ssl != nullptr) {
    auto step = tls::tryStep(ssl, labels.write, [this] {
      return SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    });
    if (step.err) return fail(ConnFault::Failed, *step.err);
    if (step.r <= 0) return waitFor(step.events, &Conn::writeStep);
    if (static_cast<std::size_t>(step.r) != out.size())
      return fail(ConnFault::Short, Errorf("{}: short write", labels.write));
    return finish(std::nullopt);
  }
  while (written < out.size()) {
    // If 6 of 10 bytes go, written becomes 6 and the next pass sends the other 4. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(sock.get(), out.data() + written, out.size() - written, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return waitFor(POLLOUT, &Conn::writeStep);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ConnFault::Failed, Errorf("{}: {}", labels.write, ErrnoText(errno)));
    written += static_cast<std::size_t>(n);
  }
  finish(std::nullopt);
}

void Conn::Read(ConnReader r, Done then) {
  pending = std::move(then);
  at = ConnStage::read;
  reader = std::move(r);
  readStep();
}

void Conn::readStep() {
  char buf[4096];
  // Reading goes on until it would block, because OpenSSL may hold decrypted bytes that no socket
  // event would announce.
  while (true) {
    if (reader.enough && reader.enough()) return finish(std::nullopt);
    std::size_t room = reader.room ? std::min(sizeof buf, reader.room()) : sizeof buf;
    ConnRead ev;
    if (ssl != nullptr) {
      // SSL_get_error consults the error queue, and the test for a bare close consults errno, so
      // leftovers in either would distort the verdict.
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(ssl, buf, static_cast<int>(room));
      if (r > 0) {
        ev.data = std::string_view(buf, static_cast<std::size_t>(r));
      } else {
        int e = SSL_get_error(ssl, r);
        ev.code = e;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          ev.kind = ConnRead::Wait;
          ev.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
          ev.kind = ConnRead::End;
        } else {
          ev.kind = ConnRead::Failed;
          ev.err = tls::sslError(ssl, r, labels.read);
        }
      }
    } else {
      ssize_t r = ::recv(sock.get(), buf, room, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ev.kind = ConnRead::Wait;
        ev.events = POLLIN;
      } else if (r < 0) {
        ev.kind = ConnRead::Failed;
        ev.err = Errorf("{}: {}", labels.read, ErrnoText(errno));
      } else if (r == 0) {
        ev.kind = ConnRead::End;
      } else {
        ev.data = std::string_view(buf, static_cast<std::size_t>(r));
      }
    }
    // ev.data points into buf, which the next pass overwrites, so got must copy what it keeps.
    auto v = reader.got(ev);
    if (v.err) return fail(ConnFault::Failed, *v.err);
    if (v.done || ev.kind == ConnRead::End || ev.kind == ConnRead::Failed)
      return finish(std::nullopt);
    if (ev.kind == ConnRead::Wait) return waitFor(ev.events, &Conn::readStep);
  }
}

void Conn::CloseNotify(Done then) {
  pending = std::move(then);
  at = ConnStage::close;
  closeStep();
}

void Conn::closeStep() {
  // Cleared so that a failure with errno still 0 can be worded as a close by the peer.
  errno = 0;
  // A plain connection has no close_notify to send and counts as done.
  int r = ssl != nullptr ? tls::closeStep(ssl) : 1;
  int closeErr = errno;
  if (r == 0) return waitFor(POLLOUT, &Conn::closeStep);
  if (r < 0) {
    ConnFault f;
    f.cause = ConnFault::Failed;
    f.sysErr = closeErr;
    f.err = Error(closeErr != 0 ? ErrnoText(closeErr) : "connection closed by peer");
    return finish(std::move(f));
  }
  finish(std::nullopt);
}

}  // namespace corvane::http
