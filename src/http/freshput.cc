#include "http/freshput.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/deleter.h"
#include "base/logtext.h"
#include "base/os.h"
#include "http/dial.h"
#include "http/easy.h"
#include "http/sessions.h"
#include "http/tlsstep.h"

namespace corvane::http {

using namespace detail;
using Steady = std::chrono::steady_clock;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

long msSince(Steady::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// bareLineEnd is where the head's part seen so far holds a CR without its LF or an LF without its
// CR, or npos. A CR at the very end may still get its LF.
size_t bareLineEnd(std::string_view head) {
  for (size_t i = head.find_first_of("\r\n"); i != std::string_view::npos;
       i = head.find_first_of("\r\n", i + 1)) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return i;
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace

HeadOutcome ParseHead(std::string_view got) {
  HeadOutcome out;
  auto bad = [&](std::string why) {
    out.state = HeadOutcome::Bad;
    out.why = std::move(why);
    return out;
  };
  size_t end = got.find("\r\n\r\n");
  // Lines end in CRLF only. Anything else is refused as soon as it is seen: a server that sent a
  // bare LF and keeps the connection open would otherwise cost the whole deadline.
  std::string_view seen = got.substr(0, end == std::string_view::npos ? MaxHead : end + 2);
  if (size_t bare = bareLineEnd(seen); bare != std::string_view::npos) {
    size_t from = seen.rfind("\r\n", bare);
    from = from == std::string_view::npos ? 0 : from + 2;
    size_t to = std::min(seen.find("\r\n", from), seen.size());
    auto text = EscapeControl(std::string(seen.substr(from, std::min<size_t>(to - from, 64))));
    if (from == 0) return bad(fmt::format("malformed status line in response: {:?}", text));
    return bad(fmt::format("malformed header line in response: {:?}", text));
  }
  if (end == std::string_view::npos || end + 4 > MaxHead) {
    if (got.size() < MaxHead) return out;
    return bad(fmt::format("response header larger than {} bytes", MaxHead));
  }
  std::string_view head = got.substr(0, end + 2);  // every line ends with CRLF
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.0 200 reason" or HTTP/1.1: the version, one space, three digits, then a space or
  // the end.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' '))
    return bad(fmt::format("malformed status line in response: {:?}",
                           EscapeControl(std::string(line.substr(0, 64)))));
  if (line.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return bad("malformed status line in response");
  out.r.proto = std::string(line.substr(0, 8));
  out.r.status = std::string(line.substr(9));
  out.r.code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  size_t at = eol + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    std::string_view h = head.substr(at, next - at);
    at = next + 2;
    size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(h.begin(), h.begin() + static_cast<long>(colon), tokenChar) ||
        h.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
      return bad(fmt::format("malformed header line in response: {:?}",
                             EscapeControl(std::string(h.substr(0, 64)))));
    out.r.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(trimmed(h.substr(colon + 1))));
  }
  out.state = HeadOutcome::Done;
  out.used = end + 4;
  return out;
}

struct FreshPuts::impl : std::enable_shared_from_this<impl> {
  struct op;

  impl(loop::EventLoop& l, LookUpHelpers& h, TrustSettings& t) : loop(l), helpers(h), trust(t) {}

  loop::EventLoop& loop;
  LookUpHelpers& helpers;
  TrustSettings& trust;
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<op>> ops;

  void finish(std::uint64_t id, AsyncTransfer::Outcome got);
  void finishSoon(std::uint64_t id, Error err);
  void interrupt(std::uint64_t id, bool cancelled);
};

// op is one exchange from Start to its completion. Its watches and timer call it by address: both
// go before it does.
struct FreshPuts::impl::op {
  enum class stage { name, connect, handshake, write, head };

  impl* owner = nullptr;
  std::uint64_t id = 0;
  AsyncTransfer::Completion done;
  Steady::time_point start, deadline;
  std::string host;  // as in the URL and the Host header: brackets around IPv6
  std::string bare;  // host without brackets, to connect to, check and name
  std::string port;
  std::string request;  // head and body, as one piece
  size_t written = 0;   // plain: bytes of request sent
  std::string got;      // the answer so far
  bool tls = false;
  std::shared_ptr<TLSSessions> sessions;
  TLSSessions::SessionPlace place;  // the new-session callback's, at a fixed address

  stage at = stage::name;
  loop::EventLoop::TimerId timer = 0;
  std::stop_source lookUp;  // ends the name's look-up when the exchange ends first
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  tcp::addrList addrs;
  size_t nextAddr = 0;
  std::optional<Error> noSocket;  // why a socket could not be made, when one could not
  UniqueFd sock;
  int watched = -1;
  short watchedFor = 0;  // the events it is watched for
  SSL* ssl = nullptr;

  ~op() {
    // The socket is closed below, with the op: its close ends the epoll registration.
    if (watched >= 0) owner->loop.UnwatchClosing(watched);
    watched = -1;
    if (timer != 0) owner->loop.Cancel(timer);
    if (ssl != nullptr) {
      // The request is over either way: close_notify goes if the socket takes it at once.
      if (SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0)
        SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  loop::EventLoop& loop() { return owner->loop; }
  void await(short events, void (op::*then)()) {
    int fd = sock.get();
    if (watched >= 0 && watched != fd) unwatch();
    if (watched == fd) {
      if (events != watchedFor) loop().Modify(fd, static_cast<std::uint32_t>(events));
    } else {
      loop().Watch(fd, static_cast<std::uint32_t>(events),
                   [this](std::uint32_t) { (this->*resume)(); });
      watched = fd;
    }
    watchedFor = events;
    resume = then;
  }
  void unwatch() {
    if (watched >= 0) owner->loop.Unwatch(watched);
    watched = -1;
  }
  void (op::*resume)() = nullptr;

  void fail(Error err) { owner->finish(id, TransferError{TransferError::Send, std::move(err)}); }

  void begin(const std::vector<std::string>* known);
  void lookedUp(Result<std::vector<std::string>> found);
  void connectNext();
  void connected();
  void openTLS();
  void handshake();
  void write();
  void read();
  void interrupted(bool cancelled);
  Error connectError(const Error& why) const {
    return Errorf("Failed to connect to {} port {} after {} ms: {}", bare, port, msSince(start),
                  why);
  }
};

void FreshPuts::impl::finish(std::uint64_t id, AsyncTransfer::Outcome got) {
  auto it = ops.find(id);
  if (it == ops.end()) return;
  auto o = std::move(it->second);
  ops.erase(it);
  o->lookUp.request_stop();
  o->onStop.reset();  // waits for a stop being posted from another thread
  auto done = std::move(o->done);
  o.reset();  // closes the connection
  // Last: done may let go of what holds this.
  done(std::move(got));
}

void FreshPuts::impl::finishSoon(std::uint64_t id, Error err) {
  loop.Post([self = weak_from_this(), id, err = std::move(err)] {
    if (auto s = self.lock()) s->finish(id, TransferError{TransferError::Send, err});
  });
}

void FreshPuts::impl::interrupt(std::uint64_t id, bool cancelled) {
  auto it = ops.find(id);
  if (it == ops.end()) return;
  it->second->unwatch();
  it->second->interrupted(cancelled);
}

void FreshPuts::impl::op::begin(const std::vector<std::string>* known) {
  timer = loop().After(deadline - Steady::now(), [this] {
    timer = 0;
    owner->interrupt(id, false);
  });
  if (known != nullptr) {
    auto found = tcp::withPorts({bare, port, true}, *known);
    if (!found) return fail(found.error());
    addrs = std::move(*found);
    return connectNext();
  }
  at = stage::name;
  owner->helpers.Push(
      bare, deadline, lookUp.get_token(),
      [l = &loop(), self = owner->weak_from_this(), id = id, host = bare](Lookup got) {
        l->Post([self, id, found = Worded(host, std::move(got))]() mutable {
          auto s = self.lock();
          if (!s) return;
          if (auto it = s->ops.find(id); it != s->ops.end()) it->second->lookedUp(std::move(found));
        });
      });
}

void FreshPuts::impl::op::lookedUp(Result<std::vector<std::string>> found) {
  if (at != stage::name) return;
  if (!found) return fail(found.error());
  auto withPort = tcp::withPorts({bare, port, true}, *found);
  if (!withPort) return fail(withPort.error());
  addrs = std::move(*withPort);
  connectNext();
}

// connectNext tries the addresses in the resolver's order; the first that answers is taken. As
// with libcurl, the error names no address's own failure, unless no socket could be made: that
// is this process's fault, not the server's.
void FreshPuts::impl::op::connectNext() {
  at = stage::connect;
  while (nextAddr < addrs.size()) {
    auto s = tcp::startConnect(addrs[nextAddr++]);
    if (!s) {
      if (s.error().Is(tcp::noSocket)) noSocket = s.error();
      continue;
    }
    sock.reset(s->sock);
    if (!s->pending) return connected();
    return await(POLLOUT, &op::connected);
  }
  Error why("Couldn't connect to server");
  fail(connectError(noSocket ? Errorf("{}: {}", why, *noSocket) : why));
}

void FreshPuts::impl::op::connected() {
  if (auto err = tcp::connectResult(sock.get())) {
    unwatch();
    sock.reset();
    return connectNext();
  }
  // As libcurl does: the request and the handshake's last flight go out without waiting for
  // acknowledgements.
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!tls) {
    at = stage::write;
    return write();
  }
  openTLS();
}

void FreshPuts::impl::op::openTLS() {
  at = stage::handshake;
  SSL_CTX* ctx = sessions->Context(TLSSessions::Stack::Trap);
  ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(tls::socketMethod()) : nullptr;
  if (bio == nullptr) return fail(Errorf("OpenSSL: {}", tls::opensslText()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock.get())));
  SSL_set_bio(ssl, bio, bio);
  bool isIP = tcp::isIPLiteral(bare);
  if (!isIP) SSL_set_tlsext_host_name(ssl, bare.c_str());
  if (sessions->CheckCert()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP)
      X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0);
  }
  place.Attach(ssl, sessions->Now());
  handshake();
}

