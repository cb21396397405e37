#include "carbonwrap/carbonwrap.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/deleter.h"
#include "base/os.h"
#include "carbonwrap/closer.h"
#include "carbonwrap/dial.h"
#include "http/netloop.h"
#include "http/resolve.h"
#include "http/sessions.h"
#include "http/tlsstep.h"

namespace corvane::carbonwrap {
namespace {

using http::tls::closeStep;
using http::tls::opensslText;
using http::tls::socketMethod;
using http::tls::tryStep;

Error dialError(const Error& err) { return Errorf("error dialing carbon broker: {}", err); }
Error writeError(const Error& err) {
  return Errorf("error writing payload to carbon broker: {}", err);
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

using http::TLSSessions;
using connPlace = TLSSessions::SessionPlace;

// ticketRetry is how long a place that let a connection go in vain (no session came, and the
// place has none to resume) is not given to the closer again.
constexpr std::chrono::seconds ticketRetry{60};

using noWaitClock = std::atomic<Clock::rep>;
constexpr Clock::rep neverAccepted = std::numeric_limits<Clock::rep>::min();

}  // namespace

// tlsConn owns one connection; freeing it sends close_notify, if the send did not, without
// waiting for the peer. Once the line and the close are out, the closer may hold it to take the
// sessions a TLS 1.3 server sends after the handshake.
class tlsConn final : public lingering {
 public:
  tlsConn(int s, connPlace at, std::shared_ptr<noWaitClock> noWaitUntil,
          std::shared_ptr<noWaitClock> acceptedAt)
      : fd(s),
        at(std::move(at)),
        noWaitUntil(std::move(noWaitUntil)),
        acceptedAt(std::move(acceptedAt)) {}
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
    if (at.filed && SSL_session_reused(ssl) != 1) noteAccepted();
    if (stopped || at.filed || at.sessions->Holds(at.place)) return;
    noWaitUntil->store((Clock::now() + ticketRetry).time_since_epoch().count(),
                       std::memory_order_relaxed);
  }

  // noteAccepted files that the place took this client in a full handshake: it sent a session
  // after it. A resumption shows nothing new: the place is as accepted as its last full handshake.
  void noteAccepted() {
    acceptedAt->store(sessionNow().time_since_epoch().count(), std::memory_order_relaxed);
  }

  UniqueFd fd;
  SSL* ssl = nullptr;
  connPlace at;                 // the new-session callback's, at a fixed address
  std::uint64_t readLimit = 0;  // the bytes read in all past which take gives up

 private:
  std::shared_ptr<noWaitClock> noWaitUntil;
  std::shared_ptr<noWaitClock> acceptedAt;
};

namespace {

// answerRead is what the server sent after the line, so far: over once it showed that it took the
// client (a session, data, its close), or refused it (refused then says why).
struct answerRead {
  bool over = false;
  std::optional<Error> refused;
};

// readAnswer reads what has arrived, never waiting. An alert is a refusal, and so is a reset: a
// server that refuses and closes at once resets the connection, and the reset may overtake its
// alert. A close, with close_notify or bare, is a server that took the line and went.
answerRead readAnswer(tlsConn& c) {
  BIO* rbio = SSL_get_rbio(c.ssl);
  char buf[4096];
  while (!c.at.filed && BIO_number_read(rbio) < c.readLimit) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(c.ssl, buf, sizeof buf);
    if (r > 0) return {true, std::nullopt};
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return {c.at.filed, std::nullopt};
    if (e == SSL_ERROR_SSL || (e == SSL_ERROR_SYSCALL && errno != 0))
      return {true, http::tls::sslError(c.ssl, r, "read")};
    return {true, std::nullopt};
  }
  return {true, std::nullopt};
}

// closeRefused is the error of a close_notify the connection would not take, from errno.
Error closeRefused(int err) {
  return writeError(Errorf("write: {}", err != 0 ? ErrnoText(err) : "connection closed by peer"));
}

}  // namespace

