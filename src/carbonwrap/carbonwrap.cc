#include "carbonwrap/carbonwrap.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/deleter.h"

namespace corvane::carbonwrap {
namespace {

using Clock = std::chrono::steady_clock;

using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// fd closes a descriptor on every way out.
class fd {
 public:
  explicit fd(int n = -1) : n(n) {}
  ~fd() {
    if (n >= 0) ::close(n);
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  int get() const { return n; }
  int release() { return std::exchange(n, -1); }

 private:
  int n;
};

struct hostPort {
  std::string host;
  std::string port;
  bool hasPort = false;
};

// splitHostPort takes "host:port", "[v6]:port", a bare host or a bare IPv6 literal.
hostPort splitHostPort(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos) {
      hostPort hp{addr.substr(1, close - 1), "", false};
      if (close + 1 < addr.size() && addr[close + 1] == ':') {
        hp.port = addr.substr(close + 2);
        hp.hasPort = true;
      }
      return hp;
    }
    return {addr, "", false};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return {addr, "", false};
  return {addr.substr(0, colon), addr.substr(colon + 1), true};
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string errnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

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

const Error deadlineExceeded{"deadline exceeded"};
const Error operationCancelled{"operation cancelled"};

// wait blocks until fd is ready for events, the deadline passes or cancelFd is signalled.
std::optional<Error> wait(int sock, short events, int cancelFd, Clock::time_point deadline) {
  pollfd fds[2] = {{sock, events, 0}, {cancelFd, POLLIN, 0}};
  nfds_t n = cancelFd >= 0 ? 2 : 1;
  while (true) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return deadlineExceeded;
    // Rounded up so that a sub-millisecond remainder still sleeps.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    if (n == 2 && fds[1].revents != 0) return operationCancelled;
    if (fds[0].revents != 0) return std::nullopt;
  }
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

// lookup is shared with the resolver thread, which may outlive an abandoned send.
struct lookup {
  std::mutex mu;  // guards done, rc, res
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  fd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ~lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

using addrList = std::vector<sockaddr_storage>;

// resolve turns a host into addresses. Literals are parsed in place; names go to a thread of
// their own because getaddrinfo cannot be bounded or cancelled.
Result<addrList> resolve(const hostPort& hp, int cancelFd, Clock::time_point deadline) {
  char* end = nullptr;
  unsigned long port = std::strtoul(hp.port.c_str(), &end, 10);
  bool numericPort = !hp.port.empty() && *end == '\0' && port <= 65535;

  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (numericPort && inet_pton(AF_INET, hp.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return addrList{ss};
  }
  if (numericPort && inet_pton(AF_INET6, hp.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return addrList{ss};
  }

  auto st = std::make_shared<lookup>();
  if (st->ready.get() < 0) return Error(errnoText(errno));
  try {
    std::thread([st, host = hp.host, service = hp.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      {
        std::scoped_lock lock(st->mu);
        st->rc = rc;
        st->res = res;
        st->done = true;
      }
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(st->ready.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  if (auto err = wait(st->ready.get(), POLLIN, cancelFd, deadline))
    return Errorf("lookup {}: {}", hp.host, *err);
  std::scoped_lock lock(st->mu);
  if (st->rc != 0) return Errorf("lookup {}: {}", hp.host, gai_strerror(st->rc));
  addrList out;
  for (addrinfo* a = st->res; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  if (out.empty()) return Errorf("lookup {}: no such host", hp.host);
  return out;
}

socklen_t addrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// connectOne makes one non-blocking TCP connection, bounded by the deadline and cancelFd.
Result<int> connectOne(const sockaddr_storage& ss, int cancelFd, Clock::time_point deadline) {
  int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return Error(errnoText(errno));
  fd sock(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), addrLen(ss)) != 0) {
    if (errno != EINPROGRESS) return Error(errnoText(errno));
    if (auto err = wait(s, POLLOUT, cancelFd, deadline)) return *err;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return Error(errnoText(soErr));
  }
  return sock.release();
}

// dial connects to the first address that answers, in the resolver's order.
Result<int> dial(const std::string& address, int cancelFd, Clock::time_point deadline) {
  hostPort hp = splitHostPort(address);
  if (!hp.hasPort) return Errorf("dial tcp {}: missing port in address", address);
  auto addrs = resolve(hp, cancelFd, deadline);
  if (!addrs) return Errorf("dial tcp {}: {}", address, addrs.error());
  std::optional<Error> first;
  for (const auto& a : *addrs) {
    auto s = connectOne(a, cancelFd, deadline);
    if (s) return *s;
    if (!first) first = s.error();
    if (s.error().Is(deadlineExceeded) || s.error().Is(operationCancelled)) break;
  }
  return Errorf("dial tcp {}: {}", address, *first);
}

// tlsConn owns one connection; closing it sends close_notify without waiting for the peer.
struct tlsConn {
  fd sock;
  SSL* ssl = nullptr;
  explicit tlsConn(int s) : sock(s) {}
  ~tlsConn() {
    if (ssl != nullptr) {
      if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
  }
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;
};

// sslError explains why an SSL call failed, the verifier's verdict first.
Error sslError(SSL* ssl, int ret, const char* what) {
  int e = SSL_get_error(ssl, ret);
  int errnoCopy = errno;
  long verify = SSL_get_verify_result(ssl);
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && verify != X509_V_OK)
    return Errorf("{}: certificate verify failed: {}", what, X509_verify_cert_error_string(verify));
  std::string text = opensslText();
  if (!text.empty()) return Errorf("{}: {}", what, text);
  if (e == SSL_ERROR_SYSCALL && errnoCopy != 0) return Errorf("{}: {}", what, errnoText(errnoCopy));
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

constexpr std::chrono::seconds maxTimeout{std::chrono::hours(24 * 365 * 100)};

Clock::time_point deadlineAfter(std::uint64_t timeout) {
  auto d = std::chrono::seconds(std::min<std::uint64_t>(timeout, maxTimeout.count()));
  return Clock::now() + d;
}

}  // namespace

struct CarbonClient::tlsConfig {
  SSLCtxPtr ctx;
  std::string serverName;
  bool serverIsIP = false;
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
  SSLCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c || socketMethod() == nullptr) {
    tls->setupError = Errorf("creating the TLS context: {}", opensslText());
    return;
  }
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_OFF);
  // One shared, read-only store: set1 takes a reference instead of copying the roots.
  SSL_CTX_set1_cert_store(c.get(), rootca->Store());
  if (checkCert) {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = tls->serverIsIP ? X509_VERIFY_PARAM_set1_ip_asc(param, tls->serverName.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, tls->serverName.c_str(), 0);
    if (ok != 1 || tls->serverName.empty()) {
      tls->setupError = Errorf("no usable server name in {:?}", this->checkAddress);
      return;
    }
  } else {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
  tls->ctx = std::move(c);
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
  fd cancel(ctx.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (ctx.stop_possible() && cancel.get() < 0)
    return Errorf("error dialing carbon broker: {}", Error(errnoText(errno)));
  auto signal = [fd = cancel.get()]() noexcept {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  };
  std::optional<std::stop_callback<decltype(signal)>> onStop;
  if (cancel.get() >= 0) onStop.emplace(ctx, signal);

  auto sock = dial(address, cancel.get(), deadline);
  if (!sock) return Errorf("error dialing carbon broker: {}", sock.error());
  tlsConn conn(*sock);
  conn.ssl = SSL_new(tls->ctx.get());
  BIO* bio = conn.ssl != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr)
    return Errorf("error dialing carbon broker: {}", Error("tls: " + opensslText()));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*sock)));
  SSL_set_bio(conn.ssl, bio, bio);
  if (!tls->serverIsIP && !tls->serverName.empty())
    SSL_set_tlsext_host_name(conn.ssl, tls->serverName.c_str());

  auto hs = drive(conn.ssl, *sock, cancel.get(), deadline, "tls handshake",
                  [&] { return SSL_connect(conn.ssl); });
  if (!hs) return Errorf("error dialing carbon broker: {}", hs.error());

  auto writeDeadline = deadlineAfter(timeout);
  auto n = drive(conn.ssl, *sock, cancel.get(), writeDeadline, "write",
                 [&] { return SSL_write(conn.ssl, line->data(), static_cast<int>(line->size())); });
  if (!n) return Errorf("error writing payload to carbon broker: {}", n.error());
  if (static_cast<size_t>(*n) != line->size()) return BytesWrittenDoNotMatchPayloadError;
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
