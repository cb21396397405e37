/*
 * Builds GET requests for two queries of a web API, a tag search and TRIX, sends them through a
 * network loop and decodes the JSON answers into records. A call checks its request and builds the
 * URL at once; getURLBodyAsync then posts the work to the loop, waits the configured delay and
 * starts the transfer. The outcome passes through answerOf and the JSON decoder to the caller's
 * done. Decoding is driven by tables: a record type lists its members, each with a function for
 * its value, and one generic object decoder walks the list. Failures travel the same path as error
 * values and gain a prefix on the way.
 */
#include "telvantaapi/telvantaapi.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "base/certpool.h"
#include "base/logtext.h"
#include "base/strconv.h"
#include "base/trix.h"
#include "http/netloop.h"
#include "http/transfer.h"

namespace corvane::telvantaapi {
namespace {

using ojson = nlohmann::ordered_json;  // keeps members in document order for the folded match

// Decoding follows one rule set for every record: a member is found by its exact name, else by
// its name in any case; null or absent leaves the zero value; a member of another JSON type
// fails the whole document.

Error typeError(const ojson& j, std::string_view want, const std::string& at) {
  return Errorf("cannot decode JSON {} into {} at {}", j.type_name(), want,
                at.empty() ? "top level" : at);
}

// One entry of a record's table. decode is given the whole record, not one field, so that an entry
// can fill several fields at once.
template <typename T>
struct member {
  std::string_view name;
  std::function<std::optional<Error>(const ojson&, T&, const std::string&)> decode;
};

// The pointer argument only selects the overload; it is null and is not read. The object decoder
// accepts exactly the types that have such an overload, so a new record type needs a declaration
// here and a table below.
const std::vector<member<FindTagsResult>>& membersOf(const FindTagsResult*);
const std::vector<member<FindTagsResultLatest>>& membersOf(const FindTagsResultLatest*);
const std::vector<member<TRIXResult>>& membersOf(const TRIXResult*);
const std::vector<member<TRIXResultHead>>& membersOf(const TRIXResultHead*);
const std::vector<member<TRIXResultMeta>>& membersOf(const TRIXResultMeta*);

std::optional<Error> decode(const ojson& j, std::string& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return typeError(j, "text", at);
  out = j.get<std::string>();
  return std::nullopt;
}

std::optional<Error> decode(const ojson& j, std::uint64_t& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  // The parser marks a number as unsigned only when it is a non-negative integer that fits 64
  // bits. So -1, 1.5, 1e3 and 18446744073709551616, one above the largest value, all get the error
  // about not fitting, while a string or a list gets the type error.
  if (!j.is_number_unsigned()) {
    if (j.is_number())
      return Errorf("JSON number {} does not fit unsigned 64-bit at {}", j.dump(), at);
    return typeError(j, "unsigned 64-bit", at);
  }
  out = j.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<Error> decode(const ojson& j, double& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  // Integers are accepted as well; beyond 2^53 they may be rounded.
  if (!j.is_number()) return typeError(j, "float", at);
  out = j.get<double>();
  return std::nullopt;
}

// decodeRows keeps the latest values while every row is a [time, number] pair; the first row
// that is not one empties them and sets BadRow, so the rows before it count for nothing.
std::optional<Error> decodeRows(const ojson& j, FindTagsResultLatest& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return typeError(j, "list", at);
  out.Numeric.clear();
  out.Numeric.reserve(j.size());
  for (const auto& row : j) {
    // The size test must come before row[1] is touched, because indexing a const JSON array past
    // its end is undefined. The row [1] gives RowSizeError; [1, "x"] gives LatestTypeError.
    std::optional<Error> bad;
    if (!row.is_array()) {
      bad = LatestTypeError;
    } else if (row.size() != 2) {
      bad = RowSizeError;
    } else if (!row[1].is_number()) {
      bad = LatestTypeError;
    }
    // A bad row is recorded in the result and not returned as an error, so one odd result does not
    // fail the decoding of the others in the same answer.
    if (bad) {
      out.Numeric.clear();
      out.BadRow = bad;
      return std::nullopt;
    }
    LatestValue v;
    // A time that is not a number keeps its default and the row still counts; only the second item
    // can spoil a row.
    if (row[0].is_number()) v.Time = row[0].get<double>();
    v.Value = row[1].get<double>();
    out.Numeric.push_back(v);
  }
  return std::nullopt;
}

template <typename T>
std::optional<Error> decode(const ojson& j, std::vector<T>& out, const std::string& at);

// Walks the record's table, not the document, so members the table does not name are ignored, and
// the first error in table order ends the decoding. The requires clause keeps this template away
// from vectors, which have their own overload.
template <typename T>
requires requires { membersOf(static_cast<const T*>(nullptr)); }
std::optional<Error> decode(const ojson& j, T& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError(j, "object", at);
  for (const auto& m : membersOf(static_cast<const T*>(nullptr))) {
    const ojson* v = nullptr;
    // The exact name wins wherever it stands: with "UUID" first and "uuid" second, the value of
    // "uuid" is taken. Without an exact match, the first member in document order that matches in
    // any case is used.
    if (auto it = j.find(std::string(m.name)); it != j.end()) {
      v = &*it;
    } else {
      for (auto it2 = j.begin(); it2 != j.end(); ++it2) {
        if (EqualFold(it2.key(), m.name)) {
          v = &*it2;
          break;
        }
      }
    }
    if (v == nullptr) continue;
    // The path grows with the depth for use in error messages. A wrong type under the third search
    // result is reported at [2].latest.numeric, for instance.
    std::string where = at.empty() ? std::string(m.name) : at + "." + std::string(m.name);
    if (auto err = m.decode(*v, out, where)) return err;
  }
  return std::nullopt;
}

template <typename T>
std::optional<Error> decode(const ojson& j, std::vector<T>& out, const std::string& at) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) return typeError(j, "list", at);
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // A fresh value per element keeps members absent here from showing what the element before
    // had. A null element is not dropped; it becomes a record of zero values. On an error out is
    // left partly filled, so callers must discard it.
    T v{};
    if (auto err = decode(j[i], v, at + "[" + std::to_string(i) + "]")) return err;
    out.push_back(std::move(v));
  }
  return std::nullopt;
}