void FreshPuts::impl::op::handshake() {
  auto step = tls::tryStep(ssl, "OpenSSL SSL_connect", [this] { return SSL_connect(ssl); });
  if (step.r <= 0 && !step.err) return await(step.events, &op::handshake);
  if (step.err) {
    // The next handshake with the place starts afresh.
    place.sessions->Forget(place.place);
    long verify = SSL_get_verify_result(ssl);
    if (sessions->CheckCert() && verify != X509_V_OK) {
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return fail(Errorf(
            "SSL: no alternative certificate subject name matches target host name '{}'", bare));
      return fail(Errorf("SSL certificate problem: {}", X509_verify_cert_error_string(verify)));
    }
    return fail(Errorf("{} in connection to {}:{} ", *step.err, bare, port));
  }
  at = stage::write;
  write();
}

void FreshPuts::impl::op::write() {
  if (ssl != nullptr) {
    auto step = tls::tryStep(ssl, "Send failure", [this] {
      return SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    });
    if (step.err) return fail(*step.err);
    if (step.r <= 0) return await(step.events, &op::write);
  } else {
    while (written < request.size()) {
      ssize_t n =
          ::send(sock.get(), request.data() + written, request.size() - written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return await(POLLOUT, &op::write);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Errorf("Send failure: {}", ErrnoText(errno)));
      written += static_cast<size_t>(n);
    }
  }
  at = stage::head;
  read();
}

