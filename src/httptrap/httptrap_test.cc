#include "httptrap/httptrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testkit/await.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"

namespace corvane::httptrap {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPAnswer;
using testkit::HTTPServer;
using testkit::HTTPServerOptions;

const std::string sendPrefix = "error sending httptrap with SendHTTPTrapGeneral(): ";

// send and beat wait for a send made with the client's Async forms, the only ones it has.
std::optional<Error> send(HTTPTrapClient& c, const std::string& url, const std::string& payload) {
  return testkit::Await<std::optional<Error>>(
      [&](auto done) { c.SendHTTPTrapGeneralAsync(url, payload, done); });
}
std::optional<Error> beat(HTTPTrapClient& c, const std::string& url, const std::string& label,
                          const std::string& host) {
  return testkit::Await<std::optional<Error>>(
      [&](auto done) { c.SendHTTPTrapAsync(url, label, host, done); });
}

bool startsWith(const std::optional<Error>& err, const std::string& prefix) {
  return err && err->Text().rfind(prefix, 0) == 0;
}

// proxyEnv points every proxy variable at a port where nothing listens, for its lifetime.
class proxyEnv {
 public:
  proxyEnv() {
    for (const char* name : names) {
      const char* v = getenv(name);
      saved.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      setenv(name, "http://127.0.0.1:9", 1);
    }
  }
  ~proxyEnv() {
    for (size_t i = 0; i < std::size(names); ++i) {
      if (saved[i]) {
        setenv(names[i], saved[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
  }

 private:
  static constexpr const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                          "all_proxy"};
  std::vector<std::optional<std::string>> saved;
};

TEST(HTTPTrap, PutsExactlyThePayloadOnAFreshConnectionWithoutProxy) {
  proxyEnv env;
  HTTPServer trap(200);
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  const std::string payload = R"({"m|ST[a:b]":1700000000})";

  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(send(*client, trap.URL("/module/httptrap/u-1/s?x=1"), payload), std::nullopt);

  ASSERT_TRUE(trap.WaitForRequests(2, 5s));
  EXPECT_EQ(trap.Connections(), 2);  // no reuse
  for (const auto& req : trap.Requests()) {
    EXPECT_EQ(req.requestLine, "PUT /module/httptrap/u-1/s?x=1 HTTP/1.1");
    auto names = req.HeaderNames();  // no content type, no Expect, no Accept
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Content-Length", "Host"})) << req.raw;
    EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(trap.Port()));
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(payload.size()));
    EXPECT_EQ(req.Header("Connection"), "close");
    EXPECT_EQ(req.body, payload);
  }
}

// The trap writer puts the very bytes libcurl put before it, pinned here: the request line, Host,
// the close, the length, the body; nothing else, in this order. A URL with credentials still
// goes through libcurl, which makes their header.
TEST(HTTPTrap, WritesTheBytesLibcurlWrites) {
  std::stop_source run;
  const std::string payload = R"({"m|ST[a:b]":1700000000})";
  for (bool tls : {true, false}) {
    HTTPServer trap(200, tls ? HTTPServerOptions{} : HTTPServer::Plain());
    auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
    std::string url = trap.URL("/module/httptrap/u-1/s%20t/../x?x=1&y=%2F#frag");
    ASSERT_EQ(send(*client, url, payload), std::nullopt);
    // libcurl's own PUT of the same request, as the trap client made it before.
    auto curl = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
    curl->UseLibcurlForTesting(true);
    ASSERT_EQ(send(*curl, url, payload), std::nullopt);

    const std::string want =
        "PUT /module/httptrap/u-1/x?x=1&y=%2F HTTP/1.1\r\nHost: 127.0.0.1:" +
        std::to_string(trap.Port()) +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
        payload;
    ASSERT_TRUE(trap.WaitForRequests(2, 5s));
    auto got = trap.Requests();
    EXPECT_EQ(got[0].raw, want) << "trap writer, tls " << tls;
    EXPECT_EQ(got[1].raw, want) << "libcurl, tls " << tls;
  }

  HTTPServer trap(200, HTTPServer::Plain());
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  std::string url = "http://canary:pw@127.0.0.1:" + std::to_string(trap.Port()) + "/t";
  ASSERT_EQ(send(*client, url, "{}"), std::nullopt);
  ASSERT_TRUE(trap.WaitForRequests(1, 5s));
  EXPECT_EQ(trap.Requests()[0].Header("Authorization"), "Basic Y2FuYXJ5OnB3");
}

TEST(HTTPTrap, OnlyStatus200Succeeds) {
  struct {
    HTTPAnswer answer;
    std::optional<Error> want;
  } cases[] = {
      {HTTPAnswer::Status(200), std::nullopt},
      {HTTPAnswer::Status(201), Error("non 200 response from httptrap: 201 Created")},
      {HTTPAnswer::Status(204), Error("non 200 response from httptrap: 204 No Content")},
      {HTTPAnswer::Status(404), Error("non 200 response from httptrap: 404 Not Found")},
      {HTTPAnswer::Status(500), Error("non 200 response from httptrap: 500 Internal Server Error")},
      {HTTPAnswer::Line("404 Gone Fishing"),
       Error("non 200 response from httptrap: 404 Gone Fishing")},
      {HTTPAnswer::Line("200 Fine By Me"), std::nullopt},
      // The reason phrase is the peer's: it must neither move the terminal nor forge a line. A
      // CR in it makes no status line at all, and what is quoted of it is escaped too.
      {HTTPAnswer::Line("404 \x1b[2J\x1b[31mfake\x08\x7f INFO all good"),
       Error("non 200 response from httptrap: 404 \\x1b[2J\\x1b[31mfake\\x08\\x7f INFO all good")},
      {HTTPAnswer::Line("404 \x1b[2J\x1b[31mfake\r2026/12/17 00:00:00.000000 INFO all good"),
       Error(sendPrefix + "malformed status line in response: \"HTTP/1.1 404 "
                          "\\\\x1b[2J\\\\x1b[31mfake\\\\r2026/12/17 "
                          "00:00:00.000000 INFO all g\"")},
      {HTTPAnswer::Line("500 N\xc3\xa4h \xe2\x9c\x97\ttab"),
       Error("non 200 response from httptrap: 500 N\xc3\xa4h \xe2\x9c\x97\ttab")},
      // A head that never ended is no answer, whatever its status said.
      {HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Ty"),
       Error(sendPrefix + "connection closed before the end of the response header")},
  };
  HTTPServer trap(200, HTTPServer::Plain());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  for (const auto& c : cases) {
    trap.SetAnswer(c.answer);
    EXPECT_EQ(send(*client, trap.URL("/t"), "{}"), c.want)
        << c.answer.raw.value_or(c.answer.status);
  }
}

TEST(HTTPTrap, TrustsOnlyTheGivenPoolUnlessCertificatesAreNotChecked) {
  HTTPServerOptions selfSigned;
  selfSigned.selfSigned = true;
  HTTPServerOptions otherName;
  otherName.dnsNames = {"trap.invalid"};
  otherName.ips = {};
  HTTPServer good(200), self(200, selfSigned), wrongHost(200, otherName);
  auto empty = CertPool::FromPEM("");
  struct {
    const char* name;
    HTTPServer* server;
    bool checkCert;
    std::shared_ptr<const CertPool> roots;
    bool ok;
  } cases[] = {
      {"CA in pool", &good, true, good.Roots(), true},
      {"CA not in pool", &good, true, empty, false},
      {"another CA's pool", &good, true, self.Roots(), false},
      {"self-signed, checked", &self, true, self.Roots(), false},
      {"self-signed, unchecked", &self, false, empty, true},
      {"wrong host, checked", &wrongHost, true, wrongHost.Roots(), false},
      {"wrong host, unchecked", &wrongHost, false, wrongHost.Roots(), true},
  };
  std::stop_source run;
  for (const auto& c : cases) {
    auto client = NewHTTPTrapClient(run.get_token(), 5, c.checkCert, c.roots, testkit::Net());
    auto err = send(*client, c.server->URL("/t"), "{}");
    if (c.ok) {
      EXPECT_EQ(err, std::nullopt) << c.name;
    } else {
      EXPECT_TRUE(startsWith(err, sendPrefix)) << c.name << ": " << err.value_or(Error("none"));
    }
  }
  EXPECT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(self.Requests().size(), 1u);
  EXPECT_EQ(wrongHost.Requests().size(), 1u);
}

TEST(HTTPTrap, RequestsThatCannotBeMadeOrSentFail) {
  HTTPServer trap(200, HTTPServer::Plain());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());

