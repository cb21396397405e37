#include <fmt/format.h>

#include <optional>

#include "base/jsontext.h"
#include "canary/internal.h"

namespace corvane::canary {

namespace {

std::string trapPayload(const canary& c) {
  // The member name is escaped so the document stays valid JSON whatever the configured texts
  // hold; ordinary names come out unchanged.
  return fmt::format("{{\"{}\":{}}}", JSONEscape(StreamTagName(c.streamTagName, c, c.signal)),
                     c.signalValue);
}

carbonwrap::CarbonRequest carbonRequest(const canary& c) {
  carbonwrap::CarbonRequest req;
  req.Name = c.streamTagName;
  req.Value = c.signalValue;
  req.IncludeEpoch = true;
  req.TagList = {{"broker-cn", c.brokerCN},
                 {"broker-name", c.brokerName},
                 {"monitor-account", c.monitorAccount},
                 {"signal", c.signal}};
  return req;
}

}  // namespace

void canary::inject(LogProvider& log) {
  if (jitter) jitter->jitterSleep();  // before the clock is read: the value is never early

  ingestTime = ingestMoment::Now();
  signalValue = static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(ingestTime.wall.time_since_epoch()).count());

  std::optional<Error> err;
  switch (ingestionType) {
    case configfile::IngestionKind::Carbon:
      if (carbon) err = carbon->SendMetric(carbonRequest(*this));
      break;
    case configfile::IngestionKind::HTTPTrap:
      if (trap) err = trap->SendHTTPTrapGeneral(ingestionURL, trapPayload(*this));
      break;
  }

  if (err) {
    log.Printf(2, "{} Failed to inject: {} - Error: {}", traceid, String(), *err);
    if (recorder) recorder->InjectFailed();
  } else {
    canaryState = stateInjected;
    if (recorder) recorder->Injected();
  }

  findTagsSearch = fmt::format("and(__name:{},broker-cn:{})", streamTagName, brokerCN);
  canaryVisibilitySearch = fmt::format("find:count('{}', 'and(broker-cn:{},monitor-account:{})')",
                                       streamTagName, brokerCN, monitorAccount);

  log.Printf(0, "{} Ran injection for: {}", traceid, String());
}

}  // namespace corvane::canary