void FreshPuts::impl::op::read() {
  char buf[4096];
  while (true) {
    size_t room = std::min(sizeof buf, MaxHead + 1 - std::min(got.size(), MaxHead));
    long n = 0;
    if (ssl != nullptr) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(ssl, buf, static_cast<int>(room));
      if (r > 0) {
        n = r;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) return await(POLLIN, &op::read);
        if (e == SSL_ERROR_WANT_WRITE) return await(POLLOUT, &op::read);
        // A close, with close_notify or without, is the end of what the server sends.
        if (e != SSL_ERROR_ZERO_RETURN && !(e == SSL_ERROR_SYSCALL && errno == 0))
          return fail(tls::sslError(ssl, r, "Recv failure"));
      }
    } else {
      ssize_t r = ::recv(sock.get(), buf, room, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return await(POLLIN, &op::read);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Errorf("Recv failure: {}", ErrnoText(errno)));
      n = r;
    }
    if (n == 0) {
      if (got.empty()) return fail(Error("Empty reply from server"));
      return fail(Error("connection closed before the end of the response header"));
    }
    got.append(buf, static_cast<size_t>(n));
    while (true) {
      auto h = ParseHead(got);
      if (h.state == HeadOutcome::More) break;
      if (h.state == HeadOutcome::Bad) return fail(Error(h.why));
      // An interim answer (not a switch of protocols) is followed by the real one.
      if (h.r.code >= 100 && h.r.code < 200 && h.r.code != 101) {
        got.erase(0, h.used);
        continue;
      }
      return owner->finish(id, std::move(h.r));
    }
  }
}

// interrupted ends a wait cut short by the deadline or a stop, worded as libcurl words the same
// cut at the same stage.
void FreshPuts::impl::op::interrupted(bool cancelled) {
  if (cancelled) return fail(Error("request cancelled"));
  long ms = msSince(start);
  switch (at) {
    case stage::name:
      return fail(Errorf("Resolving timed out after {} milliseconds", ms));
    case stage::connect:
      return fail(Errorf("Connection timed out after {} milliseconds", ms));
    case stage::handshake:
      place.sessions->Forget(place.place);
      return fail(Error("SSL connection timeout"));
    case stage::write:
    case stage::head:
      return fail(Errorf("Operation timed out after {} milliseconds with {} bytes received", ms,
                         got.size()));
  }
}

