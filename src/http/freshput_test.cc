#include "http/freshput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "http/multi.h"
#include "http/sessions.h"
#include "http/transfer.h"
#include "loop/eventloop.h"
#include "testkit/await.h"
#include "testkit/drivenclock.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"
#include "testkit/testkit.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::HTTPAnswer;
using testkit::HTTPServer;
using Outcome = AsyncTransfer::Outcome;

// The trap's request: a PUT whose answer's body is not read, on a connection of its own.
TransferRequest put(const std::string& url, std::shared_ptr<const CertPool> roots,
                    bool checkCert = true, std::chrono::nanoseconds timeout = 5s) {
  TransferRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = "{}";
  req.timeout = timeout;
  req.roots = std::move(roots);
  req.checkCert = checkCert;
  req.readBody = false;
  return req;
}

// onLoop holds a running loop with FreshPuts on it; Start begins an exchange from the loop's
// thread.
struct onLoop {
  std::shared_ptr<Network> net = testkit::Net();  // whose trust settings the exchanges use
  loop::EventLoop loop;
  LookUpHelpers helpers{net->Names()};
  std::unique_ptr<FreshPuts> puts;
  std::unique_ptr<AsyncTransfer> curl;  // libcurl's way, to compare with

  explicit onLoop(std::shared_ptr<Clock> clock = RealClock()) : loop(std::move(clock)) {
    puts = std::make_unique<FreshPuts>(loop, helpers, net->Trust());
    curl = std::make_unique<AsyncTransfer>(loop, &helpers, &net->Trust());
    loop.Start();
  }
  ~onLoop() {
    loop.Stop();
    curl.reset();
    puts.reset();
  }

  std::future<Outcome> Start(const TransferRequest& req, std::stop_token ctx = {}) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto got = done->get_future();
    std::promise<bool> taken;
    loop.Post([&] {
      taken.set_value(puts->Start(
          req, [done](Outcome o) { done->set_value(std::move(o)); }, ctx));
    });
    if (!taken.get_future().get())
      done->set_value(TransferError{TransferError::Build, Error("not taken")});
    return got;
  }
  Outcome Run(const TransferRequest& req, std::stop_token ctx = {}) {
    return Start(req, ctx).get();
  }
  // RunTogether begins n exchanges of req in one turn of the loop, so that each handshake starts
  // before any other has ended, and returns their outcomes.
  std::vector<Outcome> RunTogether(const TransferRequest& req, int n) {
    std::vector<std::shared_ptr<std::promise<Outcome>>> done;
    std::vector<std::future<Outcome>> got;
    for (int i = 0; i < n; ++i) {
      done.push_back(std::make_shared<std::promise<Outcome>>());
      got.push_back(done.back()->get_future());
    }
    loop.Post([&, done] {
      for (const auto& d : done)
        if (!puts->Start(req, [d](Outcome o) { d->set_value(std::move(o)); }, {}))
          d->set_value(TransferError{TransferError::Build, Error("not taken")});
    });
    std::vector<Outcome> out;
    for (auto& g : got) out.push_back(g.get());
    return out;
  }
  // RunCurl runs req through libcurl on the same loop.
  Outcome RunCurl(const TransferRequest& req) {
    return testkit::Await<Outcome>(
        [&](auto done) { loop.Post([this, req, done] { curl->Start(req, done); }); });
  }
};

std::string errorOf(const Outcome& o) {
  auto* e = std::get_if<TransferError>(&o);
  return e ? e->err.Text() : "";
}

std::string statusOf(const Outcome& o) {
  auto* r = std::get_if<TransferResponse>(&o);
  return r ? r->status : "error: " + errorOf(o);
}

