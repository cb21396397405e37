#include "http/freshput.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/logtext.h"
#include "http/conn.h"
#include "http/easy.h"
#include "http/sessions.h"

namespace corvane::http {

using namespace detail;

namespace {

// Compares with ASCII directly, so the locale plays no part and a negative char is simply not a
// digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strips only spaces and tabs, the optional whitespace HTTP allows around a header value. The
// result points into the caller's text, and is empty when there is nothing else in it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a header's name. Space is not among them, so "Name : x" is
// refused.
bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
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
  // Ids are not handed out again, so a late callback cannot reach a newer exchange by mistake.
  std::uint64_t next = 1;
  // The op sits behind a pointer so that its address survives a rehash and the move into the map;
  // watches, the timer and place depend on that.
  std::unordered_map<std::uint64_t, std::unique_ptr<op>> ops;

  void finish(std::uint64_t id, AsyncTransfer::Outcome got);
  void finishSoon(std::uint64_t id, Error err);
};

// op is one exchange from Start to its completion: the connection's stages (conn.h), worded as
// libcurl words the same faults.
struct FreshPuts::impl::op {
  impl* owner = nullptr;
  std::uint64_t id = 0;
  AsyncTransfer::Completion done;
  Clock::time_point start;  // on the loop's clock
  std::string host;         // as in the URL and the Host header: brackets around IPv6
  std::string bare;         // host without brackets, to connect to, check and name
  std::string port;
  std::string request;  // head and body, as one piece
  std::string got;      // the answer so far
  TransferResponse answer;
  bool tls = false;
  std::shared_ptr<TLSSessions> sessions;
  std::unique_ptr<Conn> conn;

  void fail(Error err) { owner->finish(id, TransferError{TransferError::Send, std::move(err)}); }
  long msSinceStart() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(conn->Now() - start).count());
  }

  void begin(const std::vector<std::string>* known);
  void dialed(std::optional<ConnFault> f);
  void handshaken(std::optional<ConnFault> f);
  void written(std::optional<ConnFault> f);
  void read(std::optional<ConnFault> f);
  // interrupted words a wait cut short by the deadline or a stop, as libcurl words the same cut
  // at the same stage; false for another fault.
  bool interrupted(const ConnFault& f);
};

void FreshPuts::impl::finish(std::uint64_t id, AsyncTransfer::Outcome got) {
  auto it = ops.find(id);
  if (it == ops.end()) return;
  auto o = std::move(it->second);
  ops.erase(it);
  auto done = std::move(o->done);
  o.reset();  // closes the connection
  // Last: done may let go of what holds this.
  done(std::move(got));
}

// For exchanges that end before begin has run: the completion goes through the loop, and is
// dropped if the impl has gone by then.
void FreshPuts::impl::finishSoon(std::uint64_t id, Error err) {
  loop.Post([self = weak_from_this(), id, err = std::move(err)] {
    if (auto s = self.lock()) s->finish(id, TransferError{TransferError::Send, err});
  });
}

void FreshPuts::impl::op::begin(const std::vector<std::string>* known) {
  Conn::Target to{bare, port, std::nullopt, true};
  if (known != nullptr) to.known = *known;
  conn->Dial(std::move(to), [this](std::optional<ConnFault> f) { dialed(std::move(f)); });
}

bool FreshPuts::impl::op::interrupted(const ConnFault& f) {
  if (f.cause == ConnFault::Stopped) {
    fail(Error("request cancelled"));
    return true;
  }
  if (f.cause != ConnFault::Late) return false;
  long ms = msSinceStart();
  switch (f.stage) {
    case ConnStage::name:
      fail(Errorf("Resolving timed out after {} milliseconds", ms));
      break;
    case ConnStage::connect:
      fail(Errorf("Connection timed out after {} milliseconds", ms));
      break;
    case ConnStage::handshake:
      conn->Place().sessions->Forget(conn->Place().place);
      fail(Error("SSL connection timeout"));
      break;
    default:
      fail(Errorf("Operation timed out after {} milliseconds with {} bytes received", ms,
                  got.size()));
      break;
  }
  return true;
}

