#include "carbonwrap/carbonwrap.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "carbonwrap/dial.h"
#include "http/netloop.h"
#include "http/resolve.h"
#include "http/sessions.h"
#include "http/transfer.h"
#include "testkit/await.h"
#include "testkit/drivenclock.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"
#include "testkit/tlsserver.h"

namespace corvane::carbonwrap {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

CarbonRequest req(CarbonValue v, std::vector<CarbonTag> tags = {}, std::string name = "m") {
  return CarbonRequest{std::move(name), std::move(v), false, std::move(tags)};
}

// send waits for one send made with the client's Async form, the only one it has.
std::optional<Error> send(CarbonClient& c, const CarbonRequest& r) {
  return testkit::Await<std::optional<Error>>([&](auto done) { c.SendMetricAsync(r, done); });
}

TEST(FormatLine, WritesNameTagsAndValueByKind) {
  struct {
    CarbonRequest r;
    const char* want;
  } cases[] = {
      {req(1.5, {{"a", "1"}, {"b", "x\ty"}}), "m;a=1;b=x\ty 1.5000000000000000\n"},
      {req(0.25), "m 0.2500000000000000\n"},
      {req(std::uint64_t{18446744073709551615u}), "m 18446744073709551615\n"},
      {req(std::int64_t{-5}, {{"t", "v"}}), "m;t=v -5\n"},
      {req(std::int64_t{0}, {}, ""), " 0\n"},
  };
  for (const auto& c : cases) {
    auto got = FormatLine(c.r);
    ASSERT_TRUE(got) << c.want << ": " << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatLine, AppendsTheEpochAfterTheValue) {
  CarbonRequest r = req(std::uint64_t{7}, {{"k", "v"}});
  r.IncludeEpoch = true;
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  auto before = now();
  auto got = FormatLine(r);
  auto after = now();
  ASSERT_TRUE(got);
  long long epoch = 0;
  ASSERT_EQ(std::sscanf(got->c_str(), "m;k=v 7 %lld", &epoch), 1) << *got;
  EXPECT_GE(epoch, before);
  EXPECT_LE(epoch, after);
  EXPECT_EQ(*got, "m;k=v 7 " + std::to_string(epoch) + "\n");
}

TEST(FormatLine, ChecksTagsInOrderBeforeTheValueKind) {
  struct {
    const char* what;
    CarbonRequest r;
    const Error& want;
  } cases[] = {
      {"empty tag", req(1.0, {{"", "v"}}), EmptyTagsError},
      {"empty value", req(1.0, {{"t", ""}}), EmptyTagsError},
      {"blank in tag", req(1.0, {{"t t", "v"}}), TagsSpacesError},
      {"blank in value", req(1.0, {{"t", "v v"}}), TagsSpacesError},
      {"earlier empty wins", req(1.0, {{"t", ""}, {"a b", "v"}}), EmptyTagsError},
      {"earlier blank wins", req(1.0, {{"a b", "v"}, {"", "v"}}), TagsSpacesError},
      {"blank before kind", req(std::int32_t{1}, {{"t", "v v"}}), TagsSpacesError},
      {"int32", req(std::int32_t{1}), UnsupportedValueType},
      {"text", req(std::string("1")), UnsupportedValueType},
      {"none", req(std::monostate{}), UnsupportedValueType},
  };
  for (const auto& c : cases) {
    auto got = FormatLine(c.r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().Is(c.want)) << c.what << ": " << got.error();
  }
}

class CarbonClientTest : public testing::Test {
 protected:
  std::shared_ptr<CarbonClient> client(const testkit::TLSServer& srv, std::string check,
                                       std::string submission = "", bool checkCert = true,
                                       std::uint64_t timeout = 5) {
    return NewCarbonClient(run.get_token(), timeout, check, submission, checkCert, srv.Roots(),
                           testkit::Net());
  }
  std::string localhost(const testkit::TLSServer& srv) {
    return "localhost:" + std::to_string(srv.Port());
  }
  // settled waits until no connection lingers any more: a session the server sent after a
  // send is then filed for the next one.
  static bool settled() { return WaitCloserIdleForTesting(5s); }
  std::stop_source run;
  CarbonRequest good = req(1.5, {{"signal", "epoch"}});
};

TEST_F(CarbonClientTest, SendsOneLinePerConnectionWithTheCheckHostAsServerName) {
  testkit::TLSServer srv;
  auto c = client(srv, localhost(srv));
  ASSERT_EQ(send(*c, good), std::nullopt);
  ASSERT_EQ(send(*c, req(std::int64_t{-5})), std::nullopt);
  ASSERT_TRUE(srv.WaitConns(2));
  auto conns = srv.Conns();
  EXPECT_EQ(conns[0].serverName, "localhost");
  EXPECT_EQ(conns[0].received, "m;signal=epoch 1.5000000000000000\n");
  EXPECT_EQ(conns[1].received, "m -5\n");
}

TEST_F(CarbonClientTest, DialsTheSubmissionAddressButVerifiesTheCheckHost) {
  testkit::TLSServer srv;
  // Nothing listens at the check address: only its host part is used.
  auto c = client(srv, "localhost:1", srv.Address());
  ASSERT_EQ(send(*c, good), std::nullopt);
  ASSERT_TRUE(srv.WaitConns(1));
  EXPECT_EQ(srv.Conns()[0].serverName, "localhost");
  EXPECT_EQ(srv.Conns()[0].received, "m;signal=epoch 1.5000000000000000\n");
}

TEST_F(CarbonClientTest, VerifiesTheChainAndTheName) {
  struct {
    const char* what;
    bool selfSigned;
    bool checkCert;
    const char* checkHost;  // with the server's port when dialled, else submission is used
    const char* wantSNI;
    const char* wantErr;  // empty when the send must succeed
  } cases[] = {
      {"right CA", false, true, "localhost", "localhost", ""},
      {"IP name, no SNI", false, true, "127.0.0.1", "", ""},
      {"self-signed, verified", true, true, "localhost", "localhost", "certificate verify failed"},
      {"self-signed, unverified", true, false, "localhost", "localhost", ""},
      {"wrong name", false, true, "wrong.example", "wrong.example", "certificate verify failed"},
      {"wrong name, unverified", false, false, "wrong.example", "wrong.example", ""},
  };
  for (const auto& c : cases) {
    testkit::TLSServer srv({.selfSigned = c.selfSigned});
    auto cl = client(srv, std::string(c.checkHost) + ":1", srv.Address(), c.checkCert);
    auto err = send(*cl, good);
    ASSERT_TRUE(srv.WaitConns(1)) << c.what;
    auto conn = srv.Conns()[0];
    EXPECT_EQ(conn.serverName, c.wantSNI) << c.what;
    if (*c.wantErr == '\0') {
      EXPECT_EQ(err, std::nullopt) << c.what << ": " << err.value_or(Error(""));
      EXPECT_EQ(conn.received, "m;signal=epoch 1.5000000000000000\n") << c.what;
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_THAT(err->Text(), StartsWith("error dialing carbon broker: ")) << c.what;
      EXPECT_THAT(err->Text(), HasSubstr(c.wantErr)) << c.what;
      EXPECT_EQ(conn.received, "") << c.what;
    }
  }
}

TEST_F(CarbonClientTest, BracketedIPv6CheckAddressGivesItsHost) {
  // ::1 is not in the certificate, so with verification on the name is what fails.
  testkit::TLSServer srv;
  auto err = send(*client(srv, "[::1]:1", srv.Address()), good);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), HasSubstr("certificate verify failed"));
  testkit::TLSServer withV6({.ips = {"127.0.0.1", "::1"}});
  EXPECT_EQ(send(*client(withV6, "[::1]:1", withV6.Address()), good), std::nullopt);
}

