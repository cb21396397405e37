#include "canary/targets.h"

#include <gtest/gtest.h>

#include <map>

#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"
#include "testkit/certs.h"
#include "testkit/network.h"

namespace corvane::canary {
namespace {

configfile::IngestionDetail target(configfile::IngestionKind kind, std::string cn,
                                   std::string metric, std::string token) {
  configfile::IngestionDetail t;
  t.IngestionType = kind;
  t.BrokerCN = std::move(cn);
  t.BrokerName = "east";
  t.MonitorAccount = "ops";
  t.StreamTagName = std::move(metric);
  t.IngestionURL = "https://trap.example/" + t.StreamTagName;
  t.TelvantaApiAuthToken = std::move(token);
  return t;
}

// madeFrom makes a new fake for every client asked for and remembers whose settings (the
// target's stream name) it was made from.
struct madeFrom {
  std::map<const void*, std::string> by;

  TargetClients Clients() {
    TargetClients c;
    c.writer = [this](const configfile::IngestionDetail& d, targetInfo& t) {
      auto trap = std::make_shared<testkit::FakeTrap>();
      auto carbon = std::make_shared<testkit::FakeCarbon>();
      by[trap.get()] = by[carbon.get()] = d.StreamTagName;
      targetInfo fakes;
      fakes.trap = trap;
      fakes.carbon = carbon;
      KindOf(d.IngestionType).shareClient(fakes, t);
    };
    c.api = [this](const configfile::IngestionDetail& d) {
      auto api = std::make_shared<testkit::FakeAPI>();
      by[api.get()] = d.StreamTagName;
      return api;
    };
    return c;
  }
  std::string Of(const void* client) const {
    auto it = by.find(client);
    return it == by.end() ? "none" : it->second;
  }
};

// Targets with one key share the clients of the last such target: its API token, and for the
// writer the settings of the last target of the same kind.
TEST(Targets, OneKeySharesTheLastTargetsClients) {
  using enum configfile::IngestionKind;
  Config conf;
  conf.IngestionList = {target(HTTPTrap, "b1", "m1", "t1"), target(Carbon, "b1", "m2", "t2"),
                        target(HTTPTrap, "b1", "m3", "t3"), target(HTTPTrap, "b2", "m4", "t4")};
  madeFrom made;
  auto list = NewTargets(conf, made.Clients());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  const auto& l = *list;
  struct {
    std::string writerFrom, apiFrom;
  } want[] = {{"m3", "m3"}, {"m2", "m3"}, {"m3", "m3"}, {"m4", "m4"}};
  for (std::size_t i = 0; i < l.size(); ++i) {
    const void* writer = l[i]->trap ? static_cast<const void*>(l[i]->trap.get())
                                    : static_cast<const void*>(l[i]->carbon.get());
    EXPECT_EQ(made.Of(writer), want[i].writerFrom) << i;
    EXPECT_EQ(made.Of(l[i]->api.get()), want[i].apiFrom) << i;
    // The texts stay each target's own.
    EXPECT_EQ(l[i]->streamTagName, conf.IngestionList[i].StreamTagName);
    EXPECT_EQ(l[i]->ingestionURL, conf.IngestionList[i].IngestionURL);
    EXPECT_EQ(l[i]->ingestionType, conf.IngestionList[i].IngestionType);
  }
  EXPECT_EQ(l[0]->carbon, nullptr);
  EXPECT_EQ(l[1]->trap, nullptr);
  EXPECT_EQ(l[0]->trap, l[2]->trap);
  EXPECT_EQ(l[1]->api, l[0]->api);
  EXPECT_NE(l[3]->api, l[0]->api);
  EXPECT_EQ(l[0]->findTagsSearch, "and(__name:m1,broker-cn:b1)");
  EXPECT_EQ(l[3]->canaryVisibilitySearch,
            "find:count('m4', 'and(broker-cn:b2,monitor-account:ops)')");
}

// The service's clients are the real ones of the target's kind.
TEST(Targets, ServiceClientsAreTheKindsOwn) {
  using enum configfile::IngestionKind;
  Config conf;
  conf.TelvantaAPI.APIURL = "https://127.0.0.1:1/";
  auto carbon = target(Carbon, "b2", "m2", "t2");
  carbon.IngestionURL = carbon.SubmissionAddress = "127.0.0.1:1";
  conf.IngestionList = {target(HTTPTrap, "b1", "m1", "t1"), carbon};
  std::stop_source run;
  auto list = NewTargets(
      conf,
      ServiceClients(run.get_token(), conf, std::make_shared<testkit::FakeLog>(), testkit::Net()));
  ASSERT_TRUE(list) << list.error();
  const auto& l = *list;
  EXPECT_NE(std::dynamic_pointer_cast<httptrap::HTTPTrapClient>(l[0]->trap), nullptr);
  EXPECT_EQ(l[0]->carbon, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<carbonwrap::CarbonClient>(l[1]->carbon), nullptr);
  EXPECT_EQ(l[1]->trap, nullptr);
  for (const auto& t : l)
    EXPECT_NE(std::dynamic_pointer_cast<telvantaapi::TelvantaAPI>(t->api), nullptr);
}

// The service's clients keep nothing of one target's own: targets with one token share an API
// client, and traps with the same timeout and trust share a writer whatever their addresses. A
// Carbon client is made for its address, so only the same address and settings share one.
TEST(Targets, ServiceClientsAreSharedBySettings) {
  using enum configfile::IngestionKind;
  Config conf;
  conf.TelvantaAPI.APIURL = "https://127.0.0.1:1/";
  auto roots = testkit::MakeCerts().Roots();
  auto trap = [&](std::string cn, std::string token, std::uint64_t timeout) {
    auto t = target(HTTPTrap, std::move(cn), "m", std::move(token));
    t.IngestionURL = "https://127.0.0.1:1/trap/" + t.BrokerCN;
    t.IngestionTimeout = timeout;
    t.IngestionCheckCert = true;
    t.CACertsPool = roots;
    return t;
  };
  auto carbon = [&](std::string cn, std::string address) {
    auto t = target(Carbon, std::move(cn), "m", "t1");
    t.IngestionURL = t.SubmissionAddress = std::move(address);
    t.IngestionTimeout = 5;
    return t;
  };
  auto otherRoots = trap("b4", "t1", 5);
  otherRoots.CACertsPool = testkit::MakeCerts().Roots();
  auto unchecked = trap("b5", "t1", 5);
  unchecked.IngestionCheckCert = false;
  conf.IngestionList = {trap("b1", "t1", 5),
                        trap("b2", "t1", 5),
                        trap("b3", "t2", 9),
                        otherRoots,
                        unchecked,
                        carbon("b6", "127.0.0.1:1"),
                        carbon("b7", "127.0.0.1:1"),
                        carbon("b8", "127.0.0.1:2")};
  std::stop_source run;
  auto list = NewTargets(
      conf,
      ServiceClients(run.get_token(), conf, std::make_shared<testkit::FakeLog>(), testkit::Net()));
  ASSERT_TRUE(list) << list.error();
  const auto& l = *list;
  EXPECT_EQ(l[0]->api, l[1]->api);
  EXPECT_NE(l[0]->api, l[2]->api);
  EXPECT_EQ(l[0]->api, l[5]->api);
  EXPECT_EQ(l[0]->trap, l[1]->trap);  // another address, the same settings
  EXPECT_NE(l[0]->trap, l[2]->trap);  // another timeout
  EXPECT_NE(l[0]->trap, l[3]->trap);  // other roots
  EXPECT_NE(l[0]->trap, l[4]->trap);  // no certificate check
  EXPECT_EQ(l[5]->carbon, l[6]->carbon);
  EXPECT_NE(l[5]->carbon, l[7]->carbon);
  // The texts stay each target's own.
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i]->brokerCN, conf.IngestionList[i].BrokerCN) << i;
    EXPECT_EQ(l[i]->ingestionURL, conf.IngestionList[i].IngestionURL) << i;
  }
}

}  // namespace
}  // namespace corvane::canary