void SetSessionClockForTesting(std::chrono::steady_clock::time_point (*now)()) {
  sessionClock.store(now, std::memory_order_relaxed);
}

struct CarbonClient::tlsConfig {
  // sessions is the trust setting's entry in the registry the HTTP side shares: Carbon's
  // context and places come from it.
  std::shared_ptr<TLSSessions> sessions;
  SSL_CTX* ctx = nullptr;
  std::shared_ptr<TLSSessions::Places> places;
  std::string serverName;
  bool serverIsIP = false;
  std::string place;  // the dialled address and the checked name
  // noWaitUntil is set when the place let a connection go without a session to resume with:
  // sends until then close at once instead of going to the closer. Shared with the connections
  // the closer holds.
  std::shared_ptr<noWaitClock> noWaitUntil = std::make_shared<noWaitClock>(0);
  // acceptedAt is when the place last showed in a full handshake that it takes this client (a
  // session came after it), on the session clock; its full handshakes within MaxSessionsAge after
  // that need not wait for the answer, as its sessions are resumed for as long. Shared with the
  // connections.
  std::shared_ptr<noWaitClock> acceptedAt = std::make_shared<noWaitClock>(neverAccepted);
  std::shared_ptr<closer> closerRef;  // held so that it runs while the client exists
  // setupError is set when no context could be built; every send then fails to dial with it.
  std::optional<Error> setupError;

  // refused tells why no send can be made at all, before any connection.
  std::optional<Error> refused(const std::string& address, std::uint64_t timeout) const {
    if (setupError) return dialError(*setupError);
    if (timeout == 0) return dialError(Errorf("dial tcp {}: {}", address, deadlineExceeded));
    return std::nullopt;
  }
  // open makes the TLS connection over sock, which it owns from now on, offering the place's
  // session when there is one to resume.
  Result<std::unique_ptr<tlsConn>> open(int sock) const;
  // handshaken files the handshake's end: a failed one forgets the place's session. Returns the
  // send's error for a failed one.
  std::optional<Error> handshaken(const std::optional<Error>& failed) const;
  // awaitsAnswer tells whether a send on conn waits for the server's answer after its close: a
  // TLS 1.3 handshake that was a full one, at a place not marked as silent.
  bool awaitsAnswer(tlsConn& conn) const;
  // handOver gives a connection whose line and close are out to the closer, when a session may
  // still come on it; otherwise it is freed here.
  void handOver(std::unique_ptr<tlsConn> conn, Clock::time_point writeDeadline,
                const std::stop_token& ctx) const;
};

