/*
 * Runs the client against a loopback HTTP server and checks the requests it sends, the answers it
 * decodes and the errors it gives; the decoders and QueryEscape are also called directly. The
 * client's queries are asynchronous, so findTags and trixOf hold the test's thread until the
 * outcome arrives. In the fixture's tests the server's answer is set first, then a query runs,
 * then the result is checked against what the server and the log recorded. Error texts are
 * compared whole or by prefix, and the prefix tells which query failed and at which stage, so a
 * reworded error fails here.
 */
#include "telvantaapi/telvantaapi.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/netloop.h"
#include "http/transfer.h"
#include "logwrap/testing/fakelog.h"
#include "testkit/await.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"
#include "testkit/silentdns.h"
#include "testkit/testkit.h"

namespace corvane::telvantaapi {
namespace {

using namespace std::chrono_literals;
using testkit::HTTPAnswer;
using testkit::HTTPRequest;
using testkit::HTTPServer;

// The parameters are not in the order of the struct's fields: latest comes right after the query,
// since more tests set it than the rest. find("q", 3, 6, 5) therefore means latest 3, start 6, end
// 5.
FindTagsRequest find(std::string query, std::uint64_t latest = 0, std::uint64_t start = 0,
                     std::uint64_t end = 0, bool activity = false, bool countOnly = false,
                     bool explain = false) {
  // Positional initialisation follows the field order of FindTagsRequest, so moving a field there
  // means changing this line too. The last two are MetricName and BrokerCN; left empty, they name
  // no series to compare the answer with.
  return {std::move(query), start, end, activity, latest, countOnly, explain, "", ""};
}

using Pairs = std::vector<std::pair<double, double>>;

// LatestValue declares no comparison, so rows are turned into standard pairs, which compare with
// == and which the test library can print.
Pairs pairs(const std::vector<LatestValue>& rows) {
  Pairs out;
  for (const auto& r : rows) out.emplace_back(r.Time, r.Value);
  return out;
}

// The defaults form a request that passes the client's argument checks: start 1 is below end 2,
// and period 10 and format DF4 are accepted. A test changes just the argument it is about.
TRIXRequest trix(std::string query, std::uint64_t start = 1, std::uint64_t end = 2,
                 std::uint64_t period = 10, std::string format = "DF4") {
  return {std::move(query), start, end, period, std::move(format)};
}

HTTPAnswer jsonAnswer(std::string body, int code = 200) {
  HTTPAnswer a = HTTPAnswer::Status(code);
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Searching backwards from position 0 can match at the very start and nowhere else, so a long text
// is not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// findTags and trixOf wait for a query made with the client's Async forms, the only ones it has.
Result<std::vector<FindTagsResult>> findTags(TelvantaAPIProvider& api, const FindTagsRequest& r,
                                             const std::string& traceid) {
  // The lambda holds the request and the trace id by reference. That is sound because Await does
  // not return before the outcome is there, and the caller's arguments live until then.
  return testkit::Await<Result<std::vector<FindTagsResult>>>(
      [&](auto done) { api.GetFindTagsAsync(r, traceid, done); });
}
Result<TRIXAnswer> trixOf(TelvantaAPIProvider& api, const TRIXRequest& r,
                          const std::string& traceid) {
  return testkit::Await<Result<TRIXAnswer>>([&](auto done) { api.GetTRIXAsync(r, traceid, done); });
}

// apiTest owns a plain loopback API, the run's token and a log.
struct apiTest : ::testing::Test {
  HTTPServer server{jsonAnswer("[]"), HTTPServer::Plain()};
  // Clients made by client() take their stop token from this source, so one request_stop ends the
  // queries of them all. A stop source cannot be reset: clients made after the stop in the same
  // test are stopped too.
  std::stop_source run;
  std::shared_ptr<testkit::FakeLog> log = std::make_shared<testkit::FakeLog>();

  // The endpoint is given as "/api", without a trailing slash. The targets seen by the server,
  // such as /api/orvexa/find/tags, thus also show that NewTelvantaAPI added the slash.
  std::shared_ptr<TelvantaAPI> client(std::chrono::nanoseconds timeout = 5s,
                                      std::uint64_t apiwait = 0, bool debug = false) {
    return NewTelvantaAPI(run.get_token(), server.URL("/api"), "s3cr3t-token", "corvane-test",
                          timeout, apiwait, log, debug, testkit::Net());
  }
  // Waiting for one request is enough in a test that has sent one. A test that sends several has
  // to wait for its own count, as FindTagsOptionalParameters does, or it could read an earlier
  // request.
  HTTPRequest lastRequest() {
    EXPECT_TRUE(server.WaitForRequests(1, 5s));
    return server.Requests().back();
  }
};

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("and(__name:m1,broker-cn:b1)"), "and%28__name%3Am1%2Cbroker-cn%3Ab1%29");
  // A blank becomes "+", so a real plus sign has to become %2B or the two could not be told apart.
  // Escaping works on bytes, not characters: the é is two bytes in UTF-8 and gives %C3%A9.
  EXPECT_EQ(QueryEscape("aZ09-_.~ +/\n%é"), "aZ09-_.~+%2B%2F%0A%25%C3%A9");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST_F(apiTest, FindTagsSendsTheQueryAndHeaders) {
  auto api = client();
  auto got = findTags(*api, find("and(__name:m1,broker-cn:b1)", 2), "trace-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());

  auto r = lastRequest();
  // The request line is compared whole, which fixes the order of the parameters as well. Start and
  // end are 0 here, meaning not given, so their parameters are absent, while the false flags are
  // still sent as 0.
  EXPECT_EQ(r.requestLine,
            "GET /api/orvexa/find/tags?query=and%28__name%3Am1%2Cbroker-cn%3Ab1%29&activity=0"
            "&latest=2&count_only=0&explain=0 HTTP/1.1");
  // The transfer library may send headers of its own, so just the client's are picked out. The
  // comparison then holds their number, spelling and order.
  std::vector<std::string> ours;
  for (const auto& name : r.HeaderNames())
    if (name.starts_with("X-Telvanta") || name == "Accept") ours.push_back(name);
  EXPECT_EQ(ours,
            (std::vector<std::string>{"X-Telvanta-App-Name", "X-Telvanta-Auth-Token", "Accept"}));
  EXPECT_EQ(r.Header("X-Telvanta-App-Name"), "corvane-test");
  EXPECT_EQ(r.Header("X-Telvanta-Auth-Token"), "s3cr3t-token");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.raw.find("trace-1"), std::string::npos);  // the trace id stays in the log
}

// The first case has an equal start and end of 5, which is allowed. The second gives an end
// without a start, and activity_start_secs alone is left out: the two parameters are optional
// independently of each other.
TEST_F(apiTest, FindTagsOptionalParameters) {
  struct {
    FindTagsRequest req;
    std::string query;
  } cases[] = {
      {find("q", 0, 5, 5),
       "query=q&activity_start_secs=5&activity_end_secs=5&activity=0&latest=0&count_only=0"
       "&explain=0"},
      {find("a b", 1, 0, 9, true, true, true),
       "query=a+b&activity_end_secs=9&activity=1&latest=1&count_only=1&explain=1"},
  };
  auto api = client();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(findTags(*api, cases[i].req, "t"));
    // The server keeps the requests of earlier rounds, so round i waits for i + 1 of them before
    // it reads the one at index i.
    ASSERT_TRUE(server.WaitForRequests(i + 1, 5s));
    EXPECT_EQ(server.Requests()[i].target, "/api/orvexa/find/tags?" + cases[i].query);
  }
}

TEST_F(apiTest, ArgumentChecksFailBeforeAnyRequest) {
  auto api = client(5s, 60'000);  // a check that waited would hold the test for a minute
  // The rows fix the order of the checks as well as their texts. The first breaks three rules at
  // once (empty query, latest 3, end 5 before start 6) and must name the query; the second breaks
  // the last two and must name latest. In the last row the end is 0, not given, and is still
  // compared with start 6, so a start without an end is refused.
  struct {
    FindTagsRequest req;
    const char* want;
  } finds[] = {
      {find("", 3, 6, 5), "Query is a required field"},
      {find("q", 3, 6, 5), "Latest can only be 0, 1, or 2"},
      {find("q", 0, 6, 5), "ActivityEndSecs must be greater than ActivityStartSecs"},
      {find("q", 0, 6, 0), "ActivityEndSecs must be greater than ActivityStartSecs"},
  };
  for (const auto& c : finds) {
    auto got = findTags(*api, c.req, "t");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), Error(c.want));
  }
  // Again a row breaks several rules to show which check comes first. Here an end equal to the
  // start (2 and 2) is refused, unlike in the tag search. A period of 30 or 0 is refused where 10
  // and 60 pass, and the format is compared in exact case, so "df4" is not DF4.
  struct {
    TRIXRequest req;
    const char* want;
  } trixes[] = {
      {trix("", 2, 1, 30, ""), "query is a required field"},
      {trix("q", 2, 2, 30, ""), "end must be bigger than start"},
      {trix("q", 1, 2, 30, ""), "bad value for period"},
      {trix("q", 1, 2, 0), "bad value for period"},
      {trix("q", 1, 2, 60, "DF1"), "bad value for format (DF1 is not supported by this wrapper)"},
      {trix("q", 1, 2, 60, "df4"), "bad value for format (DF1 is not supported by this wrapper)"},
  };
  for (const auto& c : trixes) {
    auto got = trixOf(*api, c.req, "t");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error(), Error(c.want));
  }
  // No connection was opened at all, so the arguments are checked before the network is touched,
  // not merely before the request is written.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(apiTest, TRIXSendsTheDirectiveLineAndDecodesTheAnswer) {
  // The answer mixes in what the decoder has to bear: an empty data row, a null among numbers and
  // a member it does not know.
  server.SetAnswer(jsonAnswer(R"({
    "version": "v1",
    "head": {"count": 2, "start": 1700000000, "period": 60},
    "meta": [{"kind": "gauge", "label": "m1", "tags": ["a:1", "b:2"]}],
    "data": [[1, 2.5], [], [null, 3]],
    "extra": {"ignored": true}
  })"));
  // This endpoint already ends in a slash, so the target below must begin with a single one.
  auto api = NewTelvantaAPI(run.get_token(), server.URL("/"), "tok", "app", 5s, 0, log, false,
                            testkit::Net());
  auto got = trixOf(*api, trix("count(m1)", 100, 200, 60), "t");
  ASSERT_TRUE(got) << got.error();

  // The query sent is not the caller's alone: a line with the period goes before it. Unescaped,
  // the parameter reads "#min_period=60", a newline, then "count(m1)", where %23 is the "#" and
  // %0A the newline.
  EXPECT_EQ(
      lastRequest().target,
      "/api-proxy/orvexa/extension/lua/public/trix_v1?query=%23min_period%3D60%0Acount%28m1%29"
      "&start=100&end=200&period=60&format=DF4");
  const auto& [res, more] = *got;
  EXPECT_FALSE(more);
  EXPECT_EQ(res.Version, "v1");
  EXPECT_EQ(res.Head.Count, 2u);
  EXPECT_EQ(res.Head.Start, 1700000000u);
  EXPECT_EQ(res.Head.Period, 60u);
  ASSERT_EQ(res.Meta.size(), 1u);
  EXPECT_EQ(res.Meta[0].Kind, "gauge");
  EXPECT_EQ(res.Meta[0].Label, "m1");
  EXPECT_EQ(res.Meta[0].Tags, (std::vector<std::string>{"a:1", "b:2"}));
  // The null in the third row takes the place of a number as 0, so the 3 stays in its column, and
  // the empty row is kept, so later rows keep their index.
  EXPECT_EQ(res.Data, (std::vector<std::vector<double>>{{1, 2.5}, {}, {0, 3}}));
}

