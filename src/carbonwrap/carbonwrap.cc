#include "carbonwrap/carbonwrap.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/deleter.h"
#include "base/os.h"
#include "carbonwrap/closer.h"
#include "carbonwrap/dial.h"
#include "http/sessions.h"

namespace corvane::carbonwrap {
namespace {

using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

std::string opensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The socket BIO is replaced by one that sends with MSG_NOSIGNAL: a peer that resets the
// connection must cost this send an error, not the process a SIGPIPE.
int bioWrite(BIO* b, const char* data, int len) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(sock, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "carbon socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// sslError explains why an SSL call failed, the verifier's verdict first.
Error sslError(SSL* ssl, int ret, const char* what) {
  int e = SSL_get_error(ssl, ret);
  int errnoCopy = errno;
  long verify = SSL_get_verify_result(ssl);
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && verify != X509_V_OK)
    return Errorf("{}: certificate verify failed: {}", what, X509_verify_cert_error_string(verify));
  std::string text = opensslText();
  if (!text.empty()) return Errorf("{}: {}", what, text);
  if (e == SSL_ERROR_SYSCALL && errnoCopy != 0) return Errorf("{}: {}", what, ErrnoText(errnoCopy));
  if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)
    return Errorf("{}: connection closed by peer", what);
  return Errorf("{}: ssl error {}", what, e);
}

// drive repeats op until it succeeds, waiting on the socket as OpenSSL asks.
Result<int> drive(SSL* ssl, int sock, int cancelFd, Clock::time_point deadline, const char* what,
                  auto op) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    int r = op();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return sslError(ssl, r, what);
    if (auto err = wait(sock, events, cancelFd, deadline)) return Errorf("{}: {}", what, *err);
  }
}

std::atomic<std::chrono::steady_clock::time_point (*)()> sessionClock{nullptr};

// sessionNow is the clock that session ages are read from.
Clock::time_point sessionNow() {
  auto now = sessionClock.load(std::memory_order_relaxed);
  return now != nullptr ? now() : Clock::now();
}

constexpr std::chrono::seconds maxTimeout{std::chrono::hours(24 * 365 * 100)};

Clock::time_point deadlineAfter(std::uint64_t timeout) {
  auto d = std::chrono::seconds(std::min<std::uint64_t>(timeout, maxTimeout.count()));
  return Clock::now() + d;
}

}  // namespace

// tlsShared is one trust setting (roots, peer checked or not): the TLS context every client
// with that setting uses, and the sessions of the places reached under it, to resume the next
// handshake with the same place. A place is the dialled address with the name checked there.
// Not in the anonymous namespace: CarbonClient::tlsConfig, declared in the header, holds one.
class tlsShared {
 public:
  tlsShared(std::shared_ptr<const CertPool> roots, bool checkCert)
      : roots(std::move(roots)), checkCert(checkCert) {}
  ~tlsShared() {
    for (auto& [place, s] : sessions) SSL_SESSION_free(s);
  }
  tlsShared(const tlsShared&) = delete;
  tlsShared& operator=(const tlsShared&) = delete;

  std::shared_ptr<const CertPool> roots;  // held, so that no other pool takes its address
  bool checkCert;
  SSLCtxPtr ctx;
  std::optional<Error> setupError;  // no context could be made

  // session returns the place's session with a reference of the caller's, or null when there
  // is none that can still be resumed, or when the place's last full handshake is
  // http::MaxSessionsAge old at now, as for HTTP. A TLS 1.3 session resumed once is spent: the
  // connection that resumed it gets a fresh one.
  SSL_SESSION* session(const std::string& place, Clock::time_point now) {
    std::scoped_lock hold(mu);
    auto full = verifiedAt.find(place);
    if (full == verifiedAt.end() || now - full->second >= http::MaxSessionsAge) return nullptr;
    auto it = sessions.find(place);
    if (it == sessions.end() || SSL_SESSION_is_resumable(it->second) != 1) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  // holds tells whether a session of the place is filed, however old its verification.
  bool holds(const std::string& place) {
    std::scoped_lock hold(mu);
    auto it = sessions.find(place);
    return it != sessions.end() && SSL_SESSION_is_resumable(it->second) == 1;
  }
  // verified records a full handshake with the place at now.
  void verified(const std::string& place, Clock::time_point now) {
    std::scoped_lock hold(mu);
    verifiedAt[place] = now;
  }
  // keep takes over the caller's reference to s.
  void keep(const std::string& place, SSL_SESSION* s) {
    std::scoped_lock hold(mu);
    auto [it, added] = sessions.try_emplace(place, s);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = s;
    }
  }
  void forget(const std::string& place) {
    std::scoped_lock hold(mu);
    if (auto it = sessions.find(place); it != sessions.end()) {
      SSL_SESSION_free(it->second);
      sessions.erase(it);
    }
  }