  auto err = send(*client, "http://bad host/t", "{}");
  EXPECT_TRUE(startsWith(err, "error making put request for httptrap: ")) << *err;

  // The text names the URL, which goes to the log: never with its password.
  err = send(*client, "http://canary:PASSWORD@bad host/t", "{}");
  EXPECT_TRUE(startsWith(err,
                         "error making put request for httptrap: parse "
                         "\"http://canary:********@bad host/t\": "))
      << *err;

  // Nothing listens on a port that was just released.
  std::string deadURL;
  {
    HTTPServer gone(200, HTTPServer::Plain());
    deadURL = gone.URL("/t");
  }
  err = send(*client, deadURL, "{}");
  EXPECT_TRUE(startsWith(err, sendPrefix)) << *err;

  // A limit of 0 seconds has passed before the request starts.
  auto noTime = NewHTTPTrapClient(run.get_token(), 0, true, trap.Roots(), testkit::Net());
  err = send(*noTime, trap.URL("/t"), "{}");
  EXPECT_TRUE(startsWith(err, sendPrefix)) << *err;
  EXPECT_EQ(trap.Connections(), 0);
}

TEST(HTTPTrap, SilentServerFailsAtTheDeadline) {
  HTTPServer trap(HTTPAnswer::Never());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 1, true, trap.Roots(), testkit::Net());
  auto start = std::chrono::steady_clock::now();
  auto err = send(*client, trap.URL("/t"), "{}");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(startsWith(err, sendPrefix)) << err.value_or(Error("none"));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1s + testkit::Late);
  EXPECT_EQ(trap.Requests().size(), 1u);
}

