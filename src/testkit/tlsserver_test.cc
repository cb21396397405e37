/*
 * Tests the TLS server with an OpenSSL client and a bare TCP socket. Clients run on the test
 * thread while the server works on its own, so each test waits for the matching count before it
 * relies on what the server has seen.
 */
#include "testkit/tlsserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvane::testkit {
namespace {

int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// send makes one blocking TLS connection that verifies against roots, then writes text.
bool send(const TLSServer& srv, const char* sni, const std::string& text) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_cert_store(ctx, srv.Roots()->Store());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  int s = connectTo(srv.Port());
  SSL_set_fd(ssl, s);
  if (sni != nullptr) SSL_set_tlsext_host_name(ssl, sni);
  bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
                                         static_cast<int>(text.size());
  // Sends close_notify without waiting for the server's, which is enough to end its read loop.
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(s);
  return ok;
}

TEST(TLSServer, RecordsEachConnectionsBytesAndServerName) {
  TLSServer srv;
  ASSERT_TRUE(send(srv, "localhost", "a b 1\n"));
  ASSERT_TRUE(send(srv, nullptr, "second\n"));
  // send returning does not mean the server has read everything; the records exist only after this
  // wait.
  ASSERT_TRUE(srv.WaitConns(2));
  auto conns = srv.Conns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].handshakeOK);
  EXPECT_EQ(conns[0].serverName, "localhost");
  EXPECT_EQ(conns[0].received, "a b 1\n");
  EXPECT_EQ(conns[1].serverName, "");
  EXPECT_EQ(conns[1].received, "second\n");
}

TEST(TLSServer, SelfSignedIsNotTrustedByItsRoots) {
  TLSServer srv({.selfSigned = true});
  // The client rejects the certificate during SSL_connect, so the server's side of the handshake
  // fails as well.
  EXPECT_FALSE(send(srv, "localhost", "x\n"));
  ASSERT_TRUE(srv.WaitConns(1));
  EXPECT_FALSE(srv.Conns()[0].handshakeOK);
}

TEST(TLSServer, StalledHandshakeAcceptsButNeverAnswers) {
  TLSServer srv({.stallHandshake = true});
  int s = connectTo(srv.Port());
  // connect succeeds from the backlog alone, so acceptance needs its own wait.
  ASSERT_TRUE(srv.WaitAccepted(1));
  // Not a TLS message, but a stalled server only counts the bytes and never parses them.
  ASSERT_EQ(::send(s, "hello", 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(srv.WaitHandshakesStarted(1));
  // 200000 microseconds, so recv gives up after 0.2 s.
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(s, &c, 1, 0), -1);  // nothing comes back before the receive limit
  ::close(s);
  // Stalled connections are never served and so leave no record.
  EXPECT_TRUE(srv.Conns().empty());
}

}  // namespace
}  // namespace corvane::testkit
