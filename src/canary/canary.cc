#include "canary/canary.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>

#include "canary/engine.h"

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

ingestMoment ingestMoment::Now() {
  ingestMoment m;
  m.wall = std::chrono::system_clock::now();
  m.mono = std::chrono::steady_clock::now();
  m.set = true;
  return m;
}

std::string GetCanaryKey(std::string_view brokerCN, std::string_view brokerName,
                         std::string_view signal, std::string_view monAccount) {
  return fmt::format("{}:{}:{}:{}", brokerCN, brokerName, signal, monAccount);
}

Result<std::string> NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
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

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// Where the dashes of a UUID's canonical text stand.
constexpr bool dashAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr std::size_t uuidTextSize = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: its text would not come back the same
}

// parseUUID reads the canonical lower-case text of a UUID into its 16 bytes.
bool parseUUID(std::string_view text, std::uint8_t (&out)[16]) {
  if (text.size() != uuidTextSize) return false;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < uuidTextSize;) {
    if (dashAt(i)) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

}  // namespace

traceID::traceID(std::string_view text) {
  if (parseUUID(text, raw)) {
    form = uuidForm;
  } else if (text.size() <= sizeof raw) {
    if (!text.empty()) std::memcpy(raw, text.data(), text.size());
    form = static_cast<std::uint8_t>(text.size());
  } else {
    auto* heap = new std::string(text);
    std::memcpy(raw, &heap, sizeof heap);
    form = heapForm;
  }
}

std::string* traceID::heapText() const {
  std::string* heap;
  std::memcpy(&heap, raw, sizeof heap);
  return heap;
}

traceID::traceID(const traceID& other) {
  if (other.form == heapForm) {
    auto* heap = new std::string(*other.heapText());
    std::memcpy(raw, &heap, sizeof heap);
  } else {
    std::memcpy(raw, other.raw, sizeof raw);
  }
  form = other.form;
}

traceID::traceID(traceID&& other) noexcept {
  std::memcpy(raw, other.raw, sizeof raw);  // a longer text's pointer moves with the bytes
  form = std::exchange(other.form, 0);
}

traceID& traceID::operator=(const traceID& other) {
  if (this != &other) *this = traceID(other);
  return *this;
}

traceID& traceID::operator=(traceID&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(raw, other.raw, sizeof raw);
    form = std::exchange(other.form, 0);
  }
  return *this;
}

void traceID::release() noexcept {
  if (form == heapForm) delete heapText();
  form = 0;
}

void traceID::AppendTo(fmt::memory_buffer& out) const {
  if (form == heapForm) {
    out.append(*heapText());
  } else if (form == uuidForm) {
    char text[uuidTextSize];
    std::size_t at = 0;
    for (std::uint8_t b : raw) {
      if (dashAt(at)) text[at++] = '-';
      text[at++] = hexDigits[b >> 4];
      text[at++] = hexDigits[b & 0xF];
    }
    out.append(text, text + uuidTextSize);
  } else {
    const char* text = reinterpret_cast<const char*>(raw);
    out.append(text, text + form);
  }
}

std::string traceID::String() const {
  fmt::memory_buffer out;
  AppendTo(out);
  return fmt::to_string(out);
}

std::ostream& operator<<(std::ostream& out, const traceID& id) { return out << id.String(); }

}  // namespace corvane::canary