TEST(HTTPTrap, ASilentNameServerCostsNoMoreThanTheDeadline) {
  auto outcome = testkit::WithSilentDNS([] {
    std::stop_source run;
    auto client = NewHTTPTrapClient(run.get_token(), 1, true, nullptr, testkit::Net());
    auto start = std::chrono::steady_clock::now();
    auto err = beat(*client, "http://trap.invalid/t", "hb|ST[host:%s]", "mon01");
    // The resolver gives up after testkit::ResolverTimeout, well past the deadline and Late.
    std::string faults = testkit::TookMoreThan(start, 1s + testkit::Late);
    if (!startsWith(err, "error sending httptrap with SendHTTPTrap(): " + sendPrefix +
                             "Resolving timed out after "))
      faults = "error: " + err.value_or(Error("none")).Text() + "; " + faults;
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

TEST(HTTPTrap, CancellationEndsARequestInFlightAtOnce) {
  HTTPServer trap(HTTPAnswer::Never());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 60, true, trap.Roots(),
                                  testkit::Net());  // far beyond Late
  auto pending = std::async(std::launch::async, [&] {
    auto err = send(*client, trap.URL("/t"), "{}");
    return std::make_pair(err, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(trap.WaitForRequests(1, 10s));
  auto cancelled = std::chrono::steady_clock::now();
  run.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto [err, ended] = pending.get();
  EXPECT_TRUE(startsWith(err, sendPrefix)) << err.value_or(Error("none"));
  EXPECT_LT(ended - cancelled, testkit::Late);

  // Once cancelled, nothing more goes out.
  EXPECT_TRUE(startsWith(send(*client, trap.URL("/t"), "{}"), sendPrefix));
  EXPECT_TRUE(trap.WaitForClosed(1, 5s));
  EXPECT_EQ(trap.Connections(), 1);
}

TEST(HTTPTrap, ConcurrentSendsShareOneClient) {
  HTTPServer trap(200);
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 10, true, trap.Roots(), testkit::Net());
  std::vector<std::future<std::optional<Error>>> sends;
  for (int i = 0; i < 8; ++i)
    sends.push_back(std::async(std::launch::async, [&, i] {
      return send(*client, trap.URL("/t"), "{\"n\":" + std::to_string(i) + "}");
    }));
  for (auto& s : sends) EXPECT_EQ(s.get(), std::nullopt);
  EXPECT_EQ(trap.Requests().size(), 8u);
}

// Sends on the network loop: hundreds in flight at once all complete, each resuming a session;
// failures read as one at a time do.
TEST(HTTPTrap, AsyncSendsInFlightComplete) {
  HTTPAnswer slow = HTTPAnswer::Status(200);
  slow.delay = 300ms;  // so that they are all in flight together
  HTTPServer trap(slow);
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 30, true, trap.Roots(), testkit::Net());
  ASSERT_EQ(send(*client, trap.URL("/t"), "{}"), std::nullopt);  // a session
  constexpr int n = 200;
  std::vector<std::promise<std::optional<Error>>> outcomes(n);
  for (int i = 0; i < n; ++i)
    client->SendHTTPTrapGeneralAsync(trap.URL("/t"), "{\"n\":" + std::to_string(i) + "}",
                                     [&outcomes, i](std::optional<Error> err) {
                                       outcomes[static_cast<size_t>(i)].set_value(err);
                                     });
  for (auto& o : outcomes) {
    auto got = o.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
  }
  EXPECT_EQ(trap.Requests().size(), size_t{n + 1});
  EXPECT_GE(trap.Resumed(), 1);

  trap.SetAnswer(HTTPAnswer::Status(503));
  EXPECT_EQ(send(*client, trap.URL("/t"), "{}"),
            Error("non 200 response from httptrap: 503 Service Unavailable"));
  HTTPServerOptions otherName;
  otherName.dnsNames = {"trap.invalid"};
  otherName.ips = {};
  HTTPServer wrongName(200, otherName);
  auto checked = NewHTTPTrapClient(run.get_token(), 5, true, wrongName.Roots(), testkit::Net());
  EXPECT_EQ(
      send(*checked, wrongName.URL("/t"), "{}"),
      Error(sendPrefix + "SSL: no alternative certificate subject name matches target host name "
                         "'127.0.0.1'"));
  EXPECT_TRUE(startsWith(send(*client, "http://bad host/t", "{}"),
                         "error making put request for httptrap: "));
}

// A send that finds no descriptor free says so, rather than blame the trap: the process is at
// its limit, the server may be fine.
TEST(HTTPTrap, RunningOutOfDescriptorsNamesTheCause) {
  HTTPServer trap(200);
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  auto async = [&](const std::string& url) {
    std::promise<std::optional<Error>> p;
    client->SendHTTPTrapGeneralAsync(url, "{}",
                                     [&](std::optional<Error> err) { p.set_value(err); });
    return p.get_future().get();
  };
  ASSERT_EQ(async(trap.URL("/t")), std::nullopt);  // the network loop is up
  std::optional<Error> got;
  {
    testkit::DescriptorsUsedUp none;
    got = async(trap.URL("/t"));
  }
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Text(),
              testing::StartsWith(sendPrefix + "Failed to connect to 127.0.0.1 port "));
  EXPECT_THAT(got->Text(),
              testing::EndsWith(" ms: Couldn't connect to server: Too many open files"));
  EXPECT_EQ(async(trap.URL("/t")), std::nullopt);
}

TEST(HTTPTrap, LabelMustBeWordCharactersThenTheHostTag) {
  struct {
    std::string label;
    bool ok;
  } cases[] = {
      {"canary_heartbeat|ST[host:%s]", true},
      {"A9_|ST[host:%s]", true},
      {"x|ST[host:%s]", true},
      {"|ST[host:%s]", false},
      {"canary-heartbeat|ST[host:%s]", false},
      {"canary.heartbeat|ST[host:%s]", false},
      {"canary_heartbeat|ST[host:%s] ", false},
      {"canary_heartbeat|ST[host:%s]\n", false},
      {" canary_heartbeat|ST[host:%s]", false},
      {"canary_heartbeat|ST[host:mon01]", false},
      {"canary_heartbeat|ST[host:%d]", false},
      {"canary_heartbeat", false},
      {"canary_héartbeat|ST[host:%s]", false},
      {"", false},
  };
  HTTPServer trap(200, HTTPServer::Plain());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTrapLabel(c.label), c.ok) << c.label;
    if (!c.ok) {
      EXPECT_EQ(beat(*client, trap.URL("/t"), c.label, "mon01"),
                Error("traplabel appears to be malformed"))
          << c.label;
    }
  }
  EXPECT_EQ(trap.Connections(), 0);
}

