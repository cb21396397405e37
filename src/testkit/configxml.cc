/*
 * Turns the fields of a ConfigXML into the text of a configuration document. Text walks the
 * sections in a fixed order and passes each value to a writer, which appends indented lines to one
 * string. Optional parts depend on other fields: the history elements on the history flag, the
 * swimlane and metrics sections on whether their fields are filled.
 */
#include "testkit/configxml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace corvane::testkit {
namespace {

// Takes its argument by value and lowers the copy, so the caller's spelling is still what gets
// written. The unsigned char parameter matters, since std::tolower is undefined for negative
// values.
bool isTrue(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "true";
}

class writer {
 public:
  // Keeps a reference to the set, which must outlive the writer.
  explicit writer(const std::set<std::string>& omit) : omit(omit) {}
  void Open(const std::string& tag, int depth, const std::string& attrs = "") {
    // The empty string padded to width depth * 2 is the indent: depth 2 gives four spaces. attrs
    // follows the tag directly, so it must bring its own leading space.
    fmt::format_to(std::back_inserter(out), "{:{}}<{}{}>\n", "", depth * 2, tag, attrs);
  }
  void Close(const std::string& tag, int depth) {
    fmt::format_to(std::back_inserter(out), "{:{}}</{}>\n", "", depth * 2, tag);
  }
  // The omit check sits here and matches by tag alone, so omitting "CACertsFile" drops it from the
  // traps and the targets alike. An empty value still writes an element, such as
  // <CACertsFile></CACertsFile>.
  void Leaf(const std::string& tag, const std::string& value, int depth) {
    if (omit.contains(tag)) return;
    fmt::format_to(std::back_inserter(out), "{:{}}<{}>{}</{}>\n", "", depth * 2, tag, value, tag);
  }
  void Trap(const std::string& tag, const TrapXML& t, int depth, const std::string& attrs = "") {
    Open(tag, depth, attrs);
    Leaf("URL", t.url, depth + 1);
    Leaf("Timeout", t.timeout, depth + 1);
    Leaf("Label", t.label, depth + 1);
    Leaf("CheckCert", t.checkCert, depth + 1);
    Leaf("CACertsFile", t.caFile, depth + 1);
    Close(tag, depth);
  }
  std::string out;

 private:
  const std::set<std::string>& omit;
};

}  // namespace

// Fields not passed keep their defaults, so the target has type "httptrap" and timeout "5".
TargetXML TargetAt(std::string key, std::string brokerCN, std::string brokerName, std::string url) {
  TargetXML t;
  t.key = std::move(key);
  t.brokerCN = std::move(brokerCN);
  t.brokerName = std::move(brokerName);
  t.url = std::move(url);
  return t;
}

std::string ConfigXML::Text() const {
  writer w(omit);
  // Read once and used for all three history elements, so they appear or vanish together; "True"
  // counts as true.
  bool withHistory = isTrue(history);
  w.out = "<?xml version=\"1.0\"?>\n";
  w.Open(root, 0);
  w.Open("Features", 1);
  w.Leaf("SwimlaneLatencyIngestion", swimlane, 2);
  w.Leaf("CanaryHistoryVisibility", history, 2);
  w.Close("Features", 1);
  w.Open("Timers", 1);
  w.Leaf("IngestionPeriod", ingestionPeriod, 2);
  if (withHistory) w.Leaf("SearchAPIPeriod", searchAPIPeriod, 2);
  w.Leaf("SearchTick", searchTick, 2);
  w.Leaf("SearchReceiveTick", searchReceiveTick, 2);
  w.Leaf("JitterMin", jitterMin, 2);
  w.Leaf("JitterMax", jitterMax, 2);
  w.Close("Timers", 1);
  w.Open("Pools", 1);
  w.Leaf("IngestionPool", ingestionPool, 2);
  w.Leaf("LatencySearchPool", latencySearchPool, 2);
  if (withHistory) w.Leaf("HistorySearchPool", historySearchPool, 2);
  w.Leaf("LatencyIngestion", latencyIngestion, 2);
  w.Close("Pools", 1);
  w.Open("Logging", 1);
  w.Leaf("LogDirectory", logDirectory, 2);
  w.Leaf("TopLevelLog", topLevelLog, 2);
  w.Leaf("Rotation", rotation, 2);
  w.Leaf("Retention", retention, 2);
  w.Leaf("TopLogLevel", topLogLevel, 2);
  w.Close("Logging", 1);
  w.Open("LatencyError", 1);
  w.Leaf("MaxIngestionLatencyCount", maxIngestionLatencyCount, 2);
  w.Close("LatencyError", 1);
  w.Open("TelvantaAPI", 1);
  w.Leaf("APIAppName", apiAppName, 2);
  w.Leaf("APIURL", apiURL, 2);
  w.Leaf("APIDebug", apiDebug, 2);
  w.Leaf("APIDelay", apiDelay, 2);
  w.Leaf("APITimeout", apiTimeout, 2);
  w.Close("TelvantaAPI", 1);
  w.Trap("AbsenseHTTPTrap", absence, 1);
  w.Trap("LatencyHTTPTrap", latency, 1);
  if (withHistory) w.Trap("HistoryHTTPTrap", historyTrap, 1);
  if (!swimlanes.empty()) {
    w.Open("SwimlaneIngestion", 1);
    // Entries keep their order, and an account listed twice is written twice.
    for (const auto& [account, trap] : swimlanes)
      w.Trap("Trap", trap, 2, fmt::format(" mon_acc=\"{}\"", account));
    w.Close("SwimlaneIngestion", 1);
  }
  w.Open("IngestionList", 1);
  for (const auto& t : targets) {
    w.Open("Detail", 2, fmt::format(" key=\"{}\"", t.key));
    w.Leaf("BrokerCN", t.brokerCN, 3);
    w.Leaf("IngestionType", t.type, 3);
    w.Leaf("StreamTagName", t.stream, 3);
    w.Leaf("MonitoringAccount", t.account, 3);
    w.Leaf("BrokerName", t.brokerName, 3);
    w.Leaf("IngestionURL", t.url, 3);
    // An exact match, unlike the history flag: "Carbon" would not write the address.
    if (t.type == "carbon") w.Leaf("SubmissionAddress", t.submission, 3);
    w.Leaf("IngestionCheckCert", t.checkCert, 3);
    w.Leaf("CACertsFile", t.caFile, 3);
    w.Leaf("IngestionTimeout", t.timeout, 3);
    w.Leaf("TelvantaApiAuthToken", t.token, 3);
    w.Close("Detail", 2);
  }
  w.Close("IngestionList", 1);
  // A statusPage given without metricsListen has no effect.
  if (!metricsListen.empty()) {
    w.Open("Metrics", 1);
    w.Leaf("ListenAddress", metricsListen, 2);
    if (!statusPage.empty()) w.Leaf("StatusPage", statusPage, 2);
    w.Close("Metrics", 1);
  }
  w.Close(root, 0);
  // out is a member, not a local, so without the move the whole text would be copied.
  return std::move(w.out);
}

}  // namespace corvane::testkit