// The header's name matches in any case, but its value must be "true" in lower case. When the
// header comes twice, a first "false" is not overruled by a later "true".
TEST_F(apiTest, MoreItemsOnlyWhenTheHeaderIsExactlyTrue) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {{{"X-Telvanta-More-Items", "true"}}, true},
      {{{"x-telvanta-more-items", "true"}}, true},
      {{{"X-Telvanta-More-Items", "True"}}, false},
      {{{"X-Telvanta-More-Items", "false"}}, false},
      {{{"X-Telvanta-More-Items", "false"}, {"X-Telvanta-More-Items", "true"}}, false},
      {{}, false},
  };
  auto api = client();
  for (const auto& c : cases) {
    HTTPAnswer a = jsonAnswer("{}");
    // This replaces the headers set by jsonAnswer, Content-Type included, so the answer must
    // decode without one.
    a.headers = c.headers;
    server.SetAnswer(a);
    auto got = trixOf(*api, trix("q"), "t");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->second, c.want) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

// The bodies would decode as good, empty answers, so the status alone makes these queries fail.
// 201 and 204 count as success in HTTP and are refused here all the same.
TEST_F(apiTest, OnlyStatus200IsAnAnswer) {
  auto api = client();
  for (int code : {204, 404, 500}) {
    server.SetAnswer(jsonAnswer("[]", code));
    auto got = findTags(*api, find("q"), "t");
    ASSERT_FALSE(got) << code;
    EXPECT_EQ(
        got.error(),
        Error(fmt::format(
            "error sending get url request: failed to get 200 response - statuscode: {}", code)));
  }
  server.SetAnswer(jsonAnswer("{}", 201));
  auto got201 = trixOf(*api, trix("q"), "t");
  ASSERT_FALSE(got201);
  EXPECT_EQ(got201.error(),
            Error("error getting trix result: failed to get 200 response - statuscode: 201"));
}

