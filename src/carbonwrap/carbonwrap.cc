#include "carbonwrap/carbonwrap.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/deleter.h"
#include "base/loopthread.h"
#include "base/os.h"
#include "carbonwrap/dial.h"
#include "http/conn.h"
#include "http/netloop.h"
#include "http/resolve.h"
#include "http/sessions.h"

namespace corvane::carbonwrap {
namespace {

using http::Conn;
using http::ConnFault;
using http::ConnRead;
using http::ConnReader;
using http::ConnStage;
using http::TLSSessions;

Error dialError(const Error& err) { return Errorf("error dialing carbon broker: {}", err); }
Error writeError(const Error& err) {
  return Errorf("error writing payload to carbon broker: {}", err);
}

// closeRefused is the error of a close_notify the connection would not take, from errno.
Error closeRefused(int err) {
  return writeError(Errorf("write: {}", err != 0 ? ErrnoText(err) : "connection closed by peer"));
}

bool interrupted(const ConnFault& f) {
  return f.cause == ConnFault::Late || f.cause == ConnFault::Stopped;
}

constexpr std::chrono::seconds maxTimeout{std::chrono::hours(24 * 365 * 100)};

Clock::time_point deadlineAfter(Clock::time_point now, std::uint64_t timeout) {
  return now + std::chrono::seconds(std::min<std::uint64_t>(timeout, maxTimeout.count()));
}

// ticketRetry is how long a place that let a connection go in vain (no session came, and the
// place has none to resume) is not lingered on again.
constexpr std::chrono::seconds ticketRetry{60};

// Times shared by the sends of a client, whichever loop they run on: readings of the loops'
// clock (the service's loops share one).
using sharedTime = std::atomic<Clock::rep>;
constexpr Clock::rep neverAccepted = std::numeric_limits<Clock::rep>::min();

// lingerCount bounds the connections that linger after their send, on every loop of the
// process at once.
struct lingerCount {
  std::mutex mu;  // guards bounds, held and exiting
  std::condition_variable changed;
  CloserBounds bounds;
  std::size_t held = 0;
  bool exiting = false;  // the process ends: nothing lingers any more
};

// lingerCounts is never destroyed: a loop may let a connection go while the process ends.
lingerCount& lingerCounts() {
  static auto* c = new lingerCount;
  return *c;
}

CloserBounds bounds() {
  auto& c = lingerCounts();
  std::scoped_lock hold(c.mu);
  return c.bounds;
}

bool takeLingerSlot() {
  auto& c = lingerCounts();
  std::scoped_lock hold(c.mu);
  if (c.exiting || c.held >= c.bounds.held) return false;
  ++c.held;
  return true;
}

void freeLingerSlot() {
  auto& c = lingerCounts();
  {
    std::scoped_lock hold(c.mu);
    --c.held;
  }
  c.changed.notify_all();
}

// ran is set when a function posted to a loop has run, or was dropped unrun.
struct ran {
  std::promise<void> p;
  ~ran() { p.set_value(); }
};

}  // namespace

void SetCloserBoundsForTesting(const CloserBounds& b) {
  auto& c = lingerCounts();
  std::scoped_lock hold(c.mu);
  c.bounds = b;
}

CloserState CloserStateForTesting() {
  auto& c = lingerCounts();
  std::scoped_lock hold(c.mu);
  return {c.held, c.held > 0};
}

bool WaitCloserIdleForTesting(std::chrono::milliseconds timeout) {
  auto& c = lingerCounts();
  std::unique_lock lock(c.mu);
  return c.changed.wait_for(lock, timeout, [&] { return c.held == 0; });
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
  // sends until then close at once instead of lingering or waiting for the answer.
  std::shared_ptr<sharedTime> noWaitUntil = std::make_shared<sharedTime>(0);
  // acceptedAt is when the place last showed in a full handshake that it takes this client (a
  // session came after it); its full handshakes within MaxSessionsAge after that need not wait
  // for the answer, as its sessions are resumed for as long.
  std::shared_ptr<sharedTime> acceptedAt = std::make_shared<sharedTime>(neverAccepted);
  // setupError is set when no context could be built; every send then fails to dial with it.
  std::optional<Error> setupError;

  // refused tells why no send can be made at all, before any connection.
  std::optional<Error> refused(const std::string& address, std::uint64_t timeout) const {
    if (setupError) return dialError(*setupError);
    if (timeout == 0) return dialError(Errorf("dial tcp {}: {}", address, deadlineExceeded));
    return std::nullopt;
  }
  // peer is whom a send's handshake is with: the checked name, sessions offered by place.
  http::TLSPeer peer() const { return {ctx, serverName, sessions->CheckCert(), {places, place}}; }
  // awaitsAnswer tells whether a send on conn waits for the server's answer after its close: a
  // TLS 1.3 handshake that was a full one, at a place not marked as silent.
  bool awaitsAnswer(Conn& conn, Clock::time_point now) const;
  // mayLinger tells whether conn, whose line and close are out, may still bring a session.
  bool mayLinger(Conn& conn, Clock::time_point now) const {
    // Only TLS 1.3 sends sessions after the handshake, and a place that let a connection go in
    // vain is not waited for a while.
    return SSL_version(conn.TLS()) >= TLS1_3_VERSION &&
           now.time_since_epoch().count() >= noWaitUntil->load(std::memory_order_relaxed);
  }
  // noteAccepted files that the place took this client in a full handshake: it sent a session
  // after it. A resumption shows nothing new: the place is as accepted as its last full one.
  void noteAccepted(Clock::time_point now) const {
    acceptedAt->store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // left files how a lingering connection went: with a session after a full handshake, or
  // without one at a place that has none, when the place is not lingered on for a while.
  void left(Conn& conn, bool stopped, Clock::time_point now) const {
    bool filed = conn.Place().filed;
    if (filed && SSL_session_reused(conn.TLS()) != 1) noteAccepted(now);
    if (stopped || filed || places->Holds(place)) return;
    noWaitUntil->store((now + ticketRetry).time_since_epoch().count(), std::memory_order_relaxed);
  }
};

bool CarbonClient::tlsConfig::awaitsAnswer(Conn& conn, Clock::time_point now) const {
  if (SSL_version(conn.TLS()) < TLS1_3_VERSION) return false;
  if (SSL_session_reused(conn.TLS()) == 1) return false;
  auto accepted = acceptedAt->load(std::memory_order_relaxed);
  if (accepted != neverAccepted &&
      now - Clock::time_point(Clock::duration(accepted)) < http::MaxSessionsAge)
    return false;
  return now.time_since_epoch().count() >= noWaitUntil->load(std::memory_order_relaxed);
}

Result<std::string> FormatLine(const CarbonRequest& req, corvane::Clock& clock) {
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
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch());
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
}

// asyncState is a client's sends running on one network loop, by number, and the connections
// that linger there after their send. Touched on the loop's thread only; what reaches it from
// elsewhere (a stop, a name's answer) comes through Post and finds it through a weak reference,
// so that nothing outlives the client by holding it.
struct CarbonClient::asyncState : std::enable_shared_from_this<asyncState> {
  explicit asyncState(std::shared_ptr<http::NetLoop> n)
      : net(std::move(n)), loop(net->Loop()), helpers(net->LookUps()) {}