FreshPuts::FreshPuts(loop::EventLoop& loop, LookUpHelpers& helpers, TrustSettings& trust)
    : p(std::make_shared<impl>(loop, helpers, trust)) {}

FreshPuts::~FreshPuts() {
  // Dropped uncalled; their watches and timers go with them.
  for (auto& [id, o] : p->ops) {
    o->lookUp.request_stop();
    o->onStop.reset();
  }
  p->ops.clear();
}

size_t FreshPuts::InFlight() const { return p->ops.size(); }

bool FreshPuts::Start(const TransferRequest& req, AsyncTransfer::Completion done,
                      std::stop_token ctx) {
  if (req.method != "PUT" || !req.headers.empty() || req.keepAlive || req.readBody) return false;
  auto c = Check(req, p->trust);
  auto* chk = std::get_if<checked>(&c);
  if (chk == nullptr || !chk->host || chk->host->empty() || !chk->port) return false;
  char* part = nullptr;
  auto partOf = [&](CURLUPart what) -> std::optional<std::string> {
    if (curl_url_get(chk->url.get(), what, &part, 0) != CURLUE_OK) return std::nullopt;
    std::string s(part);
    curl_free(part);
    return s;
  };
  auto scheme = partOf(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  // Credentials become a header of libcurl's making.
  if (partOf(CURLUPART_USER) || partOf(CURLUPART_PASSWORD)) return false;
  bool tls = *scheme == "https";
  if (tls &&
      (!chk->sessions->Roots() || chk->sessions->Context(TLSSessions::Stack::Trap) == nullptr))
    return false;

  impl& s = *p;
  auto o = std::make_unique<impl::op>();
  o->owner = &s;
  o->id = s.next++;
  o->done = std::move(done);
  o->start = Steady::now();
  o->deadline = o->start + std::chrono::ceil<Steady::duration>(req.timeout);
  o->host = *chk->host;
  o->bare = o->host.front() == '[' ? o->host.substr(1, o->host.size() - 2) : o->host;
  o->port = *chk->port;
  o->tls = tls;
  o->sessions = chk->sessions;
  if (tls) o->place = {chk->sessions->Sessions(TLSSessions::Stack::Trap), o->host + ":" + o->port};

  // The bytes libcurl writes for the same request: the target as it parsed it, Host without a
  // default port, the close, the length, then the body.
  std::string target = partOf(CURLUPART_PATH).value_or("/");
  if (target.empty()) target = "/";
  if (auto q = partOf(CURLUPART_QUERY)) target += "?" + *q;
  bool defaultPort = (tls && o->port == "443") || (!tls && o->port == "80");
  o->request = fmt::format(
      "PUT {} HTTP/1.1\r\nHost: {}{}{}\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n",
      target, o->host, defaultPort ? "" : ":", defaultPort ? "" : o->port, req.body.size());
  o->request += req.body;

  std::uint64_t id = o->id;
  impl::op& op = *o;
  s.ops.emplace(id, std::move(o));
  // An exchange that ends before it begins still completes from the loop, never inside Start.
  if (ctx.stop_requested()) {
    s.finishSoon(id, Error("request cancelled"));
    return true;
  }
  if (req.timeout <= std::chrono::nanoseconds::zero()) {
    s.finishSoon(id, Error("deadline exceeded"));
    return true;
  }
  std::weak_ptr<impl> self = p;
  if (ctx.stop_possible()) {
    op.onStop.emplace(ctx, std::function<void()>([l = &s.loop, self, id] {
                        l->Post([self, id] {
                          if (auto sp = self.lock()) sp->interrupt(id, true);
                        });
                      }));
  }
  std::optional<std::vector<std::string>> known;
  if (op.host.front() == '[')
    known = std::vector<std::string>{op.bare};
  else
    known = s.helpers.Names().Known(op.bare);
  // Begun from the loop, so that a failure at once still completes outside Start.
  s.loop.Post([self, id, known = std::move(known)] {
    auto sp = self.lock();
    if (!sp) return;
    if (auto it = sp->ops.find(id); it != sp->ops.end())
      it->second->begin(known ? &*known : nullptr);
  });
  return true;
}

}  // namespace corvane::http