// A request that finds no descriptor free says so, rather than blame the API.
TEST_F(apiTest, RunningOutOfDescriptorsNamesTheCause) {
  auto api = client();
  ASSERT_TRUE(findTags(*api, find("q"), "t"));  // the network loop is up
  // Elsewhere than the kept connection, which needs no new descriptor.
  HTTPServer other{jsonAnswer("[]"), HTTPServer::Plain()};
  auto elsewhere = NewTelvantaAPI(run.get_token(), other.URL("/api"), "s3cr3t-token",
                                  "corvane-test", 5s, 0, log, false, testkit::Net());
  // Starting from a successful, empty result means the check for failure below can pass only
  // through what the query itself returned.
  Result<std::vector<FindTagsResult>> got = std::vector<FindTagsResult>{};
  {
    // The scope ends right after the query, which gives the descriptors back before the checks and
    // before the last query of this test needs one.
    testkit::DescriptorsUsedUp none;
    got = findTags(*elsewhere, find("q"), "t");
  }
  ASSERT_FALSE(got);
  // The pattern has to match the whole text, not a part of it. The port and the milliseconds
  // differ from run to run, hence the number patterns.
  EXPECT_THAT(got.error().Text(),
              testing::MatchesRegex("error sending get url request: .*Failed to connect to "
                                    "127.0.0.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to "
                                    "server: Too many open files"));
  // The same client works again once descriptors are free, so the failure leaves nothing behind in
  // it.
  EXPECT_TRUE(findTags(*elsewhere, find("q"), "t"));
}

