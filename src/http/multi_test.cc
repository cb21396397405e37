#include "http/multi.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http/misbehaver.h"
#include "http/onloop.h"
#include "http/transfer.h"
#include "loop/eventloop.h"
#include "testkit/httpserver.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPAnswer;
using testkit::HTTPServer;
using Outcome = AsyncTransfer::Outcome;

// The five seconds are a backstop for exchanges that should succeed; tests about deadlines or
// cancellation set their own timeout.
TransferRequest request(const std::string& url, bool keepAlive = false) {
  TransferRequest req;
  req.url = url;
  req.timeout = 5s;
  req.keepAlive = keepAlive;
  return req;
}

// Gives an empty text for a response, so that a failed check can print it whatever the outcome
// was.
std::string errorOf(const Outcome& o) {
  auto* e = std::get_if<TransferError>(&o);
  return e ? e->err.Text() : "";
}

// The kernel lists one directory entry per thread of the process; the names that begin with a dot
// are the directory's own links and are left out.
int threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Each request gets its answer field by field, or fails at its stage with its text; what goes on
// the wire is the request and only it.
TEST(AsyncTransfer, AnswersAndFailsAsAsked) {
  HTTPAnswer answer;
  answer.status = "201 Created";
  answer.headers = {{"X-One", "1"}};
  answer.body = "made";
  HTTPServer server(answer, HTTPServer::Plain());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  struct {
    const char* name;
    TransferRequest req;
    std::string wire;  // the request as the server read it; "" when none is sent
    std::string body;  // the answer's body read
    std::optional<TransferError::Stage> stage;
    std::string err;  // the failure's text, or its start
  } cases[] = {
      {"GET",
       request(server.URL("/g?a=b")),
       "GET /g?a=b HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "made",
       {},
       ""},
      {"PUT",
       [&] {
         auto r = request(server.URL("/p"));
         r.method = "PUT";
         r.body = "the body";
         r.headers = {{"Content-Type", "text/plain"}, {"X-Two", "2"}};
         return r;
       }(),
       "PUT /p HTTP/1.1\r\n" + host +
           "Content-Type: text/plain\r\nX-Two: 2\r\nConnection: close\r\nContent-Length: "
           "8\r\n\r\nthe body",
       "made",
       {},
       ""},
      {"head only",
       [&] {
         auto r = request(server.URL("/h"));
         r.readBody = false;
         return r;
       }(),
       "GET /h HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "",
       {},
       ""},
      {"body past the limit",
       [&] {
         auto r = request(server.URL("/l"));
         r.maxBody = 2;
         return r;
       }(),
       "GET /l HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "", TransferError::Body,
       "response body larger than 2 bytes"},
      {"URL that does not parse", request("http://user:secret@[::1/x"), "", "",
       TransferError::Build, "parse \"http://user:********@[::1/x\": "},
      {"method",
       [&] {
         auto r = request(server.URL("/"));
         r.method = "POST";
         return r;
       }(),
       "", "", TransferError::Build, "unsupported method POST"},
      {"no time",
       [&] {
         auto r = request(server.URL("/"));
         r.timeout = 0s;
         return r;
       }(),
       "", "", TransferError::Send, "deadline exceeded"},
      {"refused", request("http://127.0.0.1:1/"), "", "", TransferError::Send,
       "Failed to connect to 127.0.0.1 port 1 "},
  };
  onLoop l;
  for (const auto& c : cases) {
    size_t before = server.Requests().size();
    Outcome got = l.Run(c.req);
    auto all = server.Requests();
    if (c.wire.empty()) {
      EXPECT_EQ(all.size(), before) << c.name;
    } else {
      ASSERT_EQ(all.size(), before + 1) << c.name;
      EXPECT_EQ(all[before].raw, c.wire) << c.name;
    }
    if (c.stage) {
      ASSERT_TRUE(std::holds_alternative<TransferError>(got)) << c.name;
      const auto& fail = std::get<TransferError>(got);
      EXPECT_EQ(fail.stage, *c.stage) << c.name;
      EXPECT_EQ(fail.err.Text().rfind(c.err, 0), 0u) << c.name << ": " << fail.err;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << c.name << ": " << errorOf(got);
    const auto& resp = std::get<TransferResponse>(got);
    EXPECT_EQ(resp.code, 201) << c.name;
    EXPECT_EQ(resp.status, "201 Created") << c.name;
    EXPECT_EQ(resp.proto, "HTTP/1.1") << c.name;
    EXPECT_EQ(resp.Header("x-one"), "1") << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
  }
}

// A server that never answers costs its request its deadline, no more, while the loop goes on
// with others.
TEST(AsyncTransfer, ADeadlinePassesOnTimeWhileOthersComplete) {
  HTTPServer silent(HTTPAnswer::Never(), HTTPServer::Plain());
  HTTPAnswer slow;
  slow.delay = 50ms;
  slow.body = "ok";
  HTTPServer busy(slow, HTTPServer::Plain());
  onLoop l;
  auto req = request(silent.URL("/"));
  // The twenty others take 50 ms each: one after another they would need at least 1000 ms and
  // outlast this deadline, so the check that late is still waiting also shows that they overlap.
  req.timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto late = l.Start(req);
  std::vector<std::future<Outcome>> others;
  for (int i = 0; i < 20; ++i) others.push_back(l.Start(request(busy.URL("/"))));
  for (auto& o : others) {
    Outcome got = o.get();
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << errorOf(got);
    EXPECT_EQ(std::get<TransferResponse>(got).body, "ok");
  }
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout) << "ended before its deadline";
  Outcome got = late.get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<TransferError>(got));
  // The stage shows that the time ran out on the exchange itself, after the request had a server
  // to go to.
  EXPECT_EQ(std::get<TransferError>(got).stage, TransferError::Send);
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 700ms + testkit::Late);
}