// As with libcurl, a connection that no address took names no address's own failure, unless
// no socket could be made: that is this process's fault, not the server's.
void FreshPuts::impl::op::dialed(std::optional<ConnFault> f) {
  if (!f) {
    if (!tls) {
      return conn->Write(std::move(request),
                         [this](std::optional<ConnFault> f) { written(std::move(f)); });
    }
    TLSPeer peer{sessions->Context(TLSSessions::Stack::Trap),
                 bare,
                 sessions->CheckCert(),
                 {sessions->Sessions(TLSSessions::Stack::Trap), host + ":" + port}};
    return conn->Handshake(std::move(peer),
                           [this](std::optional<ConnFault> f) { handshaken(std::move(f)); });
  }
  if (interrupted(*f)) return;
  switch (f->cause) {
    case ConnFault::NotFound:
      return fail(Worded(bare, std::move(f->lookup)).error());
    case ConnFault::Unreachable: {
      Error why("Couldn't connect to server");
      const auto& noSocket = conn->NoSocketError();
      return fail(Errorf("Failed to connect to {} port {} after {} ms: {}", bare, port,
                         msSinceStart(), noSocket ? Errorf("{}: {}", why, *noSocket) : why));
    }
    default:
      return fail(f->err);
  }
}

void FreshPuts::impl::op::handshaken(std::optional<ConnFault> f) {
  if (!f)
    return conn->Write(std::move(request),
                       [this](std::optional<ConnFault> f) { written(std::move(f)); });
  if (interrupted(*f)) return;
  if (f->cause == ConnFault::Setup) return fail(Errorf("OpenSSL: {}", f->err));
  // The next handshake with the place starts afresh.
  conn->Place().sessions->Forget(conn->Place().place);
  long verify = SSL_get_verify_result(conn->TLS());
  if (sessions->CheckCert() && verify != X509_V_OK) {
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return fail(Errorf(
          "SSL: no alternative certificate subject name matches target host name '{}'", bare));
    return fail(Errorf("SSL certificate problem: {}", X509_verify_cert_error_string(verify)));
  }
  fail(Errorf("{} in connection to {}:{} ", f->err, bare, port));
}

void FreshPuts::impl::op::written(std::optional<ConnFault> f) {
  if (f) {
    if (!interrupted(*f)) fail(f->err);
    return;
  }
  ConnReader head;
  head.room = [this] { return MaxHead + 1 - std::min(got.size(), MaxHead); };
  head.got = [this](const ConnRead& r) -> ConnReader::Verdict {
    switch (r.kind) {
      case ConnRead::Wait:
        return {};
      case ConnRead::Failed:
        return {true, r.err};
      case ConnRead::End:
        // A close, with close_notify or without, is the end of what the server sends.
        if (got.empty()) return {true, Error("Empty reply from server")};
        return {true, Error("connection closed before the end of the response header")};
      case ConnRead::Data:
        break;
    }
    got.append(r.data);
    while (true) {
      auto h = ParseHead(got);
      if (h.state == HeadOutcome::More) return {};
      if (h.state == HeadOutcome::Bad) return {true, Error(h.why)};
      // An interim answer (not a switch of protocols) is followed by the real one.
      if (h.r.code >= 100 && h.r.code < 200 && h.r.code != 101) {
        got.erase(0, h.used);
        continue;
      }
      answer = std::move(h.r);
      return {true, std::nullopt};
    }
  };
  conn->Read(std::move(head), [this](std::optional<ConnFault> f) { read(std::move(f)); });
}

void FreshPuts::impl::op::read(std::optional<ConnFault> f) {
  if (!f) return owner->finish(id, std::move(answer));
  if (!interrupted(*f)) fail(f->err);
}

FreshPuts::FreshPuts(loop::EventLoop& loop, LookUpHelpers& helpers, TrustSettings& trust)
    : p(std::make_shared<impl>(loop, helpers, trust)) {}

FreshPuts::~FreshPuts() {
  // Dropped uncalled; their connections, watches and timers go with them.
  p->ops.clear();
}

// Counts exchanges that are posted but not yet begun. An exchange is no longer counted when its
// completion runs.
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
  o->conn = std::make_unique<Conn>(
      s.loop, s.helpers, ctx, ConnLabels{"OpenSSL SSL_connect", "Send failure", "Recv failure"});
  o->start = o->conn->Now();
  o->host = *chk->host;
  o->bare = o->host.front() == '[' ? o->host.substr(1, o->host.size() - 2) : o->host;
  o->port = *chk->port;
  o->tls = tls;
  o->sessions = chk->sessions;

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
  op.conn->SetDeadline(op.start + std::chrono::ceil<Clock::duration>(req.timeout));
  std::weak_ptr<impl> self = p;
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