// The type of the member pointer picks the decode overload at compile time, so a vector of records
// or a nested record recurses by itself. name is kept as a view and must outlive the static
// tables, as the string literals passed here do.
template <typename T, typename F>
member<T> field(std::string_view name, F T::*ptr) {
  return {name,
          [ptr](const ojson& j, T& t, const std::string& at) { return decode(j, t.*ptr, at); }};
}

// The table is built on first use, once even if several threads arrive together, and only read
// afterwards.
const std::vector<member<FindTagsResult>>& membersOf(const FindTagsResult*) {
  static const std::vector<member<FindTagsResult>> m = {
      field("uuid", &FindTagsResult::UUID),
      field("check_tags", &FindTagsResult::CheckTags),
      field("metric_name", &FindTagsResult::MetricName),
      field("type", &FindTagsResult::Type),
      field("latest", &FindTagsResult::Latest),
      field("egress_function", &FindTagsResult::EgressFunction),
      field("account_id", &FindTagsResult::AccountID),
  };
  return m;
}

const std::vector<member<FindTagsResultLatest>>& membersOf(const FindTagsResultLatest*) {
  // Rows go through decodeRows directly, because it sets both Numeric and BadRow, while field()
  // binds a single member.
  static const std::vector<member<FindTagsResultLatest>> m = {
      {"numeric", decodeRows},
  };
  return m;
}