TEST(AsyncTransfer, CancelledByHandleOrTokenAtOnce) {
  HTTPServer silent(HTTPAnswer::Never(), HTTPServer::Plain());
  onLoop l;
  auto req = request(silent.URL("/"));
  // Far longer than the test allows, so an early end can only come from the cancellation.
  req.timeout = 60s;
  // Both rounds pass a token, but the first ends the exchange by its ID and leaves the token
  // alone.
  for (bool byToken : {false, true}) {
    std::stop_source stop;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto got = done->get_future();
    auto id = l.call([&] {
      return l.async->Start(
          req, [done](Outcome o) { done->set_value(std::move(o)); }, stop.get_token());
    });
    // Cancelling waits until the request has reached the server, so a running exchange is what
    // gets cancelled. The server counts over both rounds, hence one request in the first and two
    // in the second.
    ASSERT_TRUE(silent.WaitForRequests(byToken ? 2 : 1));
    auto start = std::chrono::steady_clock::now();
    if (byToken) {
      stop.request_stop();  // from this thread, not the loop's
    } else {
      EXPECT_TRUE(l.call([&] { return l.async->Cancel(id); }));
    }
    Outcome o = got.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, testkit::Late);
    EXPECT_EQ(errorOf(o), "request cancelled") << byToken;
    // The exchange has ended, so its ID no longer names anything to cancel, whichever way it was
    // ended.
    EXPECT_FALSE(l.call([&] { return l.async->Cancel(id); }));
    EXPECT_EQ(l.call([&] { return l.async->InFlight(); }), 0u);
  }
}

// Five hundred exchanges at once run on the loop's one thread: no thread per exchange.
TEST(AsyncTransfer, FiveHundredAtOnceOnOneThread) {
  constexpr int n = 500;
  HTTPAnswer answer;
  answer.delay = 300ms;  // long enough for all of them to be waiting at once
  answer.body = "x";
  HTTPServer server(answer, HTTPServer::Plain());
  std::this_thread::sleep_for(50ms);
  onLoop l;
  // Counted with the loop already running, so its thread is part of the baseline.
  int before = threads();
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  l.call([&] {
    for (int i = 0; i < n; ++i)
      l.async->Start(request(server.URL("/" + std::to_string(i))), [&](Outcome o) {
        // Counted before done is raised, so ok is final by the time the last completion sets the
        // promise.
        if (std::holds_alternative<TransferResponse>(o)) ++ok;
        if (++done == n) all.set_value();
      });
    return 0;
  });
  // The server makes a thread per connection; count ours while they all wait.
  ASSERT_TRUE(server.WaitForRequests(n, 60s));
  // Taking off one server thread per connection leaves the client's threads and the baseline. With
  // 10 threads before and 500 connections, a total of up to 510 passes; one thread per exchange
  // would make it about 1010.
  int during = threads() - server.Connections();
  all.get_future().get();
  EXPECT_EQ(ok.load(), n);
  EXPECT_LE(during, before) << "threads before " << before;
}

