/*
 * Loads the XML configuration file into a Config, stopping at the first problem with an error that
 * says which setting failed. GetConfig drives the load: global settings come first because their
 * feature flags decide which later sections are read and checked, then the swimlane traps, the
 * ingestion targets and the optional metrics section, and last the checks that compare or bound
 * values already read. The readers fill one Config in place and pass failures up as optional
 * errors. A pool cache, living for one load, is shared by the readers that need CA certificates.
 */
#include "configfile/configfile.h"

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/duration.h"
#include "base/trix.h"

namespace corvane::configfile {

namespace {

using xmlwrap::XMLWrap;

// A pool larger than this cannot be meant: each unit is a thread, and a negative text read as
// unsigned (2^64-1) would otherwise try to start them all.
constexpr std::uint64_t maxPoolSize = 10000;

// The shortest search tick the loader accepts.
constexpr std::chrono::nanoseconds shortestTick = std::chrono::milliseconds(1);

// headerSafe tells whether a value may go into an HTTP header as it is: a control character (CR
// and LF above all) would end the header early and let the rest pass as headers of its own.
bool headerSafe(std::string_view v) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
  // below 0x20 and be refused as a control character. Tab, 0x09, is refused along with CR and LF.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// read stores a getter's value or returns the failure wrapped in the row's message. A message
// may be given as a function, so that it is only formatted when it is needed.
template <typename T, typename M>
std::optional<Error> read(T& into, Result<T> got, const M& message) {
  // On failure the destination keeps the value it had, so a field that could not be read still
  // holds its default.
  if (!got) {
    // Decided at compile time by the type of message: a callable is called here, on the failure
    // path only, while plain text is formatted as it is.
    if constexpr (std::is_invocable_v<const M&>) {
      return Errorf("{}: {}", message(), got.error());
    } else {
      return Errorf("{}: {}", message, got.error());
    }
  }
  into = std::move(*got);
  return std::nullopt;
}

// poolCache makes one pool per CA file within a load: ten thousand targets naming one file
// would otherwise hold ten thousand copies of the same roots (about 4 KB each).
class poolCache {
 public:
  // Only successful loads are kept; a failed path would be tried again on the next call. The
  // result shares ownership, so a pool outlives the cache as long as some Config holds it.
  Result<std::shared_ptr<const CertPool>> Get(const std::string& path) {
    if (auto it = pools.find(path); it != pools.end()) return it->second;
    auto pool = makeCaFromFile(path);
    if (pool) pools.emplace(path, *pool);
    return pool;
  }

