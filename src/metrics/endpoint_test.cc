#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/encoding.h"
#include "metrics/text.h"

namespace corvane::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const TargetLabels east{"b1", "east", "ops", "httptrap"};

std::string createdSeries(const TargetLabels& t) {
  return fmt::format(
      "corvane_canaries_created_total{{broker_cn=\"{}\",broker_name=\"{}\",ingestion_type=\"{}\","
      "monitor_account=\"{}\"}}",
      t.BrokerCN, t.BrokerName, t.IngestionType, t.MonitorAccount);
}

// dial connects from the loopback address from to 127.0.0.1:port; reads time out after ten
// seconds.
int dial(std::uint16_t port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// request sends a raw request head and returns the whole answer.
std::string request(std::uint16_t port, const std::string& head, const char* from = "127.0.0.1") {
  int fd = dial(port, from);
  (void)!::write(fd, head.data(), head.size());
  auto out = readAll(fd);
  ::close(fd);
  return out;
}

std::string get(std::uint16_t port, const std::string& path, const char* from = "127.0.0.1") {
  return request(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
}

// closedWithin waits up to limit for the server to end the connection fd.
bool closedWithin(int fd, milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// trickler sends one byte of a request head to each of its connections every period, until it
// is destroyed or has sent limit bytes to each.
class trickler {
 public:
  trickler(std::vector<int> fds, milliseconds period, int limit = 30)
      : thread([=, this](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any never;
          std::unique_lock lock(mu);
          for (int i = 0; i < limit; ++i) {
            for (int fd : fds) (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
            if (never.wait_for(lock, stop, period, [] { return false; }), stop.stop_requested())
              return;
          }
        }) {}

 private:
  std::jthread thread;
};

// big is a registry whose text is several megabytes, more than the sockets buffer.
std::shared_ptr<Registry> big() {
  auto reg = NewRegistry({});
  for (int i = 0; i < 5000; ++i)
    reg->ForTarget({fmt::format("broker-{}", i), "n", fmt::format("acct-{}", i % 50), "carbon"})
        ->Created();
  return reg;
}

TEST(Endpoint, ServesMetricsAndRefusesATakenPort) {
  auto reg = NewRegistry({"1", "c", "b"});
  reg->ForTarget(east)->Created();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();
  ASSERT_NE(port, 0);
  auto answer = get(port, "/metrics");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(createdSeries(east) + " 1\n"), std::string::npos);
  EXPECT_NE(answer.find("\nprocess_open_fds "), std::string::npos);

  auto taken = Listen("127.0.0.1", port, NewRegistry({}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(),
            fmt::format("cannot listen on 127.0.0.1:{}: Address already in use", port));

  // Stopped with its owner: the port is free again.
  ep->reset();
  auto again = Listen("127.0.0.1", port, reg);
  EXPECT_TRUE(again) << again.error();
}

// The start's check gives Listen's own error for an address Listen refuses, tells a taken port
// from the rest, and holds nothing afterwards.
TEST(Endpoint, CheckListenAgreesWithListenAndLetsGo) {
  auto ep = Listen("127.0.0.1", 0, NewRegistry({}));
  ASSERT_TRUE(ep) << ep.error();
  auto taken = (*ep)->Port();
  struct {
    std::string host;
    std::uint16_t port;
    bool inUse;
  } cases[] = {
      {"127.0.0.1", taken, true},
      {"192.0.2.1", 9464, false},  // not this machine's
      {"localhost", 9464, false},  // not an IPv4 address
  };
  for (const auto& c : cases) {
    std::string label = fmt::format("{}:{}", c.host, c.port);
    bool inUse = !c.inUse;
    auto checked = CheckListen(c.host, c.port, &inUse);
    auto listened = Listen(c.host, c.port, NewRegistry({}));
    ASSERT_TRUE(checked) << label;
    ASSERT_FALSE(listened) << label;
    EXPECT_EQ(checked->Text(), listened.error().Text()) << label;
    EXPECT_EQ(inUse, c.inUse) << label;
  }

  // A free port passes and stays free: the check holds nothing.
  ep->reset();
  bool inUse = true;
  EXPECT_FALSE(CheckListen("127.0.0.1", taken, &inUse));
  EXPECT_FALSE(inUse);
  auto again = Listen("127.0.0.1", taken, NewRegistry({}));
  EXPECT_TRUE(again) << again.error();
}

// manyFields is n header lines of size bytes each, CRLF included.
std::string manyFields(int n, std::size_t size) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("X-{:03}: {}\r\n", i, std::string(size - 9, 'a'));
  return out;
}

TEST(Endpoint, AnswersOnlyGetMetrics) {
  auto reg = NewRegistry({});
  reg->ForTarget(east)->Created();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  struct {
    std::string head;
    std::string status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      // A control byte in the path, sent or encoded, is no path: the decoded one would stop at
      // a NUL and read as /metrics.
      {"GET /metrics%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics%00.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /met%0arics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics%1F HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics%7f HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /metrics%00 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Encoded printable bytes and a control byte in the query are still a path.
      {"GET /%6detrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics%2 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      // A line without a space (a TLS handshake, binary) is closed at once, without an answer;
      // other text that is no request line gets 400.
      {"hello\r\n\r\n", ""},
      {"hello world\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // The server takes a bare LF as a line end, as HTTP/1.1 lets a recipient do.
      {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics HTTP/1.1\r\nHost: x\n\r\n", "HTTP/1.1 200 OK\r\n"},
      // The head and about 60 bytes per field share the connection's 16 KB: one long field may
      // nearly fill it, many short ones fill it sooner.
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(15000, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /metrics HTTP/1.1\r\n" + manyFields(100, 110) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    auto start = steady_clock::now();
    auto answer = request((*ep)->Port(), c.head);
    EXPECT_TRUE(answer.starts_with(c.status))
        << c.head.substr(0, 40) << " -> " << answer.substr(0, 200);
    EXPECT_LT(steady_clock::now() - start, seconds(3))
        << c.head.substr(0, 40) << ": answered at once, not after the head deadline";
    if (c.status.empty()) {
      EXPECT_EQ(answer, "") << c.head;
      continue;
    }
    auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    std::string head = answer.substr(0, body + 2);
    if (c.status.find("200") != std::string::npos) {
      EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos)
          << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << "the text as it is";
      EXPECT_NE(answer.find(createdSeries(east) + " 1\n"), std::string::npos);
      EXPECT_TRUE(answer.ends_with("\n") && answer.find("\nprocess_threads ") != std::string::npos)
          << "the whole text";
    }
    if (c.status.find("405") != std::string::npos) {
      EXPECT_NE(head.find("\r\nAllow: GET\r\n"), std::string::npos) << head;
    }
  }
}

// gunzip inflates one whole gzip stream; nothing when it is broken, cut short or followed by more.
std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// steady is a scrape's text with the process's own samples blanked: they move between scrapes.
std::string steady(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto end = std::min(text.find('\n', at), text.size());
    auto line = text.substr(at, end - at);
    out += line.starts_with("process_") ? line.substr(0, line.find(' ')) : line;
    out += '\n';
    at = end + 1;
  }
  return out;
}

struct answer {
  std::string head;  // the status line and fields, each line ending in CRLF
  std::string body;
};

answer split(const std::string& a) {
  auto end = a.find("\r\n\r\n");
  if (end == std::string::npos) return {a, ""};
  return {a.substr(0, end + 2), a.substr(end + 4)};
}

// A scrape is gzip when its Accept-Encoding takes gzip, and then inflates to the text the same
// scrape has without it; otherwise it is the text as it is. Several megabytes of text, so the
// stream spans many pieces of the text and many reads of the server.
TEST(Endpoint, CompressesTheScrapeWhenTheClientTakesGzip) {
  auto reg = big();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();
  auto scrape = [&](const std::string& fields) {
    return split(request(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"));
  };
  auto plain = scrape("");
  ASSERT_TRUE(plain.head.starts_with("HTTP/1.1 200 OK\r\n")) << plain.head;
  ASSERT_GT(plain.body.size(), 4u << 20);
  EXPECT_EQ(steady(plain.body), steady(Text(*reg))) << "the text as it is";
  struct {
    const char* fields;
    bool gzip;
  } cases[] = {
      {"Accept-Encoding: gzip\r\n", true},  // what Prometheus sends
      {"Accept-Encoding: gzip, deflate, br\r\n", true},
      {"Accept-Encoding: br;q=1.0, GZip;q=0.5\r\n", true},
      {"Accept-Encoding: x-gzip\r\n", true},
      {"Accept-Encoding: *\r\n", true},
      {"Accept-Encoding: gzip;q=0.001\r\n", true},
      {"Accept-Encoding: gzip ; Q=1\r\n", true},
      {"Accept-Encoding: gzip;level=1\r\n", true},  // a parameter other than the weight
      {"Accept-Encoding: ,, gzip ,\r\n", true},
      {"Accept-Encoding: deflate\r\nAccept-Encoding: gzip\r\n", true},  // one list
      {"Accept-Encoding: gzip;q=0, x-gzip\r\n", true},
      {"", false},
      {"Accept-Encoding:\r\n", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: deflate, br\r\n", false},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: gzip;q=0.000\r\n", false},
      {"Accept-Encoding: *;q=0\r\n", false},
      {"Accept-Encoding: *, gzip;q=0\r\n", false},  // named, gzip's own weight counts
      {"Accept-Encoding: gzip;q=1.5\r\n", false},   // not a weight: the element is ignored
      {"Accept-Encoding: gzip;q=0.5000\r\n", false},
      {"Accept-Encoding: gzip;q=\r\n", false},
      {"Accept-Encoding: gzipx, xgzip, gz\r\n", false},
      {"Accept-Encoding: identity;q=1, \"gzip\"\r\n", false},
      {"X-Accept-Encoding: gzip\r\n", false},
  };
  for (const auto& c : cases) {
    auto got = scrape(c.fields);
    ASSERT_TRUE(got.head.starts_with("HTTP/1.1 200 OK\r\n")) << c.fields << got.head;
    EXPECT_NE(got.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << c.fields << got.head;
    EXPECT_NE(got.head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos)
        << c.fields << got.head;
    EXPECT_EQ(got.head.find("Content-Length"), std::string::npos) << c.fields << got.head;
    bool gzipped = got.head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
    EXPECT_EQ(gzipped, c.gzip) << c.fields << got.head;
    EXPECT_EQ(got.head.find("Content-Encoding") != std::string::npos, c.gzip) << c.fields;
    if (!c.gzip) {
      EXPECT_EQ(steady(got.body), steady(plain.body)) << c.fields;
      continue;
    }
    auto text = gunzip(got.body);
    ASSERT_TRUE(text) << c.fields << ": a whole gzip stream";
    EXPECT_EQ(steady(*text), steady(plain.body)) << c.fields;
    // A target's series at level 1: the labels repeat line after line.
    EXPECT_LT(got.body.size() * 5, plain.body.size()) << c.fields;
  }
}

// The gzip stream comes out whole whatever the room the server gives each read, down to a
// byte: a read may end inside a piece of the text, or inside the stream's trailer.
TEST(Endpoint, GzipTextIsWholeAtAnyReadSize) {
  auto reg = NewRegistry({"1", "c", "b"});
  for (int i = 0; i < 300; ++i)
    reg->ForTarget({fmt::format("broker-{}", i), "n", "acct", "carbon"})->Created();
  auto want = steady(Text(*reg));
  for (std::size_t room : {1, 7, 4096, 65536}) {
    auto gz = NewGzipText(*reg);
    ASSERT_TRUE(gz) << gz.error();
    std::string out(room, '\0'), stream;
    int reads = 0;
    for (;; ++reads) {
      ASSERT_LT(reads, 10'000'000) << room;
      auto n = (*gz)->Read(out.data(), room);
      ASSERT_TRUE(n) << n.error();
      if (*n == 0) break;
      ASSERT_LE(*n, room);
      stream.append(out, 0, *n);
    }
    auto again = (*gz)->Read(out.data(), room);
    EXPECT_TRUE(again && *again == 0) << room << ": ended stays ended";
    auto text = gunzip(stream);
    ASSERT_TRUE(text) << room;
    EXPECT_EQ(steady(*text), want) << room;
  }
}

// The status page answers GET and HEAD at / only when it is turned on; off, / is any other
// path. /metrics is the same either way.
TEST(Endpoint, ServesTheStatusPageWhenTurnedOn) {
  auto reg = NewRegistry({});
  reg->ForTarget({"<b1>", "east", "ops", "httptrap"})->InjectFailed();
  for (bool on : {false, true}) {
    std::optional<StatusOptions> page;
    if (on) page = StatusOptions{"    Git Commit: abc\n"};
    auto ep = Listen("127.0.0.1", 0, reg, {}, page);
    ASSERT_TRUE(ep) << ep.error();
    auto port = (*ep)->Port();
    auto answer = get(port, "/");
    auto head = request(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto post = request(port, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(get(port, "/metrics").starts_with("HTTP/1.1 200 OK\r\n")) << on;
    if (!on) {
      for (const auto* a : {&answer, &head, &post})
        EXPECT_TRUE(a->starts_with("HTTP/1.1 404 Not Found\r\n")) << a->substr(0, 200);
      continue;
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 300);
    auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string fields = answer.substr(0, end + 2), body = answer.substr(end + 4);
    EXPECT_NE(fields.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << fields;
    EXPECT_NE(fields.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())),
              std::string::npos)
        << fields;
    EXPECT_NE(fields.find("\r\nContent-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>") && body.ends_with("</html>\n"));
    EXPECT_NE(body.find("data-state=\"failing\""), std::string::npos);
    EXPECT_NE(body.find("&lt;b1&gt;"), std::string::npos);
    // HEAD: the same head, no body (the length of the page as rendered then: its clock may
    // have moved on).
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 300);
    std::smatch length;
    ASSERT_TRUE(std::regex_search(head, length, std::regex("\r\nContent-Length: (\\d+)\r\n")))
        << head;
    EXPECT_NEAR(std::stod(length[1]), static_cast<double>(body.size()), 16) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body: " << head.substr(head.size() - 100);
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << post;
    EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << post;
  }
}

// A scrape is not kept waiting by clients that connect and say nothing, or trickle their head
// a byte a second: each holds only its own connection.
TEST(Endpoint, SilentAndTricklingClientsDoNotDelayAScrape) {
  auto reg = NewRegistry({});
  reg->ForTarget(east)->Created();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();
  for (bool trickle : {false, true}) {
    for (int clients : {1, 2, 16}) {
      std::vector<int> fds;
      for (int i = 0; i < clients; ++i) fds.push_back(dial(port));
      std::optional<trickler> t;
      if (trickle) t.emplace(fds, seconds(1));
      auto start = steady_clock::now();
      auto answer = get(port, "/metrics");
      EXPECT_LT(steady_clock::now() - start, seconds(2)) << clients << " trickle " << trickle;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") &&
                  answer.find("\nprocess_threads ") != std::string::npos)
          << clients << " trickle " << trickle << ": " << answer.substr(0, 100);
      t.reset();
      for (int fd : fds) ::close(fd);
    }
  }
}

// Each connection has its own deadline for the request head, also one that trickles it.
TEST(Endpoint, CutsOffAHeadPastItsDeadline) {
  auto ep = Listen("127.0.0.1", 0, NewRegistry({}), {milliseconds(500), seconds(30)});
  ASSERT_TRUE(ep) << ep.error();
  int silent = dial((*ep)->Port());
  int slow = dial((*ep)->Port());
  trickler t({slow}, milliseconds(100));
  auto start = steady_clock::now();
  EXPECT_TRUE(closedWithin(silent, seconds(5)));
  EXPECT_TRUE(closedWithin(slow, seconds(5)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(400)) << "not before the deadline";
  ::close(silent);
  ::close(slow);
}

TEST(Endpoint, ClientsThatStallOrLeaveDoNotHoldIt) {
  auto reg = big();
  auto whole = Text(*reg).size();
  ASSERT_GT(whole, 4u << 20);
  auto ep = Listen("127.0.0.1", 0, reg, {milliseconds(300), seconds(1)});
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();

  int silent = dial(port);   // sends nothing
  int stalled = dial(port);  // asks and never reads
  std::string head = "GET /metrics HTTP/1.1\r\n\r\n";
  (void)!::write(stalled, head.data(), head.size());
  int gone = dial(port);  // asks, reads a little, and resets the connection
  (void)!::write(gone, head.data(), head.size());

  auto start = steady_clock::now();
  auto answer = get(port, "/metrics");
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_GT(answer.size(), whole) << "the whole text beside the others";

  char buf[4096];
  EXPECT_EQ(::read(silent, buf, sizeof buf), 0) << "closed after the head deadline";
  EXPECT_GT(::read(gone, buf, sizeof buf), 0);
  linger reset{1, 0};
  ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(gone);
  // The stalled client is dropped once nothing has moved for the idle time (a second, counted
  // in whole seconds): reading after that ends within the socket buffers' worth, not the whole
  // text.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_LT(readAll(stalled).size(), whole) << "dropped while stalled";
  for (int fd : {silent, stalled}) ::close(fd);

  answer = get(port, "/metrics");
  EXPECT_GT(answer.size(), whole) << "still serving";
}

// One client address cannot hold more than its share, and the connections open at once are
// bounded: past the per-address limit they are closed at once, past the whole limit they wait
// to be accepted until a connection ends.
TEST(Endpoint, BoundsOpenConnections) {
  auto reg = NewRegistry({});
  reg->ForTarget(east)->Created();
  EndpointLimits limits{seconds(30), seconds(30), 6, 4};
  auto ep = Listen("127.0.0.1", 0, reg, limits);
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();

  std::vector<int> first;
  for (int i = 0; i < 7; ++i) first.push_back(dial(port, "127.0.0.2"));
  std::vector<int> held, refused;
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Accepted in turn: the first four are held, the three after closed as soon as accepted.
    (i < 4 ? held : refused).push_back(first[i]);
    if (i >= 4) {
      EXPECT_TRUE(closedWithin(first[i], seconds(5))) << "past four from one address";
    }
  }
  auto answer = get(port, "/metrics", "127.0.0.3");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "another address is served";
  for (int fd : held) EXPECT_FALSE(closedWithin(fd, milliseconds(0))) << "the four stay open";

  // Two more fill the six; the seventh asks and waits until one of them ends.
  int fifth = dial(port, "127.0.0.4"), sixth = dial(port, "127.0.0.4");
  int waiting = dial(port, "127.0.0.5");
  std::string head = "GET /metrics HTTP/1.1\r\n\r\n";
  (void)!::write(waiting, head.data(), head.size());
  EXPECT_FALSE(closedWithin(waiting, milliseconds(500))) << "not answered past six";
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(readAll(waiting).starts_with("HTTP/1.1 200 OK\r\n")) << "answered once one ended";
  for (int fd : held) ::close(fd);
  for (int fd : refused) ::close(fd);
  for (int fd : {fifth, sixth, waiting}) ::close(fd);
}

TEST(Endpoint, StopsWithClientsConnected) {
  struct {
    const char* name;
    std::string send;  // what the client sends before it waits without reading
  } cases[] = {{"silent", ""}, {"stalled", "GET /metrics HTTP/1.1\r\n\r\n"}};
  for (const auto& c : cases) {
    auto ep = Listen("127.0.0.1", 0, big(), {seconds(60), seconds(60)});
    ASSERT_TRUE(ep) << ep.error();
    int fd = dial((*ep)->Port());
    (void)!::write(fd, c.send.data(), c.send.size());
    if (!c.send.empty()) {
      char buf[1024];
      EXPECT_GT(::read(fd, buf, sizeof buf), 0) << c.name << ": the answer has started";
    } else {
      std::this_thread::sleep_for(milliseconds(100));  // let the listener take the connection
    }
    auto start = steady_clock::now();
    ep->reset();
    EXPECT_LT(steady_clock::now() - start, seconds(2)) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvane::metrics