// Kept connections carry the next request; whatever a kept connection does between requests, or
// however it dies under one, each request gets its own answer and no error: one that spoke while
// idle is never used again, and a request that its dead kept connection left unanswered goes
// once more on a new one.
TEST(AsyncTransfer, KeptConnectionsAreReusedOnlyWhileSound) {
  struct {
    const char* name;
    misbehaver::Idle idle;
    misbehaver::Reused reused;
    int connections, sends;  // for the client's three requests
  } cases[] = {
      {"quiet", misbehaver::Quiet, misbehaver::Answer, 1, 3},
      {"an unasked-for answer while idle", misbehaver::StrayAnswer, misbehaver::Answer, 3, 3},
      {"408 and close while idle", misbehaver::Timeout408, misbehaver::Answer, 3, 3},
      {"stray bytes while idle", misbehaver::StrayBytes, misbehaver::Answer, 3, 3},
      {"closed while idle", misbehaver::Hangup, misbehaver::Answer, 3, 3},
      {"408 to a request on a reused connection", misbehaver::Quiet, misbehaver::Answer408, 3, 5},
      {"closed unanswered on reuse", misbehaver::Quiet, misbehaver::CloseUnanswered, 3, 5},
  };
  onLoop l;
  for (const auto& c : cases) {
    misbehaver server(c.idle, c.reused);
    const std::string paths[] = {"/first", "/second", "/third"};
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && c.idle != misbehaver::Quiet) {
        ASSERT_TRUE(server.WaitMisbehaved(i)) << c.name;
      }
      Outcome got = l.Run(request(server.URL(paths[i]), true));
      ASSERT_TRUE(std::holds_alternative<TransferResponse>(got))
          << c.name << " " << paths[i] << ": " << errorOf(got);
      EXPECT_EQ(std::get<TransferResponse>(got).status, "200 OK") << c.name << " " << paths[i];
      EXPECT_EQ(std::get<TransferResponse>(got).body, paths[i]) << c.name;
    }
    EXPECT_EQ(server.Connections(), c.connections) << c.name;
    EXPECT_EQ(server.Requests(), c.sends) << c.name;
  }
}

// TLS: the roots are the caller's pool, kept connections are reused, and new connections resume
// the session.
// established counts this process's connections to port on loopback that are still up, as the
// server sees them: what a kept connection costs the platform.
int established(int port) {
  int n = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) ++n;
  }
  return n;
}

// The bound on kept connections holds for the network, however many loops keep them: sized as
// the wiring sizes it for search pools of 20 and 4, 40 requests at once on each of four loops
// leave at most 24 connections to the one place.
TEST(AsyncTransfer, KeptConnectionsAreBoundedForTheNetwork) {
  auto net = testkit::Net();  // the loops' below, sized as the wiring sizes the service's
  net->SizeReuse(20 + 4, 1);
  ASSERT_EQ(net->Kept().Bound().perPlace, 24u);
  const int bound = 24;
  HTTPAnswer answer;
  answer.delay = 300ms;  // all at once on connections of their own
  testkit::HTTPServerOptions opts = HTTPServer::Plain();
  opts.keepAlive = true;
  HTTPServer server(answer, opts);
  constexpr int perLoop = 40;
  std::vector<std::unique_ptr<onLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<onLoop>());
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  for (auto& l : loops) {
    l->call([&] {
      for (int i = 0; i < perLoop; ++i)
        l->async->Start(request(server.URL("/k"), true), [&](Outcome o) {
          if (std::holds_alternative<TransferResponse>(o)) ++ok;
          if (++done == 4 * perLoop) all.set_value();
        });
      return 0;
    });
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok.load(), 4 * perLoop);
  EXPECT_GE(server.Connections(), perLoop) << "the requests did not run side by side";
  // Those past the bound are shut down as they go idle; the rest stay for later requests.
  int left = 0;
  for (int i = 0; i < 100; ++i) {
    left = established(server.Port());
    if (left <= bound) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(left, bound);
  EXPECT_GT(left, static_cast<int>(DefaultKept.perPlace)) << "kept as few as before it was sized";
  // At rest the loops sleep: one woken for good by a shut connection would burn a core.
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu() - before, 200ms) << "the loops do not rest";
  // The kept ones still serve.
  auto again = loops[0]->Start(request(server.URL("/again"), true)).get();
  EXPECT_TRUE(std::holds_alternative<TransferResponse>(again));
}

