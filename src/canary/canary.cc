#include "canary/canary.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace corvane::canary {

namespace {

// Taken during static initialisation, so the monotonic part of a canary's text form counts from
// (close to) the start of the process.
const std::chrono::steady_clock::time_point startReading = std::chrono::steady_clock::now();

// wallText writes a wall-clock time in the local zone with nanoseconds, dropping trailing zeros
// of the fraction (and a bare point), then the numeric offset and the zone abbreviation.
std::string wallText(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac < 0) {  // before 1970: the fraction still counts forward from the whole second
    frac += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  std::string zone;
  {
    // The C library builds the zone abbreviation in storage it shares between threads; reading
    // it under one lock keeps every task's view of it whole.
    static std::mutex zoneLock;
    std::scoped_lock lock(zoneLock);
    localtime_r(&t, &tm);
    if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  }

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, off / 60 % 60, zone);
  return out;
}

std::string monoText(std::chrono::steady_clock::time_point mono) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - startReading).count();
  char sign = ns < 0 ? '-' : '+';
  if (ns < 0) ns = -ns;
  return fmt::format("m={}{}.{:09d}", sign, ns / 1000000000, ns % 1000000000);
}

std::string momentText(const ingestMoment& m) {
  if (!m.set) return "0001-01-01 00:00:00 +0000 UTC";
  return wallText(m.wall) + " " + monoText(m.mono);
}

const char* stateWord(std::uint64_t state) {
  switch (state) {
    case stateCreated:
      return "created";
    case stateInjected:
      return "injected";
    case stateSearched:
      return "searched";
    default:
      return "";
  }
}

}  // namespace

std::chrono::steady_clock::time_point processStart() { return startReading; }

ingestMoment ingestMoment::Now(Clock& clock) {
  ingestMoment m;
  m.wall = clock.WallNow();
  m.mono = clock.Now();
  m.set = true;
  return m;
}

canaryWall wallKeeper::Take(const Clock* clock, std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  std::scoped_lock lock(mu);
  canaryWall out{wall, {}};
  if (clock != owner || mono < lastMono) {
    owner = clock;
    behind = false;
  } else {
    auto carried = last + duration_cast<system_clock::duration>(mono - lastMono);
    if (behind) {
      if (wall < carried) {
        out.wall = carried;
      } else {
        behind = false;
      }
    } else if (wall < last - seconds(1)) {
      behind = true;
      out.stepBack = last - wall;
      out.wall = carried;
    }
  }
  last = out.wall;
  lastMono = mono;
  return out;
}

std::string GetCanaryKey(std::string_view brokerCN, std::string_view brokerName,
                         std::string_view signal, std::string_view monAccount) {
  return fmt::format("{}:{}:{}:{}", brokerCN, brokerName, signal, monAccount);
}

std::shared_ptr<const targetInfo> NewTargetInfo(targetInfo t) {
  t.findTagsSearch = fmt::format("and(__name:{},broker-cn:{})", t.streamTagName, t.brokerCN);
  t.canaryVisibilitySearch = fmt::format("find:count('{}', 'and(broker-cn:{},monitor-account:{})')",
                                         t.streamTagName, t.brokerCN, t.monitorAccount);
  return std::make_shared<const targetInfo>(std::move(t));
}

std::shared_ptr<const targetInfo> canary::emptyTarget() {
  static const auto empty = std::make_shared<const targetInfo>();
  return empty;
}

const std::string& canary::findTagsSearch() const {
  static const std::string none;
  return queriesSet ? target->findTagsSearch : none;
}

const std::string& canary::canaryVisibilitySearch() const {
  static const std::string none;
  return queriesSet ? target->canaryVisibilitySearch : none;
}

std::string canary::String() const {
  const targetInfo& t = *target;
  std::string out = fmt::format(
      "IngestionType: {} - StreamTagName: {} - BrokerCN: {} - BrokerName: {} - MonitorAccount: "
      "{} - Signal: {} - SignalValue: {} - IngestTime: {} - canaryState: {}",
      configfile::IngestionTypeName(t.ingestionType), t.streamTagName, t.brokerCN, t.brokerName,
      t.monitorAccount, signal, signalValue, momentText(ingestTime), stateWord(canaryState));
  if (latency != 0) {
    out += fmt::format(" - FindTagsSearch: {} - Latency: {:f}", findTagsSearch(), latency);
  }
  if (historyVisibility != 0) {
    out += fmt::format(" - CanaryVisibilitySearch: {} - HistoryVisibility: {:f}",
                       canaryVisibilitySearch(), historyVisibility);
  }
  return out;
}

}  // namespace corvane::canary