 private:
  std::mutex mu;  // guards sessions and verifiedAt
  std::map<std::string, SSL_SESSION*> sessions;
  std::map<std::string, Clock::time_point> verifiedAt;  // the last full handshake per place
};

namespace {

// connPlace is what a connection's new-session callback needs to file a session. It lives as
// long as the connection, which may outlive the client in the closer.
struct connPlace {
  std::shared_ptr<tlsShared> shared;
  std::string place;
  bool filed = false;  // a session came on this connection
};

int placeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// onNewSession files every session the server hands out, TLS 1.3 tickets included, which come
// after the handshake.
int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* at = static_cast<connPlace*>(SSL_get_ex_data(ssl, placeIndex()));
  if (at == nullptr || SSL_SESSION_is_resumable(s) != 1) return 0;
  at->shared->keep(at->place, s);
  at->filed = true;
  return 1;  // the reference is now the cache's
}

std::shared_ptr<tlsShared> makeShared(std::shared_ptr<const CertPool> roots, bool checkCert) {
  auto t = std::make_shared<tlsShared>(std::move(roots), checkCert);
  SSLCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c || socketMethod() == nullptr || placeIndex() < 0) {
    t->setupError = Errorf("creating the TLS context: {}", opensslText());
    return t;
  }
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // Sessions are kept by place in tlsShared, not in OpenSSL's own cache.
  SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c.get(), onNewSession);
  // One shared, read-only store: set1 takes a reference instead of copying the roots.
  SSL_CTX_set1_cert_store(c.get(), t->roots->Store());
  SSL_CTX_set_verify(c.get(), checkCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  ERR_clear_error();
  t->ctx = std::move(c);
  return t;
}

// sharedFor returns the one tlsShared of a trust setting while anyone holds it.
std::shared_ptr<tlsShared> sharedFor(std::shared_ptr<const CertPool> roots, bool checkCert) {
  static std::mutex mu;
  static auto* all = new std::map<std::pair<const CertPool*, bool>, std::weak_ptr<tlsShared>>;
  std::scoped_lock hold(mu);
  auto key = std::make_pair(roots.get(), checkCert);
  if (auto it = all->find(key); it != all->end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(*all, [](const auto& e) { return e.second.expired(); });
  auto made = makeShared(std::move(roots), checkCert);
  (*all)[key] = made;
  return made;
}

// ticketRetry is how long a place that let a connection go in vain (no session came, and the
// place has none to resume) is not given to the closer again.
constexpr std::chrono::seconds ticketRetry{60};

using noWaitClock = std::atomic<Clock::rep>;

// tlsConn owns one connection; freeing it sends close_notify, if the send did not, without
// waiting for the peer. Once the line and the close are out, the closer may hold it to take the
// sessions a TLS 1.3 server sends after the handshake.
class tlsConn final : public lingering {
 public:
  tlsConn(int s, connPlace at, std::shared_ptr<noWaitClock> noWaitUntil)
      : fd(s), at(std::move(at)), noWaitUntil(std::move(noWaitUntil)) {}
  ~tlsConn() override {
    if (ssl != nullptr) {
      if (SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0)
        SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
  }
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  int sock() const override { return fd.get(); }

  // take files the sessions the server sent (onNewSession) and drops anything else. Done once a
  // session came, the server closed or failed, or it sent readLimit bytes in all: a server that
  // keeps sending cannot hold the closer.
  bool take() override {
    BIO* rbio = SSL_get_rbio(ssl);
    char buf[4096];
    while (BIO_number_read(rbio) < readLimit) {
      ERR_clear_error();
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return true;
      return at.filed;
    }
    return true;
  }

  // leave marks the place when the connection went without a session and the place has none.
  void leave(bool stopped) override {
    if (stopped || at.filed || at.shared->holds(at.place)) return;
    noWaitUntil->store((Clock::now() + ticketRetry).time_since_epoch().count(),
                       std::memory_order_relaxed);
  }

  UniqueFd fd;
  SSL* ssl = nullptr;
  connPlace at;                 // the new-session callback's, at a fixed address
  std::uint64_t readLimit = 0;  // the bytes read in all past which take gives up

 private:
  std::shared_ptr<noWaitClock> noWaitUntil;
};

// sendClose sends close_notify, waiting only while the socket cannot take it; false when it
// could not be sent.
bool sendClose(SSL* ssl, int sock, int cancelFd, Clock::time_point deadline) {
  while (true) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl);
    if (r >= 0) return true;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) return false;
    if (wait(sock, POLLOUT, cancelFd, deadline)) return false;
  }
}

}  // namespace