// TLS: the roots are the caller's pool, kept connections are reused, and new connections resume
// the session.
TEST(AsyncTransfer, TLSVerifiesAgainstTheRootsAndResumes) {
  onLoop l;
  {
    HTTPServer server(200);
    auto req = request(server.URL("/"));
    Outcome got = l.Run(req);  // no roots: the server's CA is unknown
    ASSERT_TRUE(std::holds_alternative<TransferError>(got));
    req.roots = server.Roots();
    // These requests do not keep their connection, so each makes a new handshake; after the first,
    // a session is there to resume.
    for (int i = 0; i < 3; ++i) {
      got = l.Run(req);
      ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << errorOf(got);
    }
    EXPECT_GE(server.Resumed(), 1);
  }
  testkit::HTTPServerOptions opts;
  // Here both the server and the request keep the connection, so three requests must share a
  // single one.
  opts.keepAlive = true;
  HTTPServer kept(200, opts);
  auto req = request(kept.URL("/"), true);
  req.roots = kept.Roots();
  for (int i = 0; i < 3; ++i) {
    Outcome got = l.Run(req);
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << errorOf(got);
  }
  EXPECT_EQ(kept.Connections(), 1);
}

// The API's new connections resume the trust setting's session, also when they start side by
// side: after the first full handshake, every connection opened for requests running at once.
TEST(AsyncTransfer, NewConnectionsStartedSideBySideResume) {
  struct {
    const char* name;
    int maxTLS;
  } cases[] = {{"TLS 1.3", 0}, {"TLS 1.2", TLS1_2_VERSION}};
  for (const auto& c : cases) {
    onLoop l;
    HTTPAnswer answer;
    answer.delay = 100ms;  // each request on a connection of its own
    testkit::HTTPServerOptions opts;
    opts.keepAlive = true;
    opts.maxTLS = c.maxTLS;
    HTTPServer server(answer, opts);
    auto req = request(server.URL("/"), true);
    req.roots = server.Roots();
    ASSERT_TRUE(std::holds_alternative<TransferResponse>(l.Run(req))) << c.name;
    std::vector<std::future<Outcome>> got;
    l.call([&] {
      for (int i = 0; i < 4; ++i) got.push_back(l.Start(req));
      return 0;
    });
    for (auto& g : got) {
      Outcome o = g.get();
      EXPECT_TRUE(std::holds_alternative<TransferResponse>(o)) << c.name << ": " << errorOf(o);
    }
    EXPECT_EQ(server.Connections(), 4) << c.name << ": the first one kept, three new";
    EXPECT_EQ(server.Resumed(), 3) << c.name;
  }
}

// Names are looked up off the loop: a name is resolved, its certificate checked against it, and
// its answer kept; a silent name server costs its requests their deadline while the loop serves
// others, and cancellation ends a request waiting for a name at once.
TEST(AsyncTransfer, NamesAreLookedUpOffTheLoop) {
  {
    onLoop l;
    HTTPServer server(200);
    auto req = request("https://localhost:" + std::to_string(server.Port()) + "/");
    req.roots = server.Roots();
    // The second round can use the address kept from the first.
    for (int i = 0; i < 2; ++i) {
      Outcome got = l.Run(req);
      ASSERT_TRUE(std::holds_alternative<TransferResponse>(got)) << errorOf(got);
    }
  }
  auto outcome = testkit::WithSilentDNS([] {
    // Faults are gathered as text and returned, and the check is made on that text after
    // WithSilentDNS comes back.
    std::string faults;
    HTTPServer healthy(200, HTTPServer::Plain());
    onLoop l;
    std::stop_source stop;
    auto silent = request("http://silent.invalid:9/t");
    silent.timeout = 1000ms;
    auto patient = request("http://cancel.silent.invalid:9/t");
    patient.timeout = 60s;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Outcome>> slow;
    // The six share one name, and so one look-up, while each keeps its own deadline; the request
    // to be cancelled waits for a different name.
    for (int i = 0; i < 6; ++i) slow.push_back(l.Start(silent));
    auto cancelled = l.Start(patient, stop.get_token());
    Outcome got = l.Run(request(healthy.URL("/")));
    if (!std::holds_alternative<TransferResponse>(got))
      faults += "the loopback target was not served: " + errorOf(got) + "; ";
    // Past 1000 ms the silent requests would have ended, so only an answer within that time shows
    // that the healthy one did not queue behind them.
    if (std::chrono::steady_clock::now() - start > 1000ms)
      faults += "the loopback target waited behind the silent names; ";
    for (auto& f : slow) {
      Outcome o = f.get();
      // Only the start is compared, as the milliseconds that follow vary from run to run.
      if (errorOf(o).rfind("Resolving timed out after ", 0) != 0)
        faults += "unexpected outcome: " + errorOf(o) + "; ";
    }
    if (std::chrono::steady_clock::now() - start > 1000ms + testkit::Late)
      faults += "the silent names took past their deadline; ";
    auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    if (errorOf(cancelled.get()) != "request cancelled") faults += "not cancelled; ";
    if (std::chrono::steady_clock::now() - stopped > testkit::Late)
      faults += "cancellation took too long; ";
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace corvane::http
