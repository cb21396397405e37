// Sends on the network loop: each outcome given once, never within the call, no thread per send,
// and a client that goes with sends still running ends them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "carbonwrap/carbonwrap.h"
#include "carbonwrap/dial.h"
#include "http/netloop.h"
#include "http/resolve.h"
#include "testkit/drivenclock.h"
#include "testkit/network.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"
#include "testkit/tlsserver.h"

namespace corvane::carbonwrap {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CarbonRequest req(CarbonValue v, std::vector<CarbonTag> tags = {}) {
  return CarbonRequest{"m", std::move(v), false, std::move(tags)};
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// pending is one async send: its outcome, and whatever its done did wrong.
struct pending {
  struct state {
    std::promise<std::optional<Error>> got;
    std::atomic<int> calls{0};
    std::thread::id caller;
    std::mutex mu;
    std::string faults;
  };
  std::shared_ptr<state> s = std::make_shared<state>();
  std::future<std::optional<Error>> outcome = s->got.get_future();

  // faults tells what went against the contract of done: called other than once, or on the
  // caller's thread (as it would be within the call).
  std::string faults() const {
    std::scoped_lock hold(s->mu);
    return s->faults + (s->calls != 1 ? fmt::format("called {} times; ", s->calls.load()) : "");
  }
};

// sendAsync starts one send; done may let go of the client through after.
pending sendAsync(CarbonClient& c, const CarbonRequest& r, std::function<void()> after = {}) {
  pending p;
  p.s->caller = std::this_thread::get_id();
  c.SendMetricAsync(r, [s = p.s, after = std::move(after)](std::optional<Error> err) {
    {
      std::scoped_lock hold(s->mu);
      if (std::this_thread::get_id() == s->caller) s->faults += "done on the caller's thread; ";
    }
    if (s->calls++ == 0) s->got.set_value(std::move(err));
    if (after) after();
  });
  return p;
}

std::optional<Error> await(pending& p, std::chrono::milliseconds limit = 10s) {
  if (p.outcome.wait_for(limit) != std::future_status::ready) return Error("no outcome in time");
  return p.outcome.get();
}

class CarbonAsyncTest : public testing::Test {
 protected:
  std::shared_ptr<CarbonClient> client(const testkit::TLSServer& srv, std::string check,
                                       std::string submission = "", bool checkCert = true,
                                       std::uint64_t timeout = 5) {
    return NewCarbonClient(run.get_token(), timeout, check, submission, checkCert, srv.Roots(),
                           testkit::Net());
  }
  static bool settled() { return WaitCloserIdleForTesting(5s); }
  std::stop_source run;
  CarbonRequest good = req(1.5, {{"signal", "epoch"}});
  const std::string line = "m;signal=epoch 1.5000000000000000\n";
};

// Each case ends as asked, its outcome given once and never within the call: the text (or the
// fixed error), the server name and the line received.
TEST_F(CarbonAsyncTest, EndsAsAsked) {
  int closedPort = 0;
  {
    testkit::TLSServer gone;
    closedPort = gone.Port();
  }
  const std::string refusedAt = fmt::format("127.0.0.1:{}", closedPort);
  const std::string verify = "certificate verify failed";
  struct {
    const char* what;
    bool selfSigned;
    bool checkCert;
    std::string check;       // "PORT" is replaced by the server's port
    std::string submission;  // likewise
    CarbonRequest r;
    std::uint64_t timeout;
    size_t conns;        // connections the send makes
    std::string want;    // the error's text ("PORT" replaced), or its start; "" when sent
    std::string has;     // what the error's text holds beyond its start
    const Error* fixed;  // the fixed error it is, if one
    const char* sni;     // the server name the server saw
  } cases[] = {
      {"right CA, by name", false, true, "localhost:PORT", "", good, 5, 1, "", "", nullptr,
       "localhost"},
      {"IP name, no SNI", false, true, "127.0.0.1:1", "127.0.0.1:PORT", good, 5, 1, "", "", nullptr,
       ""},
      {"unknown CA", true, true, "localhost:1", "127.0.0.1:PORT", good, 5, 1,
       "error dialing carbon broker: ", verify, nullptr, "localhost"},
      {"unknown CA, unchecked", true, false, "localhost:1", "127.0.0.1:PORT", good, 5, 1, "", "",
       nullptr, "localhost"},
      {"wrong name", false, true, "wrong.example:1", "127.0.0.1:PORT", good, 5, 1,
       "error dialing carbon broker: ", verify, nullptr, "wrong.example"},
      {"IPv6 name not in the certificate", false, true, "[::1]:1", "127.0.0.1:PORT", good, 5, 1,
       "error dialing carbon broker: ", verify, nullptr, ""},
      {"refused", false, true, "localhost:1", refusedAt, good, 5, 0,
       "error dialing carbon broker: dial tcp " + refusedAt + ": Connection refused", "", nullptr,
       ""},
      {"missing port", false, true, "127.0.0.1", "", good, 5, 0,
       "error dialing carbon broker: dial tcp 127.0.0.1: missing port in address", "", nullptr, ""},
      {"unknown port", false, true, "localhost:1", "127.0.0.1:nosuchservice", good, 5, 0,
       "error dialing carbon broker: dial tcp 127.0.0.1:nosuchservice: lookup 127.0.0.1: unknown "
       "port \"nosuchservice\"",
       "", nullptr, ""},
      {"zero timeout", false, true, "127.0.0.1:PORT", "", good, 0, 0,
       "error dialing carbon broker: dial tcp 127.0.0.1:PORT: deadline exceeded", "", nullptr, ""},
      {"no usable name", false, true, ":1", "127.0.0.1:PORT", good, 5, 0,
       "error dialing carbon broker: no usable server name in \":1\"", "", nullptr, ""},
      {"empty tag", false, true, "127.0.0.1:PORT", "", req(1.0, {{"", "v"}}), 5, 0,
       EmptyTagsError.Text(), "", &EmptyTagsError, ""},
      {"int32 value", false, true, "127.0.0.1:PORT", "", req(std::int32_t{1}), 5, 0,
       UnsupportedValueType.Text(), "", &UnsupportedValueType, ""},
  };
  for (const auto& c : cases) {
    testkit::TLSServer srv({.selfSigned = c.selfSigned});
    auto port = [&](std::string a) {
      if (auto at = a.find("PORT"); at != std::string::npos)
        a.replace(at, 4, std::to_string(srv.Port()));
      return a;
    };
    auto cl = NewCarbonClient(run.get_token(), c.timeout, port(c.check), port(c.submission),
                              c.checkCert, srv.Roots(), testkit::Net());
    auto p = sendAsync(*cl, c.r);
    auto err = await(p);
    EXPECT_EQ(p.faults(), "") << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.what << ": " << err.value_or(Error(""));
    } else {
      ASSERT_TRUE(err) << c.what;
      if (c.has.empty()) {
        EXPECT_EQ(err->Text(), port(c.want)) << c.what;
      } else {
        EXPECT_THAT(err->Text(), StartsWith(c.want)) << c.what;
        EXPECT_THAT(err->Text(), HasSubstr(c.has)) << c.what;
      }
      if (c.fixed) {
        EXPECT_TRUE(err->Is(*c.fixed)) << c.what;
      }
    }
    ASSERT_TRUE(srv.WaitConns(c.conns)) << c.what;
    auto conns = srv.Conns();
    ASSERT_EQ(conns.size(), c.conns) << c.what;
    if (c.conns == 1) {
      EXPECT_EQ(conns[0].serverName, c.sni) << c.what;
      EXPECT_EQ(conns[0].received, err ? "" : line) << c.what;
    }
  }
}

TEST_F(CarbonAsyncTest, AHandshakeThatNeverEndsIsCutAtTheDeadline) {
  testkit::TLSServer srv({.stallHandshake = true});
  auto c = client(srv, srv.Address(), "", true, 1);
  auto start = Clock::now();
  auto p = sendAsync(*c, good);
  auto err = await(p);
  auto took = Clock::now() - start;
  EXPECT_EQ(p.faults(), "");
  EXPECT_EQ(err.value_or(Error("sent")).Text(),
            "error dialing carbon broker: tls handshake: deadline exceeded");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1s + testkit::Late);
  EXPECT_EQ(srv.Accepted(), 1u);
}