 private:
  // Keyed by the path as written: two spellings of one file, such as "ca.pem" and "./ca.pem", get
  // a pool each.
  std::unordered_map<std::string, std::shared_ptr<const CertPool>> pools;
};

// Of the three, only section takes part in finding elements, as the first step of each XPath; the
// other two change nothing but the wording of errors.
struct TrapMessages {
  std::string section;    // the section's element name
  std::string labelWord;  // how the Label row names its element
  std::string poolFor;    // what the pool message puts before the path
};

// Reads one HTTP trap section, element by element, and returns at the first failure with t filled
// up to that point. With section "LatencyHTTPTrap" the URL is looked up at
// "//LatencyHTTPTrap/URL".
std::optional<Error> readTrap(const XMLWrap& x, const TrapMessages& m, poolCache& pools,
                              HttpTrapConfig& t) {
  auto expr = [&](const char* child) { return fmt::format("//{}/{}", m.section, child); };
  auto msg = [&](const std::string& what) {
    return
        [&m, what] { return fmt::format("error parsing {} for {} with xpath", what, m.section); };
  };
  if (auto e = read(t.URL, x.GetXpathString(expr("URL")), msg("URL"))) return e;
  if (auto e = read(t.Timeout, x.GetXpathUint64(expr("Timeout")), msg("Timeout"))) return e;
  if (auto e = read(t.Label, x.GetXpathString(expr("Label")), msg(m.labelWord))) return e;
  if (auto e = read(t.CheckCert, x.GetXpathBool(expr("CheckCert")), msg("CheckCert"))) return e;
  std::string file;
  if (auto e = read(file, x.GetXpathString(expr("CACertsFile")), msg("CACertsFile"))) return e;
  auto pool = pools.Get(file);
  // With poolFor set to "for " the message begins "error loading ca certs file for /etc/ca.pem";
  // with it empty the path follows "file" directly.
  if (!pool) return Errorf("error loading ca certs file {}{}: {}", m.poolFor, file, pool.error());
  t.CACertsPool = *pool;
  return std::nullopt;
}

// Reads the sections that occur once in the file. Features has to come first, because whether
// history is on decides which later elements are required.
std::optional<Error> readGlobals(const XMLWrap& x, poolCache& pools, Config& c) {
  auto& f = c.Features;
  if (auto e =
          read(f.SwimlaneLatencyIngestion, x.GetXpathBool("//Features/SwimlaneLatencyIngestion"),
               "error parsing SwimlaneLatencyIngestion from Features with xpath"))
    return e;
  if (auto e = read(f.CanaryHistoryVisibility, x.GetXpathBool("//Features/CanaryHistoryVisibility"),
                    "error parsing CanaryHistoryVisibility from Features with xpath"))
    return e;
  bool history = f.CanaryHistoryVisibility;

  auto& t = c.Timers;
  if (auto e = read(t.IngestionPeriod, makeDurationField(x, "//Timers/IngestionPeriod"),
                    "error parsing IngestionPeriod from Timers with xpath"))
    return e;
  // With history off the element is not looked up at all, so it may be missing or malformed; the
  // period stays 0 and checkUsable passes over it.
  if (history) {
    if (auto e = read(t.SearchAPIPeriod, x.GetXpathUint64("//Timers/SearchAPIPeriod"),
                      "error parsing SearchPeriod from Timers with xpath"))
      return e;
  }
  if (auto e = read(t.SearchTick, makeDurationField(x, "//Timers/SearchTick"),
                    "error parsing SearchTickPeriod from Timers with xpath"))
    return e;
  if (auto e = read(t.SearchReceiveTick, makeDurationField(x, "//Timers/SearchReceiveTick"),
                    "error parsing SearchReceiveTick from Timers with xpath"))
    return e;
  if (auto e = read(t.JitterMin, x.GetXpathUint64("//Timers/JitterMin"),
                    "error parsing JitterMin from Timers with xpath"))
    return e;
  if (auto e = read(t.JitterMax, x.GetXpathUint64("//Timers/JitterMax"),
                    "error parsing JitterMax from Timers with xpath"))
    return e;

  auto& p = c.Pools;
  if (auto e = read(p.IngestionPool, x.GetXpathUint64("//Pools/IngestionPool"),
                    "error parsing IngestionPool from Pools with xpath"))
    return e;
  if (auto e = read(p.LatencySearchPool, x.GetXpathUint64("//Pools/LatencySearchPool"),
                    "error parsing LatencySearchPool from Pools with xpath"))
    return e;
  // The same rule as for SearchAPIPeriod: unread without history, leaving a pool size of 0 that
  // checkUsable would refuse if it did not test the flag too.
  if (history) {
    if (auto e = read(p.HistorySearchPool, x.GetXpathUint64("//Pools/HistorySearchPool"),
                      "error parsing HistorySearchPool from Pools with xpath"))
      return e;
  }
  if (auto e = read(p.LatencyIngestion, x.GetXpathUint64("//Pools/LatencyIngestion"),
                    "error parsing LatencyIngestion from Pools with xpath"))
    return e;

  auto& l = c.Logging;
  if (auto e = read(l.LogDirectory, x.GetXpathString("//Logging/LogDirectory"),
                    "error parsing LogDirectory for Logging with xpath"))
    return e;
  // The file gives a bare name; it is kept local because only the joined path is stored.
  std::string file;
  if (auto e =
          read(file, x.GetXpathString("//Logging/TopLevelLog"), "error parsing Logging with xpath"))
    return e;
  // LogDirectory must already be read here. "/var/log/app" and "top.log" become
  // "/var/log/app/top.log".
  l.TopLevelLog = fmt::format("{}/{}", l.LogDirectory, file);
  if (auto e = read(l.Rotation, x.GetXpathString("//Logging/Rotation"),
                    "error parsing Rotation for Logging with xpath"))
    return e;
  if (auto e = read(l.Retention, x.GetXpathString("//Logging/Retention"),
                    "error parsing Retention for Logging with xpath"))
    return e;
  if (auto e = read(l.TopLogLevel, x.GetXpathString("//Logging/TopLogLevel"),
                    "error parsing TopLogLevel for Logging with xpath"))
    return e;

  if (auto e = read(c.LatencyError.MaxIngestionLatencyCount,
                    x.GetXpathUint64("//LatencyError/MaxIngestionLatencyCount"),
                    "error parsing MaxIngestionLatencyCount for LatencyError with xpath"))
    return e;

  auto& a = c.TelvantaAPI;
  if (auto e = read(a.APIAppName, x.GetXpathString("//TelvantaAPI/APIAppName"),
                    "error parsing APIAppName for TelvantaAPI with xpath"))
    return e;
  if (auto e = read(a.APIURL, x.GetXpathString("//TelvantaAPI/APIURL"),
                    "error parsing APIURL for TelvantaAPI with xpath"))
    return e;
  if (auto e = read(a.APIDebug, x.GetXpathBool("//TelvantaAPI/APIDebug"),
                    "error parsing APIDebug for TelvantaAPI with xpath"))
    return e;
  if (auto e = read(a.APIDelay, x.GetXpathUint64("//TelvantaAPI/APIDelay"),
                    "error parsing APIDelay for TelvantaAPI with xpath"))
    return e;
  if (auto e = read(a.APITimeout, x.GetXpathTimeDuration("//TelvantaAPI/APITimeout"),
                    "error parsing APITimeout for TelvantaAPI with xpath"))
    return e;

  // The second word appears only in the error text; the element looked up is Label for each of the
  // traps.
  if (auto e = readTrap(x, {"AbsenseHTTPTrap", "Lable", "for "}, pools, c.AbsenseHTTPTrap))
    return e;
  if (auto e = readTrap(x, {"LatencyHTTPTrap", "Label", ""}, pools, c.LatencyHTTPTrap)) return e;
  // Only with history on is the section required and its failures fatal. With history off a
  // failure to load the system pool is ignored, and the trap's pool pointer stays null.
  if (history) {
    if (auto e = readTrap(x, {"HistoryHTTPTrap", "Label", ""}, pools, c.HistoryHTTPTrap)) return e;
  } else if (auto sys = makeCaFromFile("")) {
    // The history trap is never used then; its pool is the system's only for uniformity.
    c.HistoryHTTPTrap.CACertsPool = *sys;
  }
  return std::nullopt;
}

// poolAt reads the CA file that expr names and returns its pool, failing as
// XMLWrap::GetXpathCaFromFile does.
Result<std::shared_ptr<const CertPool>> poolAt(const XMLWrap& x, const std::string& expr,
                                               poolCache& pools) {
  auto file = x.GetXpathString(expr);
  // This text and the cache's own failure both reach the caller as the Result's error, so one
  // message prefix at the call covers an unreadable element and an unreadable file alike.
  if (!file) return Errorf("error parsing caFile string with xpath: {}", file.error());
  return pools.Get(*file);
}

// Works in two steps: one query lists the account of each trap, then each account is used as a
// predicate to fetch that trap's children. No traps gives an empty list and no error.
std::optional<Error> readSwimlanes(const XMLWrap& x, poolCache& pools, Config& c) {
  auto accounts = x.GetXpathStringSlice("//SwimlaneIngestion/Trap/@mon_acc");
  if (!accounts)
    return Errorf("error loading list of swimlane latency traps: {}", accounts.error());
  for (const auto& acc : *accounts) {
    // For account "acc1" and child "URL" this gives
    // "//SwimlaneIngestion/Trap[@mon_acc='acc1']/URL".
    auto expr = [&](const char* child) {
      return "//SwimlaneIngestion/Trap[@mon_acc='" + acc + "']/" + child;
    };
    auto msg = [&](const char* what) {
      return [&acc, what] {
        return fmt::format("error parsing {} for swimlane latency trap for {}", what, acc);
      };
    };
    SwimlaneIngestion s;
    s.MonitoringAccount = acc;
    auto& t = s.HTTPTrap;
    if (auto e = read(t.URL, x.GetXpathString(expr("URL")), msg("URL"))) return e;
    if (auto e = read(t.Timeout, x.GetXpathUint64(expr("Timeout")), msg("Timeout"))) return e;
    if (auto e = read(t.Label, x.GetXpathString(expr("Label")), msg("Label"))) return e;
    if (auto e = read(t.CheckCert, x.GetXpathBool(expr("CheckCert")), msg("CheckCert"))) return e;
    if (auto e = read(t.CACertsPool, poolAt(x, expr("CACertsFile"), pools), msg("CACertsFile")))
      return e;
    // Appended only once all its elements have been read, so the list never holds a half-filled
    // trap.
    c.SwimlaneIngestion.push_back(std::move(s));
  }
  return std::nullopt;
}

// Reads and checks the ingestion targets, one for each key in the list. One bad target fails the
// whole load; none is skipped.
std::optional<Error> readIngestionList(const XMLWrap& x, poolCache& pools, Config& c) {
  auto keys = x.GetXpathStringSlice("//IngestionList/Detail/@key");
  if (!keys) return Errorf("error parsing list of brokers with xpath: {}", keys.error());
  // Holds one identity string for each target accepted so far, to catch repeats.
  std::unordered_set<std::string> dedupeMap;
  dedupeMap.reserve(keys->size());
  c.IngestionList.reserve(keys->size());
  // Declared outside the loop so that its capacity carries over from one target to the next.
  std::string exprBuf;
  for (const auto& key : *keys) {
    // One buffer for all of a target's expressions: with ten thousand targets, making each one
    // afresh costs more than answering it.
    exprBuf.assign("//IngestionList/Detail[@key='").append(key).append("']/");
    // Length of the part common to all of this target's expressions, up to and including the
    // slash. For key "k1" it is 34, and each child name is written from there.
    size_t base = exprBuf.size();
    // Returns the shared buffer itself, so a result is valid only until the next call. Each read
    // below uses its expression within the same statement; keeping two at once would make both
    // show the later child.
    auto expr = [&](const char* child) -> const std::string& {
      exprBuf.resize(base);
      return exprBuf.append(child);
    };
    auto msg = [&](const char* what) {
      return [&key, what] { return fmt::format("error parsing {} for {} with xpath", what, key); };
    };
    IngestionDetail d;
    if (auto e = read(d.BrokerCN, x.GetXpathString(expr("BrokerCN")), msg("ingestion broker cn")))
      return e;
    std::string type;
    if (auto e = read(type, x.GetXpathString(expr("IngestionType")), msg("ingestion type")))
      return e;
    // Settled before the fields that depend on it. The match is exact, so "HTTPTrap" is refused
    // where "httptrap" passes.
    auto kind = ParseIngestionKind(type);
    if (!kind) return Error("httptrap and carbon are the only supported ingestion types");
    d.IngestionType = *kind;
    bool carbon = *kind == IngestionKind::Carbon;
    if (auto e =
            read(d.StreamTagName, x.GetXpathString(expr("StreamTagName")), msg("stream tag name")))
      return e;
    if (auto e = read(d.MonitorAccount, x.GetXpathString(expr("MonitoringAccount")),
                      msg("monitoring accouint")))
      return e;
    if (auto e =
            read(d.BrokerName, x.GetXpathString(expr("BrokerName")), msg("human readable name")))
      return e;
    if (auto e = read(d.IngestionURL, x.GetXpathString(expr("IngestionURL")), msg("ingestion url")))
      return e;
    // An httptrap target may leave this element out; its SubmissionAddress stays empty and a stray
    // element goes unread.
    if (carbon) {
      if (auto e = read(d.SubmissionAddress, x.GetXpathString(expr("SubmissionAddress")),
                        msg("submission address")))
        return e;
    }
    if (auto e = read(d.IngestionCheckCert, x.GetXpathBool(expr("IngestionCheckCert")),
                      msg("check cert")))
      return e;
    std::string caFile;
    if (auto e = read(caFile, x.GetXpathString(expr("CACertsFile")), msg("ca certs file")))
      return e;
    // Goes through the cache and not through makeCaFromFile, so targets that name the same path
    // share one pool.
    auto pool = pools.Get(caFile);
    if (!pool) return Errorf("error importing CA file {}: {}", caFile, pool.error());
    d.CACertsPool = *pool;
    if (auto e = read(d.IngestionTimeout, x.GetXpathUint64(expr("IngestionTimeout")),
                      msg("ingestion timeout")))
      return e;
    if (auto e = read(d.TelvantaApiAuthToken, x.GetXpathString(expr("TelvantaApiAuthToken")),
                      msg("auth token")))
      return e;

    // The identity is five values joined by four colons, which is the 4 in the reserve: key "k1",
    // cn "b1", httptrap, name "n1" and account "acc" give the 21 characters
    // "k1:b1:httptrap:n1:acc". Two Detail elements with the same key also build the same
    // expressions, so if the lookups succeed the second round repeats the first one's values and
    // is caught here.
    std::string dedupeKey;
    dedupeKey.reserve(key.size() + d.BrokerCN.size() + type.size() + d.BrokerName.size() +
                      d.MonitorAccount.size() + 4);
    dedupeKey.append(key).append(1, ':').append(d.BrokerCN).append(1, ':');
    dedupeKey.append(type).append(1, ':').append(d.BrokerName).append(1, ':');
    dedupeKey.append(d.MonitorAccount);
    // The string is moved into the set, so the error below reads it through the returned iterator,
    // which on a repeat points at the entry already there, and not through dedupeKey.
    auto [seen, fresh] = dedupeMap.insert(std::move(dedupeKey));
    if (!fresh) return Error("found overlapping broker definitions for: " + *seen);
    // These three become stream-tag values, where a space would split the tag.
    if (d.MonitorAccount.find(' ') != std::string::npos)
      return Error("account name must not contain spaces: " + d.MonitorAccount);
    if (d.BrokerCN.find(' ') != std::string::npos)
      return Error("broker cn must not contain spaces: " + d.BrokerCN);
    if (d.BrokerName.find(' ') != std::string::npos)
      return Error("broker human readable name must not contain spaces: " + d.BrokerName);
    // The token is a secret: the message names where it is, never what it holds.
    if (!headerSafe(d.TelvantaApiAuthToken))
      return Errorf("TelvantaApiAuthToken for {} must not contain control characters", key);
    // The target's own checks have all passed by now; d is moved from and must not be used after
    // this.
    c.IngestionList.push_back(std::move(d));
  }
  return std::nullopt;
}

// Requires each swimlane account to belong to at least one ingestion target. With swimlanes A and
// B and targets on A, A and C, the counts end as A 2 and B 0, so the error names B.
std::optional<Error> checkSwimlanes(const Config& c) {
  std::unordered_map<std::string, int> checkSwimlaneIngestion;
  // Each swimlane account starts at 0; being a map, it holds an account once even if two traps
  // name it.
  for (const auto& s : c.SwimlaneIngestion) checkSwimlaneIngestion[s.MonitoringAccount] = 0;
  for (const auto& d : c.IngestionList) {
    // A plain find, since a target on an account without a swimlane is normal and must not add an
    // entry.
    auto it = checkSwimlaneIngestion.find(d.MonitorAccount);
    if (it != checkSwimlaneIngestion.end()) ++it->second;
  }
  // Walks the list and not the map, whose order is unspecified, so the account reported is the
  // first in list order.
  for (const auto& s : c.SwimlaneIngestion)
    if (checkSwimlaneIngestion[s.MonitoringAccount] == 0)
      return Error("latency swimlane ingestion configured for non existent monitoring account: " +
                   s.MonitoringAccount);
  return std::nullopt;
}

// Values that read well but would stop the service later or misuse it: a timer that never fires
// or spins, a pool with no worker or too many to start, a history period the platform refuses,
// an application name that would break the headers it is sent in.
std::optional<Error> checkUsable(const Config& c) {
  // The two history values are left at 0 when history is off, and both would fail their checks, so
  // each check depends on this flag.
  bool history = c.Features.CanaryHistoryVisibility;
  // Refuses zero as well as negative durations.
  auto positive = [](const char* name, std::chrono::nanoseconds d) -> std::optional<Error> {
    if (d.count() > 0) return std::nullopt;
    return Errorf("{} in Timers must be positive: {}", name, FormatDuration(d));
  };
  // Both ends are included: 1 and 10000 pass, 0 and 10001 do not.
  auto pool = [](const char* name, std::uint64_t n) -> std::optional<Error> {
    if (n >= 1 && n <= maxPoolSize) return std::nullopt;
    return Errorf("{} in Pools must be between 1 and {}: {}", name, maxPoolSize, n);
  };
  if (!headerSafe(c.TelvantaAPI.APIAppName))
    return Error("APIAppName in TelvantaAPI must not contain control characters");
  // Only the sign is checked for this one; the one-millisecond floor below applies to the two
  // search ticks.
  if (auto e = positive("IngestionPeriod", c.Timers.IngestionPeriod)) return e;
  if (history && !ValidTRIXPeriod(c.Timers.SearchAPIPeriod))
    return Errorf("SearchAPIPeriod in Timers must be one of {}: {}", fmt::join(TRIXPeriods, ", "),
                  c.Timers.SearchAPIPeriod);
  // The search manager's ticks are sleeps between rounds: a period under a millisecond would
  // only spin, so it is refused rather than quietly run slower than written.
  auto tick = [&](const char* name, std::chrono::nanoseconds d) -> std::optional<Error> {
    // Tested first so that zero or a negative value gets the plainer message. 500 microseconds
    // passes here and is refused by the floor; exactly 1 millisecond passes both.
    if (auto e = positive(name, d)) return e;
    if (d >= shortestTick) return std::nullopt;
    return Errorf("{} in Timers must be at least {}: {}", name, FormatDuration(shortestTick),
                  FormatDuration(d));
  };
  if (auto e = tick("SearchTick", c.Timers.SearchTick)) return e;
  if (auto e = tick("SearchReceiveTick", c.Timers.SearchReceiveTick)) return e;
  if (auto e = pool("IngestionPool", c.Pools.IngestionPool)) return e;
  if (auto e = pool("LatencySearchPool", c.Pools.LatencySearchPool)) return e;
  if (history) {
    if (auto e = pool("HistorySearchPool", c.Pools.HistorySearchPool)) return e;
  }
  if (auto e = pool("LatencyIngestion", c.Pools.LatencyIngestion)) return e;
  return std::nullopt;
}

// readMetrics reads the optional Metrics section. Its presence is asked through the xml
// namespace node that every element has: the element's own text lookup would fail on an
// element child.
std::optional<Error> readMetrics(const XMLWrap& x, Config& c) {
  auto sections = x.GetXpathStringSlice("//Metrics/namespace::xml");
  if (!sections) return Errorf("error parsing Metrics with xpath: {}", sections.error());
  // Without the section Metrics keeps its defaults, with Enabled false, and the load goes on.
  if (sections->empty()) return std::nullopt;
  auto& m = c.Metrics;
  if (auto e = read(m.ListenAddress, x.GetXpathString("//Metrics/ListenAddress"),
                    "error parsing ListenAddress for Metrics with xpath"))
    return e;
  // The text as written stays in ListenAddress; the parts are stored beside it once they have been
  // checked.
  auto addr = ParseListenAddress(m.ListenAddress);
  if (!addr) return Errorf("error parsing ListenAddress for Metrics: {}", addr.error());
  std::tie(m.Host, m.Port) = *addr;
  // Asked for as a list first, because absence then shows as an empty list and not as an error.
  // StatusPage stays false in that case, while an element that is present must read as a boolean.
  auto page = x.GetXpathStringSlice("//Metrics/StatusPage");
  if (!page) return Errorf("error parsing StatusPage for Metrics with xpath: {}", page.error());
  if (!page->empty()) {
    if (auto e = read(m.StatusPage, x.GetXpathBool("//Metrics/StatusPage"),
                      "error parsing StatusPage for Metrics with xpath"))
      return e;
  }
  // Set last, so Enabled is true only together with a Host and Port that passed
  // ParseListenAddress.
  m.Enabled = true;
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> ParseListenAddress(const std::string& text) {
  // Splits at the last colon, so an IPv6 text such as "::1:80" leaves the host "::1", which
  // inet_pton then refuses for AF_INET.
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return Errorf("{:?} is not an IPv4 address and a port, such as 127.0.0.1:9464", text);
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  // inet_pton fills this in network byte order, while the broadcast and multicast tests work on
  // host order; hence the ntohl before them.
  in_addr a{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) != 1)
    return Errorf("{:?} is not an IPv4 address and a port, such as 127.0.0.1:9464", text);
  // Nothing can listen for a scrape on an address that names many hosts.
  if (auto h = ntohl(a.s_addr); h == INADDR_BROADCAST || IN_MULTICAST(h))
    return Errorf("{:?} is a broadcast or multicast address; listen on one of this machine's",
                  text);
  // These conditions guard stoi, which would throw on empty text or a number too large for int,
  // and would accept a sign, leading spaces or trailing letters. Five digits are at most 99999,
  // which fits and is left to the range check.
  bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  // Malformed text becomes 0, which is outside the range, so "abc", "+80" and "70000" all end in
  // the same message. Leading zeros pass: "00080" is port 80.
  int n = digits ? std::stoi(port) : 0;
  if (n < 1 || n > 65535) return Errorf("port {:?} in {:?} is not between 1 and 65535", port, text);
  // The range check above ensures that the narrowing cast keeps the value.
  return std::pair{host, static_cast<std::uint16_t>(n)};
}

// A failed lookup names the expression, a failed parse names the text found. The sign and size of
// the duration are not judged here; checkUsable does that for the timers.
Result<std::chrono::nanoseconds> makeDurationField(const XMLWrap& x, const std::string& expr) {
  auto text = x.GetXpathString(expr);
  if (!text)
    return Errorf("error parsing duration field with xpath: {} error: {}", expr, text.error());
  auto d = ParseDuration(*text);
  if (!d) return Errorf("error parsing duration from {}: error: {}", *text, d.error());
  return *d;
}

// poolCache::Get and readGlobals both load certificates through here. The empty path is passed on
// like any other; readGlobals uses it to ask for the system's pool.
Result<std::shared_ptr<const CertPool>> makeCaFromFile(const std::string& path) {
  return CertPool::FromFile(path);
}

// Returns a complete Config or the first error; a partly filled one is discarded and never reaches
// the caller.
Result<Config> GetConfig(const std::string& path) {
  auto x = xmlwrap::NewXMLWrap(path);
  if (!x) return Errorf("error getting xmlwrap: {}", x.error());
  Config c;
  // One cache for the whole load, so a trap and a target that name the same CA path share a pool.
  // It goes away on return, while the pools live on in the Config.
  poolCache pools;
  if (auto e = readGlobals(*x, pools, c)) return *e;
  bool swimlanes = c.Features.SwimlaneLatencyIngestion;
  // With the flag off the section is not read, so mistakes in it go unreported and the list stays
  // empty.
  if (swimlanes) {
    if (auto e = readSwimlanes(*x, pools, c)) return *e;
  }
  if (auto e = readIngestionList(*x, pools, c)) return *e;
  if (auto e = readMetrics(*x, c)) return *e;
  // Has to wait until both the swimlanes and the targets are loaded, since it compares the two
  // lists.
  if (swimlanes) {
    if (auto e = checkSwimlanes(c)) return *e;
  }
  // Comes last, so a file with both an unreadable element and a value out of range reports the
  // unreadable element.
  if (auto e = checkUsable(c)) return *e;
  return c;
}

}  // namespace corvane::configfile