// A chunked body's trailers come after the head: one that reads like a status line changes
// nothing of the answer's status.
TEST_F(apiTest, TrailersAreNoPartOfTheHead) {
  auto api = client();
  // After the closing chunk of size 0 comes a trailer whose name is "HTTP/1.1 200 OK". Code that
  // starts a new head at a line beginning with "HTTP/" would take 200 for the status and accept
  // the body "[]".
  server.SetAnswer(
      HTTPAnswer::Raw("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n[]\r\n0\r\n"
                      "HTTP/1.1 200 OK: x\r\n\r\n"));
  auto got = findTags(*api, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            Error("error sending get url request: failed to get 200 response - statuscode: 500"));
}

// A null document is an empty list, and a null element still counts as a result with zero values,
// so "[{}, null]" gives two. The account id has to be an unsigned integer: text, -1 and 1.5 each
// fail the whole answer rather than that one result. An empty body is an error, not an empty list.
TEST_F(apiTest, FindTagsDecoding) {
  struct {
    const char* body;
    bool ok;
    size_t count;
  } cases[] = {
      {"[]", true, 0},
      {"null", true, 0},
      {"[{}, null]", true, 2},
      {R"({"uuid": "u"})", false, 0},
      {R"([{"account_id": "7"}])", false, 0},
      {R"([{"account_id": -1}])", false, 0},
      {R"([{"account_id": 1.5}])", false, 0},
      {R"([{"check_tags": "a:b"}])", false, 0},
      {R"([{"check_tags": [1]}])", false, 0},
      {R"([{"latest": []}])", false, 0},
      {R"([{"latest": {"numeric": {}}}])", false, 0},
      {R"([{"uuid": 5}])", false, 0},
      {"[", false, 0},
      {"", false, 0},
  };
  auto api = client();
  for (const auto& c : cases) {
    server.SetAnswer(jsonAnswer(c.body));
    auto got = findTags(*api, find("q"), "t");
    ASSERT_EQ(bool(got), c.ok) << c.body << ": " << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(got->size(), c.count) << c.body;
    } else {
      EXPECT_TRUE(startsWith(got.error().Text(), "error unmarshalling json: ")) << got.error();
    }
  }
}

// The folded "UUID" stands before the exact "uuid", so a decoder that took the first match in any
// case would return "folded". The account id is the largest 64-bit unsigned value, which a detour
// through a double would change.
TEST_F(apiTest, FindTagsMembersMatchExactlyThenInAnyCase) {
  server.SetAnswer(jsonAnswer(R"([{
    "UUID": "folded", "uuid": "exact",
    "Check_Tags": ["__check_uuid:c1", "broker:b1"],
    "METRIC_NAME": "m1",
    "type": null,
    "Latest": {"Numeric": [[1700000000123, 5], [null, 7]]},
    "egress_function": "average",
    "account_id": 18446744073709551615,
    "unknown": [1, 2, 3]
  }])"));
  auto got = findTags(*client(), find("q"), "t");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  const auto& r = got->at(0);
  EXPECT_EQ(r.UUID, "exact");
  EXPECT_EQ(r.CheckTags, (std::vector<std::string>{"__check_uuid:c1", "broker:b1"}));
  EXPECT_EQ(r.MetricName, "m1");
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.EgressFunction, "average");
  EXPECT_EQ(r.AccountID, 18446744073709551615u);
  EXPECT_EQ(r.Latest.BadRow, std::nullopt);
  // The row with a null time is kept with time 0, because just the value of a row has to be a
  // number.
  EXPECT_EQ(pairs(r.Latest.Numeric), (Pairs{{1700000000123.0, 5}, {0, 7}}));
}

