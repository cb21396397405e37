// ConfigXML writes configuration files for tests and benchmarks. Its fields start at values
// that load (both features off, no targets); a test changes what matters to it. Values are
// written as they are, so a test may also write texts the loader must refuse.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testkit {

struct TrapXML {
  std::string url = "http://127.0.0.1:9/trap";
  std::string timeout = "5";
  std::string label = "l";
  std::string checkCert = "false";
  std::string caFile;
};

// TrapAt is a trap with the plain values and the given URL and label.
inline TrapXML TrapAt(std::string url, std::string label) {
  TrapXML t;
  t.url = std::move(url);
  t.label = std::move(label);
  return t;
}

// TargetAt is a target with the plain values, the given key, broker CN and name, and URL.
struct TargetXML;
TargetXML TargetAt(std::string key, std::string brokerCN, std::string brokerName, std::string url);

struct TargetXML {
  std::string key;
  std::string brokerCN;
  std::string type = "httptrap";
  std::string stream = "canary";
  std::string account = "acct1";
  std::string brokerName;
  std::string url;
  std::string submission;  // written for carbon targets
  std::string checkCert = "false";
  std::string caFile;
  std::string timeout = "5";
  std::string token = "token";
};

struct ConfigXML {
  std::string root = "corvane";
  std::string swimlane = "false", history = "false";
  std::string ingestionPeriod = "60s", searchAPIPeriod = "60", searchTick = "5s",
              searchReceiveTick = "1s", jitterMin = "0", jitterMax = "100";
  std::string ingestionPool = "1", latencySearchPool = "1", historySearchPool = "1",
              latencyIngestion = "1";
  std::string logDirectory = "/tmp", topLevelLog = "corvane.log", rotation = "24h",
              retention = "168h", topLogLevel = "INFO";
  std::string maxIngestionLatencyCount = "10";
  std::string apiAppName = "corvane", apiURL = "http://127.0.0.1:9/", apiDebug = "false",
              apiDelay = "0", apiTimeout = "10s";
  TrapXML absence = TrapAt("http://127.0.0.1:9/absence", "corvane|ST[host:%s]");
  TrapXML latency = TrapAt("http://127.0.0.1:9/latency", "corvane.latency");
  TrapXML historyTrap = TrapAt("http://127.0.0.1:9/history", "corvane.history");
  std::vector<std::pair<std::string, TrapXML>> swimlanes;  // account, trap
  std::vector<TargetXML> targets;
  // The Metrics section is written when metricsListen is not empty; StatusPage in it when
  // statusPage is not empty.
  std::string metricsListen, statusPage;
  std::set<std::string> omit;  // element names left out wherever they appear

  // Text is the document, one element per line. The history elements (SearchAPIPeriod,
  // HistorySearchPool, HistoryHTTPTrap) are written when history reads "true" in any case, the
  // swimlane section when swimlanes are given.
  std::string Text() const;
};

}  // namespace corvane::testkit