TEST_F(CarbonClientTest, FailedChecksAndZeroTimeoutMakeNoConnection) {
  testkit::TLSServer srv;
  auto c = client(srv, srv.Address());
  auto err = send(*c, req(1.0, {{"", "v"}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(EmptyTagsError));
  err = send(*c, req(std::string("x")));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(UnsupportedValueType));

  auto zero = client(srv, srv.Address(), "", true, 0);
  err = send(*zero, good);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "error dialing carbon broker: dial tcp " + srv.Address() + ": deadline exceeded");

  // The server takes connections in order: one that arrives now is the first it sees.
  ASSERT_EQ(send(*c, good), std::nullopt);
  ASSERT_TRUE(srv.WaitConns(1));
  EXPECT_EQ(srv.Accepted(), 1u);
}

TEST_F(CarbonClientTest, DialErrorsAreWrapped) {
  int closedPort = 0;
  {
    testkit::TLSServer gone;
    closedPort = gone.Port();
  }
  testkit::TLSServer srv;
  struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"127.0.0.1", "error dialing carbon broker: dial tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:" + std::to_string(closedPort),
       "error dialing carbon broker: dial tcp 127.0.0.1:" + std::to_string(closedPort) +
           ": Connection refused"},
  };
  for (const auto& c : cases) {
    auto err = send(*client(srv, c.address), good);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err->Text(), c.want);
  }
}

