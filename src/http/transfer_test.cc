#include "http/transfer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http/misbehaver.h"
#include "http/multi.h"
#include "http/onloop.h"
#include "http/resolve.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"
#include "testkit/tlsserver.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPAnswer;
using testkit::HTTPServer;
using Outcome = AsyncTransfer::Outcome;

// exchange runs req on l's loop, as the clients do, and returns its outcome; run cancels it.
Outcome exchange(onLoop& l, const std::stop_source& run, const TransferRequest& req) {
  return l.Run(req, run.get_token());
}

TransferRequest get(const std::string& url, bool readBody = true) {
  TransferRequest req;
  req.url = url;
  req.timeout = 5s;
  req.readBody = readBody;
  return req;
}

TEST(Transfer, AHeadCutShortIsNoAnswer) {
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Ty",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 O",
  };
  HTTPServer server(200, HTTPServer::Plain());
  std::stop_source run;
  onLoop l;
  for (const char* head : heads) {
    server.SetAnswer(HTTPAnswer::Raw(head));
    for (bool readBody : {false, true}) {
      auto got = exchange(l, run, get(server.URL("/"), readBody));
      auto* fail = std::get_if<TransferError>(&got);
      ASSERT_NE(fail, nullptr) << head << " readBody " << readBody;
      EXPECT_EQ(fail->stage, TransferError::Send) << head << ": " << fail->err;
    }
  }
  // A whole head is an answer even when the server closes right after it.
  server.SetAnswer(HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n"));
  auto got = exchange(l, run, get(server.URL("/"), false));
  ASSERT_TRUE(std::holds_alternative<TransferResponse>(got));
  EXPECT_EQ(std::get<TransferResponse>(got).Header("X-A"), "1");
}

TEST(Transfer, ABodyPastTheLimitFailsWithoutBeingReadWhole) {
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  struct {
    const char* name;
    HTTPAnswer answer;
    size_t maxBody;
    bool ok;
  } cases[] = {
      {"announced, at the limit", HTTPAnswer::Raw(head + "Content-Length: 10\r\n\r\n0123456789"),
       10, true},
      {"announced, past the limit", HTTPAnswer::Raw(head + "Content-Length: 11\r\n\r\n0123456789a"),
       10, false},
      {"until close, at the limit", HTTPAnswer::Raw(head + "\r\n0123456789"), 10, true},
      {"until close, past the limit", HTTPAnswer::Raw(head + "\r\n0123456789a"), 10, false},
      {"chunked, past the limit",
       HTTPAnswer::Raw(head +
                       "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n"),
       10, false},
      {"announced, past the default limit",
       HTTPAnswer::Raw(head + "Content-Length: 4194305\r\n\r\n"), MaxBody, false},
  };
  HTTPServer server(200, HTTPServer::Plain());
  std::stop_source run;
  onLoop l;
  for (auto& c : cases) {
    // Past the limit the server holds the connection: a client that read on to the end would
    // wait for its deadline.
    c.answer.hold = !c.ok;
    server.SetAnswer(c.answer);
    TransferRequest req = get(server.URL("/"));
    req.maxBody = c.maxBody;
    req.timeout = 10s;
    auto start = std::chrono::steady_clock::now();
    auto got = exchange(l, run, req);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << c.name;
      EXPECT_EQ(std::get<TransferResponse>(got).body, "0123456789") << c.name;
      continue;
    }
    auto* fail = std::get_if<TransferError>(&got);
    ASSERT_NE(fail, nullptr) << c.name;
    EXPECT_EQ(fail->stage, TransferError::Body) << c.name;
    EXPECT_EQ(fail->err, Error(fmt::format("response body larger than {} bytes", c.maxBody)))
        << c.name;
    EXPECT_LT(took, testkit::Late) << c.name;
  }
}

TEST(Transfer, PeerTextInCurlsErrorsIsEscaped) {
  testkit::HTTPServerOptions opts;
  opts.dnsNames = {};
  opts.ips = {};
  opts.commonName = "\x1b[2Jevil\r\n2026/12/17 INFO forged";
  HTTPServer server(200, opts);
  std::stop_source run;
  onLoop l;
  TransferRequest req = get(server.URL("/"));
  req.roots = server.Roots();
  auto got = exchange(l, run, req);
  auto* fail = std::get_if<TransferError>(&got);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->err.Text(),
            "SSL: certificate subject name '\\x1b[2Jevil\\r\\n2026/12/17 INFO forged' does not "
            "match target host name '127.0.0.1'");
}