  void start(std::shared_ptr<sendOp> op);
  void finish(std::uint64_t id, std::optional<Error> result);
  // linger keeps conn on the loop until it has brought a session, until or limit bytes, or a
  // stop; then frees it. Beyond the process's bound it is freed at once.
  void linger(std::unique_ptr<Conn> conn, std::shared_ptr<const tlsConfig> tls,
              Clock::time_point until, std::uint64_t limit);
  void unlinger(std::uint64_t id, bool stopped);
  // endAll ends every send as a stop would, and frees what lingers: the client is going.
  void endAll();
  void endLingering();
  // registerForExit files the state so that a process ending with its client still there frees
  // what lingers on its loop (endAtExit) before the TLS library's own clean-up.
  static void registerForExit(const std::shared_ptr<asyncState>& s);
  static void endAtExit();
  static std::mutex& exitMu();  // guards exitList
  static std::vector<std::weak_ptr<asyncState>>& exitList();

  // held: the sends and the connections belong to its loop, which must outlive them
  std::shared_ptr<http::NetLoop> net;
  loop::EventLoop& loop;
  http::LookUpHelpers& helpers;
  std::map<std::uint64_t, std::shared_ptr<sendOp>> ops;
  std::uint64_t next = 1;
  bool gone = false;  // the client is going: every wait counts as stopped