TEST_F(CarbonClientTest, HandshakeThatNeverEndsIsCutAtTheDeadline) {
  testkit::TLSServer srv({.stallHandshake = true});
  auto c = client(srv, srv.Address(), "", true, 1);
  auto start = std::chrono::steady_clock::now();
  auto err = send(*c, good);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error dialing carbon broker: tls handshake: deadline exceeded");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(srv.Accepted(), 1u);
}

TEST_F(CarbonClientTest, CancellationAbandonsTheHandshakeAtOnce) {
  testkit::TLSServer srv({.stallHandshake = true});
  auto c = client(srv, srv.Address(), "", true, 60);
  auto pending = std::async(std::launch::async, [&] { return send(*c, good); });
  ASSERT_TRUE(srv.WaitHandshakesStarted(1));  // the client hello is out: mid-handshake
  auto start = std::chrono::steady_clock::now();
  run.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto err = pending.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error dialing carbon broker: tls handshake: operation cancelled");

  // Once cancelled, a send fails without waiting for anything.
  err = send(*c, good);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), StartsWith("error dialing carbon broker: "));
}

TEST_F(CarbonClientTest, OneClientServesSeveralTasksAtOnce) {
  testkit::TLSServer srv;
  auto c = client(srv, srv.Address());
  std::vector<std::future<std::optional<Error>>> sends;
  for (int i = 0; i < 4; ++i)
    sends.push_back(std::async(std::launch::async, [&, i] {
      return send(*c, req(std::uint64_t(i), {{"t", "v"}}));
    }));
  for (auto& s : sends) EXPECT_EQ(s.get(), std::nullopt);
  ASSERT_TRUE(srv.WaitConns(4));
  std::vector<std::string> got;
  for (const auto& conn : srv.Conns()) got.push_back(conn.received);
  EXPECT_THAT(got,
              testing::UnorderedElementsAre("m;t=v 0\n", "m;t=v 1\n", "m;t=v 2\n", "m;t=v 3\n"));
}

}  // namespace
}  // namespace corvane::carbonwrap