TEST_F(CarbonAsyncTest, AStopEndsTheHandshakeAndLaterSendsFail) {
  testkit::TLSServer srv({.stallHandshake = true});
  auto c = client(srv, srv.Address(), "", true, 60);
  auto p = sendAsync(*c, good);
  ASSERT_TRUE(srv.WaitHandshakesStarted(1));  // the client hello is out: mid-handshake
  auto start = Clock::now();
  run.request_stop();
  auto err = await(p, 5s);
  EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "");
  EXPECT_EQ(p.faults(), "");
  EXPECT_EQ(err.value_or(Error("sent")).Text(),
            "error dialing carbon broker: tls handshake: operation cancelled");

  // Once stopped, a send fails without waiting.
  auto later = sendAsync(*c, good);
  auto laterStart = Clock::now();
  err = await(later, 5s);
  EXPECT_EQ(testkit::TookMoreThan(laterStart, testkit::Late), "");
  EXPECT_EQ(later.faults(), "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("error dialing carbon broker: "));
  EXPECT_THAT(err->Text(), HasSubstr("operation cancelled"));
}

// A session filed after one send is resumed by the next, and a server that hands out none is never
// resumed, nor waited for once it let a connection go in vain.
TEST_F(CarbonAsyncTest, ResumesWithTheSessionsItFiles) {
  for (bool tickets : {true, false}) {
    SetCloserBoundsForTesting({.wait = 1s});
    testkit::TLSServer srv({.tickets = tickets, .afterClose = testkit::AfterClose::hold});
    auto c = client(srv, "localhost:" + std::to_string(srv.Port()), "", true, 60);
    const bool resumed[] = {false, true, true, true};
    for (size_t i = 0; i < std::size(resumed); ++i) {
      auto p = sendAsync(*c, good);
      auto err = await(p);
      EXPECT_EQ(p.faults(), "") << i;
      EXPECT_EQ(err, std::nullopt) << "tickets " << tickets << " step " << i;
      // With tickets the connection is let go once the session came; without, at its time bound,
      // the first time only.
      ASSERT_TRUE(settled()) << i;
      ASSERT_TRUE(srv.WaitConns(i + 1)) << i;
      auto conn = srv.Conns()[i];
      EXPECT_EQ(conn.resumed, tickets && resumed[i]) << "tickets " << tickets << " step " << i;
      EXPECT_EQ(conn.received, line) << i;
      EXPECT_TRUE(conn.clientClosed) << i;
    }
    SetCloserBoundsForTesting({});
  }
}