  struct lingering {
    std::unique_ptr<Conn> conn;
    std::shared_ptr<const tlsConfig> tls;
    ~lingering() {
      conn.reset();
      freeLingerSlot();
    }
  };
  std::map<std::uint64_t, std::unique_ptr<lingering>> lingerers;
  std::uint64_t nextLinger = 1;
};

// sendOp is one SendMetricAsync from its start on the loop to its done: the connection's stages
// (http/conn.h), worded as Carbon words them. It owns what it uses, so that it never reaches
// into the client.
struct CarbonClient::sendOp {
  asyncState* owner = nullptr;
  std::uint64_t id = 0;
  std::shared_ptr<tlsConfig> tls;
  std::stop_token ctx;
  std::uint64_t timeout = 0;
  std::string address;
  hostPort hp;
  std::string line;
  SendDone done;
  Clock::time_point deadline;       // for the name, the connection and the handshake
  Clock::time_point writeDeadline;  // the write's, kept while the answer is awaited
  std::uint64_t readLimit = 0;      // the bytes read in all past which the answer is not awaited
  std::unique_ptr<Conn> conn;

  bool stopped() const { return ctx.stop_requested() || owner->gone; }
  void fail(Error err) { owner->finish(id, std::move(err)); }
  void dialFailed(const Error& err) { fail(dialError(Errorf("dial tcp {}: {}", address, err))); }
  void ok() { owner->finish(id, std::nullopt); }