// ParseHead takes one HTTP/1.x head, whole and well formed, and nothing else.
TEST(FreshPuts, ParseHeadTakesOnlyAWholeWellFormedHead) {
  std::string longHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(MaxHead, 'a') + "\r\n\r\n";
  std::string atLimit = "HTTP/1.1 200 OK\r\nX-Pad: ";
  atLimit += std::string(MaxHead - atLimit.size() - 4, 'a') + "\r\n\r\n";
  struct {
    std::string got;
    HeadOutcome::State state;
    std::string want;  // Done: "code|status|proto|name=value;...", Bad: the reason's start
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: t\r\nX-A:  b c \r\n\r\n", HeadOutcome::Done,
       "200|200 OK|HTTP/1.1|Server=t;X-A=b c;"},
      {"HTTP/1.0 404 Not Found\r\n\r\nbody after", HeadOutcome::Done,
       "404|404 Not Found|HTTP/1.0|"},
      {"HTTP/1.1 204\r\n\r\n", HeadOutcome::Done, "204|204|HTTP/1.1|"},
      {"HTTP/1.1 500 N\xc3\xa4h \t x\r\nEmpty:\r\n\r\n", HeadOutcome::Done,
       "500|500 N\xc3\xa4h \t x|HTTP/1.1|Empty=;"},
      {atLimit, HeadOutcome::Done,
       "200|200 OK|HTTP/1.1|X-Pad=" + std::string(atLimit.size() - 28, 'a') + ";"},
      // Not there yet.
      {"", HeadOutcome::More, ""},
      {"HTTP/1.1 200 OK\r\nServer: t\r\n", HeadOutcome::More, ""},
      {"HTTP/1.1 200 OK\r\n\r", HeadOutcome::More, ""},
      {"HTTP/1.1 200 OK\r", HeadOutcome::More, ""},
      // Broken.
      {"HTTP/2 200 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 200OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1  200 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"ICY 200 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"hello\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 200 OK\nServer: t\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", HeadOutcome::Bad, "malformed header line"},
      {"HTTP/1.1 200 OK\r\nName : v\r\n\r\n", HeadOutcome::Bad, "malformed header line"},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", HeadOutcome::Bad, "malformed header line"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", HeadOutcome::Bad, "malformed header line"},
      {"HTTP/1.1 200 OK\r\nA: b\nB: c\r\n\r\n", HeadOutcome::Bad, "malformed header line"},
      // Only HTTP/1.0 and HTTP/1.1.
      {"HTTP/1.9 200 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.2 200 OK\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      // A bare CR anywhere, a bare LF anywhere, refused as soon as it is seen, whole head or not.
      {"HTTP/1.1 200 OK\rHTTP/1.1 500 X\r\n\r\n", HeadOutcome::Bad,
       "malformed status line in response: \"HTTP/1.1 200 OK\\\\rHTTP/1.1 500 X\""},
      {"HTTP/1.1 200 OK\r\r\n\r\n", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", HeadOutcome::Bad,
       "malformed header line in response: \"A: b\\\\rc\""},
      {"HTTP/1.1 200 OK\rX", HeadOutcome::Bad, "malformed status line"},
      {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", HeadOutcome::Bad,
       "malformed status line in response: \"HTTP/1.1 200 OK\\\\nContent-Length: 0\\\\n\\\\n\""},
      {"HTTP/1.1 200 OK\r\nServer: t\n", HeadOutcome::Bad,
       "malformed header line in response: \"Server: t\\\\n\""},
      {"\n", HeadOutcome::Bad, "malformed status line"},
      {longHead, HeadOutcome::Bad, "response header larger than 16384 bytes"},
      {std::string(MaxHead, 'x'), HeadOutcome::Bad, "response header larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    auto h = ParseHead(c.got);
    std::string label = c.got.substr(0, 60);
    ASSERT_EQ(h.state, c.state) << label << " -> " << h.why;
    if (c.state == HeadOutcome::Done) {
      std::string seen = std::to_string(h.r.code) + "|" + h.r.status + "|" + h.r.proto + "|";
      for (const auto& [k, v] : h.r.headers) seen += k + "=" + v + ";";
      EXPECT_EQ(seen, c.want) << label;
      EXPECT_EQ(c.got.substr(h.used, 2), c.got.ends_with("body after") ? "bo" : "") << label;
    } else if (c.state == HeadOutcome::Bad) {
      EXPECT_THAT(h.why, StartsWith(c.want)) << label;
    }
  }
}

HTTPAnswer held(HTTPAnswer a) {
  a.hold = true;
  return a;
}