namespace corvane::carbonwrap {
namespace {

class CarbonSessionTest : public CarbonClientTest {};

// Every line still has its own connection, but the handshake resumes the session the place
// handed out, under the same trust only; another setting's session never stands in for a full
// verification.
TEST_F(CarbonSessionTest, HandshakesResumeUnderTheTrustThatVerifiedThem) {
  testkit::TLSServerOptions opts;
  opts.tickets = true;
  testkit::TLSServer srv(opts);
  auto empty = CertPool::FromPEM("");
  struct {
    const char* name;
    bool checkCert;
    std::shared_ptr<const CertPool> roots;
    bool ok;
    bool resumed;
  } steps[] = {
      {"first: full handshake", true, srv.Roots(), true, false},
      {"same trust: resumed", true, srv.Roots(), true, true},
      {"same trust, a client of its own: resumed", true, srv.Roots(), true, true},
      {"CA not in pool", true, empty, false, false},
      {"unchecked: a setting of its own", false, empty, true, false},
      {"unchecked again: resumed", false, empty, true, true},
      {"checked with that pool", true, empty, false, false},
  };
  std::vector<std::shared_ptr<CarbonClient>> clients;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    // Clients live on, as the service's do; the second step reuses the first one.
    if (i != 1)
      clients.push_back(NewCarbonClient(run.get_token(), 5, localhost(srv), "", s.checkCert,
                                        s.roots, testkit::Net()));
    auto err = send(*clients.back(), good);
    EXPECT_EQ(!err, s.ok) << s.name << ": " << err.value_or(Error("sent"));
    ASSERT_TRUE(srv.WaitConns(i + 1)) << s.name;
    ASSERT_TRUE(settled()) << s.name;
    auto conn = srv.Conns()[i];
    EXPECT_EQ(conn.resumed, s.resumed) << s.name;
    if (s.ok) {
      EXPECT_EQ(conn.received, "m;signal=epoch 1.5000000000000000\n") << s.name;
    }
  }
}

// A server back at the same place with a certificate the client does not trust cannot resume
// the old session; the new certificate is checked in full and refused.
TEST_F(CarbonSessionTest, AServerBackWithAnotherCertificateIsVerifiedAgain) {
  testkit::TLSServerOptions opts;
  opts.tickets = true;
  auto first = std::make_unique<testkit::TLSServer>(opts);
  auto c = client(*first, localhost(*first));
  ASSERT_EQ(send(*c, good), std::nullopt);
  ASSERT_TRUE(settled());
  ASSERT_EQ(send(*c, good), std::nullopt);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(first->WaitConns(2));
  ASSERT_TRUE(first->Conns()[1].resumed);
  opts.port = first->Port();
  first.reset();

  testkit::TLSServer second(opts);
  auto err = send(*c, good);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("certificate verify failed"), std::string::npos) << *err;
  ASSERT_TRUE(second.WaitConns(1));
  EXPECT_FALSE(second.Conns()[0].resumed);
}

// trapPut makes one trap send (the trap writer's PUT, on the network loop) and tells its status
// or its error.
std::string trapPut(const testkit::HTTPServer& server) {
  http::TransferRequest req;
  req.method = "PUT";
  req.url = server.URL("/t");
  req.body = "{}";
  req.timeout = 5s;
  req.roots = server.Roots();
  req.readBody = false;
  auto net = testkit::Net()->Loop(0);
  return testkit::Await<std::string>([&](std::function<void(std::string)> got) {
    net->Post([net, req, got] {
      bool taken = net->Puts().Start(
          req,
          [got](http::AsyncTransfer::Outcome o) {
            auto* r = std::get_if<http::TransferResponse>(&o);
            got(r != nullptr ? r->status : "error: " + std::get<http::TransferError>(o).err.Text());
          },
          {});
      if (!taken) got("not taken");
    });
  });
}

// The trap writer and Carbon share a trust setting's entry in the registry but never each other's
// sessions: whichever comes second to a server still makes a full handshake there, and each then
// resumes its own.
TEST_F(CarbonSessionTest, TrapSendsAndCarbonNeverResumeEachOthersSessions) {
  for (bool trapFirst : {true, false}) {
    testkit::HTTPServer server(200);
    auto c = NewCarbonClient(run.get_token(), 5, "127.0.0.1:" + std::to_string(server.Port()), "",
                             true, server.Roots(), testkit::Net());
    std::function<void()> trap = [&] { EXPECT_EQ(trapPut(server), "200 OK") << trapFirst; };
    std::function<void()> carbon = [&] {
      EXPECT_EQ(send(*c, good), std::nullopt) << trapFirst;
      EXPECT_TRUE(settled()) << trapFirst;
    };
    const auto& first = trapFirst ? trap : carbon;
    const auto& second = trapFirst ? carbon : trap;
    struct {
      const char* name;
      const std::function<void()> send;
      bool resumed;
    } steps[] = {
        {"first stack: in full", first, false},
        {"second stack: in full", second, false},
        {"first stack again: resumed", first, true},
        {"second stack again: resumed", second, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
      const auto& s = steps[i];
      int before = server.Resumed();
      s.send();
      // Once the server is done with the connection, its handshake is counted.
      ASSERT_TRUE(server.WaitForClosed(static_cast<int>(i + 1))) << s.name;
      EXPECT_EQ(server.Resumed() - before, s.resumed ? 1 : 0)
          << s.name << ", trap first " << trapFirst;
    }
  }
}

}  // namespace
}  // namespace corvane::carbonwrap