// Many sends at once wait on the loops, not on threads of their own: beyond the network loops,
// the process runs no more threads while they are in flight.
TEST_F(CarbonAsyncTest, ManySendsInFlightAddNoThreads) {
  constexpr size_t perServer = 100;
  // Two servers, so that every connection fits their listen queues.
  testkit::TLSServer a, b;
  int before = threadCount();
  auto ca = client(a, a.Address(), "", true, 60);
  auto cb = client(b, b.Address(), "", true, 60);
  std::vector<pending> sends;
  for (size_t i = 0; i < perServer; ++i) {
    sends.push_back(sendAsync(*ca, req(std::uint64_t{i})));
    sends.push_back(sendAsync(*cb, req(std::uint64_t{i})));
  }
  // The loops, and a thread a sanitizer's runtime may start.
  int limit = before + static_cast<int>(http::Network::DefaultLoops()) + 1;
  int most = threadCount();
  size_t over = 0;
  for (auto& s : sends) {
    while (s.outcome.wait_for(5ms) != std::future_status::ready && over < 2000) {
      most = std::max(most, threadCount());
      ++over;
    }
    auto err = await(s, 30s);
    EXPECT_EQ(err, std::nullopt) << err.value_or(Error(""));
    EXPECT_EQ(s.faults(), "");
  }
  EXPECT_LE(most, limit) << "before " << before;
  EXPECT_LE(threadCount(), limit) << "before " << before;
  ASSERT_TRUE(a.WaitConns(perServer, 10s));
  ASSERT_TRUE(b.WaitConns(perServer, 10s));
  std::set<std::string> got;
  for (const auto& conn : a.Conns()) got.insert(conn.received);
  EXPECT_EQ(got.size(), perServer);
}

