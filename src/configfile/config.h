// The configuration record: loaded once by GetConfig, never modified, copied by value to every
// consumer. Copies share the certificate pools, which are immutable, and the target and
// swimlane lists, so a copy costs the same at ten targets as at ten thousand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/certpool.h"
#include "base/sharedlist.h"

namespace corvane::configfile {

struct FeatureFlags {
  bool SwimlaneLatencyIngestion = false;
  bool CanaryHistoryVisibility = false;
};

struct TimerConfig {
  std::chrono::nanoseconds IngestionPeriod{0};
  std::uint64_t SearchAPIPeriod = 0;  // seconds; 0 when history is off
  std::chrono::nanoseconds SearchTick{0};
  std::chrono::nanoseconds SearchReceiveTick{0};
  std::uint64_t JitterMin = 0;  // milliseconds
  std::uint64_t JitterMax = 0;  // milliseconds, exclusive
};

struct PoolConfig {
  std::uint64_t IngestionPool = 0;
  std::uint64_t LatencySearchPool = 0;
  std::uint64_t HistorySearchPool = 0;  // 0 when history is off
  std::uint64_t LatencyIngestion = 0;
};

struct LoggingConfig {
  std::string LogDirectory;
  std::string TopLevelLog;  // LogDirectory + "/" + file name
  std::string Rotation;     // duration text, parsed by the log
  std::string Retention;    // duration text, parsed by the log
  std::string TopLogLevel;  // "DEBUG", "INFO" or "WARNING", matched by the run phase
};

struct LatencyErrorConfig {
  std::uint64_t MaxIngestionLatencyCount = 0;
};

struct TelvantaAPIConfig {
  std::string APIAppName;
  std::string APIURL;
  bool APIDebug = false;
  std::uint64_t APIDelay = 0;  // milliseconds
  std::chrono::nanoseconds APITimeout{0};
};

struct HttpTrapConfig {
  std::string URL;
  std::uint64_t Timeout = 0;  // seconds
  std::string Label;
  bool CheckCert = false;
  std::shared_ptr<const CertPool> CACertsPool;
};

struct SwimlaneIngestion {
  std::string MonitoringAccount;
  HttpTrapConfig HTTPTrap;
};

// IngestionKind is how a target is written to; the file names it in IngestionType. The engine's
// table of kinds (canary/kinds.h) has one row for each, in this order.
enum class IngestionKind { HTTPTrap, Carbon };

// IngestionKindWords holds the file's word for each kind, indexed by the kind.
inline constexpr std::array<std::string_view, 2> IngestionKindWords = {"httptrap", "carbon"};

// IngestionTypeName is the file's word for kind. A kind without a word fails to compile where it
// is a constant, and throws std::out_of_range otherwise: it never passes for another kind.
constexpr std::string_view IngestionTypeName(IngestionKind kind) {
  return IngestionKindWords.at(static_cast<std::size_t>(kind));
}

// ParseIngestionKind reads the file's word, matched exactly; nothing for any other text.
constexpr std::optional<IngestionKind> ParseIngestionKind(std::string_view word) {
  for (std::size_t i = 0; i < IngestionKindWords.size(); ++i)
    if (IngestionKindWords[i] == word) return static_cast<IngestionKind>(i);
  return std::nullopt;
}

struct IngestionDetail {
  std::string BrokerCN;
  IngestionKind IngestionType = IngestionKind::HTTPTrap;
  std::string BrokerName;
  std::string MonitorAccount;
  std::string IngestionURL;
  std::string SubmissionAddress;  // carbon only
  std::string StreamTagName;
  bool IngestionCheckCert = false;
  std::shared_ptr<const CertPool> CACertsPool;
  std::uint64_t IngestionTimeout = 0;  // seconds
  std::string TelvantaApiAuthToken;
};

// MetricsConfig is the optional Metrics section: where the service's own Prometheus endpoint
// listens, and whether it serves the status page too. Without the section nothing listens.
struct MetricsConfig {
  bool Enabled = false;
  std::string ListenAddress;  // as written: "127.0.0.1:9464"
  std::string Host;           // its IPv4 address
  std::uint16_t Port = 0;
  bool StatusPage = false;  // optional element; off when absent
};

struct Config {
  FeatureFlags Features;
  TimerConfig Timers;
  PoolConfig Pools;
  LoggingConfig Logging;
  LatencyErrorConfig LatencyError;
  TelvantaAPIConfig TelvantaAPI;
  HttpTrapConfig AbsenseHTTPTrap;
  HttpTrapConfig LatencyHTTPTrap;
  HttpTrapConfig HistoryHTTPTrap;
  // Qualified: the member has the type's name, which g++ refuses unqualified.
  // Copies share the two lists: the record is copied to every manager.
  SharedList<configfile::SwimlaneIngestion> SwimlaneIngestion;
  SharedList<IngestionDetail> IngestionList;
  MetricsConfig Metrics;
};

}  // namespace corvane::configfile
