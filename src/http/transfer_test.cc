#include "http/transfer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <variant>

#include "http/resolve.h"
#include "testkit/httpserver.h"
#include "testkit/silentdns.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPAnswer;
using testkit::HTTPServer;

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
  for (const char* head : heads) {
    server.SetAnswer(HTTPAnswer::Raw(head));
    for (bool readBody : {false, true}) {
      auto got = Transfer(run.get_token(), get(server.URL("/"), readBody));
      auto* fail = std::get_if<TransferError>(&got);
      ASSERT_NE(fail, nullptr) << head << " readBody " << readBody;
      EXPECT_EQ(fail->stage, TransferError::Send) << head << ": " << fail->err;
    }
  }
  // A whole head is an answer even when the server closes right after it.
  server.SetAnswer(HTTPAnswer::Raw("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n"));
  auto got = Transfer(run.get_token(), get(server.URL("/"), false));
  ASSERT_TRUE(std::holds_alternative<TransferResponse>(got));
  EXPECT_EQ(std::get<TransferResponse>(got).Header("X-A"), "1");
}

// A name server that never answers costs each request no more than its deadline, requests for
// one name share one lookup, and a target named by address is served meanwhile.
TEST(Transfer, ASilentNameServerCostsNoMoreThanTheDeadline) {
  auto outcome = testkit::WithSilentDNS([] {
    std::string faults;
    HTTPServer healthy(200, HTTPServer::Plain());
    std::stop_source run;
    auto timed = [&](const std::string& url, std::chrono::milliseconds timeout) {
      TransferRequest req = get(url, false);
      req.method = "PUT";
      req.timeout = timeout;
      auto start = std::chrono::steady_clock::now();
      auto got = Transfer(run.get_token(), req);
      return std::make_pair(std::move(got), std::chrono::steady_clock::now() - start);
    };
    std::vector<std::future<std::pair<std::variant<TransferResponse, TransferError>,
                                      std::chrono::steady_clock::duration>>>
        slow;
    for (int i = 0; i < 6; ++i)
      slow.push_back(std::async(std::launch::async,
                                [&] { return timed("http://silent.invalid:9/t", 1000ms); }));
    for (auto& f : slow) {
      auto [got, took] = f.get();
      auto* fail = std::get_if<TransferError>(&got);
      if (fail == nullptr || fail->stage != TransferError::Send)
        faults += "a request to a silent name did not fail in sending; ";
      else if (fail->err.Text().rfind("Resolving timed out after ", 0) != 0)
        faults += "unexpected error: " + fail->err.Text() + "; ";
      if (took > 1500ms)
        faults += fmt::format("took {} ms; ",
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    if (PendingLookups() != 1)
      faults += fmt::format("{} lookups left behind, want 1; ", PendingLookups());
    auto [got, took] = timed(healthy.URL("/t"), 1000ms);
    if (!std::holds_alternative<TransferResponse>(got) || took > 500ms)
      faults += "the loopback target was not served at once; ";
    return faults;
  });
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace corvane::http