// A client let go of with sends still waiting ends them, each once, as a stop would: from
// another thread, or from a done on the loop's own thread.
TEST_F(CarbonAsyncTest, AClientLetGoEndsItsSends) {
  // The loops' threads, by the kernel's id, as their sends' outcomes show them. Shared: an
  // outcome's last steps may run after its await returned.
  struct seenThreads {
    std::mutex mu;
    std::set<pid_t> tids;
  };
  auto seen = std::make_shared<seenThreads>();
  auto noteThread = [seen] {
    std::scoped_lock hold(seen->mu);
    seen->tids.insert(gettid());
  };
  for (bool fromLoop : {false, true}) {
    testkit::TLSServer srv({.stallHandshake = true});
    auto c = client(srv, srv.Address(), "", true, 60);
    std::vector<pending> sends;
    for (int i = 0; i < 8; ++i) sends.push_back(sendAsync(*c, good, noteThread));
    ASSERT_TRUE(srv.WaitHandshakesStarted(1)) << fromLoop;
    auto start = Clock::now();
    if (fromLoop) {
      // A send that fails at once lets go of the client from its done.
      auto* held = new std::shared_ptr<CarbonClient>(std::move(c));
      sends.push_back(sendAsync(**held, req(std::int32_t{1}), [held] { delete held; }));
    } else {
      c.reset();
    }
    for (size_t i = 0; i < sends.size(); ++i) {
      auto err = await(sends[i], 5s);
      EXPECT_EQ(sends[i].faults(), "") << fromLoop << " " << i;
      ASSERT_TRUE(err) << fromLoop << " " << i;
      if (fromLoop && i + 1 == sends.size()) {
        EXPECT_TRUE(err->Is(UnsupportedValueType)) << *err;
        continue;
      }
      // Mid-handshake, or still connecting to a server that takes one connection at a time.
      EXPECT_THAT(err->Text(), StartsWith("error dialing carbon broker: ")) << fromLoop;
      EXPECT_THAT(err->Text(), HasSubstr("operation cancelled")) << fromLoop;
    }
    EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "") << fromLoop;
  }
  // The loop let go on its own thread ends on another; a test that forks next must not find it
  // half gone. (Counting every thread would count a sanitizer's own too.)
  std::set<pid_t> loopThreads;
  for (int i = 0; i < 100 && loopThreads.empty(); ++i) {
    {
      std::scoped_lock hold(seen->mu);
      loopThreads = seen->tids;
    }
    if (loopThreads.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(loopThreads.empty());
  for (pid_t tid : loopThreads) {
    auto task = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 100 && std::filesystem::exists(task); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(task)) << "loop thread " << tid << " still runs";
  }
}

// Every time a send reads is its loop's clock: the epoch in the line, the deadline of each
// stage, and how long what lingers after the send is held.
TEST_F(CarbonAsyncTest, TimesAreTheLoopsClock) {
  struct restore {
    ~restore() { SetCloserBoundsForTesting({}); }
  } restoreBounds;
  testkit::DrivenLoops loops;
  ASSERT_TRUE(loops.driven());
  {
    testkit::TLSServer srv;
    auto c = client(srv, srv.Address(), "", true, 5);
    CarbonRequest r = good;
    r.IncludeEpoch = true;
    auto p = sendAsync(*c, r);
    EXPECT_EQ(await(p), std::nullopt);
    ASSERT_TRUE(srv.WaitConns(1));
    auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
        testkit::DrivenClock::StartWall.time_since_epoch());
    EXPECT_EQ(srv.Conns()[0].received,
              fmt::format("m;signal=epoch 1.5000000000000000 {}\n", epoch.count()));
  }
  {
    // A handshake that never ends is cut when the loops' clock reaches the deadline, not before.
    testkit::TLSServer srv({.stallHandshake = true});
    auto c = client(srv, srv.Address(), "", true, 60);
    auto p = sendAsync(*c, good);
    ASSERT_TRUE(srv.WaitHandshakesStarted(1));
    ASSERT_TRUE(loops.clock->WaitForWaiters(1));
    loops.clock->Advance(59s);
    EXPECT_EQ(p.outcome.wait_for(100ms), std::future_status::timeout);
    loops.clock->Advance(1s);
    auto err = await(p, testkit::Late);
    EXPECT_EQ(err.value_or(Error("sent")).Text(),
              "error dialing carbon broker: tls handshake: deadline exceeded");
  }
  {
    // A silent server's connection lingers until the clock has moved the time bound. (The
    // answer is not waited for: its bound is none.)
    SetCloserBoundsForTesting({.wait = 3s, .answer = 0ms});
    testkit::TLSServer srv({.afterClose = testkit::AfterClose::hold});
    auto c = client(srv, srv.Address(), "", true, 60);
    auto p = sendAsync(*c, good);
    ASSERT_EQ(await(p), std::nullopt);
    EXPECT_EQ(p.faults(), "");
    EXPECT_EQ(CloserStateForTesting().held, 1u);
    ASSERT_TRUE(loops.clock->WaitForWaiters(1));
    loops.clock->Advance(2s);
    EXPECT_FALSE(WaitCloserIdleForTesting(100ms));
    loops.clock->Advance(1s);
    EXPECT_TRUE(WaitCloserIdleForTesting(testkit::Late));
    ASSERT_TRUE(srv.WaitConns(1));
    EXPECT_TRUE(srv.Conns()[0].clientClosed);
  }
}

