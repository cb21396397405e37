// telvantaapi runs the platform web API's two read-only queries: the tag search and the TRIX
// query. One client per ingestion target (it carries that target's token). Safe to share:
// read-only after NewTelvantaAPI, every call has its own request and deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/netloop.h"
#include "http/sessions.h"
#include "http/transfer.h"
#include "logwrap/logprovider.h"

namespace corvane::telvantaapi {

struct FindTagsRequest {
  std::string Query;
  std::uint64_t ActivityStartSecs = 0;  // 0: not given
  std::uint64_t ActivityEndSecs = 0;    // 0: not given
  bool Activity = false;
  std::uint64_t Latest = 0;  // 0, 1 or 2
  bool CountOnly = false;
  bool Explain = false;
  // The series the query asks for, when the caller knows it: a kept connection that answers
  // with another one's result is dropped (see ForeignResult). Not part of the request sent.
  std::string MetricName;
  std::string BrokerCN;
};

// LatestValue is one row of a tag-search result's latest values: a stored value and its time.
struct LatestValue {
  double Time = 0;  // 0 when the answer's time is not a number: nothing relies on it
  double Value = 0;
};

// A row of latest values that is not a [time, number] pair makes the result's rows unusable,
// for one of these reasons (the first bad row's).
inline const Error RowSizeError{"Unexpected row size"};
inline const Error LatestTypeError{"Unexpected type for latest"};

struct FindTagsResultLatest {
  std::vector<LatestValue> Numeric;  // empty when BadRow is set
  // BadRow is RowSizeError or LatestTypeError when a row is unusable. It does not fail the
  // answer: the search tells a result with bad rows from a failed query.
  std::optional<Error> BadRow;
};

struct FindTagsResult {
  std::string UUID;
  std::vector<std::string> CheckTags;
  std::string MetricName;
  std::string Type;
  FindTagsResultLatest Latest;
  std::string EgressFunction;
  std::uint64_t AccountID = 0;
};

struct TRIXRequest {
  std::string Query;
  std::uint64_t Start = 0;
  std::uint64_t End = 0;
  std::uint64_t Period = 0;
  std::string Format;
};

struct TRIXResultHead {
  std::uint64_t Count = 0;
  std::uint64_t Start = 0;
  std::uint64_t Period = 0;
};

struct TRIXResultMeta {
  std::string Kind;
  std::string Label;
  std::vector<std::string> Tags;
};

struct TRIXResult {
  std::string Version;
  TRIXResultHead Head;
  std::vector<TRIXResultMeta> Meta;
  std::vector<std::vector<double>> Data;
};

// TRIXAnswer is a TRIX result with the more-items flag of its answer.
using TRIXAnswer = std::pair<TRIXResult, bool>;

class TelvantaAPIProvider {
 public:
  virtual ~TelvantaAPIProvider() = default;
  // The queries ask without holding the caller's thread while they wait: done gets the outcome
  // once, on the network loop's thread (http/netloop.h), never within the call. traceid names
  // the canary in the debug log lines.
  using TRIXDone = std::function<void(Result<TRIXAnswer>)>;
  using FindTagsDone = std::function<void(Result<std::vector<FindTagsResult>>)>;
  virtual void GetTRIXAsync(const TRIXRequest& r, const std::string& traceid, TRIXDone done) = 0;
  virtual void GetFindTagsAsync(const FindTagsRequest& req, const std::string& traceid,
                                FindTagsDone done) = 0;
};

class TelvantaAPI : public TelvantaAPIProvider {
 public:
  TelvantaAPI(std::stop_token ctx, std::string apiendpoint, std::string apitoken,
              std::string appname, std::chrono::nanoseconds apiTimeout, std::uint64_t apiwait,
              std::shared_ptr<logwrap::LogProvider> log, bool debug,
              std::shared_ptr<http::Network> net);
  TelvantaAPI(const TelvantaAPI&) = delete;
  TelvantaAPI& operator=(const TelvantaAPI&) = delete;

  // Queries run on the network's loops in turn; the client holds the network. The wait before
  // each request is a timer there.
  void GetTRIXAsync(const TRIXRequest& r, const std::string& traceid, TRIXDone done) override;
  void GetFindTagsAsync(const FindTagsRequest& req, const std::string& traceid,
                        FindTagsDone done) override;

 private:
  // drop closes the kept connection the body came on (nothing when none was kept).
  using BodyDone =
      std::function<void(Result<std::pair<std::string, bool>>, std::function<void()> drop)>;
  http::TransferRequest request(const std::string& reqURL) const;
  std::chrono::milliseconds waitBefore() const;
  http::NetLoop* net() { return &network->Next(); }
  // getURLBodyAsync waits apiwait, GETs reqURL and gives done the body and the more-items flag.
  void getURLBodyAsync(const std::string& reqURL, const std::string& traceid, BodyDone done);

  std::stop_token ctx;
  std::string apiendpoint;  // always ends in "/"
  std::string apitoken;
  std::string appname;
  std::chrono::nanoseconds apiTimeout;
  std::uint64_t apiwait;  // milliseconds before every request
  std::shared_ptr<logwrap::LogProvider> log;
  bool debug;
  std::shared_ptr<http::Network> network;
  std::shared_ptr<http::TLSSessions> sessions;  // the system roots' sessions; none without them
};

// NewTelvantaAPI never fails; an endpoint without a trailing "/" gets one.
std::shared_ptr<TelvantaAPI> NewTelvantaAPI(std::stop_token ctx, const std::string& apiendpoint,
                                            const std::string& apitoken, const std::string& appname,
                                            std::chrono::nanoseconds apiTimeout,
                                            std::uint64_t apiwait,
                                            std::shared_ptr<logwrap::LogProvider> log, bool debug,
                                            std::shared_ptr<http::Network> net);

// MaxJSONDepth bounds the nesting of an answer: the answers are a few levels deep, and a deeper
// one would cost the decoding walk a stack frame per level.
inline constexpr int MaxJSONDepth = 64;

// DebugBodyShown is how much of a body an APIDebug line shows; the rest is counted, not shown.
inline constexpr size_t DebugBodyShown = 16 << 10;

// ForeignResult tells a tag-search result that answers another search than one for the series
// of metric (its name without stream tags) at brokerCN: its metric_name names another metric,
// or its stream tags or check_tags another broker-cn. It returns what names the other one (the
// metric_name or the tag, as the answer gave it), or "" for a result that may be this search's.
// Fields the answer left out say nothing.
std::string ForeignResult(const FindTagsResult& r, std::string_view metric,
                          std::string_view brokerCN);

// DecodeFindTags and DecodeTRIX decode an answer body of the tag search and of the TRIX query
// as the client does: members matched exactly, else in any case; null or absent members keep
// the zero value; a member of another JSON type fails the whole answer, and so does nesting
// deeper than MaxJSONDepth (found before the document is parsed). A row of latest values that
// is not a [time, number] pair sets its result's BadRow instead.
Result<std::vector<FindTagsResult>> DecodeFindTags(std::string_view body);
Result<TRIXResult> DecodeTRIX(std::string_view body);

// QueryEscape escapes a query component: letters, digits and -_.~ stay, a blank becomes "+",
// every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);

}  // namespace corvane::telvantaapi
