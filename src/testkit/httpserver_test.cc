/*
 * Drives HTTPServer over plain sockets with hand-written bytes, so the tests can compare exactly
 * what goes over the wire in both directions. Most go through exchange, which sends one request
 * and collects bytes until the server closes. The last test holds its own socket instead, because
 * it has to outlive the server.
 */
#include "testkit/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;

// exchange sends raw bytes to the plain server and returns all it answers before closing.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 10 s limit applies to each wait, not to the whole exchange. The loop normally ends when
  // the server closes, so the answer under test must be one that closes the connection.
  while (::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(HTTPServer, RecordsTheRequestAndSendsTheAnswer) {
  HTTPAnswer answer = HTTPAnswer::Status(404);
  answer.headers = {{"X-One", "1"}};
  answer.body = "gone";
  HTTPServer server(answer, HTTPServer::Plain());
  EXPECT_EQ(server.URL("/t?a=1"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/t?a=1");

  // The lower-case content-length checks that the server finds the length in any case; if it did
  // not, the body would be recorded as empty.
  std::string sent = "PUT /t?a=1 HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\nB: two\r\n\r\nhello";
  EXPECT_EQ(exchange(server.Port(), sent),
            "HTTP/1.1 404 Not Found\r\nX-One: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
            "gone");

  // Returns at once, since the request is recorded before its answer is sent.
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.requestLine, "PUT /t?a=1 HTTP/1.1");
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/t?a=1");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.HeaderNames(), (std::vector<std::string>{"Host", "content-length", "B"}));
  EXPECT_EQ(req.Header("Content-Length"), "5");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_EQ(req.body, "hello");
  EXPECT_EQ(req.raw, sent);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPServer, RawAnswerIsSentByteForByte) {
  // Cut off inside a header name, so anything the server added or completed would show.
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Ty";
  HTTPServer server(HTTPAnswer::Raw(bytes), HTTPServer::Plain());
  EXPECT_EQ(exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n"), bytes);
}

TEST(HTTPServer, DelayedAnswerArrivesAfterTheDelay) {
  HTTPAnswer answer = HTTPAnswer::Status(200);
  answer.delay = 300ms;
  HTTPServer server(answer, HTTPServer::Plain());
  auto start = std::chrono::steady_clock::now();
  std::string got = exchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
  // The clock starts before connecting, so a slow machine can only lengthen the time; that is why
  // only a lower bound is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HTTPServer, SilentServerStopsPromptlyWithAConnectionOpen) {
  // Made outside the block so that it is still open when the server is destroyed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto start = std::chrono::steady_clock::now();
  {
    HTTPAnswer answer;
    answer.never = true;
    HTTPServer server(answer, HTTPServer::Plain());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // Makes sure the request has been read before the server stops. Closing a socket with unread
    // bytes can reset the connection, and recv below would then return -1 instead of 0.
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
  }
  // The destructor joins the worker, whose wait has no timeout, so this holds only if stopping
  // wakes it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without an answer
  ::close(fd);
}

}  // namespace
}  // namespace corvane::testkit
