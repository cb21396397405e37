#include "carbonwrap/carbonwrap.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/deleter.h"
#include "base/os.h"
#include "carbonwrap/dial.h"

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

// tlsConn owns one connection; closing it sends close_notify without waiting for the peer.
struct tlsConn {
  UniqueFd sock;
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
  UniqueFd cancel(ctx.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (ctx.stop_possible() && cancel.get() < 0)
    return Errorf("error dialing carbon broker: {}", Error(ErrnoText(errno)));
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
