// TLSServer is a loopback TLS peer for client tests: it listens on 127.0.0.1 at a free port,
// presents a throwaway certificate, and records what each connection sent and the server name
// it asked for. Serves one connection at a time on its own thread; stops in its destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/certpool.h"
#include "testkit/certs.h"

namespace corvane::testkit {

// What the server does once the client sent its close (close_notify): close too, keep the
// connection open sending nothing, or keep sending, each until the client hangs up.
enum class AfterClose { close, hold, stream };

struct TLSServerOptions {
  bool selfSigned = false;      // present the self-signed certificate, not the CA-signed one
  bool stallHandshake = false;  // take TCP connections but never answer a handshake
  bool tickets = false;         // hand out sessions to resume with (TLS 1.3 tickets)
  bool chatter = false;         // keep sending after the handshake until the client goes
  // Not zero: no ticket in the handshake, one this long after the client's close instead.
  std::chrono::milliseconds ticketDelay{0};
  AfterClose afterClose = AfterClose::close;
  // Refuse a client that presents no certificate; then read what it still sends until it hangs
  // up, unless closeOnRefusal (the refusal may then race the client's writes).
  bool requireClientCert = false;
  bool closeOnRefusal = false;
  bool tls12 = false;  // speak TLS 1.2 at most
  int port = 0;        // listen here; 0: a free port
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
};

class TLSServer {
 public:
  struct Conn {
    bool handshakeOK = false;
    bool resumed = false;       // the handshake resumed an earlier session
    std::string serverName;     // SNI the client sent; empty when it sent none
    std::string received;       // bytes read until the client closed
    std::string error;          // why the handshake or the read failed
    bool clientClosed = false;  // the client sent close_notify
    // When the delayed ticket went out; zero when none did.
    std::chrono::steady_clock::time_point ticketSent{};
    // With AfterClose hold or stream: from the client's close to its hanging up.
    std::chrono::steady_clock::duration lingered{};
  };

  explicit TLSServer(TLSServerOptions opts = {});
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int Port() const { return port; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  const Certs& Certificates() const { return certs; }
  // Roots is a pool holding only the CA that signed the server certificate.
  std::shared_ptr<const CertPool> Roots() const { return roots; }

  // Accepted is the number of TCP connections taken so far.
  size_t Accepted() const;
  // WaitAccepted waits until n connections were taken; false at the deadline.
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // WaitHandshakesStarted waits until n stalled connections have sent their first handshake
  // bytes; false at the deadline. Only for stallHandshake.
  bool WaitHandshakesStarted(size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Conns returns the connections that are over, in the order they were taken.
  std::vector<Conn> Conns() const;
  // WaitConns waits until n connections are over; false at the deadline.
  bool WaitConns(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void run();
  Conn serve(int sock);

  TLSServerOptions opts;
  Certs certs;
  std::shared_ptr<const CertPool> roots;
  struct sslState;
  std::unique_ptr<sslState> ssl;
  int listener = -1;
  int stopFd = -1;
  int port = 0;

  mutable std::mutex mu;  // guards accepted, started, conns
  mutable std::condition_variable changed;
  size_t accepted = 0;
  size_t started = 0;
  std::vector<Conn> conns;
  std::thread worker;
};

}  // namespace corvane::testkit