namespace corvane::carbonwrap {
namespace {

// A server that keeps sending after the line cannot hold the send: what follows the line is read
// for a moment at most, never past the send's deadline.
TEST_F(CarbonClientTest, AServerThatKeepsSendingCannotHoldTheSend) {
  for (bool tickets : {false, true}) {
    std::future<std::optional<Error>> pending;
    bool inTime = false;
    {
      testkit::TLSServer srv({.tickets = tickets, .chatter = true});
      // The server goes on for 10 s; the send's deadline is 2 s.
      auto c = client(srv, srv.Address(), "", true, 2);
      pending = std::async(std::launch::async, [this, c] { return send(*c, good); });
      inTime = pending.wait_for(4s) == std::future_status::ready;
      if (inTime) {
        EXPECT_TRUE(srv.WaitConns(1)) << tickets;
        if (!srv.Conns().empty()) {
          EXPECT_EQ(srv.Conns()[0].received, "m;signal=epoch 1.5000000000000000\n") << tickets;
        }
      }
    }  // the server stops, which ends a send still reading
    EXPECT_TRUE(inTime) << "tickets " << tickets;
    EXPECT_EQ(pending.get(), std::nullopt) << "tickets " << tickets;
  }
}

// A server that requires a client certificate refuses this client. In TLS 1.2 the refusal ends
// the handshake; in TLS 1.3 it comes after the client's handshake is over, so the send waits for
// the server's answer after its line, and the refusal fails it all the same.
TEST_F(CarbonClientTest, AServerThatRequiresAClientCertificateFailsTheSend) {
  // A server that closes at once may reset the connection before the line is out: the send
  // fails all the same, at its write or at the answer.
  const std::string eitherWay = "error writing payload to carbon broker: ";
  struct {
    const char* name;
    bool tls12;
    bool closeAtOnce;
    std::string want;  // the error, or its start when the server closes at once
  } cases[] = {
      {"TLS 1.2", true, false,
       "error dialing carbon broker: tls handshake: sslv3 alert handshake failure"},
      {"TLS 1.3", false, false,
       "error writing payload to carbon broker: read: tlsv13 alert certificate required"},
      {"TLS 1.3, closed at once", false, true, eitherWay},
  };
  for (const auto& c : cases) {
    testkit::TLSServer srv({.tickets = true,
                            .requireClientCert = true,
                            .closeOnRefusal = c.closeAtOnce,
                            .tls12 = c.tls12});
    auto cl = client(srv, srv.Address(), "", true, 10);
    for (int i = 0; i < 2; ++i) {  // a refusing place shows no acceptance: every send waits
      auto start = Clock::now();
      auto got = send(*cl, good);
      EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "") << c.name;
      ASSERT_TRUE(got) << c.name << " send " << i;
      if (c.closeAtOnce) {
        EXPECT_THAT(got->Text(), StartsWith(c.want)) << c.name << " send " << i;
      } else {
        EXPECT_EQ(got, Error(c.want)) << c.name << " send " << i;
      }
    }
  }
}

// A server that hands out a new session with every resumption is still verified in full at least
// every FullHandshakeEvery, counted from the last full handshake with the place.
TEST_F(CarbonSessionTest, APlaceIsVerifiedInFullAtLeastEveryTenMinutes) {
  testkit::DrivenLoops loops;
  ASSERT_TRUE(loops.driven());
  testkit::TLSServerOptions opts;
  opts.tickets = true;
  testkit::TLSServer srv(opts);
  auto c = client(srv, localhost(srv));
  struct {
    std::chrono::seconds at;  // loop clock, from the first send
    bool resumed;
  } steps[] = {
      {0s, false},        {0s, true},          {9min + 59s, true}, {10min, false},
      {10min + 1s, true}, {19min + 59s, true}, {20min, false},     {20min, true},
  };
  auto start = loops.clock->Now();
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    loops.clock->AdvanceTo(start + s.at);
    ASSERT_EQ(send(*c, good), std::nullopt) << s.at.count();
    ASSERT_TRUE(srv.WaitConns(i + 1)) << s.at.count();
    ASSERT_TRUE(settled()) << s.at.count();
    EXPECT_EQ(srv.Conns()[i].resumed, s.resumed) << "step " << i << " at " << s.at.count() << "s";
  }
}

