#include <fmt/format.h>

#include <optional>

#include "base/jsontext.h"
#include "canary/canary.h"

namespace corvane::canary {

namespace {

std::string trapPayload(const canary& c) {
  // The member name is escaped so the document stays valid JSON whatever the configured texts
  // hold; ordinary names come out unchanged.
  std::string name =
      fmt::format("{}|ST[broker-cn:{},broker-name:{},monitor-account:{},signal:{}]",
                  c.streamTagName, c.brokerCN, c.brokerName, c.monitorAccount, c.signal);
  return fmt::format("{{\"{}\":{}}}", JSONEscape(name), c.signalValue);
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
  if (ingestionType == "carbon") {
    if (carbon) err = carbon->SendMetric(carbonRequest(*this));
  } else if (ingestionType == "httptrap") {
    if (trap) err = trap->SendHTTPTrapGeneral(ingestionURL, trapPayload(*this));
  }

  if (err) {
    log.Printf(2, "{} Failed to inject: {} - Error: {}", traceid, String(), *err);
  } else {
    canaryState = stateInjected;
  }

  findTagsSearch = fmt::format("and(__name:{},broker-cn:{})", streamTagName, brokerCN);
  canaryVisibilitySearch = fmt::format("find:count('{}', 'and(broker-cn:{},monitor-account:{})')",
                                       streamTagName, brokerCN, monitorAccount);

  log.Printf(0, "{} Ran injection for: {}", traceid, String());
}

}  // namespace corvane::canary