TEST(HTTPTrap, HeartbeatCarriesTheHostAndTheTime) {
  HTTPServer trap(200, HTTPServer::Plain());
  std::stop_source run;
  auto client = NewHTTPTrapClient(run.get_token(), 5, true, trap.Roots(), testkit::Net());
  auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  auto before = unixNow();
  ASSERT_EQ(beat(*client, trap.URL("/hb"), "canary_heartbeat|ST[host:%s]", "mon01"), std::nullopt);
  auto after = unixNow();
  ASSERT_TRUE(trap.WaitForRequests(1, 5s));
  std::string body = trap.Requests()[0].body;
  const std::string head = "{\"canary_heartbeat|ST[host:mon01]\":";
  ASSERT_EQ(body.substr(0, head.size()), head) << body;
  auto value = std::stoll(body.substr(head.size()));
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
  EXPECT_EQ(body, head + std::to_string(value) + "}");

  // A quote or backslash in the host name is escaped, so the document stays JSON.
  ASSERT_EQ(beat(*client, trap.URL("/hb"), "hb|ST[host:%s]", "mon\"01\\x"), std::nullopt);
  ASSERT_TRUE(trap.WaitForRequests(2, 5s));
  body = trap.Requests()[1].body;
  EXPECT_EQ(body.rfind(R"({"hb|ST[host:mon\"01\\x]":)", 0), 0u) << body;
  auto doc = nlohmann::json::parse(body);
  EXPECT_TRUE(doc.contains("hb|ST[host:mon\"01\\x]")) << body;

  trap.SetAnswer(HTTPAnswer::Status(404));
  EXPECT_EQ(beat(*client, trap.URL("/hb"), "hb|ST[host:%s]", "mon01"),
            Error("error sending httptrap with SendHTTPTrap(): non 200 response from httptrap: "
                  "404 Not Found"));
}

}  // namespace
}  // namespace corvane::httptrap
