#include "testkit/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <stdexcept>

#include "base/strconv.h"
#include "testkit/testkit.h"

namespace corvane::testkit {
namespace {

std::string reason(int code) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  // An unlisted code still gets a phrase: 418 gives "418 Status".
  auto it = reasons.find(code);
  return it == reasons.end() ? "Status" : it->second;
}

// conn reads and writes one connection, through TLS when ssl is set.
struct conn {
  // Borrowed: serve closes it, conn does not.
  int fd;
  SSL* ssl = nullptr;

  // read appends what arrives; false on end of stream or error.
  bool read(std::string& into) {
    char buf[16384];
    int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                           : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // One call may take only part of the data, so the loop drops what went out and sends the
      // rest. MSG_NOSIGNAL covers plain sockets only; SSL_write relies on SIGPIPE being ignored in
      // start.
      int n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                             : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// readRequest reads one request with a Content-Length body (or none).
bool readRequest(conn& c, HTTPRequest& req) {
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // The size is checked before each read, so data can pass 1 MiB by at most one 16 KiB buffer.
    if (data.size() > (1 << 20) || !c.read(data)) return false;
  }
  // Keeps the CRLF of the last header line, so each line in head ends in one and the searches
  // below find it.
  std::string_view head(data.data(), end + 2);
  size_t eol = head.find("\r\n");
  req.requestLine = std::string(head.substr(0, eol));
  {
    std::string_view rl = req.requestLine;
    // Splits at the first and the last space, so a target containing spaces stays whole. In "PUT
    // /t?a=1 HTTP/1.1" a is 3 and b is 10, which makes the target the 6 characters from 4. With a
    // single space a equals b and the request is refused.
    size_t a = rl.find(' ');
    size_t b = rl.rfind(' ');
    if (a == std::string_view::npos || b == a) return false;
    req.method = std::string(rl.substr(0, a));
    req.target = std::string(rl.substr(a + 1, b - a - 1));
    req.version = std::string(rl.substr(b + 1));
  }
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    // A line without a colon is left out of headers but still appears in raw.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t length = 0;
  if (req.HasHeader("Content-Length")) {
    // stoul throws when the value does not start with a number or the number is too large; the
    // connection then ends and nothing is recorded.
    try {
      length = std::stoul(req.Header("Content-Length"));
    } catch (const std::exception&) {
      return false;
    }
  }
  // With the blank line's CRLFs starting at 55 and a length of 5, the body starts at 59 and want
  // is 64.
  size_t want = end + 4 + length;
  while (data.size() < want) {
    if (!c.read(data)) return false;
  }
  req.body = data.substr(end + 4, length);
  // Cut at want, so raw holds this request alone even if a read brought in more.
  req.raw = data.substr(0, want);
  return true;
}

}  // namespace

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

// Tells an empty header from an absent one, which Header cannot.
bool HTTPRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

std::vector<std::string> HTTPRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

HTTPAnswer HTTPAnswer::Status(int code) {
  HTTPAnswer a;
  a.status = std::to_string(code) + " " + reason(code);
  return a;
}

HTTPAnswer HTTPAnswer::Line(std::string status) {
  HTTPAnswer a;
  a.status = std::move(status);
  return a;
}

HTTPAnswer HTTPAnswer::Never() {
  HTTPAnswer a;
  a.never = true;
  return a;
}

// An empty string still counts as set: nothing is sent and the connection closes.
HTTPAnswer HTTPAnswer::Raw(std::string bytes) {
  HTTPAnswer a;
  a.raw = std::move(bytes);
  return a;
}

HTTPServer::HTTPServer(int code, HTTPServerOptions o) : HTTPServer(HTTPAnswer::Status(code), o) {}

HTTPServer::HTTPServer(HTTPAnswer a, HTTPServerOptions o)
    : opts(std::move(o)), answer(std::move(a)) {
  // Made for plain servers too, so Roots and Certificates work either way. start comes last
  // because its thread uses these members.
  certs = MakeCerts(opts.dnsNames, opts.ips, opts.commonName);
  roots = certs.Roots();
  start();
}

void HTTPServer::start() {
  // A client that hangs up before the answer is written must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  if (opts.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const KeyPair& kp = opts.selfSigned ? certs.selfSigned : certs.server;
    BIO* cb = BIO_new_mem_buf(kp.certPEM.data(), static_cast<int>(kp.certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(kp.keyPEM.data(), static_cast<int>(kp.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = ctx != nullptr && cert != nullptr && key != nullptr &&
              SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("HTTPServer: cannot set up TLS");
    }
    if (opts.maxTLS != 0) SSL_CTX_set_max_proto_version(ctx, opts.maxTLS);
    // Offering early data turns on OpenSSL's guard against replays: sessions are kept on the
    // server and each is taken once. No client here sends early data.
    if (opts.singleUseSessions) SSL_CTX_set_max_early_data(ctx, 1024);
    sslctx = ctx;
  }

  listenfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  socklen_t len = sizeof addr;
  int on = 1;
  if (listenfd >= 0) ::setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listenfd < 0 || ::bind(listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenfd, 128) != 0 ||
      ::getsockname(listenfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenfd >= 0) ::close(listenfd);
    SSL_CTX_free(static_cast<SSL_CTX*>(sslctx));
    throw std::runtime_error("HTTPServer: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  acceptor = std::thread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer() {
  {
    // Setting stopping and shutting the sockets down under one lock leaves no gap: a connection is
    // either in open already or is closed by acceptLoop when it sees stopping.
    std::scoped_lock lock(mu);
    stopping = true;
    // Unblocks accept, reads and the silent waits of never-answering connections.
    ::shutdown(listenfd, SHUT_RDWR);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
  cv.notify_all();
  // Joined first, since only the acceptor adds workers.
  acceptor.join();
  std::vector<std::thread> all;
  {
    // The threads are moved out and joined without the lock, because serve needs mu to finish.
    std::scoped_lock lock(mu);
    all.swap(workers);
  }
  for (auto& t : all) t.join();
  ::close(listenfd);
  SSL_CTX_free(static_cast<SSL_CTX*>(sslctx));
}

void HTTPServer::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::thread> done;  // finished workers: they no longer need the lock
    std::scoped_lock lock(mu);
    // Finished workers are collected only when accept returns, so they stay in workers until the
    // next connection or the stop. Joining under mu is brief: a worker reports itself in its last
    // locked step.
    for (auto id : finished) {
      auto it = std::find_if(workers.begin(), workers.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == workers.end()) continue;
      done.push_back(std::move(*it));
      workers.erase(it);
    }
    finished.clear();
    for (auto& t : done) t.join();
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    ++accepted;
    open.insert(fd);
    // Started under mu, so a worker cannot report itself finished before it is in workers.
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

// Owns fd from handshake to close. ok turns false once the connection can't be used further, and
// the cleanup below runs in either case.
void HTTPServer::serve(int fd) {
  conn c{fd};
  SSL* ssl = nullptr;
  bool ok = true;
  if (sslctx != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslctx));
    SSL_set_fd(ssl, fd);
    // Done on the worker, so a slow client does not hold up accept. A failed handshake skips the
    // loop but still counts as closed.
    ok = SSL_accept(ssl) == 1;
    c.ssl = ssl;
    if (ok && SSL_session_reused(ssl) == 1) {
      std::scoped_lock lock(mu);
      ++resumed;
    }
  }
  for (bool first = true; ok; first = false) {
    // A new connection is not idle before its first request, so DropIdle leaves it alone.
    if (!first) {
      std::scoped_lock lock(mu);
      if (stopping) break;
      idle.insert(fd);
    }
    HTTPRequest req;
    ok = readRequest(c, req);
    HTTPAnswer a;
    {
      std::scoped_lock lock(mu);
      idle.erase(fd);
      if (ok) {
        // Recorded and paired with its answer in one step, so a SetAnswer made after
        // WaitForRequests returns cannot change this reply.
        requests.push_back(req);
        a = answer;
      }
    }
    cv.notify_all();
    if (ok && (a.never || a.delay.count() > 0)) {
      // Waits for the delay, the client going away, or the server stopping, whichever is first.
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, a.never ? -1 : static_cast<int>(a.delay.count()));
      // Only a timeout, 0, leads to an answer. With never the timeout is infinite, so any return
      // ends the connection.
      ok = n == 0;
    }
    if (!ok) break;
    bool again = opts.keepAlive && !a.raw && !a.hold;
    std::string out;
    if (a.raw) {
      out = *a.raw;
    } else {
      out = "HTTP/1.1 " + a.status + "\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      // The body "gone" announces 4; with contentLength set to 10 it announces 10 and still sends
      // 4 bytes.
      out += "Content-Length: " + std::to_string(a.contentLength.value_or(a.body.size())) + "\r\n" +
             (again ? "" : "Connection: close\r\n") + "\r\n";
      out += a.body;
    }
    ok = c.write(out);
    if (ok && a.hold) {
      // Until the client goes away or the server stops.
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) == 1) {
        char buf[4096];
        if (ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) <= 0
                           : ::recv(fd, buf, sizeof buf, 0) <= 0)
          break;
      }
      // Skips the TLS closing message, as the connection is already over.
      ok = false;
    }
    if (!again) break;
  }
  if (ok && ssl != nullptr) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  {
    // Closing under the same lock as the erase keeps the destructor and DropIdle from shutting
    // down a descriptor number that has been reused.
    std::scoped_lock lock(mu);
    idle.erase(fd);
    open.erase(fd);
    ::close(fd);
    ++closed;
    finished.push_back(std::this_thread::get_id());
  }
  cv.notify_all();
}

int HTTPServer::Resumed() const {
  std::scoped_lock lock(mu);
  return resumed;
}

int HTTPServer::DropIdle() {
  std::scoped_lock lock(mu);
  // Only wakes the worker, which closes the socket and leaves idle itself; a second call right
  // away may count it again.
  for (int fd : idle) ::shutdown(fd, SHUT_RDWR);
  return static_cast<int>(idle.size());
}

void HTTPServer::SetAnswer(HTTPAnswer a) {
  std::scoped_lock lock(mu);
  answer = std::move(a);
}

std::string HTTPServer::URL(const std::string& path) const {
  return std::string(opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::scoped_lock lock(mu);
  return requests;
}

int HTTPServer::Connections() const {
  std::scoped_lock lock(mu);
  return accepted;
}

bool HTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  // n is a total since the server started, as requests is not cleared.
  return WaitUntil(mu, cv, limit, [&] { return requests.size() >= n; });
}

bool HTTPServer::WaitForClosed(int n, std::chrono::milliseconds limit) const {
  // Failed handshakes count here too.
  return WaitUntil(mu, cv, limit, [&] { return closed >= n; });
}

}  // namespace corvane::testkit