// A place that sent a session after a full handshake has shown that it takes this client: its
// full handshakes do not wait for the answer again until that one is MaxSessionsAge old, when the
// place is verified in full, and waited for, again.
TEST_F(CarbonSessionTest, AnAcceptedPlaceIsWaitedForAgainAtItsNextFullVerification) {
  struct restore {
    ~restore() { SetCloserBoundsForTesting({}); }
  } restoreBounds;
  testkit::DrivenLoops loops;
  ASSERT_TRUE(loops.driven());
  SetCloserBoundsForTesting({.wait = 30s, .answer = 30s});
  constexpr auto delay = 1s;  // the session comes this long after the client's close
  testkit::TLSServer srv({.ticketDelay = delay});
  auto c = client(srv, localhost(srv), "", true, 60);
  // Each full handshake that brought a session counts from then: the one at 9 min keeps the
  // place accepted until 19 min.
  struct {
    std::chrono::seconds at;  // loop clock
    bool waits;
  } steps[] = {{0s, true}, {0s, false}, {9min, false}, {19min + 30s, true}, {19min + 30s, false}};
  auto origin = loops.clock->Now();
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    loops.clock->AdvanceTo(origin + s.at);
    testkit::Net()->Sessions(srv.Roots(), true)->DropForTesting();  // every send a full handshake
    auto start = Clock::now();
    ASSERT_EQ(send(*c, good), std::nullopt) << "step " << i;
    auto took = Clock::now() - start;
    ASSERT_TRUE(srv.WaitConns(i + 1, 10s)) << "step " << i;
    ASSERT_TRUE(settled()) << "step " << i;
    auto conn = srv.Conns()[i];
    EXPECT_FALSE(conn.resumed) << "step " << i;
    ASSERT_NE(conn.ticketSent, Clock::time_point{}) << conn.error;
    if (s.waits) {
      EXPECT_GE(took, delay) << "step " << i;
    } else {
      EXPECT_LT(start + took, conn.ticketSent) << "step " << i;
    }
  }
}