TEST(Transfer, AURLThatDoesNotParseIsToldWithoutItsPassword) {
  std::stop_source run;
  onLoop l;
  auto got = exchange(l, run, get("http://user:PASSWORD@bad host/t"));
  auto* fail = std::get_if<TransferError>(&got);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->stage, TransferError::Build);
  EXPECT_EQ(fail->err.Text().rfind("parse \"http://user:********@bad host/t\": ", 0), 0u)
      << fail->err;
}

// The name is looked up before curl sees it; the TLS server name and the certificate check still
// go by the name in the URL.
TEST(Transfer, ANameInTheURLStillNamesTheServer) {
  std::stop_source run;
  onLoop l;
  testkit::TLSServer tls;
  TransferRequest req = get("https://localhost:" + std::to_string(tls.Port()) + "/");
  req.roots = tls.Roots();
  req.timeout = 300ms;  // the peer takes the request and never answers
  exchange(l, run, req);
  ASSERT_TRUE(tls.WaitConns(1));
  EXPECT_TRUE(tls.Conns()[0].handshakeOK) << tls.Conns()[0].error;
  EXPECT_EQ(tls.Conns()[0].serverName, "localhost");
  // The name's addresses are kept for a while: the next request looks nothing up.
  size_t lookups = l.net->Names().Started();
  exchange(l, run, req);
  EXPECT_EQ(l.net->Names().Started(), lookups);

  testkit::HTTPServerOptions otherName;
  otherName.dnsNames = {"trap.invalid"};
  otherName.ips = {"127.0.0.1"};
  HTTPServer named(200), other(200, otherName);
  struct {
    HTTPServer* server;
    bool checkCert;
    bool ok;
  } cases[] = {{&named, true, true}, {&other, true, false}, {&other, false, true}};
  for (const auto& c : cases) {
    TransferRequest r = get("https://localhost:" + std::to_string(c.server->Port()) + "/");
    r.roots = c.server->Roots();
    r.checkCert = c.checkCert;
    auto got = exchange(l, run, r);
    EXPECT_EQ(std::holds_alternative<TransferResponse>(got), c.ok)
        << c.checkCert << " "
        << (c.ok ? std::get<TransferError>(got).err.Text() : std::string("answered"));
  }
}

