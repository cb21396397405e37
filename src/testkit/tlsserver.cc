/*
 * Runs a scriptable TLS server on one worker thread. The constructor loads the certificate and
 * opens the listener and an eventfd, then starts run(), which accepts sockets and passes each to
 * serve() unless handshakes are to stall. serve() takes a connection through handshake, reading
 * and the optional after-close stages, and returns a record of it. Counters and records change
 * under mu and are announced through changed, on which the Wait methods sleep. The destructor
 * writes to the eventfd, which each poll here also watches, and joins the thread.
 */
#include "testkit/tlsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "testkit/testkit.h"

namespace corvane::testkit {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds every step of one connection, so a silent client cannot hold the server forever.
constexpr auto connLimit = std::chrono::seconds(10);

void serverCheck(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLSServer: ") + what);
}

// ready waits for events on sock; false when stopped or at the deadline.
bool ready(int sock, short events, int stopFd, Clock::time_point deadline) {
  pollfd fds[2] = {{sock, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with a timeout of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int r = ::poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // The stop is looked at first, so it wins when the socket is ready too. Hang-ups and errors on
    // the socket count as ready; the caller's next call on it finds out which.
    if (r < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// pause waits until the deadline; false when the server stops first.
bool pause(int stopFd, Clock::time_point until) {
  pollfd p{stopFd, POLLIN, 0};
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // Zero is poll's timeout, and the loop then checks the clock again; anything else is the stop
    // or a failed poll.
    if (r != 0) return false;
  }
}

// Runs inside SSL_accept and finds the connection's record through the app data that serve() sets
// beforehand. A client that sends no name is accepted as well.
int onServerName(SSL* ssl, int*, void*) {
  auto* conn = static_cast<TLSServer::Conn*>(SSL_get_app_data(ssl));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (conn != nullptr && name != nullptr) conn->serverName = name;
  return SSL_TLSEXT_ERR_OK;
}

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, so callers
// clear it before the SSL call whose failure they want described.
std::string sslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

struct TLSServer::sslState {
  SSL_CTX* ctx = nullptr;
  ~sslState() { SSL_CTX_free(ctx); }
};

TLSServer::TLSServer(TLSServerOptions o)
    : opts(std::move(o)),
      certs(MakeCerts(opts.dnsNames, opts.ips)),
      roots(certs.Roots()),
      ssl(std::make_unique<sslState>()) {
  const KeyPair& kp = opts.selfSigned ? certs.selfSigned : certs.server;
  ssl->ctx = SSL_CTX_new(TLS_server_method());
  serverCheck(ssl->ctx != nullptr, "SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(kp.certPEM.data(), static_cast<int>(kp.certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(kp.keyPEM.data(), static_cast<int>(kp.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references to both, so the local ones are freed before the check
  // that may throw.
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ssl->ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ssl->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  serverCheck(ok, "certificate");
  // Without tickets the server never writes after the handshake, to a client that may already
  // be gone.
  if (!opts.tickets || opts.ticketDelay.count() > 0) SSL_CTX_set_num_tickets(ssl->ctx, 0);
  SSL_CTX_set_tlsext_servername_callback(ssl->ctx, onServerName);
  if (opts.requireClientCert)
    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (opts.tls12) SSL_CTX_set_max_proto_version(ssl->ctx, TLS1_2_VERSION);

  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  serverCheck(listener >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  socklen_t len = sizeof addr;
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname overwrites addr with the bound address, which is how the port the kernel chose for
  // port 0 becomes known.
  serverCheck(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(listener, 128) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
              "listen");
  port = ntohs(addr.sin_port);
  stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  serverCheck(stopFd >= 0, "eventfd");
  // Started last, because run() uses the listener, stopFd and the context at once.
  worker = std::thread([this] { run(); });
}

TLSServer::~TLSServer() {
  uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and later polls see the stop as well. The
  // descriptors are closed only after the join, when the worker can no longer use them.
  [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
  worker.join();
  ::close(listener);
  ::close(stopFd);
}

void TLSServer::run() {
  // A client that hangs up early must not end the test process with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // Stalled connections stay open until the server stops; their bytes are read and dropped
  // so that the first ones can be counted.
  std::vector<pollfd> fds = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    for (auto& p : fds) p.revents = 0;
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) break;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Only bytes count as a started handshake; a client that hangs up without sending is parked
      // uncounted.
      if (n > 0) {
        {
          std::scoped_lock lock(mu);
          ++started;
        }
        changed.notify_all();
      }
      // Counted once, then parked: poll skips a negative descriptor, even for hang-ups.
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) fds[i].fd = ~fds[i].fd;
    }
    if (fds[0].revents == 0) continue;
    // The listener is non-blocking, so if the client has gone since poll reported it, this returns
    // an error instead of holding the thread.
    int sock = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) continue;
    {
      std::scoped_lock lock(mu);
      ++accepted;
    }
    changed.notify_all();
    if (opts.stallHandshake) {
      fds.push_back({sock, POLLIN, 0});
      continue;
    }
    // Holds up the loop until this connection is over; further clients wait in the listen backlog.
    // The record is added after the socket is closed, whereas accepted was raised before the
    // handshake.
    Conn c = serve(sock);
    ::close(sock);
    {
      std::scoped_lock lock(mu);
      conns.push_back(std::move(c));
    }
    changed.notify_all();
  }
  // Parked descriptors are turned back first: 9 was stored as ~9 = -10, and ~-10 is 9 again.
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd < 0 ? ~fds[i].fd : fds[i].fd);
}

TLSServer::Conn TLSServer::serve(int sock) {
  Conn c;
  // One deadline for all stages: a handshake that takes 4 s leaves 6 s for the waits after it.
  auto deadline = Clock::now() + connLimit;
  SSL* s = SSL_new(ssl->ctx);
  SSL_set_fd(s, sock);
  SSL_set_app_data(s, &c);
  while (true) {
    // SSL_get_error also looks at the thread's error queue, where a stale entry would make a plain
    // "want read" look like a failure.
    ERR_clear_error();
    int r = SSL_accept(s);
    if (r == 1) {
      c.handshakeOK = true;
      c.resumed = SSL_session_reused(s) == 1;
      break;
    }
    int e = SSL_get_error(s, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      c.error = "handshake: " + sslText();
      break;
    }
    if (!ready(sock, ev, stopFd, deadline)) {
      c.error = "handshake: stopped or timed out";
      break;
    }
  }
  char buf[4096];
  // After a stop or timeout above, ready() fails at once and nothing is drained.
  if (!c.handshakeOK && opts.requireClientCert && !opts.closeOnRefusal) {
    // A close with the client's line unread would reset the connection, maybe before the client
    // has read the refusal.
    while (ready(sock, POLLIN, stopFd, deadline)) {
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  BIO* chatter = nullptr;  // what the server writes, before it goes out
  std::string noise;       // records not yet sent
  // Records of one byte, sent in bulk, cost the server far less than the client, which reads
  // them one by one.
  auto moreNoise = [&] {
    // With a 16-byte tag, a one-byte TLS 1.3 record takes 5 + 1 + 1 + 16 = 23 bytes, so a batch is
    // 94,208 bytes.
    for (int i = 0; i < 4096; ++i) SSL_write(s, "x", 1);
    char* data = nullptr;
    long len = BIO_get_mem_data(chatter, &data);
    noise.assign(data, static_cast<size_t>(len));
    (void)BIO_reset(chatter);
  };
  if (c.handshakeOK && opts.chatter) {
    chatter = BIO_new(BIO_s_mem());
    // s now owns the memory BIO and frees it. Only writes are diverted, and only after the
    // handshake, whose replies had to reach the socket; reads still come from there.
    if (chatter != nullptr) SSL_set0_wbio(s, chatter);
  }
  while (c.handshakeOK) {
    ERR_clear_error();
    int r = SSL_read(s, buf, sizeof buf);
    if (r > 0) {
      c.received.append(buf, static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(s, r);
    c.clientClosed = e == SSL_ERROR_ZERO_RETURN;
    // A connection that ends without close_notify and without a queued error leaves error empty
    // but clientClosed false, so the after-close stages are skipped.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) break;
    if (chatter != nullptr && e == SSL_ERROR_WANT_READ) {
      // Nothing to read: send more.
      if (Clock::now() > deadline) break;
      if (noise.empty()) moreNoise();
      ssize_t n = ::send(sock, noise.data(), noise.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A partial send leaves its tail for the next turn. SSL_read is tried again in between, so
        // the client's close is noticed while noise is still pending.
        noise.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the client went
      if (!ready(sock, POLLIN | POLLOUT, stopFd, deadline)) {
        c.error = "read: stopped or timed out";
        break;
      }
      continue;
    }
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      c.error = "read: " + sslText();
      break;
    }
    if (!ready(sock, ev, stopFd, deadline)) {
      c.error = "read: stopped or timed out";
      break;
    }
  }
  auto closedAt = Clock::now();
  // With chatter on, a ticket would land in the memory BIO instead of the socket.
  if (c.clientClosed && opts.ticketDelay.count() > 0 && chatter == nullptr) {
    // A delay reaching past the connection's deadline is cut to it.
    if (!pause(stopFd, std::min(deadline, closedAt + opts.ticketDelay)))
      c.error = "ticket: stopped";
    else if (SSL_new_session_ticket(s) != 1)
      c.error = "ticket: " + sslText();
    // SSL_new_session_ticket only queues the ticket; SSL_do_handshake writes it, and is repeated
    // while the socket is full.
    while (c.error.empty()) {
      ERR_clear_error();
      int r = SSL_do_handshake(s);
      if (r == 1) {
        c.ticketSent = Clock::now();
        break;
      }
      if (SSL_get_error(s, r) != SSL_ERROR_WANT_WRITE) {
        c.error = "ticket: " + sslText();
      } else if (!ready(sock, POLLOUT, stopFd, deadline)) {
        c.error = "ticket: stopped or timed out";
      }
    }
  }
  if (c.clientClosed && c.error.empty() && opts.afterClose == AfterClose::hold) {
    while (true) {
      if (!ready(sock, POLLIN, stopFd, deadline)) {
        c.error = "after close: stopped or timed out";
        break;
      }
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      break;  // the client hung up
    }
    // Set after a timeout or stop too, so it tells when the client hung up only if error is empty.
    c.lingered = Clock::now() - closedAt;
  }
  if (c.clientClosed && c.error.empty() && opts.afterClose == AfterClose::stream) {
    if (chatter == nullptr) {
      chatter = BIO_new(BIO_s_mem());
      if (chatter != nullptr) SSL_set0_wbio(s, chatter);
    }
    while (chatter != nullptr) {
      // Noise left from the reading stage goes out first; dropping it could cut a record in half
      // and break the stream for the client.
      if (noise.empty()) moreNoise();
      ssize_t n = ::send(sock, noise.data(), noise.size(), MSG_NOSIGNAL);
      if (n > 0) {
        noise.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the client hung up
      if (!ready(sock, POLLOUT, stopFd, deadline)) {
        c.error = "after close: stopped or timed out";
        break;
      }
    }
    c.lingered = Clock::now() - closedAt;
  }
  // The app data points at the local c, which must not be reached once this returns. SSL_free
  // leaves the socket open, as SSL_set_fd does not hand it over; run() closes it.
  SSL_set_app_data(s, nullptr);
  SSL_free(s);
  ERR_clear_error();
  return c;
}

size_t TLSServer::Accepted() const {
  std::scoped_lock lock(mu);
  return accepted;
}

bool TLSServer::WaitAccepted(size_t n, std::chrono::milliseconds timeout) const {
  // The count is tested under mu before any sleep, so a number already reached returns true at
  // once.
  return WaitUntil(mu, changed, timeout, [&] { return accepted >= n; });
}

bool TLSServer::WaitHandshakesStarted(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(mu, changed, timeout, [&] { return started >= n; });
}

std::vector<TLSServer::Conn> TLSServer::Conns() const {
  // A copy is returned, since the worker may append while the caller reads.
  std::scoped_lock lock(mu);
  return conns;
}

bool TLSServer::WaitConns(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(mu, changed, timeout, [&] { return conns.size() >= n; });
}

}  // namespace corvane::testkit