void SetSessionClockForTesting(std::chrono::steady_clock::time_point (*now)()) {
  sessionClock.store(now, std::memory_order_relaxed);
}

struct CarbonClient::tlsConfig {
  std::shared_ptr<tlsShared> shared;
  std::string serverName;
  bool serverIsIP = false;
  std::string place;  // the dialled address and the checked name
  // noWaitUntil is set when the place let a connection go without a session to resume with:
  // sends until then close at once instead of going to the closer. Shared with the connections
  // the closer holds.
  std::shared_ptr<noWaitClock> noWaitUntil = std::make_shared<noWaitClock>(0);
  std::shared_ptr<closer> closerRef;  // held so that it runs while the client exists
  // setupError is set when no context could be built; every send then fails to dial with it.
  std::optional<Error> setupError;
};

Result<std::string> FormatLine(const CarbonRequest& req) {
  std::string line = req.Name;
  for (const auto& t : req.TagList) {
    if (t.Tag.empty() || t.Value.empty()) return EmptyTagsError;
    if (t.Tag.find(' ') != std::string::npos || t.Value.find(' ') != std::string::npos)
      return TagsSpacesError;
    line += ';';
    line += t.Tag;
    line += '=';
    line += t.Value;
  }
  if (const auto* f = std::get_if<double>(&req.Value)) {
    line += fmt::format(" {:.16f}", *f);
  } else if (const auto* u = std::get_if<std::uint64_t>(&req.Value)) {
    line += fmt::format(" {}", *u);
  } else if (const auto* i = std::get_if<std::int64_t>(&req.Value)) {
    line += fmt::format(" {}", *i);
  } else {
    return UnsupportedValueType;
  }
  if (req.IncludeEpoch) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    line += fmt::format(" {}", now.count());
  }
  line += '\n';
  return line;
}

CarbonClient::CarbonClient(std::stop_token ctx, std::uint64_t timeout, std::string checkAddress,
                           std::string submissionAddress, bool checkCert,
                           std::shared_ptr<const CertPool> rootca)
    : ctx(std::move(ctx)),
      timeout(timeout),
      checkAddress(std::move(checkAddress)),
      submissionAddress(std::move(submissionAddress)),
      tls(std::make_unique<tlsConfig>()) {
  tls->serverName = splitHostPort(this->checkAddress).host;
  tls->serverIsIP = isIPLiteral(tls->serverName);

  if (!rootca) {
    auto sys = CertPool::System();
    if (!sys) {
      tls->setupError = Errorf("loading the system trust store: {}", sys.error());
      return;
    }
    rootca = *sys;
  }
  if (checkCert) {
    // The name is checked per connection; a name the checker cannot take fails every send.
    std::unique_ptr<X509_VERIFY_PARAM, Deleter<X509_VERIFY_PARAM_free>> param(
        X509_VERIFY_PARAM_new());
    int ok = param == nullptr ? 0
             : tls->serverIsIP
                 ? X509_VERIFY_PARAM_set1_ip_asc(param.get(), tls->serverName.c_str())
                 : X509_VERIFY_PARAM_set1_host(param.get(), tls->serverName.c_str(), 0);
    ERR_clear_error();
    if (ok != 1 || tls->serverName.empty()) {
      tls->setupError = Errorf("no usable server name in {:?}", this->checkAddress);
      return;
    }
  }
  tls->shared = sharedFor(std::move(rootca), checkCert);
  if (tls->shared->setupError) tls->setupError = tls->shared->setupError;
  const std::string& address =
      this->submissionAddress.empty() ? this->checkAddress : this->submissionAddress;
  tls->place = address + " " + tls->serverName;
  tls->closerRef = closer::get();
}

CarbonClient::~CarbonClient() = default;