const std::vector<member<TRIXResult>>& membersOf(const TRIXResult*) {
  static const std::vector<member<TRIXResult>> m = {
      field("version", &TRIXResult::Version),
      field("head", &TRIXResult::Head),
      field("meta", &TRIXResult::Meta),
      field("data", &TRIXResult::Data),
  };
  return m;
}

const std::vector<member<TRIXResultHead>>& membersOf(const TRIXResultHead*) {
  static const std::vector<member<TRIXResultHead>> m = {
      field("count", &TRIXResultHead::Count),
      field("start", &TRIXResultHead::Start),
      field("period", &TRIXResultHead::Period),
  };
  return m;
}

const std::vector<member<TRIXResultMeta>>& membersOf(const TRIXResultMeta*) {
  static const std::vector<member<TRIXResultMeta>> m = {
      field("kind", &TRIXResultMeta::Kind),
      field("label", &TRIXResultMeta::Label),
      field("tags", &TRIXResultMeta::Tags),
  };
  return m;
}

// nestingWithin reports whether no array or object in body lies deeper than limit. It reads
// only brackets outside strings, so it is exact for JSON and, for anything else, leaves the
// verdict to the parser.
bool nestingWithin(std::string_view body, int limit) {
  // depth counts the brackets open at the moment: [[1]] reaches 2, so it passes a limit of 2 and
  // fails a limit of 1. The check is a flat loop, so a deeply nested body costs it no stack.
  int depth = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      // Skips a whole string, so brackets inside it do not count. A backslash also skips the byte
      // after it: an escaped quote does not end the string, and an escaped backslash does not hide
      // the quote that follows. An unclosed string simply runs to the end of the body.
      for (++i; i < body.size() && body[i] != '"'; ++i)
        if (body[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// decodeJSON parses body and decodes it into out.
template <typename T>
std::optional<Error> decodeJSON(std::string_view body, T& out) {
  // Tested before parsing, so a body that is too deep is refused before any document is built from
  // it.
  if (!nestingWithin(body, MaxJSONDepth))
    return Errorf("JSON nested deeper than {} levels", MaxJSONDepth);
  ojson doc;
  // The library throws on malformed text, and the catch turns that into an Error value. decode
  // stays outside the try: it tests a value's type before reading it, so a mismatch is returned
  // and not thrown.
  try {
    doc = ojson::parse(body);
  } catch (const ojson::exception& e) {
    return Error(e.what());
  }
  return decode(doc, out, "");
}

// request() sends the token under this name and headerText hides the value by it. If the two
// spelled it separately, a change to one could put the token in the log.
constexpr std::string_view tokenHeader = "X-Telvanta-Auth-Token";

// The token header is matched in any case, as header names ignore case, and its mask has a fixed
// width, so the token's length does not show either. Names and other values are escaped, since
// response headers come from the other side and could hold control characters.
std::string headerText(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "{";
  for (size_t i = 0; i < headers.size(); ++i) {
    const auto& [k, v] = headers[i];
    out += fmt::format("{}{}: {}", i == 0 ? "" : ", ", EscapeControl(k),
                       EqualFold(k, tokenHeader) ? "********" : EscapeControl(v));
  }
  return out + "}";
}

// bodyText is what a debug line shows of a body: its start, escaped, and how much was left out.
std::string bodyText(std::string_view body) {
  if (body.size() <= DebugBodyShown) return EscapeControl(body);
  // body[cut] is the first byte left out; if it continues a sequence, the cut moves back, three
  // steps at most, which is the longest run of continuation bytes in UTF-8. If a three-byte
  // character begins one byte before DebugBodyShown, body[cut] is its second byte; one step back
  // puts the cut on its lead byte, and the whole character is left out.
  size_t cut = DebugBodyShown;
  // Not inside a UTF-8 sequence, so that its lead byte is not shown as broken.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80;
       ++back)
    --cut;
  return fmt::format("{}... ({} more bytes not shown)", EscapeControl(body.substr(0, cut)),
                     body.size() - cut);
}

// returnMemory hands freed heap back to the system once a large answer is gone: the allocator
// would otherwise keep, in every task's arena, the pages its text and its document took.
struct returnMemory {
  // Trimming goes over the allocator's arenas, so it is kept for answers of at least 1 MiB.
  static constexpr size_t large = 1 << 20;
  // Stays 0 until a body has arrived, so leaving early with an error trims nothing.
  size_t bytes = 0;
  ~returnMemory() {
    if (bytes >= large) malloc_trim(0);
  }
};

}  // namespace

// The caller gets a complete list or an error, not the part decoded before a failure. A body of
// just null counts as an empty list.
Result<std::vector<FindTagsResult>> DecodeFindTags(std::string_view body) {
  std::vector<FindTagsResult> out;
  if (auto err = decodeJSON(body, out)) return *err;
  return out;
}

Result<TRIXResult> DecodeTRIX(std::string_view body) {
  TRIXResult out;
  if (auto err = decodeJSON(body, out)) return *err;
  return out;
}

// Works byte by byte, so a character beyond ASCII becomes one escape per byte: C3 A9 turns into
// %C3%A9. The text a b&c becomes a+b%26c, which keeps an ampersand from starting another
// parameter. The bytes must be unsigned, or c >> 4 would be negative for values above 127 and
// index outside hex.
std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TelvantaAPI::TelvantaAPI(std::stop_token ctx, std::string apiendpoint, std::string apitoken,
                         std::string appname, std::chrono::nanoseconds apiTimeout,
                         std::uint64_t apiwait, std::shared_ptr<logwrap::LogProvider> log,
                         bool debug, std::shared_ptr<http::Network> net)
    : ctx(std::move(ctx)),
      apiendpoint(std::move(apiendpoint)),
      apitoken(std::move(apitoken)),
      appname(std::move(appname)),
      apiTimeout(apiTimeout),
      apiwait(apiwait),
      log(std::move(log)),
      debug(debug),
      network(std::move(net)) {
  // The member network is used here because the parameter net has already been moved from. If the
  // system's certificates cannot be loaded, sessions stays unset and the object is still made.
  if (auto system = CertPool::System()) sessions = network->Sessions(*system, true);
}

std::shared_ptr<TelvantaAPI> NewTelvantaAPI(std::stop_token ctx, const std::string& apiendpoint,
                                            const std::string& apitoken, const std::string& appname,
                                            std::chrono::nanoseconds apiTimeout,
                                            std::uint64_t apiwait,
                                            std::shared_ptr<logwrap::LogProvider> log, bool debug,
                                            std::shared_ptr<http::Network> net) {
  std::string endpoint = apiendpoint;
  // The URL builders paste a path without a leading slash straight after the endpoint, so the
  // endpoint has to end in one.
  if (!endpoint.ends_with('/')) endpoint += '/';
  return std::make_shared<TelvantaAPI>(std::move(ctx), std::move(endpoint), apitoken, appname,
                                       apiTimeout, apiwait, std::move(log), debug, std::move(net));
}

http::TransferRequest TelvantaAPI::request(const std::string& reqURL) const {
  http::TransferRequest req;
  req.method = "GET";
  req.url = reqURL;
  req.headers = {{"X-Telvanta-App-Name", appname},
                 {std::string(tokenHeader), apitoken},
                 {"Accept", "application/json"}};
  req.timeout = apiTimeout;
  req.maxBody = http::MaxBody;
  req.checkCert = true;
  req.keepAlive = true;
  // Without sessions the roots keep their default, but checkCert above stays true either way.
  if (sessions) {
    req.roots = sessions->Roots();
    req.sessions = sessions;
  }
  return req;
}

// apiwait is in milliseconds. The cap is about 31.7 years, or 10^18 nanoseconds, which still fits
// a signed 64-bit count.
std::chrono::milliseconds TelvantaAPI::waitBefore() const {
  // A delay of decades is as good as forever and must not overflow the clock.
  return std::chrono::milliseconds(std::min<std::uint64_t>(apiwait, 1'000'000'000'000));
}

namespace {

// answerOf reads one exchange's outcome as the body and the more-items flag, logging the
// exchange when debug asks.
Result<std::pair<std::string, bool>> answerOf(
    const std::shared_ptr<logwrap::LogProvider>& log, bool debug, const http::TransferRequest& req,
    std::variant<http::TransferResponse, http::TransferError>& got, const std::string& traceid) {
  // A failed transfer returns before the debug lines, so only exchanges that got a response are
  // logged. The three stages all return, which is why std::get below can count on a response; a
  // further stage would need its own case, or std::get would throw.
  if (auto* fail = std::get_if<http::TransferError>(&got)) {
    switch (fail->stage) {
      case http::TransferError::Build:
        return Errorf("error making http request: {}", fail->err);
      case http::TransferError::Send:
        return Errorf("error doing request: {}", fail->err);
      case http::TransferError::Body:
        return Errorf("error fetching request body: {}", fail->err);
    }
  }
  auto& resp = std::get<http::TransferResponse>(got);

  // Logging comes before the status test, so the body of a refused request can be read in the log,
  // and before the body is moved into the result, which would leave nothing to show.
  if (debug && log) {
    log->Printf(
        logwrap::Level::Info, "{} API Request: {}", traceid,
        fmt::format("{} {} HTTP/1.1 {}", req.method, RedactURL(req.url), headerText(req.headers)));
    log->Printf(logwrap::Level::Info, "{} API Response: {}", traceid,
                fmt::format("{} {} {}", EscapeControl(resp.proto), EscapeControl(resp.status),
                            headerText(resp.headers)));
    log->Printf(logwrap::Level::Info, "{} API Response Body: {}", traceid, bodyText(resp.body));
  }
  // Nothing but 200 counts as success; a 204, for example, is an error too. The message carries
  // the code alone, not the body.
  if (resp.code != 200) return Errorf("failed to get 200 response - statuscode: {}", resp.code);
  bool more = resp.Header("X-Telvanta-More-Items") == "true";
  return std::make_pair(std::move(resp.body), more);
}

Result<std::string> findTagsURL(const std::string& apiendpoint, const FindTagsRequest& req) {
  if (req.Query.empty()) return Error("Query is a required field");
  if (req.Latest > 2) return Error("Latest can only be 0, 1, or 2");
  // Equal bounds pass, and so does leaving both at 0. A start without an end is refused: with
  // start 100 and end 0, the end is the smaller one. An end without a start is allowed.
  if (req.ActivityEndSecs < req.ActivityStartSecs)
    return Error("ActivityEndSecs must be greater than ActivityStartSecs");

  std::string url =
      fmt::format("{}{}?query={}", apiendpoint, "orvexa/find/tags", QueryEscape(req.Query));
  // A bound of 0 means not set and is left out of the URL, while latest and the three flags are
  // sent whatever their value.
  if (req.ActivityStartSecs != 0)
    url += fmt::format("&activity_start_secs={}", req.ActivityStartSecs);
  if (req.ActivityEndSecs != 0) url += fmt::format("&activity_end_secs={}", req.ActivityEndSecs);
  url += req.Activity ? "&activity=1" : "&activity=0";
  url += fmt::format("&latest={}", req.Latest);
  url += req.CountOnly ? "&count_only=1" : "&count_only=0";
  url += req.Explain ? "&explain=1" : "&explain=0";
  return url;
}

Result<std::vector<FindTagsResult>> findTagsAnswer(Result<std::pair<std::string, bool>> got) {
  returnMemory giveBack;  // first in, last out: after the body and its document are freed
  // A parameter can outlive the function's locals, so the body is moved into a local declared
  // after giveBack; otherwise its memory could still be in use when the trim runs.
  auto body = std::move(got);
  if (!body) return Errorf("error sending get url request: {}", body.error());
  giveBack.bytes = body->first.size();
  auto out = DecodeFindTags(body->first);
  if (!out) return Errorf("error unmarshalling json: {}", out.error());
  return std::move(*out);
}

// brokerTagOf returns the value of a "broker-cn:" tag, or nothing for another tag.
std::optional<std::string_view> brokerTagOf(std::string_view tag) {
  // A tag shorter than the key is no problem, as substr then yields a shorter view that does not
  // match. A tag of just "broker-cn:" yields an empty value, which is not the same as nothing. The
  // result points into tag and must not outlive it.
  constexpr std::string_view key = "broker-cn:";
  if (tag.substr(0, key.size()) != key) return std::nullopt;
  return tag.substr(key.size());
}

Result<std::string> trixURL(const std::string& apiendpoint, const TRIXRequest& r) {
  if (r.Query.empty()) return Error("query is a required field");
  // Unlike the tag search, equal bounds are refused here, so the time range is not empty.
  if (r.Start >= r.End) return Error("end must be bigger than start");
  if (!ValidTRIXPeriod(r.Period)) return Error("bad value for period");
  if (r.Format != "DF4")
    return Error("bad value for format (DF1 is not supported by this wrapper)");

  std::string url =
      fmt::format("{}{}?", apiendpoint, "api-proxy/orvexa/extension/lua/public/trix_v1");
  // The period is sent twice: as a first line put before the query text and as a parameter of its
  // own. Period 60 with the query q gives query=%23min_period%3D60%0Aq, the %0A being the line
  // break between the two.
  url += "query=" + QueryEscape(fmt::format("#min_period={}\n{}", r.Period, r.Query));
  url += fmt::format("&start={}&end={}&period={}&format={}", r.Start, r.End, r.Period, r.Format);
  return url;
}

Result<TRIXAnswer> trixAnswer(Result<std::pair<std::string, bool>> got) {
  returnMemory giveBack;  // first in, last out: after the body and its document are freed
  auto body = std::move(got);
  if (!body) return Errorf("error getting trix result: {}", body.error());
  giveBack.bytes = body->first.size();
  auto result = DecodeTRIX(body->first);
  if (!result) return Errorf("error unmarshalling json result: {}", result.error());
  // The more-items flag is passed on with the result; findTagsAnswer, by contrast, leaves it out.
  return TRIXAnswer{std::move(*result), body->second};
}

}  // namespace

// Returns the name or tag that shows r to belong to another search, or an empty string if nothing
// contradicts metric and brokerCN. For metric m and broker b, the name m|ST[x:1,broker-cn:b] gives
// an empty string, while m|ST[broker-cn:c] is returned whole. A missing name or broker tag is no
// contradiction, so a result with neither passes.
std::string ForeignResult(const FindTagsResult& r, std::string_view metric,
                          std::string_view brokerCN) {
  if (!r.MetricName.empty()) {
    std::string_view name = r.MetricName;
    auto tagsAt = name.find("|ST[");
    // Without a tag part tagsAt is npos, and substr then compares the whole name.
    if (name.substr(0, tagsAt) != metric) return r.MetricName;
    if (tagsAt != std::string_view::npos && name.back() == ']') {
      // Cuts out what stands between "|ST[" and the closing bracket. In m|ST[a:1], nine characters
      // long with tagsAt 1, it takes three characters from position 5, a:1. The test for the
      // bracket guarantees at least five characters from tagsAt on, so the length cannot wrap
      // below zero.
      std::string_view tags = name.substr(tagsAt + 4, name.size() - tagsAt - 5);
      while (!tags.empty()) {
        auto comma = tags.find(',');
        auto broker = brokerTagOf(tags.substr(0, comma));
        if (broker && *broker != brokerCN) return r.MetricName;
        if (comma == std::string_view::npos) break;
        tags.remove_prefix(comma + 1);
      }
    }
  }
  // Checked even if the name agreed, since the broker may stand only in these tags.
  for (const auto& tag : r.CheckTags) {
    auto broker = brokerTagOf(tag);
    if (broker && *broker != brokerCN) return tag;
  }
  return "";
}

void TelvantaAPI::getURLBodyAsync(const std::string& reqURL, const std::string& traceid,
                                  BodyDone done) {
  // The closures below hold copies of what they need and no pointer to this object, so a request
  // under way does not depend on it.
  auto n = net();
  // The loop's callbacks run only while the loop lives, so they hold it by address: a holder
  // let go on the loop's own thread could not stop it.
  auto start = [l = n, ctx = ctx, req = request(reqURL), log = log, debug = debug, traceid,
                done = std::move(done)]() mutable {
    // A stop during the delay is noticed only here, when the delay is over. Once the transfer has
    // started, the token passed to Start takes over.
    if (ctx.stop_requested()) return done(Error("cancelled request"), {});
    auto& transfers = l->Transfers();
    transfers.Start(
        req,
        [req, log = std::move(log), debug, traceid = std::move(traceid),
         done = std::move(done)](http::AsyncTransfer::Outcome got) {
          // drop stays empty after a transfer error, so a receiver must test it before calling it.
          // It is handed on separately because answerOf returns only the body and the flag.
          std::function<void()> drop;
          if (auto* resp = std::get_if<http::TransferResponse>(&got)) drop = std::move(resp->Drop);
          done(answerOf(log, debug, req, got, traceid), std::move(drop));
        },
        ctx);
  };
  auto wait = waitBefore();
  // start moves its captures out when it runs, so it must run only once: either directly, when
  // there is no delay, or from the timer. Both happen inside the posted function, not in the
  // caller's own call.
  n->Post([l = n, wait, start = std::move(start)]() mutable {
    if (wait <= wait.zero()) return start();
    l->Loop().After(wait, std::move(start));
  });
}

void TelvantaAPI::GetFindTagsAsync(const FindTagsRequest& req, const std::string& traceid,
                                   FindTagsDone done) {
  auto url = findTagsURL(apiendpoint, req);
  if (!url) {
    // A request that fails its check is also reported through the network's queue, so done is
    // posted here and not called directly.
    net()->Post([err = url.error(), done = std::move(done)] { done(err); });
    return;
  }
  // The metric and broker are copied into the callback, because req belongs to the caller and may
  // be gone when the answer comes.
  getURLBodyAsync(*url, traceid,
                  [done = std::move(done), metric = req.MetricName, broker = req.BrokerCN](
                      Result<std::pair<std::string, bool>> b, std::function<void()> drop) {
                    auto got = findTagsAnswer(std::move(b));
                    // A result of another search came on this connection: what follows on it
                    // may be another request's too.
                    if (got && drop && !metric.empty()) {
                      // One foreign result is enough, so drop is called once and the loop ends.
                      // The list still goes to done unchanged, foreign results included, so the
                      // receiver must sort them out itself.
                      for (const auto& r : *got) {
                        if (ForeignResult(r, metric, broker).empty()) continue;
                        drop();
                        break;
                      }
                    }
                    done(std::move(got));
                  });
}

void TelvantaAPI::GetTRIXAsync(const TRIXRequest& r, const std::string& traceid, TRIXDone done) {
  auto url = trixURL(apiendpoint, r);
  if (!url) {
    net()->Post([err = url.error(), done = std::move(done)] { done(err); });
    return;
  }
  getURLBodyAsync(
      *url, traceid,
      [done = std::move(done)](Result<std::pair<std::string, bool>> b, std::function<void()>) {
        // The second argument, the drop function, is left unnamed: TRIX answers are not compared
        // with the request here, so nothing asks for the connection to be dropped.
        done(trixAnswer(std::move(b)));
      });
}

}  // namespace corvane::telvantaapi