// A client's sends go to the network loops by the rule every client follows: from a thread that
// is no loop's, one loop after another.
TEST_F(CarbonAsyncTest, SendsGoToEveryLoopInTurn) {
  testkit::TLSServer srv;
  auto c = client(srv, srv.Address());
  struct seenThreads {
    std::mutex mu;
    std::set<std::thread::id> ids;
  };
  auto seen = std::make_shared<seenThreads>();
  std::vector<pending> sends;
  for (std::size_t i = 0; i < 2 * http::Network::DefaultLoops(); ++i)
    sends.push_back(sendAsync(*c, good, [seen] {
      std::scoped_lock hold(seen->mu);
      seen->ids.insert(std::this_thread::get_id());
    }));
  for (auto& s : sends) {
    EXPECT_EQ(await(s), std::nullopt);
    EXPECT_EQ(s.faults(), "");
  }
  c.reset();  // a done's last steps are over once the client's end on each loop ran
  std::scoped_lock hold(seen->mu);
  EXPECT_EQ(seen->ids.size(), http::Network::DefaultLoops());
}

// Names that a name server never answers wait on the shared, capped look-ups, never on the loop:
// the sends end at their deadline, and a send to an address meanwhile
// is not held up.
TEST(CarbonAsyncLookups, ASilentNameServerHoldsNeitherTheLoopNorMoreThanTheSharedLookups) {
  auto outcome = testkit::WithSilentDNS([] {
    std::stop_source run;
    std::string faults;
    int before = threadCount();
    testkit::TLSServer srv;
    auto roots = srv.Roots();
    constexpr size_t sends = 3 * http::MaxLookups;
    std::vector<std::shared_ptr<CarbonClient>> clients;
    std::vector<pending> waiting;
    auto start = Clock::now();
    for (size_t i = 0; i < sends; ++i) {
      std::string address = fmt::format("n{}.silent.invalid:2003", i % (2 * http::MaxLookups));
      clients.push_back(
          NewCarbonClient(run.get_token(), 1, address, "", false, roots, testkit::Net()));
      waiting.push_back(sendAsync(*clients.back(), req(1.0)));
    }
    auto direct =
        NewCarbonClient(run.get_token(), 5, srv.Address(), "", true, roots, testkit::Net());
    auto quick = sendAsync(*direct, req(1.0));
    if (auto err = await(quick, 900ms)) faults += "direct: " + err->Text() + "; ";
    for (size_t i = 0; i < sends; ++i) {
      auto err = await(waiting[i], 5s);
      std::string name = fmt::format("n{}.silent.invalid", i % (2 * http::MaxLookups));
      std::string want = fmt::format("error dialing carbon broker: dial tcp {}:2003: lookup {}: {}",
                                     name, name, deadlineExceeded);
      if (err.value_or(Error("sent")).Text() != want)
        faults += "error: " + err.value_or(Error("sent")).Text() + "; ";
      faults += waiting[i].faults();
    }
    if (auto took = Clock::now() - start; took > 1s + testkit::Late)
      faults += fmt::format("took {} ms; ",
                            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    // While the clients are there: the helpers waiting for the look-ups (the sends go to every
    // loop in turn, and each loop has helpers of its own), the look-ups, the loops, the server,
    // and a sanitizer's thread.
    int loops = static_cast<int>(http::Network::DefaultLoops());
    int limit = before + (loops + 1) * static_cast<int>(http::MaxLookups) + loops + 2;
    if (int now = threadCount(); now > limit)
      faults += fmt::format("{} threads after the sends, {} before; ", now, before);
    // Once they are gone, the loop and its helpers are too: only the look-ups left behind stay.
    clients.clear();
    direct.reset();
    limit = before + static_cast<int>(http::MaxLookups) + 3;
    int after = threadCount();
    for (int i = 0; i < 100 && after > limit; ++i) {
      std::this_thread::sleep_for(50ms);
      after = threadCount();
    }
    if (after > limit)
      faults += fmt::format("{} threads once the clients went, {} before; ", after, before);
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace corvane::carbonwrap