// The search needs each row as [time, value] with a numeric value. The first row that is not
// one empties the rows (a bad row anywhere discards those before it) and names why; the answer
// itself still decodes, so the search can tell a bad row from a failed query.
TEST(Decode, LatestRowsAreTimeValuePairs) {
  const std::string huge = "[1, 1e18]";
  // Rows that start with the huge value put a good row before the bad one, to show that it is
  // discarded too. A time of another type becomes 0, but a value of another type is refused, even
  // text that reads as a number. The largest 64-bit integer is compared as the nearest double.
  struct {
    const char* name;
    std::string rows;
    Pairs want;
    std::optional<Error> bad;
  } cases[] = {
      {"5 and 7", "[1, 5], [2, 7]", {{1, 5}, {2, 7}}, {}},
      {"no rows", "", {}, {}},
      {"only negative", "[1, -3], [2, -1.5]", {{1, -3}, {2, -1.5}}, {}},
      {"a time that is not a number",
       R"(["x", 5], [null, 6], [{}, 7])",
       {{0, 5}, {0, 6}, {0, 7}},
       {}},
      {"a large integer", "[1, 18446744073709551615]", {{1, 18446744073709551615.0}}, {}},
      {"three elements after a huge value", huge + ", [1, 2, 3]", {}, RowSizeError},
      {"one element", "[1]", {}, RowSizeError},
      {"empty row", "[]", {}, RowSizeError},
      {"row not a list", huge + ", 5", {}, LatestTypeError},
      {"row an object", R"({"0": 1, "1": 2})", {}, LatestTypeError},
      {"null value", huge + ", [1, null]", {}, LatestTypeError},
      {"text value", R"([1, "1800000000"])", {}, LatestTypeError},
      {"boolean value", "[1, true]", {}, LatestTypeError},
      {"object value", R"([1, {"v": 1e18}])", {}, LatestTypeError},
      {"the first bad row names it", "[1], [1, null]", {}, RowSizeError},
      {"a good row after a bad one", "[1, null], [2, 7]", {}, LatestTypeError},
  };
  for (const auto& c : cases) {
    auto got = DecodeFindTags(R"([{"latest": {"numeric": [)" + c.rows + "]}}]");
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_EQ(got->size(), 1u) << c.name;
    const auto& latest = got->at(0).Latest;
    EXPECT_EQ(pairs(latest.Numeric), c.want) << c.name;
    ASSERT_EQ(bool(latest.BadRow), bool(c.bad)) << c.name;
    if (c.bad) {
      EXPECT_TRUE(latest.BadRow->Is(*c.bad)) << c.name << ": " << *latest.BadRow;
    }
  }
  // Each result has its own rows.
  auto two =
      DecodeFindTags(R"([{"latest": {"numeric": [[1]]}}, {"latest": {"numeric": [[1, 2]]}}])");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_TRUE(two->at(0).Latest.BadRow);
  EXPECT_EQ(two->at(1).Latest.BadRow, std::nullopt);
  EXPECT_EQ(pairs(two->at(1).Latest.Numeric), (Pairs{{1, 2}}));
}

// Each body has a wrong type at a different place: the document, the head, a count, a data cell, a
// tag and the version. The error's prefix ends in "json result", which sets it apart from that of
// the tag search.
TEST_F(apiTest, TRIXDecodingFailures) {
  const char* bodies[] = {"[]",
                          R"({"head": []})",
                          R"({"head": {"count": "1"}})",
                          R"({"data": [[1, "2"]]})",
                          R"({"meta": [{"tags": [null, 1]}]})",
                          R"({"version": 1})"};
  auto api = client();
  for (const char* body : bodies) {
    server.SetAnswer(jsonAnswer(body));
    auto got = trixOf(*api, trix("q"), "t");
    ASSERT_FALSE(got) << body;
    EXPECT_TRUE(startsWith(got.error().Text(), "error unmarshalling json result: ")) << got.error();
  }
}