std::optional<Error> CarbonClient::SendMetric(const CarbonRequest& req) {
  auto line = FormatLine(req);
  if (!line) return line.error();

  const std::string& address = submissionAddress.empty() ? checkAddress : submissionAddress;
  auto deadline = deadlineAfter(timeout);
  if (tls->setupError) return Errorf("error dialing carbon broker: {}", *tls->setupError);
  if (timeout == 0)
    return Errorf("error dialing carbon broker: {}",
                  Errorf("dial tcp {}: {}", address, deadlineExceeded));

  // The eventfd is declared first so that it outlives the callback that writes to it.
  UniqueFd cancel(ctx.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (ctx.stop_possible() && cancel.get() < 0)
    return Errorf("error dialing carbon broker: {}", Error(ErrnoText(errno)));
  auto signal = [fd = cancel.get()]() noexcept {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(signal)>> onStop;
  if (cancel.get() >= 0) onStop.emplace(ctx, signal);

  auto sock = dial(ctx, address, cancel.get(), deadline);
  if (!sock) return Errorf("error dialing carbon broker: {}", sock.error());
  tlsShared& shared = *tls->shared;
  auto conn =
      std::make_unique<tlsConn>(*sock, connPlace{tls->shared, tls->place}, tls->noWaitUntil);
  conn->ssl = SSL_new(shared.ctx.get());
  BIO* bio = conn->ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr)
    return Errorf("error dialing carbon broker: {}", Error("tls: " + opensslText()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*sock)));
  SSL_set_bio(conn->ssl, bio, bio);
  if (!tls->serverIsIP && !tls->serverName.empty())
    SSL_set_tlsext_host_name(conn->ssl, tls->serverName.c_str());
  if (shared.checkCert) {
    X509_VERIFY_PARAM* param = SSL_get0_param(conn->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (tls->serverIsIP)
      X509_VERIFY_PARAM_set1_ip_asc(param, tls->serverName.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, tls->serverName.c_str(), 0);
  }
  SSL_set_ex_data(conn->ssl, placeIndex(), &conn->at);
  SSL_SESSION* offered = shared.session(tls->place, sessionNow());
  if (offered != nullptr) {
    SSL_set_session(conn->ssl, offered);
    SSL_SESSION_free(offered);
  }

  SSL* ssl = conn->ssl;
  auto hs =
      drive(ssl, *sock, cancel.get(), deadline, "tls handshake", [&] { return SSL_connect(ssl); });
  if (!hs) {
    // The next handshake with the place starts afresh.
    shared.forget(tls->place);
    return Errorf("error dialing carbon broker: {}", hs.error());
  }
  if (SSL_session_reused(ssl) != 1) shared.verified(tls->place, sessionNow());

  auto writeDeadline = deadlineAfter(timeout);
  auto n = drive(ssl, *sock, cancel.get(), writeDeadline, "write",
                 [&] { return SSL_write(ssl, line->data(), static_cast<int>(line->size())); });
  if (!n) return Errorf("error writing payload to carbon broker: {}", n.error());
  if (static_cast<size_t>(*n) != line->size()) return BytesWrittenDoNotMatchPayloadError;
  // The line is out and the close goes with it; what follows only readies the next handshake
  // and cannot fail the send. Only TLS 1.3 sends sessions after the handshake, and a place that
  // let a connection go in vain is not waited for a while.
  if (!sendClose(ssl, *sock, cancel.get(), writeDeadline) || SSL_version(ssl) < TLS1_3_VERSION ||
      ctx.stop_requested() ||
      Clock::now().time_since_epoch().count() < tls->noWaitUntil->load(std::memory_order_relaxed))
    return std::nullopt;
  auto bounds = closer::bounds();
  conn->readLimit = BIO_number_read(SSL_get_rbio(ssl)) + bounds.bytes;
  std::unique_ptr<lingering> held = std::move(conn);
  // When the closer is full or stopped, the connection is freed here, without waiting.
  tls->closerRef->hold(held, std::min(writeDeadline, Clock::now() + bounds.wait), ctx);
  return std::nullopt;
}

std::shared_ptr<CarbonClient> NewCarbonClient(std::stop_token ctx, std::uint64_t timeout,
                                              const std::string& checkAddress,
                                              const std::string& submissionAddress, bool checkCert,
                                              std::shared_ptr<const CertPool> rootca) {
  return std::make_shared<CarbonClient>(std::move(ctx), timeout, checkAddress, submissionAddress,
                                        checkCert, std::move(rootca));
}

}  // namespace corvane::carbonwrap