// Over the wire, plain and TLS alike: the status of a whole head, and an error for every answer
// that is not one, as soon as it shows.
TEST(FreshPuts, ReadsTheAnswersHeadOverPlainAndTLS) {
  struct {
    HTTPAnswer answer;
    std::string want;  // the status, or "error: " and the error's start
  } cases[] = {
      {HTTPAnswer::Status(200), "200 OK"},
      {HTTPAnswer::Line("404 Gone Fishing"), "404 Gone Fishing"},
      {HTTPAnswer::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made\r\nA: b\r\n\r\n"),
       "201 Made"},
      {HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more"), "200 OK"},
      {HTTPAnswer::Raw("SMTP ready\r\n\r\n"), "error: malformed status line in response"},
      {HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"),
       "error: response header larger than 16384 bytes"},
      {HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Ty"),
       "error: connection closed before the end of the response header"},
      {HTTPAnswer::Raw(""), "error: Empty reply from server"},
      // Refused at once, though the server keeps the connection open.
      {held(HTTPAnswer::Raw("HTTP/1.1 200 OK\nContent-Length: 0\n\n")),
       "error: malformed status line in response"},
      {held(HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\n\n")),
       "error: malformed header line in response"},
      {held(HTTPAnswer::Raw("HTTP/1.1 200 OK\rHTTP/1.1 500 X\r\n\r\n")),
       "error: malformed status line in response"},
  };
  onLoop l;
  for (bool tls : {false, true}) {
    HTTPServer server(200, tls ? testkit::HTTPServerOptions{} : HTTPServer::Plain());
    for (const auto& c : cases) {
      server.SetAnswer(c.answer);
      auto start = std::chrono::steady_clock::now();
      auto got = statusOf(l.Run(put(server.URL("/t"), server.Roots(), true, 60s)));
      EXPECT_THAT(got, StartsWith(c.want)) << (tls ? "tls: " : "plain: ") << c.want;
      EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "") << c.want;
    }
  }
}

// A silent server costs the deadline, worded as libcurl words it; a stop ends the exchange at
// once, at any stage, and one stopped before it starts sends nothing.
TEST(FreshPuts, DeadlineAndCancellation) {
  onLoop l;
  HTTPServer silent(HTTPAnswer::Never());
  auto start = std::chrono::steady_clock::now();
  auto got = l.Run(put(silent.URL("/t"), silent.Roots(), true, 1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(
      errorOf(got),
      testing::MatchesRegex("Operation timed out after [0-9]+ milliseconds with 0 bytes received"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + testkit::Late);

  std::stop_source run;
  auto pending = l.Start(put(silent.URL("/t"), silent.Roots(), true, 60s), run.get_token());
  ASSERT_TRUE(silent.WaitForRequests(2, 10s));
  auto cancelled = std::chrono::steady_clock::now();
  run.request_stop();
  ASSERT_EQ(pending.wait_for(testkit::Late), std::future_status::ready);
  EXPECT_EQ(errorOf(pending.get()), "request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, testkit::Late);

  EXPECT_EQ(errorOf(l.Run(put(silent.URL("/t"), silent.Roots()), run.get_token())),
            "request cancelled");
  EXPECT_EQ(errorOf(l.Run(put(silent.URL("/t"), silent.Roots(), true, 0s))), "deadline exceeded");
  EXPECT_TRUE(silent.WaitForClosed(2, 10s));
  EXPECT_EQ(silent.Connections(), 2);
}

// Deadlines and the times in messages are the loop's clock's: a driven clock moved past the
// deadline ends the exchange at once, with the time it moved in the message.
TEST(FreshPuts, TimesAreTheLoopsClock) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  onLoop l(clock);
  for (bool tls : {false, true}) {
    HTTPServer silent(HTTPAnswer::Never(),
                      tls ? testkit::HTTPServerOptions{} : HTTPServer::Plain());
    auto pending = l.Start(put(silent.URL("/t"), silent.Roots(), true, 2s));
    ASSERT_TRUE(silent.WaitForRequests(1, 10s)) << tls;
    ASSERT_TRUE(clock->WaitForWaiters(1)) << tls;
    clock->Advance(1999ms);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << tls;
    clock->Advance(1ms);
    ASSERT_EQ(pending.wait_for(testkit::Late), std::future_status::ready) << tls;
    EXPECT_EQ(errorOf(pending.get()),
              "Operation timed out after 2000 milliseconds with 0 bytes received")
        << tls;
  }
}

// The second handshake with a place resumes the first's session; another place, another trust
// setting, or sessions dropped with age make a full one, verified again.
TEST(FreshPuts, ResumesPerPlaceAndTrustSetting) {
  onLoop l;
  HTTPServer server(200);
  auto ok = [&](const TransferRequest& req) {
    auto got = l.Run(req);
    EXPECT_EQ(statusOf(got), "200 OK") << req.url;
  };
  auto req = put(server.URL("/t"), server.Roots());
  ok(req);
  EXPECT_EQ(server.Resumed(), 0);
  ok(req);
  ok(req);
  EXPECT_EQ(server.Resumed(), 2);

  // The same server under its name is another place.
  auto byName = put("https://localhost:" + std::to_string(server.Port()) + "/t", server.Roots());
  ok(byName);
  EXPECT_EQ(server.Resumed(), 2);
  ok(byName);
  EXPECT_EQ(server.Resumed(), 3);

  // The same roots, unchecked, are another trust setting.
  ok(put(server.URL("/t"), server.Roots(), false));
  EXPECT_EQ(server.Resumed(), 3);

  // Dropped: a full handshake, then resumed again.
  testkit::Net()->Sessions(server.Roots(), true)->DropForTesting();
  ok(req);
  EXPECT_EQ(server.Resumed(), 3);
  ok(req);
  EXPECT_EQ(server.Resumed(), 4);

  // On the loop's clock: resumed until the sessions are MaxSessionsAge old, then a full
  // handshake.
  auto clock = std::make_shared<testkit::DrivenClock>();
  onLoop driven(clock);
  auto okThere = [&](const TransferRequest& req) {
    EXPECT_EQ(statusOf(driven.Run(req)), "200 OK") << req.url;
  };
  auto aging = req;
  aging.sessions = std::make_shared<TLSSessions>(server.Roots(), true);
  okThere(aging);
  EXPECT_EQ(server.Resumed(), 4);
  clock->Advance(MaxSessionsAge - 1s);
  okThere(aging);
  EXPECT_EQ(server.Resumed(), 5);
  clock->Advance(1s);
  okThere(aging);
  EXPECT_EQ(server.Resumed(), 5);
  okThere(aging);
  EXPECT_EQ(server.Resumed(), 6);
}

// Handshakes started side by side with one place all resume: every session the server sent is
// kept, and a TLS 1.3 one goes to one handshake only, as a server that takes each once needs; a
// TLS 1.2 one serves them all. Two full handshakes bring four TLS 1.3 sessions, and each
// resumption one more.
TEST(FreshPuts, HandshakesStartedSideBySideAllResume) {
  struct {
    const char* name;
    int maxTLS;
    int full;  // the first handshakes, side by side and so full
  } cases[] = {{"TLS 1.3", 0, 2}, {"TLS 1.2", TLS1_2_VERSION, 1}};
  for (const auto& c : cases) {
    onLoop l;
    testkit::HTTPServerOptions opts;
    opts.maxTLS = c.maxTLS;
    opts.singleUseSessions = true;
    HTTPServer server(200, opts);
    auto req = put(server.URL("/t"), server.Roots());
    for (const auto& got : l.RunTogether(req, c.full)) EXPECT_EQ(statusOf(got), "200 OK") << c.name;
    EXPECT_EQ(server.Resumed(), 0) << c.name;
    for (int round = 1; round <= 3; ++round) {
      int before = server.Resumed();
      for (const auto& got : l.RunTogether(req, 4))
        EXPECT_EQ(statusOf(got), "200 OK") << c.name << ", round " << round;
      EXPECT_EQ(server.Resumed() - before, 4) << c.name << ", round " << round;
    }
  }
}

// Each place ages on its own: it is verified in full once its own last full handshake is
// MaxSessionsAge old, however often it resumed since, while a place verified later still resumes.
TEST(FreshPuts, EachPlaceIsVerifiedInFullOnItsOwnClock) {
  auto clock = std::make_shared<testkit::DrivenClock>();
  onLoop l(clock);
  HTTPServer server(200);
  auto sessions = std::make_shared<TLSSessions>(server.Roots(), true);
  auto byIP = put(server.URL("/t"), server.Roots());
  byIP.sessions = sessions;
  auto byName = put("https://localhost:" + std::to_string(server.Port()) + "/t", server.Roots());
  byName.sessions = sessions;
  struct {
    const char* name;
    std::chrono::seconds at;  // on the loop's clock, from the first step
    const TransferRequest* req;
    bool resumed;
  } steps[] = {
      {"IP first: in full", 0s, &byIP, false},
      {"IP: resumed", 5min, &byIP, true},
      {"name first: in full", 5min, &byName, false},
      {"IP short of its age: resumed", 10min - 1s, &byIP, true},
      {"IP at its age: in full", 10min, &byIP, false},
      {"name at half its age: resumed", 10min, &byName, true},
      {"IP again: resumed", 10min, &byIP, true},
      {"name at its age: in full", 15min, &byName, false},
      {"IP at half its age: resumed", 15min, &byIP, true},
  };
  auto start = clock->Now();
  for (const auto& s : steps) {
    clock->AdvanceTo(start + s.at);
    int before = server.Resumed();
    auto got = l.Run(*s.req);
    ASSERT_EQ(statusOf(got), "200 OK") << s.name;
    EXPECT_EQ(server.Resumed() - before, s.resumed ? 1 : 0) << s.name;
  }
}

// The errors that libcurl words for the same fault read the same here, time figures aside.
TEST(FreshPuts, FailsWithLibcurlsWords) {
  testkit::HTTPServerOptions otherName;
  otherName.dnsNames = {"trap.invalid"};
  otherName.ips = {};
  testkit::HTTPServerOptions selfSigned;
  selfSigned.selfSigned = true;
  HTTPServer good(200), wrongName(200, otherName), self(200, selfSigned), other(200);
  std::string refused;
  {
    HTTPServer gone(200);
    refused = gone.URL("/t");
  }
  struct {
    const char* name;
    TransferRequest req;
    std::string want;
  } cases[] = {
      {"another CA", put(good.URL("/t"), other.Roots()),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"self-signed", put(self.URL("/t"), self.Roots()),
       "SSL certificate problem: self-signed certificate"},
      {"wrong name", put(wrongName.URL("/t"), wrongName.Roots()),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"refused", put(refused, good.Roots()), "Failed to connect to 127.0.0.1 port"},
  };
  onLoop l;
  auto digitless = [](const std::string& s) {
    return std::regex_replace(s, std::regex("[0-9]+ ms"), "N ms");
  };
  for (auto& c : cases) {
    std::string mine = errorOf(l.Run(c.req));
    EXPECT_THAT(mine, StartsWith(c.want)) << c.name;
    auto theirs = l.RunCurl(c.req);
    ASSERT_TRUE(std::holds_alternative<TransferError>(theirs)) << c.name;
    EXPECT_EQ(digitless(mine), digitless(std::get<TransferError>(theirs).err.Text())) << c.name;
  }
  // Unchecked, the same servers answer.
  for (auto* s : {&wrongName, &self})
    EXPECT_EQ(statusOf(l.Run(put(s->URL("/t"), other.Roots(), false))), "200 OK");
}

// What it does not take stays libcurl's, untouched.
TEST(FreshPuts, LeavesOtherRequestsAlone) {
  onLoop l;
  HTTPServer server(200);
  auto base = put(server.URL("/t"), server.Roots());
  std::vector<TransferRequest> others(6, base);
  others[0].method = "GET";
  others[1].headers = {{"A", "b"}};
  others[2].keepAlive = true;
  others[3].readBody = true;
  others[4].url = "https://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/t";
  others[5].roots = nullptr;
  for (const auto& r : others) EXPECT_EQ(errorOf(l.Run(r)), "not taken") << r.url;
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace corvane::http
