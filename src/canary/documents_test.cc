/*
 * Holds the latency and history documents to printf templates byte by byte, then parses them as
 * JSON with awkward names. The templates escape nothing, so the comparison keeps to plain names,
 * and the parsing test spells out the member name it expects.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "canary/canary.h"
#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"

namespace corvane::canary {
namespace {

// The templates as the platform's trap collectors know them, in printf notation.
const char* latencyTemplate =
    "{\n\t\t\t\t\t\t\t\"%s|ST[broker-cn:%s,broker-name:%s,monitor-account:%s,signal:%s]\":{\n"
    "\t\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\t\"_value\": %.16f}\n\t\t\t\t\t\t}";
// Four lines each have one tab fewer than in the latency template, hence 127 characters against
// 131.
const char* historyTemplate =
    "{\n\t\t\t\t\t\t\"%s|ST[broker-cn:%s,broker-name:%s,monitor-account:%s,signal:%s]\":{\n"
    "\t\t\t\t\t\t\t\"_type\": \"n\",\n\t\t\t\t\t\t\t\"_value\": %.16f}\n\t\t\t\t\t}";

// snprintf returns the length of the whole text even when it had to cut it, so the filled template
// must stay below 1024 bytes for n to be a valid length of buf.
std::string fill(const char* tmpl, const std::string& label, const canary& c, const char* signal,
                 double v) {
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf, tmpl, label.c_str(), c.brokerCN().c_str(),
                        c.brokerName().c_str(), c.monitorAccount().c_str(), signal, v);
  return std::string(buf, n);
}

TEST(DocumentsTest, ByteForByteAsTheTemplates) {
  ASSERT_EQ(std::strlen(latencyTemplate), 131u);
  ASSERT_EQ(std::strlen(historyTemplate), 127u);
  canary c = testkit::CanaryBuilder()
                 .Broker("b1.example")
                 .BrokerName("east broker")
                 .Account("ops")
                 .Build();
  // 1e-17 is too small for 16 decimals and comes out as zeros in both notations.
  for (double v : {0.0, 1.5, 0.000123, 0.5, 86399.999999, 1e-17}) {
    EXPECT_EQ(LatencyDocument("corvane_latency", c, v),
              fill(latencyTemplate, "corvane_latency", c, "latency", v))
        << v;
    EXPECT_EQ(HistoryDocument("corvane_history", c, v),
              fill(historyTemplate, "corvane_history", c, "history", v))
        << v;
  }
  EXPECT_EQ(LatencyDocument("l", c, 1.5),
            "{\n\t\t\t\t\t\t\t\"l|ST[broker-cn:b1.example,broker-name:east broker,"
            "monitor-account:ops,signal:latency]\":{\n\t\t\t\t\t\t\t\t\"_type\": \"n\",\n"
            "\t\t\t\t\t\t\t\t\"_value\": 1.5000000000000000}\n\t\t\t\t\t\t}");
  EXPECT_NE(LatencyDocument("l", c, 0.000123).find("\"_value\": 0.0001230000000000}"),
            std::string::npos);
  EXPECT_NE(HistoryDocument("h", c, 0.5).find("\"_value\": 0.5000000000000000}"),
            std::string::npos);
}

TEST(DocumentsTest, AlwaysJSONWhateverTheNames) {
  canary c = testkit::CanaryBuilder()
                 .Broker("b\"1")
                 .BrokerName("back\\slash")
                 .Account("tab\there")
                 .Build();
  std::string label = "lab\"el";
  std::string name = "lab\"el|ST[broker-cn:b\"1,broker-name:back\\slash,monitor-account:tab\there";
  // 2.25 is exact in binary, so it can be compared for equality after its trip through text.
  for (auto [doc, signal] : {std::pair{LatencyDocument(label, c, 2.25), "latency"},
                             std::pair{HistoryDocument(label, c, 2.25), "history"}}) {
    // The false turns exceptions off: bad text gives a discarded value, which the next check
    // reports along with the document.
    auto parsed = nlohmann::json::parse(doc, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << doc;
    auto member = name + ",signal:" + signal + "]";
    // Comes before the lookups because operator[] on a non-const json object adds a missing member
    // as null.
    ASSERT_TRUE(parsed.contains(member)) << doc;
    EXPECT_EQ(parsed[member]["_type"], "n");
    EXPECT_EQ(parsed[member]["_value"], 2.25);
  }
}

}  // namespace
}  // namespace corvane::canary