  void begin();
  void dialed(std::optional<ConnFault> f);
  void handshaken(std::optional<ConnFault> f);
  void written(std::optional<ConnFault> f);
  void closed(std::optional<ConnFault> f);
  void answered(std::optional<ConnFault> f);
  // handOver lets the connection linger for the session a TLS 1.3 server sends after the
  // handshake, never past until; otherwise it is freed with the send.
  void handOver(Clock::time_point until);
};

void CarbonClient::sendOp::begin() {
  hp = splitHostPort(address);
  if (!hp.hasPort) return fail(dialError(Errorf("dial tcp {}: missing port in address", address)));
  conn = std::make_unique<Conn>(owner->loop, owner->helpers, ctx,
                                http::ConnLabels{"tls handshake", "write", "read"});
  if (owner->gone) conn->Stop();
  conn->SetDeadline(deadline);
  std::optional<std::vector<std::string>> known;
  if (hp.host.empty())
    known = std::vector<std::string>{""};
  else
    known = owner->helpers.Names().Known(hp.host);
  conn->Dial({hp.host, hp.port, std::move(known), false},
             [this](std::optional<ConnFault> f) { dialed(std::move(f)); });
}

// As dial does, the first address's failure is the one named, and a failure that is the
// deadline's or a stop's ends the tries.
void CarbonClient::sendOp::dialed(std::optional<ConnFault> f) {
  if (!f)
    return conn->Handshake(tls->peer(),
                           [this](std::optional<ConnFault> f) { handshaken(std::move(f)); });
  if (interrupted(*f)) {
    if (f->stage == ConnStage::name) return dialFailed(Errorf("lookup {}: {}", hp.host, f->err));
    return dialFailed(conn->FirstConnectError().value_or(f->err));
  }
  if (f->cause == ConnFault::NotFound)
    return dialFailed(lookupError(hp.host, f->lookup, stopped(), conn->Now() >= conn->Deadline()));
  dialFailed(f->err);
}

void CarbonClient::sendOp::handshaken(std::optional<ConnFault> f) {
  if (f) {
    if (f->cause == ConnFault::Setup) return fail(dialError(Errorf("tls: {}", f->err)));
    // The next handshake with the place starts afresh.
    tls->places->Forget(tls->place);
    if (interrupted(*f)) return fail(dialError(Errorf("tls handshake: {}", f->err)));
    return fail(dialError(f->err));
  }
  conn->SetDeadline(deadlineAfter(conn->Now(), timeout));
  conn->Write(std::move(line), [this](std::optional<ConnFault> f) { written(std::move(f)); });
}

void CarbonClient::sendOp::written(std::optional<ConnFault> f) {
  if (f) {
    if (interrupted(*f)) return fail(writeError(Errorf("write: {}", f->err)));
    if (f->cause == ConnFault::Short) return fail(BytesWrittenDoNotMatchPayloadError);
    return fail(writeError(f->err));
  }
  conn->CloseNotify([this](std::optional<ConnFault> f) { closed(std::move(f)); });
}

void CarbonClient::sendOp::closed(std::optional<ConnFault> f) {
  // The line is out: a close that could not go in time only costs the next handshake.
  if (f && interrupted(*f)) return ok();
  auto now = conn->Now();
  bool waits = tls->awaitsAnswer(*conn, now);
  if (f) return waits ? fail(closeRefused(f->sysErr)) : ok();
  if (!waits) {
    handOver(conn->Deadline());
    return ok();
  }
  auto b = bounds();
  readLimit = conn->WireBytesRead() + b.bytes;
  writeDeadline = conn->Deadline();
  conn->SetDeadline(std::min(writeDeadline, now + b.answer));
  // What the server sent after the line: it took the client once a session, data or its close
  // came; an alert refuses it, and so does a reset (a server that refuses and closes at once
  // resets the connection, and the reset may overtake its alert).
  ConnReader answer;
  answer.enough = [this] { return conn->Place().filed || conn->WireBytesRead() >= readLimit; };
  answer.got = [this](const ConnRead& r) -> ConnReader::Verdict {
    switch (r.kind) {
      case ConnRead::Wait:
        return {r.events != POLLIN || conn->Place().filed, std::nullopt};
      case ConnRead::Failed:
        if (r.code == SSL_ERROR_SSL || r.code == SSL_ERROR_SYSCALL) return {true, r.err};
        return {true, std::nullopt};
      default:
        return {true, std::nullopt};
    }
  };
  conn->Read(std::move(answer), [this](std::optional<ConnFault> f) { answered(std::move(f)); });
}

void CarbonClient::sendOp::answered(std::optional<ConnFault> f) {
  if (!f) {
    if (conn->Place().filed) tls->noteAccepted(conn->Now());
    return ok();
  }
  if (!interrupted(*f)) return fail(writeError(f->err));
  // Silent so far: no refusal came, and a session still may.
  if (!stopped()) handOver(writeDeadline);
  ok();
}

void CarbonClient::sendOp::handOver(Clock::time_point until) {
  auto now = conn->Now();
  if (stopped() || !tls->mayLinger(*conn, now)) return;
  auto b = bounds();
  std::uint64_t limit = conn->WireBytesRead() + b.bytes;
  owner->linger(std::move(conn), tls, std::min(until, now + b.wait), limit);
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
  SendDone done = std::move(op->done);
  op.reset();  // closes its connection, unless it lingers
  // Last: done may let go of the client, and with it of this state.
  done(std::move(result));
}

void CarbonClient::asyncState::linger(std::unique_ptr<Conn> conn,
                                      std::shared_ptr<const tlsConfig> tls, Clock::time_point until,
                                      std::uint64_t limit) {
  if (!takeLingerSlot()) return;
  // Made after the TLS library's own clean-up was set up, so that it runs first.
  static struct atExit {
    ~atExit() { endAtExit(); }
  } exitGuard;
  auto l = std::make_unique<lingering>();
  l->conn = std::move(conn);
  l->tls = std::move(tls);
  std::uint64_t id = nextLinger++;
  Conn& c = *l->conn;
  lingerers.emplace(id, std::move(l));
  c.SetDeadline(until);
  // The session is read and filed (sessions.h); anything else is dropped. Done once a session
  // came, the server closed or failed, or it sent limit bytes in all: a server that keeps
  // sending cannot hold the connection.
  ConnReader take;
  take.enough = [&c, limit] { return c.WireBytesRead() >= limit; };
  take.got = [&c](const ConnRead& r) -> ConnReader::Verdict {
    if (r.kind == ConnRead::Data) return {};
    if (r.kind == ConnRead::Wait) return {r.events != POLLIN || c.Place().filed, std::nullopt};
    return {true, std::nullopt};
  };
  c.Read(std::move(take), [this, id](std::optional<ConnFault> f) {
    unlinger(id, f && f->cause == ConnFault::Stopped);
  });
}

void CarbonClient::asyncState::unlinger(std::uint64_t id, bool stopped) {
  auto it = lingerers.find(id);
  if (it == lingerers.end()) return;
  auto l = std::move(it->second);
  lingerers.erase(it);
  l->tls->left(*l->conn, stopped, l->conn->Now());
}

void CarbonClient::asyncState::endLingering() {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, l] : lingerers) ids.push_back(id);
  for (auto id : ids) {
    if (auto it = lingerers.find(id); it != lingerers.end()) it->second->conn->Stop();
    lingerers.erase(id);  // when it waited for nothing
  }
}

