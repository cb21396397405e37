#include <fmt/format.h>

#include "base/jsontext.h"
#include "canary/canary.h"

namespace corvane::canary {

// Both documents are one stream-tag member holding a numeric sample; the history one sits one
// tab further left. The names are escaped so that the document stays JSON whatever the names.

std::string LatencyDocument(const std::string& label, const canary& c, double latency) {
  return fmt::format(
      "{{\n\t\t\t\t\t\t\t\"{}|ST[broker-cn:{},broker-name:{},monitor-account:{},signal:{}]\":{{"
      "\n\t\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\t\"_value\": {:.16f}}}\n\t\t\t\t\t\t}}",
      JSONEscape(label), JSONEscape(c.brokerCN), JSONEscape(c.brokerName),
      JSONEscape(c.monitorAccount), "latency", latency);
}

std::string HistoryDocument(const std::string& label, const canary& c, double visibility) {
  return fmt::format(
      "{{\n\t\t\t\t\t\t\"{}|ST[broker-cn:{},broker-name:{},monitor-account:{},signal:{}]\":{{"
      "\n\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\"_value\": {:.16f}}}\n\t\t\t\t\t}}",
      JSONEscape(label), JSONEscape(c.brokerCN), JSONEscape(c.brokerName),
      JSONEscape(c.monitorAccount), "history", visibility);
}

}  // namespace corvane::canary