// threadCount is the number of threads of this process.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Sends to names a name server never answers share the capped look-ups of the HTTP side: they
// cost their deadline, and the look-ups they leave behind stay under the cap, not one per send.
TEST(CarbonLookups, ASilentNameServerCostsNoMoreThanTheSharedLookups) {
  auto outcome = testkit::WithSilentDNS([] {
    std::stop_source run;
    std::string faults;
    int before = threadCount();
    auto roots = CertPool::FromPEM("");
    // Held while the clients send, so that they share it; its look-ups are kept to count them.
    auto net = testkit::Net();
    auto names = net->Names();
    constexpr size_t sends = 3 * http::MaxLookups;
    std::vector<std::future<std::pair<std::optional<Error>, std::chrono::steady_clock::duration>>>
        pending;
    for (size_t i = 0; i < sends; ++i)
      pending.push_back(std::async(std::launch::async, [&run, &roots, &net, i] {
        std::string address = fmt::format("n{}.silent.invalid:2003", i % (2 * http::MaxLookups));
        auto c = NewCarbonClient(run.get_token(), 1, address, "", false, roots, net);
        auto start = std::chrono::steady_clock::now();
        auto err = send(*c, req(1.0));
        return std::make_pair(err, std::chrono::steady_clock::now() - start);
      }));
    for (size_t i = 0; i < sends; ++i) {
      auto [err, took] = pending[i].get();
      std::string name = fmt::format("n{}.silent.invalid", i % (2 * http::MaxLookups));
      std::string want = fmt::format("error dialing carbon broker: dial tcp {}:2003: lookup {}: {}",
                                     name, name, deadlineExceeded);
      if (err.value_or(Error("sent")).Text() != want)
        faults += "error: " + err.value_or(Error("sent")).Text() + "; ";
      if (took > 1s + testkit::Late)
        faults += fmt::format("took {} ms; ",
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    net.reset();  // the loops and their helpers go
    if (names.Pending() > http::MaxLookups)
      faults += fmt::format("{} lookups left behind, cap {}; ", names.Pending(), http::MaxLookups);
    // The senders' threads end just after their answers, and a sanitizer's runtime may start a
    // thread of its own: give them a moment, and allow that one.
    int limit = before + static_cast<int>(http::MaxLookups) + 1;
    int after = threadCount();
    for (int i = 0; i < 100 && after > limit; ++i) {
      std::this_thread::sleep_for(50ms);
      after = threadCount();
    }
    if (after > limit)
      faults += fmt::format("{} threads after the sends, {} before; ", after, before);
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace corvane::carbonwrap

namespace corvane::carbonwrap {
namespace {

using Clock = std::chrono::steady_clock;

// A process that ends (exit, not _Exit) with a client it never let go and a connection lingering
// frees the connection on its way out, before the TLS library's own clean-up: nothing lingers at
// the end, and under the sanitizers nothing leaks.
TEST(CarbonCloserDeathTest, AProcessEndingWithAConnectionLingeringFreesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered first, so it runs last, when the objects made below are gone.
        std::atexit([] {
          if (CloserStateForTesting().held != 0) std::_Exit(4);
        });
        SetCloserBoundsForTesting({.wait = 60s});
        static testkit::TLSServer srv({.afterClose = testkit::AfterClose::hold});
        std::stop_source run;
        static auto* kept = new std::shared_ptr<CarbonClient>(NewCarbonClient(
            run.get_token(), 60, srv.Address(), "", true, srv.Roots(), testkit::Net()));
        if (send(**kept, req(1.0)) || CloserStateForTesting().held != 1) std::_Exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

class CarbonCloserTest : public CarbonClientTest {
 protected:
  ~CarbonCloserTest() override { SetCloserBoundsForTesting({}); }
  const std::string line = "m;signal=epoch 1.5000000000000000\n";
  const testkit::TLSServerOptions silent{.afterClose = testkit::AfterClose::hold};
};

// A TLS 1.3 server sends the session to resume with only after the handshake. A send whose
// handshake was a full one waits for the server's answer, which the session is; a resumed send
// does not wait: it is over before the server even sends its new session, and the next send
// resumes again.
TEST_F(CarbonCloserTest, AFullHandshakeWaitsForTheSessionAndAResumedOneDoesNot) {
  constexpr auto delay = 1s;
  SetCloserBoundsForTesting({.wait = 30s, .answer = 30s});
  testkit::TLSServer srv({.ticketDelay = delay});
  auto c = client(srv, localhost(srv), "", true, 60);
  auto start = Clock::now();
  ASSERT_EQ(send(*c, good), std::nullopt);
  EXPECT_GE(Clock::now() - start, delay);
  ASSERT_TRUE(srv.WaitConns(1, 10s));
  auto first = srv.Conns()[0];
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(first.received, line);
  ASSERT_NE(first.ticketSent, Clock::time_point{}) << first.error;
  EXPECT_TRUE(settled());

  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(send(*c, good), std::nullopt);
    auto returned = Clock::now();
    ASSERT_TRUE(srv.WaitConns(i + 1, 10s));
    auto next = srv.Conns()[i];
    EXPECT_TRUE(next.resumed) << i;
    EXPECT_EQ(next.received, line) << i;
    ASSERT_NE(next.ticketSent, Clock::time_point{}) << next.error;
    EXPECT_LT(returned, next.ticketSent) << i;
    EXPECT_TRUE(settled());
  }
}

// A server that sends nothing after the line and keeps the connection open costs the send its
// wait for the answer, and then the connection lingers to its time bound. Its place, which
// gave no session, is then not waited for: the next connection is closed with its send.
TEST_F(CarbonCloserTest, ASilentServerIsHeldToTheTimeBoundAndThenNoLonger) {
  constexpr auto bound = 3s;
  SetCloserBoundsForTesting({.wait = bound});
  testkit::TLSServer srv(silent);
  auto c = client(srv, srv.Address(), "", true, 60);
  auto start = Clock::now();
  ASSERT_EQ(send(*c, good), std::nullopt);
  EXPECT_EQ(CloserStateForTesting().held, 1u);
  EXPECT_TRUE(srv.Conns().empty());  // the connection is still open
  ASSERT_TRUE(WaitCloserIdleForTesting(bound + testkit::Late));
  EXPECT_GE(Clock::now() - start, bound);
  ASSERT_TRUE(srv.WaitConns(1));
  EXPECT_EQ(srv.Conns()[0].error, "");
  EXPECT_TRUE(srv.Conns()[0].clientClosed);
  EXPECT_EQ(srv.Conns()[0].received, line);

  SetCloserBoundsForTesting({.wait = 60s});
  ASSERT_EQ(send(*c, good), std::nullopt);
  EXPECT_EQ(CloserStateForTesting().held, 0u);
  ASSERT_TRUE(srv.WaitConns(2, testkit::Late));
  EXPECT_TRUE(srv.Conns()[1].clientClosed);
  EXPECT_EQ(srv.Conns()[1].received, line);
}

// A server that keeps sending after the line is dropped at the linger's byte bound, long before
// its time bound; the send was over before.
TEST_F(CarbonCloserTest, AServerThatKeepsSendingIsDroppedAtTheByteBound) {
  SetCloserBoundsForTesting({.wait = 60s, .bytes = 16 * 1024});
  testkit::TLSServer srv({.afterClose = testkit::AfterClose::stream});
  auto c = client(srv, srv.Address(), "", true, 60);
  auto start = Clock::now();
  ASSERT_EQ(send(*c, good), std::nullopt);
  EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "");
  EXPECT_TRUE(WaitCloserIdleForTesting(testkit::Late));
  ASSERT_TRUE(srv.WaitConns(1, testkit::Late));
  auto conn = srv.Conns()[0];
  EXPECT_EQ(conn.error, "");  // the client hung up, before the server's own limit
  EXPECT_TRUE(conn.clientClosed);
  EXPECT_EQ(conn.received, line);
}

// Beyond the bound on lingering connections, a connection is closed with its send.
TEST_F(CarbonCloserTest, BeyondItsBoundTheCloserTakesNoMore) {
  SetCloserBoundsForTesting({.wait = 60s, .held = 1});
  testkit::TLSServer held(silent), closed(silent);
  auto first = client(held, held.Address(), "", true, 60);
  auto second = client(closed, closed.Address(), "", true, 60);
  ASSERT_EQ(send(*first, good), std::nullopt);
  ASSERT_EQ(send(*second, good), std::nullopt);
  EXPECT_EQ(CloserStateForTesting().held, 1u);
  ASSERT_TRUE(closed.WaitConns(1, testkit::Late));
  EXPECT_TRUE(closed.Conns()[0].clientClosed);
  EXPECT_EQ(closed.Conns()[0].received, line);
  EXPECT_TRUE(held.Conns().empty());
}

// What lingers is freed at once when the senders' run stops, or when its client goes.
TEST_F(CarbonCloserTest, StopAndTheLastClientFreeWhatItHolds) {
  SetCloserBoundsForTesting({.wait = 60s});
  for (bool byStop : {true, false}) {
    std::stop_source own;
    std::vector<std::unique_ptr<testkit::TLSServer>> servers;
    std::vector<std::shared_ptr<CarbonClient>> clients;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<testkit::TLSServer>(silent));
      const auto& srv = *servers.back();
      clients.push_back(NewCarbonClient(own.get_token(), 60, srv.Address(), "", true, srv.Roots(),
                                        testkit::Net()));
      ASSERT_EQ(send(*clients.back(), good), std::nullopt) << byStop;
    }
    auto state = CloserStateForTesting();
    EXPECT_EQ(state.held, 3u) << byStop;
    EXPECT_TRUE(state.running) << byStop;
    auto start = Clock::now();
    if (byStop) {
      own.request_stop();
      EXPECT_TRUE(WaitCloserIdleForTesting(testkit::Late));
      EXPECT_EQ(clients.size(), 3u);  // the clients are still there
    }
    clients.clear();
    state = CloserStateForTesting();
    EXPECT_EQ(state.held, 0u) << byStop;
    EXPECT_FALSE(state.running) << byStop;
    for (const auto& srv : servers) {
      ASSERT_TRUE(srv->WaitConns(1, testkit::Late)) << byStop;
      EXPECT_EQ(srv->Conns()[0].error, "") << byStop;  // the client hung up
    }
    EXPECT_EQ(testkit::TookMoreThan(start, testkit::Late), "") << byStop;
  }
}

}  // namespace
}  // namespace corvane::carbonwrap