void CarbonClient::asyncState::endAll() {
  gone = true;
  auto self = shared_from_this();  // a done may let go of the client's reference
  std::vector<std::uint64_t> ids;
  for (const auto& [id, op] : ops) ids.push_back(id);
  for (auto id : ids) {
    auto it = ops.find(id);
    if (it == ops.end()) continue;
    auto& op = *it->second;
    if (op.conn) op.conn->Stop();
    // A send that waited for nothing ends here.
    if (ops.contains(id))
      finish(id, dialError(Errorf("dial tcp {}: {}", op.address, operationCancelled)));
  }
  endLingering();
}

std::mutex& CarbonClient::asyncState::exitMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<std::weak_ptr<CarbonClient::asyncState>>& CarbonClient::asyncState::exitList() {
  static auto* all = new std::vector<std::weak_ptr<asyncState>>;
  return *all;
}

void CarbonClient::asyncState::registerForExit(const std::shared_ptr<asyncState>& s) {
  std::scoped_lock hold(exitMu());
  auto& all = exitList();
  std::erase_if(all, [](const auto& w) { return w.expired(); });
  all.push_back(s);
}

void CarbonClient::asyncState::endAtExit() {
  {
    auto& c = lingerCounts();
    std::scoped_lock hold(c.mu);
    c.exiting = true;
  }
  std::vector<std::shared_ptr<asyncState>> live;
  {
    std::scoped_lock hold(exitMu());
    for (const auto& w : exitList())
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) {
    if (s->loop.InLoop()) {
      s->endLingering();
      continue;
    }
    auto signal = std::make_shared<ran>();
    auto over = signal->p.get_future();
    auto& l = s->loop;
    // The state goes on the loop, with the last of what it holds there.
    l.Post([s = std::move(s), signal = std::move(signal)]() mutable {
      s->endLingering();
      s.reset();
      signal.reset();
    });
    over.wait();
  }
}

std::shared_ptr<CarbonClient::asyncState> CarbonClient::loopState() {
  // The loop is chosen as every client of the network chooses it.
  auto held = net->NextHeld();
  std::scoped_lock hold(loopMu);
  auto& state = states[held.get()];
  if (!state) {
    state = std::make_shared<asyncState>(std::move(held));
    asyncState::registerForExit(state);
  }
  return state;
}

CarbonClient::~CarbonClient() {
  std::map<http::NetLoop*, std::shared_ptr<asyncState>> all;
  {
    std::scoped_lock hold(loopMu);
    all.swap(states);
  }
  // Ended on each loop, before the loop is let go: once it stops, nothing there runs any more.
  // A loop's thread waits for no other loop: each posted end holds its state and loop.
  bool mayWait = !OnLoopThread();
  std::vector<std::future<void>> over;
  for (auto& [net, state] : all) {
    if (state->loop.InLoop()) {
      state->endAll();
      continue;
    }
    auto signal = std::make_shared<ran>();
    if (mayWait) over.push_back(signal->p.get_future());
    state->loop.Post([state, signal = std::move(signal)]() mutable {
      state->endAll();
      signal.reset();
    });
  }
  for (auto& o : over) o.wait();
}

void CarbonClient::SendMetricAsync(const CarbonRequest& req, SendDone done) {
  auto state = loopState();
  corvane::Clock& clock = state->loop.GetClock();
  auto line = FormatLine(req, clock);
  const std::string& address = submissionAddress.empty() ? checkAddress : submissionAddress;
  auto deadline = deadlineAfter(clock.Now(), timeout);
  std::optional<Error> early;
  if (!line)
    early = line.error();
  else
    early = tls->refused(address, timeout);
  if (early) {
    // Still on the loop, never within this call; and before the client's end, which is posted
    // after it.
    state->loop.Post([done = std::move(done), err = std::move(*early)] { done(err); });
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
  state->loop.Post([state, op = std::move(op)]() mutable { state->start(std::move(op)); });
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