Result<std::unique_ptr<tlsConn>> CarbonClient::tlsConfig::open(int sock) const {
  auto conn = std::make_unique<tlsConn>(sock, connPlace{places, place}, noWaitUntil, acceptedAt);
  conn->ssl = SSL_new(ctx);
  BIO* bio = conn->ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return dialError(Error("tls: " + opensslText()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  SSL_set_bio(conn->ssl, bio, bio);
  if (!serverIsIP && !serverName.empty()) SSL_set_tlsext_host_name(conn->ssl, serverName.c_str());
  if (sessions->CheckCert()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(conn->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (serverIsIP)
      X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
  }
  conn->at.Attach(conn->ssl, sessionNow());
  return conn;
}

std::optional<Error> CarbonClient::tlsConfig::handshaken(const std::optional<Error>& failed) const {
  if (failed) {
    // The next handshake with the place starts afresh.
    places->Forget(place);
    return dialError(*failed);
  }
  return std::nullopt;
}

bool CarbonClient::tlsConfig::awaitsAnswer(tlsConn& conn) const {
  if (SSL_version(conn.ssl) < TLS1_3_VERSION) return false;
  if (SSL_session_reused(conn.ssl) == 1) return false;
  auto accepted = acceptedAt->load(std::memory_order_relaxed);
  if (accepted != neverAccepted &&
      sessionNow() - Clock::time_point(Clock::duration(accepted)) < http::MaxSessionsAge)
    return false;
  if (Clock::now().time_since_epoch().count() < noWaitUntil->load(std::memory_order_relaxed))
    return false;
  conn.readLimit = BIO_number_read(SSL_get_rbio(conn.ssl)) + closer::bounds().bytes;
  return true;
}

void CarbonClient::tlsConfig::handOver(std::unique_ptr<tlsConn> conn,
                                       Clock::time_point writeDeadline,
                                       const std::stop_token& ctx) const {
  // What follows only readies the next handshake and cannot fail the send. Only TLS 1.3 sends
  // sessions after the handshake, and a place that let a connection go in vain is not waited
  // for a while.
  if (SSL_version(conn->ssl) < TLS1_3_VERSION || ctx.stop_requested() ||
      Clock::now().time_since_epoch().count() < noWaitUntil->load(std::memory_order_relaxed))
    return;
  auto bounds = closer::bounds();
  conn->readLimit = BIO_number_read(SSL_get_rbio(conn->ssl)) + bounds.bytes;
  std::unique_ptr<lingering> held = std::move(conn);
  // When the closer is full or stopped, the connection is freed here, without waiting.
  closerRef->hold(held, std::min(writeDeadline, Clock::now() + bounds.wait), ctx);
}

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
                           std::shared_ptr<const CertPool> rootca,
                           std::shared_ptr<http::Network> network)
    : ctx(std::move(ctx)),
      timeout(timeout),
      checkAddress(std::move(checkAddress)),
      submissionAddress(std::move(submissionAddress)),
      tls(std::make_shared<tlsConfig>()),
      net(std::move(network)) {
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
  tls->sessions = net->Sessions(rootca, checkCert);
  tls->ctx = tls->sessions->Context(TLSSessions::Stack::Carbon);
  if (tls->ctx == nullptr) {
    tls->setupError = Errorf("creating the TLS context: {}",
                             tls->sessions->ContextError(TLSSessions::Stack::Carbon));
  }
  tls->places = tls->sessions->Sessions(TLSSessions::Stack::Carbon);
  const std::string& address =
      this->submissionAddress.empty() ? this->checkAddress : this->submissionAddress;
  tls->place = address + " " + tls->serverName;
  tls->closerRef = closer::get();
}

// asyncState is a client's sends running on the network loop, by number. Touched on the loop's
// thread only; what reaches it from elsewhere (a stop, a name's answer) comes through Post and
// finds it through a weak reference, so that nothing outlives the client by holding it.
struct CarbonClient::asyncState : std::enable_shared_from_this<asyncState> {
  asyncState(loop::EventLoop& l, http::LookUpHelpers& h) : loop(l), helpers(h) {}

  void start(std::shared_ptr<sendOp> op);
  void finish(std::uint64_t id, std::optional<Error> result);
  void interrupt(std::uint64_t id, const Error& why);
  // endAll ends every send as a stop would: the client is going.
  void endAll();

  loop::EventLoop& loop;
  http::LookUpHelpers& helpers;
  std::map<std::uint64_t, std::shared_ptr<sendOp>> ops;
  std::uint64_t next = 1;
  bool gone = false;  // the client is going: every wait counts as stopped
};

// sendOp is one SendMetricAsync from its start on the loop to its done. It owns what it uses,
// so that it never reaches into the client. Its watches and timer call it by address: both go
// before it does.
struct CarbonClient::sendOp {
  enum class stage { name, connect, handshake, write, close, answer };

  asyncState* owner = nullptr;
  std::uint64_t id = 0;
  std::shared_ptr<tlsConfig> tls;
  std::stop_token ctx;
  std::uint64_t timeout = 0;
  std::string address;
  hostPort hp;
  std::string line;
  SendDone done;
  Clock::time_point deadline;  // for the name, the connection and the handshake; then the write's
  Clock::time_point writeDeadline;  // the write's, kept while the answer is awaited

  stage at = stage::name;
  loop::EventLoop::TimerId timer = 0;
  std::stop_source lookUp;  // ends the name's look-up when the send ends first
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  addrList addrs;
  size_t nextAddr = 0;
  std::optional<Error> firstErr;  // the first address's failure, which dial reports
  UniqueFd sock;                  // while connecting
  int watched = -1;
  std::unique_ptr<tlsConn> conn;

  loop::EventLoop& loop() { return owner->loop; }
  bool stopped() const { return ctx.stop_requested() || owner->gone; }
  // waitError is what a wait would end with at once: the deadline passed, or a stop.
  std::optional<Error> waitError() const {
    if (Clock::now() >= deadline) return deadlineExceeded;
    if (stopped()) return operationCancelled;
    return std::nullopt;
  }
  void armTimer() {
    if (timer != 0) loop().Cancel(timer);
    timer = loop().After(deadline - Clock::now(), [this] {
      timer = 0;
      owner->interrupt(id, deadlineExceeded);
    });
  }
  void await(int fd, short events, void (sendOp::*then)()) {
    if (watched >= 0 && watched != fd) unwatch();
    loop().Watch(fd, static_cast<std::uint32_t>(events),
                 [this, then](std::uint32_t) { (this->*then)(); });
    watched = fd;
  }
  void unwatch() {
    if (watched >= 0) loop().Unwatch(watched);
    watched = -1;
  }
  // release lets go of the loop and of whatever may still call back.
  void release() {
    unwatch();
    if (timer != 0) loop().Cancel(timer);
    timer = 0;
    lookUp.request_stop();
    onStop.reset();  // waits for a stop being posted from another thread
  }

  void fail(Error err) { owner->finish(id, std::move(err)); }
  void dialFailed(const Error& err) { fail(dialError(Errorf("dial tcp {}: {}", address, err))); }

  void begin();
  void lookedUp(http::Lookup got);
  void connectNext();
  void connected();
  void handshake();
  void write();
  void close();
  void answer();
  void interrupted(const Error& why);
};

void CarbonClient::sendOp::begin() {
  hp = splitHostPort(address);
  if (!hp.hasPort) return fail(dialError(Errorf("dial tcp {}: missing port in address", address)));
  armTimer();
  if (ctx.stop_possible()) {
    std::weak_ptr<asyncState> self = owner->weak_from_this();
    onStop.emplace(ctx, std::function<void()>([l = &loop(), self, id = id] {
                     l->Post([self, id] {
                       if (auto s = self.lock()) s->interrupt(id, operationCancelled);
                     });
                   }));
  }
  std::optional<std::vector<std::string>> known;
  if (hp.host.empty())
    known = std::vector<std::string>{""};
  else
    known = owner->helpers.Names().Known(hp.host);
  if (known) {
    auto got = withPorts(hp, *known);
    if (!got) return dialFailed(got.error());
    addrs = std::move(*got);
    return connectNext();
  }
  // The name waits on a helper thread; its answer comes back through the loop.
  at = stage::name;
  if (auto err = waitError()) return interrupted(*err);
  owner->helpers.Push(hp.host, deadline, lookUp.get_token(),
                      [l = &loop(), self = owner->weak_from_this(), id = id](http::Lookup got) {
                        l->Post([self, id, got = std::move(got)]() mutable {
                          auto s = self.lock();
                          if (!s) return;
                          if (auto it = s->ops.find(id); it != s->ops.end())
                            it->second->lookedUp(std::move(got));
                        });
                      });
}

void CarbonClient::sendOp::lookedUp(http::Lookup got) {
  if (at != stage::name) return;
  if (got.outcome != http::Lookup::Found)
    return dialFailed(lookupError(hp.host, got, stopped(), Clock::now() >= deadline));
  auto found = withPorts(hp, got.addrs);
  if (!found) return dialFailed(found.error());
  addrs = std::move(*found);
  connectNext();
}

// connectNext tries the addresses in order, as dial does: the first that answers is taken,
// and a failure that is the deadline's or a stop's ends the tries.
void CarbonClient::sendOp::connectNext() {
  at = stage::connect;
  while (nextAddr < addrs.size()) {
    auto s = startConnect(addrs[nextAddr++]);
    if (!s) {
      if (!firstErr) firstErr = s.error();
      continue;
    }
    sock.reset(s->sock);
    if (!s->pending) return handshake();
    if (auto err = waitError()) return interrupted(*err);
    return await(sock.get(), POLLOUT, &sendOp::connected);
  }
  dialFailed(*firstErr);
}

void CarbonClient::sendOp::connected() {
  unwatch();
  if (auto err = connectResult(sock.get())) {
    if (!firstErr) firstErr = *err;
    sock.reset();
    return connectNext();
  }
  handshake();
}

void CarbonClient::sendOp::handshake() {
  if (!conn) {
    at = stage::handshake;
    auto opened = tls->open(sock.release());
    if (!opened) return fail(opened.error());
    conn = std::move(*opened);
  }
  SSL* ssl = conn->ssl;
  auto step = tryStep(ssl, "tls handshake", [ssl] { return SSL_connect(ssl); });
  if (step.r <= 0 && !step.err) {
    if (auto err = waitError()) return interrupted(*err);
    return await(conn->sock(), step.events, &sendOp::handshake);
  }
  if (auto err = tls->handshaken(step.err)) return fail(*err);
  at = stage::write;
  deadline = deadlineAfter(timeout);
  armTimer();
  write();
}

void CarbonClient::sendOp::write() {
  SSL* ssl = conn->ssl;
  auto step = tryStep(ssl, "write", [this, ssl] {
    return SSL_write(ssl, line.data(), static_cast<int>(line.size()));
  });
  if (step.err) return fail(writeError(*step.err));
  if (step.r <= 0) {
    if (auto err = waitError()) return interrupted(*err);
    return await(conn->sock(), step.events, &sendOp::write);
  }
  if (static_cast<size_t>(step.r) != line.size()) return fail(BytesWrittenDoNotMatchPayloadError);
  at = stage::close;
  close();
}

void CarbonClient::sendOp::close() {
  errno = 0;
  int r = closeStep(conn->ssl);
  int closeErr = errno;
  if (r == 0) {
    if (auto err = waitError()) return interrupted(*err);
    return await(conn->sock(), POLLOUT, &sendOp::close);
  }
  unwatch();
  if (r < 0 && tls->awaitsAnswer(*conn)) return fail(closeRefused(closeErr));
  if (r > 0 && tls->awaitsAnswer(*conn)) {
    at = stage::answer;
    writeDeadline = deadline;
    deadline = std::min(deadline, Clock::now() + closer::bounds().answer);
    armTimer();
    return answer();
  }
  if (r > 0) tls->handOver(std::move(conn), deadline, ctx);
  owner->finish(id, std::nullopt);
}

void CarbonClient::sendOp::answer() {
  auto got = readAnswer(*conn);
  if (got.refused) return fail(writeError(*got.refused));
  if (got.over) {
    if (conn->at.filed) conn->noteAccepted();
    return owner->finish(id, std::nullopt);
  }
  if (auto err = waitError()) return interrupted(*err);
  await(conn->sock(), POLLIN, &sendOp::answer);
}

// interrupted ends a wait cut short by the deadline or a stop, worded for the stage it cut.
void CarbonClient::sendOp::interrupted(const Error& why) {
  switch (at) {
    case stage::name:
      return dialFailed(Errorf("lookup {}: {}", hp.host, why));
    case stage::connect:
      if (!firstErr) firstErr = why;
      return dialFailed(*firstErr);
    case stage::handshake:
      return fail(*tls->handshaken(Errorf("tls handshake: {}", why)));
    case stage::write:
      return fail(writeError(Errorf("write: {}", why)));
    case stage::close:
      // The line is out: the close that could not go only costs the next handshake.
      return owner->finish(id, std::nullopt);
    case stage::answer:
      // Silent so far: no refusal came, and a session still may.
      if (!stopped()) tls->handOver(std::move(conn), writeDeadline, ctx);
      return owner->finish(id, std::nullopt);
  }
}

void CarbonClient::asyncState::start(std::shared_ptr<sendOp> op) {
  op->owner = this;
  op->id = next++;
  auto& o = *op;
  ops.emplace(o.id, std::move(op));
  o.begin();
}

void CarbonClient::asyncState::finish(std::uint64_t id, std::optional<Error> result) {
  auto it = ops.find(id);
  if (it == ops.end()) return;
  auto op = std::move(it->second);
  ops.erase(it);
  op->release();
  SendDone done = std::move(op->done);
  op.reset();  // closes its connection, unless the closer took it
  // Last: done may let go of the client, and with it of this state.
  done(std::move(result));
}

void CarbonClient::asyncState::interrupt(std::uint64_t id, const Error& why) {
  auto it = ops.find(id);
  if (it == ops.end()) return;
  it->second->unwatch();
  it->second->interrupted(why);
}

void CarbonClient::asyncState::endAll() {
  gone = true;
  auto self = shared_from_this();  // a done may let go of the client's reference
  while (!ops.empty()) interrupt(ops.begin()->first, operationCancelled);
}

std::shared_ptr<CarbonClient::asyncState> CarbonClient::loopState() {
  std::scoped_lock hold(loopMu);
  if (!async) {
    onLoop = net->Loop(0);
    async = std::make_shared<asyncState>(onLoop->Loop(), onLoop->LookUps());
  }
  return async;
}

CarbonClient::~CarbonClient() {
  std::shared_ptr<asyncState> state;
  {
    std::scoped_lock hold(loopMu);
    state = std::move(async);
  }
  if (!state) return;
  // Ended on the loop, before the loop is let go: once it stops, nothing there runs any more.
  if (onLoop->Loop().InLoop()) {
    state->endAll();
  } else {
    // Set when the posted function has run, or was dropped unrun.
    struct ran {
      std::promise<void> p;
      ~ran() { p.set_value(); }
    };
    auto signal = std::make_shared<ran>();
    auto over = signal->p.get_future();
    onLoop->Post([state, signal = std::move(signal)]() mutable {
      state->endAll();
      signal.reset();
    });
    over.wait();
  }
}

void CarbonClient::SendMetricAsync(const CarbonRequest& req, SendDone done) {
  auto state = loopState();
  auto line = FormatLine(req);
  const std::string& address = submissionAddress.empty() ? checkAddress : submissionAddress;
  auto deadline = deadlineAfter(timeout);
  std::optional<Error> early;
  if (!line)
    early = line.error();
  else
    early = tls->refused(address, timeout);
  if (early) {
    // Still on the loop, never within this call; and before the client's end, which is posted
    // after it.
    onLoop->Post([done = std::move(done), err = std::move(*early)] { done(err); });
    return;
  }
  auto op = std::make_shared<sendOp>();
  op->tls = tls;
  op->ctx = ctx;
  op->timeout = timeout;
  op->address = address;
  op->line = std::move(*line);
  op->done = std::move(done);
  op->deadline = deadline;
  // The state is held, not referred to: the send then begins, and ends at once when the client
  // went meanwhile.
  onLoop->Post([state, op = std::move(op)]() mutable { state->start(std::move(op)); });
}

std::shared_ptr<CarbonClient> NewCarbonClient(std::stop_token ctx, std::uint64_t timeout,
                                              const std::string& checkAddress,
                                              const std::string& submissionAddress, bool checkCert,
                                              std::shared_ptr<const CertPool> rootca,
                                              std::shared_ptr<http::Network> net) {
  return std::make_shared<CarbonClient>(std::move(ctx), timeout, checkAddress, submissionAddress,
                                        checkCert, std::move(rootca), std::move(net));
}

}  // namespace corvane::carbonwrap