// A name server that never answers costs each request no more than its deadline, requests for
// one name share one lookup, and a target named by address is served meanwhile.
TEST(Transfer, ASilentNameServerCostsNoMoreThanTheDeadline) {
  auto outcome = testkit::WithSilentDNS([] {
    std::string faults;
    HTTPServer healthy(200, HTTPServer::Plain());
    std::stop_source run;
    onLoop l;
    auto timed = [&](const std::string& url, std::chrono::milliseconds timeout) {
      TransferRequest req = get(url, false);
      req.method = "PUT";
      req.timeout = timeout;
      auto start = std::chrono::steady_clock::now();
      auto got = exchange(l, run, req);
      return std::make_pair(std::move(got), std::chrono::steady_clock::now() - start);
    };
    std::vector<std::future<std::pair<std::variant<TransferResponse, TransferError>,
                                      std::chrono::steady_clock::duration>>>
        slow;
    // The resolver gives up after testkit::ResolverTimeout, well past the deadline and Late.
    constexpr auto deadline = 1000ms;
    for (int i = 0; i < 6; ++i)
      slow.push_back(std::async(std::launch::async,
                                [&] { return timed("http://silent.invalid:9/t", deadline); }));
    for (auto& f : slow) {
      auto [got, took] = f.get();
      auto* fail = std::get_if<TransferError>(&got);
      if (fail == nullptr || fail->stage != TransferError::Send)
        faults += "a request to a silent name did not fail in sending; ";
      else if (fail->err.Text().rfind("Resolving timed out after ", 0) != 0)
        faults += "unexpected error: " + fail->err.Text() + "; ";
      if (took > deadline + testkit::Late)
        faults += fmt::format("took {} ms; ",
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    if (l.net->Names().Pending() != 1)
      faults += fmt::format("{} lookups left behind, want 1; ", l.net->Names().Pending());
    // Waiting behind the silent lookups would last until the resolver gives up, past the deadline.
    auto [got, took] = timed(healthy.URL("/t"), deadline);
    if (!std::holds_alternative<TransferResponse>(got))
      faults += "the loopback target was not served within its deadline; ";

    // Cancellation ends a request that waits for a lookup at once.
    constexpr auto patient = 60'000ms;  // far beyond Late
    auto waiting = std::async(std::launch::async, [&] {
      auto [got, took] = timed("http://cancel.silent.invalid:9/t", patient);
      auto* fail = std::get_if<TransferError>(&got);
      return fail != nullptr && fail->err.Text() == "request cancelled";
    });
    for (int i = 0; i < 400 && l.net->Names().Pending() < 2; ++i) std::this_thread::sleep_for(5ms);
    if (l.net->Names().Pending() != 2) faults += "the lookup of a second name did not start; ";
    auto cancelled = std::chrono::steady_clock::now();
    run.request_stop();
    if (waiting.wait_for(patient) != std::future_status::ready || !waiting.get())
      faults += "cancellation did not end the wait for a lookup; ";
    else if (std::chrono::steady_clock::now() - cancelled > testkit::Late)
      faults += "cancellation took too long; ";
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

// Names that never resolve hold at most MaxLookups threads; a request past that waits for a free
// lookup within its own deadline.
TEST(Transfer, LookupsLeftBehindAreBounded) {
  auto outcome = testkit::WithSilentDNS([] {
    std::stop_source run;
    onLoop l;
    std::vector<std::future<std::chrono::steady_clock::duration>> sends;
    for (size_t i = 0; i < MaxLookups + 8; ++i)
      sends.push_back(std::async(std::launch::async, [&, i] {
        TransferRequest req = get(fmt::format("http://n{}.silent.invalid/", i));
        req.timeout = 1000ms;
        auto start = std::chrono::steady_clock::now();
        exchange(l, run, req);
        return std::chrono::steady_clock::now() - start;
      }));
    std::string faults;
    // The resolver gives up after testkit::ResolverTimeout, well past the deadline and Late.
    for (auto& f : sends)
      if (auto took = f.get(); took > 1000ms + testkit::Late)
        faults += fmt::format("took {} ms; ",
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (l.net->Names().Pending() != MaxLookups)
      faults += fmt::format("{} lookups running, want {}; ", l.net->Names().Pending(), MaxLookups);
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace corvane::http

namespace corvane::http {
namespace {

// The sessions of one trust setting are offered again, to the same place only; a session made
// under another setting never stands in for a full verification.
TEST(Transfer, SessionsAreResumedOnlyUnderTheTrustThatVerifiedThem) {
  testkit::HTTPServerOptions selfSigned;
  selfSigned.selfSigned = true;
  HTTPServer good(200), self(200, selfSigned);
  auto empty = CertPool::FromPEM("");
  std::stop_source run;
  onLoop l;
  struct {
    const char* name;
    HTTPServer* server;
    bool checkCert;
    std::shared_ptr<const CertPool> roots;
    bool ok;
    int resumedAfter;  // handshakes the server has resumed once the request is over
  } steps[] = {
      {"first, verified in full", &good, true, good.Roots(), true, 0},
      {"same setting: resumed", &good, true, good.Roots(), true, 1},
      {"CA not in pool", &good, true, empty, false, 1},
      {"another CA's pool", &good, true, self.Roots(), false, 1},
      {"same setting again: resumed", &good, true, good.Roots(), true, 2},
      {"unchecked, self-signed", &self, false, empty, true, 0},
      {"unchecked again: resumed", &self, false, empty, true, 1},
      {"checked, same pool", &self, true, empty, false, 1},
  };
  std::vector<std::shared_ptr<TLSSessions>> keep;  // as the clients do
  for (const auto& s : steps) {
    TransferRequest req = get(s.server->URL("/"));
    req.checkCert = s.checkCert;
    req.roots = s.roots;
    req.sessions = testkit::Net()->Sessions(s.roots, s.checkCert);
    keep.push_back(req.sessions);
    auto got = exchange(l, run, req);
    EXPECT_EQ(std::holds_alternative<TransferResponse>(got), s.ok)
        << s.name << ": "
        << (s.ok ? std::get<TransferError>(got).err.Text() : std::string("answered"));
    EXPECT_EQ(s.server->Resumed(), s.resumedAfter) << s.name;
  }
}

// A server that comes back with another certificate cannot resume the old session, and the new
// certificate is checked in full.
TEST(Transfer, AServerBackWithAnotherCertificateIsVerifiedAgain) {
  std::stop_source run;
  onLoop l;
  auto first = std::make_unique<HTTPServer>(200);
  int port = first->Port();
  auto roots = first->Roots();
  auto sessions = testkit::Net()->Sessions(roots, true);
  TransferRequest req = get(first->URL("/"));
  req.roots = roots;
  req.sessions = sessions;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(exchange(l, run, req)));
  ASSERT_EQ(first->Resumed(), 1);
  first.reset();

  testkit::HTTPServerOptions samePort;
  samePort.port = port;
  HTTPServer second(200, samePort);
  auto got = exchange(l, run, req);
  auto* fail = std::get_if<TransferError>(&got);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->stage, TransferError::Send);
  EXPECT_NE(fail->err.Text().find("certificate"), std::string::npos) << fail->err;
  EXPECT_EQ(second.Resumed(), 0);
}

TransferRequest keptAlive(const std::string& url) {
  TransferRequest req = get(url);
  req.keepAlive = true;
  return req;
}

// Kept-alive requests share one connection and no longer ask the server to close it; a
// connection the server closed while it was idle costs the next request nothing.
TEST(Transfer, KeptAliveConnectionsAreReusedAndReplacedWhenTheServerClosedThem) {
  for (bool tls : {false, true}) {
    testkit::HTTPServerOptions opts = tls ? testkit::HTTPServerOptions{} : HTTPServer::Plain();
    opts.keepAlive = true;
    HTTPAnswer answer;
    answer.body = "found";
    HTTPServer server(answer, opts);
    std::stop_source run;
    onLoop l;
    TransferRequest req = keptAlive(server.URL("/q"));
    req.roots = server.Roots();
    for (int i = 0; i < 3; ++i) {
      auto got = exchange(l, run, req);
      ASSERT_TRUE(std::holds_alternative<TransferResponse>(got))
          << tls << " " << std::get<TransferError>(got).err;
      EXPECT_EQ(std::get<TransferResponse>(got).body, "found");
    }
    EXPECT_EQ(server.Connections(), 1) << tls;
    for (const auto& r : server.Requests()) EXPECT_FALSE(r.HasHeader("Connection")) << r.raw;

    // The server lets the idle connection go, as one does after its keep-alive time.
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
      dropped = server.DropIdle() == 1;
      if (!dropped) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(dropped) << tls;
    ASSERT_TRUE(server.WaitForClosed(1)) << tls;
    auto got = exchange(l, run, req);
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got))
        << tls << " " << std::get<TransferError>(got).err;
    EXPECT_EQ(server.Connections(), 2) << tls;
    EXPECT_EQ(server.Requests().size(), 4u) << tls;
  }
}

// A request carries nothing of the one before it, on a kept connection or not: no header, no
// body, no method and no deadline.
TEST(Transfer, ARequestCarriesNothingOfTheOneBefore) {
  for (bool keepAlive : {false, true}) {
    testkit::HTTPServerOptions opts = HTTPServer::Plain();
    opts.keepAlive = keepAlive;
    HTTPServer server(200, opts);
    std::stop_source run;
    onLoop l;
    TransferRequest put = get(server.URL("/first"));
    put.method = "PUT";
    put.body = "first body";
    put.headers = {{"X-First", "1"}, {"Accept", "text/first"}};
    put.timeout = 300ms;
    put.keepAlive = keepAlive;
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(exchange(l, run, put)));

    HTTPAnswer late = HTTPAnswer::Status(200);
    late.delay = 600ms;  // past the first request's deadline
    server.SetAnswer(late);
    TransferRequest plain = get(server.URL("/second"));
    plain.keepAlive = keepAlive;
    auto got = exchange(l, run, plain);
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got))
        << keepAlive << " " << std::get<TransferError>(got).err;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& second = requests[1];
    EXPECT_EQ(second.requestLine, "GET /second HTTP/1.1") << keepAlive;
    EXPECT_EQ(second.body, "") << keepAlive;
    std::vector<std::string> names = {"Host"};
    if (!keepAlive) names.push_back("Connection");
    EXPECT_EQ(second.HeaderNames(), names) << keepAlive << "\n" << second.raw;
    EXPECT_EQ(server.Connections(), keepAlive ? 1 : 2);
  }
}

// A request is sent again only once, and only within its own deadline.
TEST(Transfer, ARequestIsSentAgainOnlyOnceAndWithinItsDeadline) {
  std::stop_source run;
  onLoop l;
  {
    misbehaver server(misbehaver::Quiet, misbehaver::CloseAll);
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(
        exchange(l, run, keptAlive(server.URL("/first")))));
    auto got = exchange(l, run, keptAlive(server.URL("/second")));
    auto* fail = std::get_if<TransferError>(&got);
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->stage, TransferError::Send) << fail->err;
    EXPECT_EQ(server.Requests(), 3);  // the first, then the second twice
  }
  // The 408 comes 2 s into a 3 s deadline and the new connection answers 2 s after that: with a
  // deadline of its own the second try would be answered.
  misbehaver server(misbehaver::Quiet, misbehaver::Answer408, 2000ms);
  ASSERT_TRUE(
      std::holds_alternative<TransferResponse>(exchange(l, run, keptAlive(server.URL("/first")))));
  TransferRequest req = keptAlive(server.URL("/second"));
  req.timeout = 3s;
  auto got = exchange(l, run, req);
  auto* fail = std::get_if<TransferError>(&got);
  ASSERT_NE(fail, nullptr) << std::get<TransferResponse>(got).status;
  EXPECT_EQ(fail->stage, TransferError::Send);
  EXPECT_EQ(server.Requests(), 3) << fail->err;
}

// A kept connection serves no longer than its life, busy or not: requests move to a new one.
TEST(Transfer, AKeptConnectionsLifeIsBoundedEvenWhileBusy) {
  testkit::HTTPServerOptions opts = HTTPServer::Plain();
  opts.keepAlive = true;
  HTTPServer server(200, opts);
  std::stop_source run;
  onLoop l;
  TransferRequest req = keptAlive(server.URL("/q"));
  req.connLife = 1s;
  // curl counts a connection's age in whole seconds and lets it go once past the life: a new
  // connection by 3 s, whatever the load; 100 requests take far longer than that.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && server.Connections() < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(exchange(l, run, req)));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_GT(server.Requests().size(), 2u);  // the first connection was kept meanwhile
}

// shiftedClock is the real clock moved on by shift: a loop on it waits as on the real one, while
// what it ages reads the moved time.
class shiftedClock : public Clock {
 public:
  std::atomic<duration> shift{};
  wall_time WallNow() override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(shift.load());
  }
  time_point Now() override { return std::chrono::steady_clock::now() + shift.load(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token ctx, time_point deadline,
                 const std::function<bool()>& done) override {
    auto real = deadline == time_point::max() ? deadline : deadline - shift.load();
    return RealClock()->WaitUntil(lock, cv, std::move(ctx), real, done);
  }
};

// Sessions are resumed for MaxSessionsAge at most, on the clock of the loop that asks; then each
// place is verified in full again.
TEST(Transfer, EveryPlaceIsVerifiedInFullAtLeastEveryMaxSessionsAge) {
  HTTPServer server(200);
  std::stop_source run;
  auto clock = std::make_shared<shiftedClock>();
  onLoop l(clock);
  auto& shift = clock->shift;
  auto sessions = std::make_shared<TLSSessions>(server.Roots(), true);
  struct {
    const char* name;
    std::chrono::steady_clock::duration advance;
    int resumedAfter;
  } steps[] = {
      {"first: in full", {}, 0},
      {"at once: resumed", {}, 1},
      {"short of the age: resumed", MaxSessionsAge - 1min, 2},
      {"at the age: in full", 1min, 2},
      {"then resumed again", {}, 3},
      {"twice the age later: in full", 2 * MaxSessionsAge, 3},
  };
  TransferRequest req = get(server.URL("/"));
  req.roots = server.Roots();
  req.sessions = sessions;
  for (const auto& s : steps) {
    shift = shift.load() + s.advance;
    auto got = exchange(l, run, req);
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got))
        << s.name << ": " << std::get<TransferError>(got).err;
    EXPECT_EQ(server.Resumed(), s.resumedAfter) << s.name;
  }
}

}  // namespace
}  // namespace corvane::http
