// HTTPServer: a loopback HTTP/1.1 peer for the clients' tests. It listens on 127.0.0.1 at a free
// port, plain or TLS with throwaway certificates (offering session resumption), records every
// request as it arrived on the wire and answers each one with the configured answer (or late, or
// never). One request per connection, and the answer closes it, unless keepAlive is set. Runs on
// its own threads and stops in its destructor. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/certpool.h"
#include "testkit/certs.h"

namespace corvane::testkit {

// HTTPRequest is one request as the peer read it.
struct HTTPRequest {
  std::string requestLine;                                   // "PUT /t?a=b HTTP/1.1"
  std::string method;                                        // "PUT"
  std::string target;                                        // "/t?a=b", as sent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  std::string raw;  // request line, headers and body, byte for byte

  // Header is the first value of the named header (any case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // HeaderNames lists the header names in the order they were sent.
  std::vector<std::string> HeaderNames() const;
};

// HTTPAnswer is what the peer sends back. Content-Length and "Connection: close" are added.
struct HTTPAnswer {
  std::string status = "200 OK";  // code and reason phrase, sent after "HTTP/1.1 "
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};   // wait this long before answering
  bool never = false;                   // read the request, then hold the connection silently
  std::optional<size_t> contentLength;  // announce this length instead of the body's, then close
  std::optional<std::string> raw;       // send these bytes instead of a built answer, then close
  bool hold = false;                    // after the answer, keep the connection open silently

  // Status makes an answer with the code and its usual reason phrase ("404 Not Found").
  static HTTPAnswer Status(int code);
  // Line makes an answer with the status line's text as given ("404 Gone Fishing").
  static HTTPAnswer Line(std::string status);
  // Never makes an answer that never comes.
  static HTTPAnswer Never();
  // Raw makes an answer of exactly these bytes, whatever they are.
  static HTTPAnswer Raw(std::string bytes);
};

struct HTTPServerOptions {
  bool tls = true;
  bool selfSigned = false;  // serve the self-signed certificate instead of the CA-signed one
  std::vector<std::string> dnsNames{"localhost"};  // names the certificates are valid for
  std::vector<std::string> ips{"127.0.0.1"};
  std::string commonName;  // the certificates' common name; empty: the first DNS name
  int port = 0;            // listen here; 0: a free port
  bool keepAlive = false;  // built answers keep the connection open for the next request
  int maxTLS = 0;          // the highest TLS version offered (TLS1_2_VERSION); 0: OpenSSL's
  // singleUseSessions keeps sessions on the server and takes each TLS 1.3 one once, as servers
  // that guard against replays do; otherwise sessions are tickets taken again and again.
  bool singleUseSessions = false;
};

class HTTPServer {
 public:
  // HTTPServer answers every request with code and its usual reason phrase, over TLS.
  explicit HTTPServer(int code = 200, HTTPServerOptions opts = {});
  explicit HTTPServer(HTTPAnswer answer, HTTPServerOptions opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Plain makes options for a server without TLS.
  static HTTPServerOptions Plain() {
    HTTPServerOptions o;
    o.tls = false;
    return o;
  }

  // SetAnswer changes the answer for requests read from now on.
  void SetAnswer(HTTPAnswer answer);

  int Port() const { return port; }
  // URL is "http(s)://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;
  // Roots is a pool holding only the CA that signed the server's certificate.
  std::shared_ptr<const CertPool> Roots() const { return roots; }
  const Certs& Certificates() const { return certs; }

  // Requests returns the requests read so far, in arrival order.
  std::vector<HTTPRequest> Requests() const;
  // Connections is the number of connections accepted so far (TLS handshakes that failed too).
  int Connections() const;
  // Resumed is the number of TLS handshakes so far that resumed an earlier session.
  int Resumed() const;
  // DropIdle closes the kept-alive connections that are waiting for their next request, as a
  // server does when they have been idle too long, and returns how many there were.
  int DropIdle();
  // WaitForRequests waits until n requests were read; false at the deadline.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // WaitForClosed waits until n connections have ended (answered, or closed by the client);
  // false at the deadline.
  bool WaitForClosed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void start();
  void acceptLoop();
  void serve(int fd);

  HTTPServerOptions opts;
  Certs certs;
  std::shared_ptr<const CertPool> roots;
  void* sslctx = nullptr;  // SSL_CTX*, only with TLS
  int listenfd = -1;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  HTTPAnswer answer;
  std::vector<HTTPRequest> requests;
  int accepted = 0;
  int closed = 0;
  int resumed = 0;
  std::set<int> idle;  // kept-alive connections waiting for their next request
  bool stopping = false;
  std::set<int> open;  // connection sockets, shut down when stopping
  std::vector<std::thread> workers;
  std::vector<std::thread::id> finished;  // workers that are done and may be joined
  std::thread acceptor;
};

}  // namespace corvane::testkit
