#include <fmt/format.h>

#include "base/jsontext.h"
#include "canary/internal.h"

namespace corvane::canary {

std::string StreamTagName(std::string_view name, const canary& c, std::string_view signal) {
  return fmt::format("{}|ST[broker-cn:{},broker-name:{},monitor-account:{},signal:{}]", name,
                     c.brokerCN(), c.brokerName(), c.monitorAccount(), signal);
}

// Both documents are one stream-tag member holding a numeric sample; the history one sits one
// tab further left. The names are escaped so that the document stays JSON whatever the names.

std::string LatencyDocument(const std::string& label, const canary& c, double latency) {
  return fmt::format(
      "{{\n\t\t\t\t\t\t\t\"{}\":{{"
      "\n\t\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\t\"_value\": {:.16f}}}\n\t\t\t\t\t\t}}",
      JSONEscape(StreamTagName(label, c, "latency")), latency);
}

std::string HistoryDocument(const std::string& label, const canary& c, double visibility) {
  return fmt::format(
      "{{\n\t\t\t\t\t\t\"{}\":{{"
      "\n\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\"_value\": {:.16f}}}\n\t\t\t\t\t}}",
      JSONEscape(StreamTagName(label, c, "history")), visibility);
}

}  // namespace corvane::canary
