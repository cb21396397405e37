#include <fmt/format.h>

#include <optional>

#include "base/jsontext.h"
#include "canary/internal.h"

namespace corvane::canary {

namespace {

std::string trapPayload(const canary& c) {
  // The member name is escaped so the document stays valid JSON whatever the configured texts
  // hold; ordinary names come out unchanged.
  return fmt::format("{{\"{}\":{}}}", JSONEscape(StreamTagName(c.streamTagName(), c, c.signal)),
                     c.signalValue);
}

carbonwrap::CarbonRequest carbonRequest(const canary& c) {
  carbonwrap::CarbonRequest req;
  req.Name = c.streamTagName();
  req.Value = c.signalValue;
  req.IncludeEpoch = true;
  req.TagList = {{"broker-cn", c.brokerCN()},
                 {"broker-name", c.brokerName()},
                 {"monitor-account", c.monitorAccount()},
                 {"signal", std::string(c.signal)}};
  return req;
}

}  // namespace

void canary::inject(LogProvider& log) {
  if (jitter) jitter->jitterSleep();  // before the clock is read: the value is never early

  ingestTime = ingestMoment::Now();
  signalValue = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(ingestTime.wall.time_since_epoch()).count());

  std::optional<Error> err;
  const targetInfo& t = *target;
  switch (t.ingestionType) {
    case configfile::IngestionKind::Carbon:
      if (t.carbon) err = t.carbon->SendMetric(carbonRequest(*this));
      break;
    case configfile::IngestionKind::HTTPTrap:
      if (t.trap) err = t.trap->SendHTTPTrapGeneral(t.ingestionURL, trapPayload(*this));
      break;
  }

  if (err) {
    log.Printf(2, "{} Failed to inject: {} - Error: {}", traceid, String(), *err);
    if (t.recorder) t.recorder->InjectFailed();
  } else {
    canaryState = stateInjected;
    if (t.recorder) t.recorder->Injected();
  }

  queriesSet = true;

  log.Printf(0, "{} Ran injection for: {}", traceid, String());
}

}  // namespace corvane::canary