// The answer is a 404, so the query fails, and yet the request, the response head and the body are
// logged. The name of the token header is shown while its value is not.
TEST_F(apiTest, DebugLogsRequestResponseAndBodyWithoutTheToken) {
  HTTPAnswer a = jsonAnswer("[]", 404);
  a.headers.emplace_back("X-Telvanta-More-Items", "true");
  server.SetAnswer(a);
  auto api = client(5s, 0, true);
  ASSERT_FALSE(findTags(*api, find("q"), "trace-9"));

  ASSERT_TRUE(log->WaitFor(3, 5s));
  auto lines = log->All();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(startsWith(
      lines[0], "INFO trace-9 API Request: GET " + server.URL("/api/orvexa/find/tags?query=q&")))
      << lines[0];
  for (const char* part : {"X-Telvanta-App-Name", "corvane-test", "X-Telvanta-Auth-Token", "Accept",
                           "application/json"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  EXPECT_TRUE(startsWith(lines[1], "INFO trace-9 API Response: ")) << lines[1];
  for (const char* part : {"404 Not Found", "X-Telvanta-More-Items", "Content-Type"})
    EXPECT_NE(lines[1].find(part), std::string::npos) << part << " in " << lines[1];
  EXPECT_EQ(lines[2], "INFO trace-9 API Response Body: []");
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3t-token"), std::string::npos) << l;

  // This client writes to the same log with debug off. The count staying at 3 shows that a failed
  // query by itself logs nothing.
  auto quiet = client();
  ASSERT_FALSE(findTags(*quiet, find("q"), "trace-9"));
  EXPECT_EQ(log->Count(), 3u);
}

TEST(Decode, NestingIsBoundedBeforeParsing) {
  // Builds n opening parts, the inner text and n closing parts: nested(2, "[", "]", "") gives
  // "[[]]".
  auto nested = [](int n, const char* open, const char* close, const char* inner) {
    std::string out;
    for (int i = 0; i < n; ++i) out += open;
    out += inner;
    for (int i = 0; i < n; ++i) out += close;
    return out;
  };
  // Levels above the rows: the array of results, a result, latest, numeric.
  auto rows = [&](int n) {
    // The text has n + 4 levels. With MaxJSONDepth at 64, rows(60) is exactly at the limit and
    // rows(61) one past it. At the limit the nested arrays are merely a row of the wrong size,
    // which sets BadRow and does not fail the answer.
    return R"([{"latest":{"numeric":[)" + nested(n, "[", "]", "") + "]}}]";
  };
  const Error tooDeep(fmt::format("JSON nested deeper than {} levels", MaxJSONDepth));
  // The unclosed body is no valid JSON, yet it must give the depth error, because depth is
  // measured before the parser sees the text. In the last row the brackets are inside a string,
  // and the escaped quote must not be taken for its end, or the brackets after it would count as
  // levels.
  struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"at the limit", rows(MaxJSONDepth - 4), true},
      {"one past the limit", rows(MaxJSONDepth - 3), false},
      {"50,000 arrays", rows(50'000), false},
      {"100,000 objects", "[" + nested(100'000, R"({"a":)", "}", "1") + "]", false},
      {"unclosed", std::string(200'000, '['), false},
      {"brackets in strings", R"([{"uuid":")" + std::string(1000, '[') + R"(\"{{"}])", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeFindTags(c.body);
    ASSERT_EQ(bool(got), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    if (!c.ok) {
      EXPECT_EQ(got.error(), tooDeep) << c.name;
    }
  }
  auto trixGot = DecodeTRIX(nested(100'000, R"({"data":)", "}", "[]"));
  ASSERT_FALSE(trixGot);
  EXPECT_EQ(trixGot.error(), tooDeep);
}

// Checks the same bound through the client, which puts the prefix of the failing query before the
// decoder's text.
TEST_F(apiTest, ADeeplyNestedAnswerIsABadAnswer) {
  auto api = client();
  server.SetAnswer(jsonAnswer(R"([{"latest":{"numeric":[)" + std::string(50'000, '[') +
                              std::string(50'000, ']') + "]}}]"));
  auto got = findTags(*api, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            Error(fmt::format("error unmarshalling json: JSON nested deeper than {} levels",
                              MaxJSONDepth)));
  server.SetAnswer(jsonAnswer(std::string(100'000, '{')));
  auto trixGot = trixOf(*api, trix("q"), "t");
  ASSERT_FALSE(trixGot);
  EXPECT_EQ(trixGot.error(),
            Error(fmt::format("error unmarshalling json result: JSON nested deeper than {} levels",
                              MaxJSONDepth)));
}

TEST_F(apiTest, AnAnswerPastTheBodyLimitFails) {
  auto api = client();
  // One bracket, MaxBody - 2 blanks and one bracket make exactly MaxBody bytes of valid JSON, an
  // empty list. The limit itself is thus still accepted.
  std::string atLimit = "[" + std::string(http::MaxBody - 2, ' ') + "]";
  server.SetAnswer(jsonAnswer(atLimit));
  auto got = findTags(*api, find("q"), "t");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());

  // One more blank leaves the JSON valid, so the size alone can be the reason for this failure.
  server.SetAnswer(jsonAnswer(atLimit + " "));
  got = findTags(*api, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error(fmt::format("error sending get url request: error fetching request "
                                           "body: response body larger than {} bytes",
                                           http::MaxBody)));
}

TEST_F(apiTest, DebugLinesHideThePasswordEscapePeerTextAndCapTheBody) {
  // Six bytes, then x up to where the two bytes of an a-umlaut straddle the cut.
  std::string body = "[\n\x1b[2J" + std::string(DebugBodyShown - 7, 'x') + "\xc3\xa4" +
                     std::string(1000, 'y') + "]";
  // The six bytes and the x's fill DebugBodyShown - 1 bytes, so the first byte of the a-umlaut is
  // the last one within the cap and its second byte is outside. The whole body is DebugBodyShown +
  // 1002 bytes long; with the cut moved back by one, 1003 bytes are counted as not shown. The cap
  // counts bytes of the body, not the longer escaped text.
  HTTPAnswer a = jsonAnswer(body, 500);
  // The status line comes from the peer as well, so it carries control bytes: an escape sequence,
  // a carriage return and 0x9b, a single byte that some terminals take as the start of such a
  // sequence.
  a.status = "500 \x1b[31mfake\r\x9b";
  a.headers.emplace_back("X-Evil", "a\x1b[2Jb");
  server.SetAnswer(a);
  std::string url = server.URL("/api");
  // Puts a user name and password in front of the host, the form in which an endpoint can carry
  // its own login.
  url.insert(url.find("//") + 2, "canary:PASSWORD@");
  auto api = NewTelvantaAPI(run.get_token(), url, "s3cr3t-token", "corvane-test", 5s, 0, log, true,
                            testkit::Net());
  ASSERT_FALSE(findTags(*api, find("q"), "trace-7"));
  EXPECT_EQ(lastRequest().Header("Authorization").rfind("Basic ", 0), 0u);  // still sent

  ASSERT_TRUE(log->WaitFor(3, 5s));
  auto lines = log->All();
  ASSERT_EQ(lines.size(), 3u);
  std::string redacted = server.URL("/api");
  redacted.insert(redacted.find("//") + 2, "canary:********@");
  EXPECT_TRUE(startsWith(
      lines[0], "INFO trace-7 API Request: GET " + redacted + "/orvexa/find/tags?query=q&"))
      << lines[0];
  EXPECT_TRUE(
      startsWith(lines[1], "INFO trace-7 API Response: HTTP/1.1 500 \\x1b[31mfake\\r\\x9b {"))
      << lines[1];
  EXPECT_NE(lines[1].find("X-Evil: a\\x1b[2Jb"), std::string::npos) << lines[1];
  // The cut moves before the a-umlaut rather than split it.
  std::string want = "INFO trace-7 API Response Body: [\\n\\x1b[2J" +
                     std::string(DebugBodyShown - 7, 'x') + "... (" +
                     std::to_string(body.size() - DebugBodyShown + 1) + " more bytes not shown)";
  // A plain comparison would print both texts of over 16 KiB when it fails; this shows the first
  // and last 40 characters, where a wrong escape or a wrong count would be seen.
  EXPECT_TRUE(lines[2] == want) << lines[2].substr(0, 40) << "..."
                                << lines[2].substr(lines[2].size() - 40);
  // A raw newline or carriage return would let an answer's text pass for a log line of its own,
  // and a raw escape byte would act on the terminal that shows the log.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("PASSWORD"), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
}

TEST(TelvantaAPIResolving, ASilentNameServerCostsNoMoreThanTheDeadline) {
  // The lambda returns its findings as text, and an empty text means that everything held. The
  // deadline of one second has to cover the name lookup too, not just the exchange after it.
  auto outcome = testkit::WithSilentDNS([] {
    std::stop_source run;
    auto api = NewTelvantaAPI(run.get_token(), "https://api.invalid/", "t", "a", 1s, 0, nullptr,
                              false, testkit::Net());
    auto start = std::chrono::steady_clock::now();
    auto got = trixOf(*api, trix("q"), "t");
    // The resolver gives up after testkit::ResolverTimeout, well past the deadline and Late.
    std::string faults = testkit::TookMoreThan(start, 1s + testkit::Late);
    // A wrong result is put before the timing fault rather than replacing it, so both show up in
    // one failure.
    if (got || !startsWith(got.error().Text(),
                           "error getting trix result: error doing request: Resolving timed out "
                           "after "))
      faults = "result: " + (got ? std::string("none") : got.error().Text()) + "; " + faults;
    return faults;
  });
  // Where the silent name server could not be set up the lambda's checks say nothing, so the test
  // is skipped with the reason instead of failing.
  if (!outcome.ran) GTEST_SKIP() << "no silent name server here: " << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

// Only a lower bound is checked: a busy machine can make the query take longer, but not shorter
// than its delay.
TEST_F(apiTest, WaitsTheDelayBeforeEachRequest) {
  auto api = client(5s, 300);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(findTags(*api, find("q"), "t"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// The delay is a timer on the loop: a stop during it is seen when it ends, and nothing is sent.
TEST_F(apiTest, CancellationDuringTheDelaySendsNothing) {
  auto api = client(5s, 1'000);
  // The query blocks its caller, so it runs on another thread while this one requests the stop.
  auto pending = std::async(std::launch::async, [&] { return findTags(*api, find("q"), "t"); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);  // still in its delay
  run.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  // The text lacks the "error doing request" part that a stop during the exchange gives, which
  // tells a stop in the delay from one in flight.
  EXPECT_EQ(got.error(), Error("error sending get url request: cancelled request"));
  EXPECT_EQ(server.Connections(), 0);
}

// The server takes the request and does not answer, so the first query can end only by its
// deadline and the second, with a deadline of 60 seconds, in time only by the stop.
TEST_F(apiTest, DeadlineAndCancellationEndARequestInFlight) {
  server.SetAnswer(HTTPAnswer::Never());
  auto api = client(300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = findTags(*api, find("q"), "t");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      startsWith(got.error().Text(), "error sending get url request: error doing request: "))
      << got.error();
  // The lower bound is 50 ms under the deadline, so a timer that fires a little early still
  // passes, but a query that fails at once does not.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 300ms + testkit::Late);

  auto patient = client(60s);  // far beyond Late
  auto pending = std::async(std::launch::async, [&] { return trixOf(*patient, trix("q"), "t"); });
  // The first query's request is counted too, so the second one is in flight when there are two. A
  // stop before that could end the query without testing an exchange under way.
  ASSERT_TRUE(server.WaitForRequests(2, 5s));
  auto cancelled = std::chrono::steady_clock::now();
  run.request_stop();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, testkit::Late);
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(startsWith(answer.error().Text(), "error getting trix result: error doing request: "))
      << answer.error();
}

// Two stages fail with different texts: a blank in the host name fails while the request is made,
// a port where nobody listens fails when it is carried out.
TEST_F(apiTest, BadEndpointsFail) {
  auto bad = NewTelvantaAPI(run.get_token(), "http://bad host", "t", "a", 5s, 0, log, false,
                            testkit::Net());
  auto got = findTags(*bad, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      startsWith(got.error().Text(), "error sending get url request: error making http request: "))
      << got.error();

  std::string deadURL;
  {
    // The server is there just to obtain a port. It is gone at the end of the scope, so a
    // connection to its address finds no listener.
    HTTPServer gone(200, HTTPServer::Plain());
    deadURL = gone.URL("/");
  }
  auto dead = NewTelvantaAPI(run.get_token(), deadURL, "t", "a", 5s, 0, log, false, testkit::Net());
  got = findTags(*dead, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      startsWith(got.error().Text(), "error sending get url request: error doing request: "))
      << got.error();
}

// The head promises 100 bytes and 9 arrive. The error names the body, which shows that the head
// had been read by then.
TEST_F(apiTest, ABodyCutShortFailsAfterTheHead) {
  HTTPAnswer a = jsonAnswer("[{\"uuid\":");
  a.contentLength = 100;
  server.SetAnswer(a);
  auto got = findTags(*client(5s, 0, true), find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(startsWith(got.error().Text(),
                         "error sending get url request: error fetching request body: "))
      << got.error();
  EXPECT_EQ(log->Count(), 0u);  // nothing to show without the whole answer
}

TEST(TelvantaAPIOverTLS, UsesTheSystemTrustStore) {
  // The loopback CA is not a system root, so verification must fail.
  HTTPServer server(200);
  std::stop_source run;
  auto api = NewTelvantaAPI(run.get_token(), server.URL("/"), "t", "a", 5s, 0, nullptr, false,
                            testkit::Net());
  auto got = findTags(*api, find("q"), "t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(startsWith(got.error().Text(),
                         "error sending get url request: error doing request: SSL certificate "
                         "problem: unable to get local issuer certificate"))
      << got.error();
  EXPECT_EQ(server.Connections(), 1);  // the handshake was tried, and failed on the certificate
  // The token is a request header, so with no request received it did not reach a server whose
  // certificate failed the check.
  EXPECT_TRUE(server.Requests().empty());
}

// Clients of different targets share kept connections to one API; each request still carries
// its own client's token, whether the clients take turns or run at once. The turns are asked
// from one network loop's thread, as a manager hosted there asks: its exchanges stay on it.
TEST(TelvantaAPIKeptConnections, EachRequestCarriesItsOwnClientsToken) {
  testkit::HTTPServerOptions opts = HTTPServer::Plain();
  opts.keepAlive = true;
  HTTPServer server(jsonAnswer("[]"), opts);
  std::stop_source run;
  const std::string tokens[] = {"token-of-a", "token-of-b"};
  std::shared_ptr<TelvantaAPI> clients[2];
  for (int c = 0; c < 2; ++c)
    clients[c] = NewTelvantaAPI(run.get_token(), server.URL("/api"), tokens[c], "app", 5s, 0,
                                nullptr, false, testkit::Net());
  auto net = testkit::Net()->Loop(0);
  for (int i = 0; i < 6; ++i) {
    // The request lives outside both lambdas because the posted one uses it by reference on the
    // loop's thread, while Await keeps this round from ending.
    auto req = find("client" + std::to_string(i % 2));
    auto got = testkit::Await<Result<std::vector<FindTagsResult>>>([&](auto done) {
      // The callback is captured by copy: it is a parameter of the outer lambda, which returns
      // once the work is posted, possibly before the loop runs it.
      net->Post([&, done] { clients[i % 2]->GetFindTagsAsync(req, "t", done); });
    });
    ASSERT_TRUE(got) << got.error();
  }
  EXPECT_EQ(server.Connections(), 1);  // taking turns, they shared one connection
  std::vector<std::future<std::string>> running;
  for (int c = 0; c < 2; ++c)
    running.push_back(std::async(std::launch::async, [&, c] {
      // Failures are gathered as text and returned through the future, so the test's own thread
      // reports them; an empty text means that the 20 queries succeeded.
      std::string faults;
      for (int i = 0; i < 20; ++i)
        if (auto got = findTags(*clients[c], find("client" + std::to_string(c)), "t"); !got)
          faults += got.error().Text() + "; ";
      return faults;
    }));
  for (auto& r : running) EXPECT_EQ(r.get(), "");
  auto requests = server.Requests();
  // Six queries taking turns and 20 from each of the two threads make 46 requests.
  ASSERT_EQ(requests.size(), 46u);
  for (const auto& r : requests) {
    // The query text names the client that asked, so the token can be checked request by request.
    // If the token belonged to the connection instead of the request, a client using the other
    // one's connection would show up here.
    int c = r.target.find("query=client1") != std::string::npos ? 1 : 0;
    EXPECT_EQ(r.Header("X-Telvanta-Auth-Token"), tokens[c]) << r.target;
  }
  EXPECT_LT(server.Connections(), 46);
}

}  // namespace
}  // namespace corvane::telvantaapi
