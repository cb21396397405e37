/*
 * Builds targets from fake clients, makes a factory of them and checks what comes out: which
 * targets are refused, what a fresh canary holds, what canaries of one target share, and how
 * queues and recorders are set up. Clients are stored under keys of the form cn:name:epoch:account
 * and are looked up when the targets are made, before any canary exists. Most tests use
 * threeTargets(), whose first and third entries differ only in stream tag and URL, to tell what
 * follows the key from what follows the target.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "canary/engine.h"
#include "canary/internal.h"
#include "canary/testing/canaries.h"
#include "canary/testing/fakes.h"

namespace corvane::canary {
namespace {

using TrapMap = decltype(testkit::ClientsByKey::traps);
using CarbonMap = decltype(testkit::ClientsByKey::carbons);
using APIMap = decltype(testkit::ClientsByKey::apis);

// newFactory makes the targets from the fakes stored under their keys, then the factory.
Result<std::shared_ptr<CanaryFactory>> newFactory(const Config& conf, TrapMap traps,
                                                  CarbonMap carbons, APIMap apis,
                                                  metrics::MetricsProvider* m = nullptr,
                                                  UUIDSource uuid = NewUUID) {
  // Lives only for this call, so whatever the targets need from it they must hold themselves by
  // the time NewTargets returns.
  testkit::ClientsByKey fakes{std::move(traps), std::move(carbons), std::move(apis)};
  auto targets = NewTargets(conf, fakes.Clients(), m);
  // Passed on unchanged, so that tests can compare the text of the refusal itself.
  if (!targets) return targets.error();
  return NewCanaryFactory(conf, std::move(*targets), std::move(uuid));
}

// The metric becomes the stream tag and also ends the URL, which gives targets with equal broker
// and account a URL of their own.
configfile::IngestionDetail target(std::string type, std::string cn, std::string name,
                                   std::string account, std::string metric) {
  configfile::IngestionDetail t;
  t.IngestionType = testkit::Kind(type);
  t.BrokerCN = std::move(cn);
  t.BrokerName = std::move(name);
  t.MonitorAccount = std::move(account);
  t.StreamTagName = std::move(metric);
  t.IngestionURL = "https://trap.example/" + t.StreamTagName;
  return t;
}

// GoogleTest builds a new fixture for each test, so no fake carries state from one test to the
// next. The two API fakes are separate objects so that a pointer comparison shows which key a
// client was found under.
struct FactoryTest : ::testing::Test {
  std::shared_ptr<testkit::FakeTrap> trap = std::make_shared<testkit::FakeTrap>();
  std::shared_ptr<testkit::FakeCarbon> carbon = std::make_shared<testkit::FakeCarbon>();
  std::shared_ptr<testkit::FakeAPI> api1 = std::make_shared<testkit::FakeAPI>();
  std::shared_ptr<testkit::FakeAPI> api2 = std::make_shared<testkit::FakeAPI>();

  // Three targets; the third shares the first one's key.
  Config threeTargets() {
    Config conf;
    // The maximum is exclusive, so these bounds give delays of 10 to 19 ms.
    conf.Timers.JitterMin = 10;
    conf.Timers.JitterMax = 20;
    conf.IngestionList = {target("httptrap", "b1", "east", "ops", "m1"),
                          target("carbon", "b2", "west", "dev", "m2"),
                          target("httptrap", "b1", "east", "ops", "m3")};
    return conf;
  }
  // One entry serves both the first and the third target, since they have the same key.
  TrapMap traps() { return {{"b1:east:epoch:ops", trap}}; }
  CarbonMap carbons() { return {{"b2:west:epoch:dev", carbon}}; }
  // An API client is needed for both kinds of target, whereas a trap or a carbon client is needed
  // only for its own kind.
  APIMap apis() { return {{"b1:east:epoch:ops", api1}, {"b2:west:epoch:dev", api2}}; }
};

TEST_F(FactoryTest, RefusesTargetsWithoutClients) {
  // This target has its trap and its API client, so in the last case the error has to come from a
  // later entry. Both entries after it lack clients, and b9 is reported because it stands before
  // b8.
  auto ok = target("httptrap", "b0", "n", "a", "m0");
  APIMap okAPI = {{"b0:n:epoch:a", api1}};
  TrapMap okTrap = {{"b0:n:epoch:a", trap}};
  struct {
    const char* name;
    std::vector<configfile::IngestionDetail> list;
    TrapMap traps;
    CarbonMap carbons;
    APIMap apis;
    std::string want;
  } cases[] = {
      {"trap missing though the api is there",
       {target("httptrap", "b1", "east", "ops", "m1")},
       {},
       carbons(),
       apis(),
       "missing trap provider for: b1:east:epoch:ops"},
      {"carbon missing",
       {target("carbon", "b2", "west", "dev", "m2")},
       traps(),
       {},
       apis(),
       "missing carbon provider for: b2:west:epoch:dev"},
      {"carbon client but no api",
       {target("carbon", "b2", "west", "dev", "m2")},
       {},
       carbons(),
       {{"b1:east:epoch:ops", api1}},
       "missing api provider for: b2:west:epoch:dev"},
      {"first failing target in list order wins",
       {ok, target("httptrap", "b9", "x", "y", "m9"), target("carbon", "b8", "x", "y", "m8")},
       okTrap,
       {},
       okAPI,
       "missing trap provider for: b9:x:epoch:y"},
  };
  for (const auto& tc : cases) {
    Config conf;
    conf.IngestionList = tc.list;
    auto got = newFactory(conf, tc.traps, tc.carbons, tc.apis);
    // Stops the test if a factory was made after all, because error() below is meant for a failed
    // result.
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.name;
  }
}

TEST_F(FactoryTest, OneFreshCanaryPerTargetInOrder) {
  // Named copies, so that they can be emptied once the factory is made; newFactory takes its maps
  // by value and gets copies of these.
  auto tm = traps();
  auto cm = carbons();
  auto am = apis();
  auto fact = newFactory(threeTargets(), tm, cm, am);
  ASSERT_TRUE(fact) << fact.error();
  // The targets keep their own clients.
  tm.clear();
  cm.clear();
  am.clear();

  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  // Two rounds of three canaries must leave six different ids in the set; an id reused between
  // cycles would make it smaller.
  for (int round = 0; round < 2; ++round) {
    auto list = (*fact)->getCanaryList();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    const auto& l = *list;
    EXPECT_EQ(l[0].streamTagName(), "m1");
    EXPECT_EQ(l[1].streamTagName(), "m2");
    EXPECT_EQ(l[2].streamTagName(), "m3");

    EXPECT_EQ(l[0].ingestionType(), configfile::IngestionKind::HTTPTrap);
    EXPECT_EQ(l[0].brokerCN(), "b1");
    EXPECT_EQ(l[0].brokerName(), "east");
    EXPECT_EQ(l[0].monitorAccount(), "ops");
    EXPECT_EQ(l[0].ingestionURL(), "https://trap.example/m1");
    EXPECT_EQ(l[0].trap(), trap);
    // A target carries the client of its own kind only; the other pointer stays null.
    EXPECT_EQ(l[0].carbon(), nullptr);
    EXPECT_EQ(l[0].api(), api1);

    EXPECT_EQ(l[1].ingestionType(), configfile::IngestionKind::Carbon);
    EXPECT_EQ(l[1].carbon(), carbon);
    EXPECT_EQ(l[1].trap(), nullptr);
    EXPECT_EQ(l[1].api(), api2);

    // Same key as the first target: same clients.
    EXPECT_EQ(l[2].trap(), trap);
    EXPECT_EQ(l[2].api(), api1);

    for (const auto& c : l) {
      EXPECT_EQ(c.signal, "epoch");
      EXPECT_EQ(c.canaryState, stateCreated);
      EXPECT_EQ(c.signalValue, 0u);
      EXPECT_FALSE(c.ingestTime.set);
      EXPECT_EQ(c.latency, 0);
      EXPECT_EQ(c.historyVisibility, 0);
      // The searches read as empty until queriesSet is true, even though the target already has
      // the names they are made of.
      EXPECT_TRUE(c.findTagsSearch().empty() && c.canaryVisibilitySearch().empty());
      EXPECT_TRUE(std::regex_match(c.traceid.String(), v4)) << c.traceid;
      ids.insert(c.traceid);
      ASSERT_NE(c.jitter, nullptr);
      auto d = c.jitter->nextDelay();
      EXPECT_TRUE(d >= std::chrono::milliseconds(10) && d < std::chrono::milliseconds(20));
    }
    // Jitter is made per canary, not per key: even the first and third canaries, which share their
    // clients, have separate makers.
    EXPECT_NE(l[0].jitter, l[1].jitter);
    EXPECT_NE(l[0].jitter, l[2].jitter);
  }
  EXPECT_EQ(ids.size(), 6u);  // new trace ids on every call
}

// The canaries of one target share its texts and clients, so a waiting canary costs only its own
// numbers; what is its own stays its own through copies and through the other canaries' work.
TEST_F(FactoryTest, CanariesOfOneTargetShareItButKeepTheirOwn) {
  auto fact = newFactory(threeTargets(), traps(), carbons(), apis());
  ASSERT_TRUE(fact) << fact.error();
  auto first = (*fact)->getCanaryList();
  auto second = (*fact)->getCanaryList();
  ASSERT_TRUE(first && second);
  // Copies of the m1 canary from two cycles: same target, different trace ids.
  canary a = (*first)[0], b = (*second)[0];
  // Compares pointers, not contents, so a second record with equal texts would fail.
  EXPECT_EQ(a.target, b.target) << "one target record, made once";
  EXPECT_NE((*first)[0].target, (*first)[2].target) << "same clients, other texts";
  EXPECT_NE(a.traceid, b.traceid);

  a.signalValue = 1700000000;
  a.latency = 1.5;
  // Lets a show the search texts of the shared target. The flag belongs to the canary, so b must
  // not be affected by it.
  a.queriesSet = true;
  b.signalValue = 1700000060;
  b.canaryState = stateInjected;
  // Taken after the changes to a, so equal texts show that the copy carries the signal value, the
  // latency and the flag.
  canary copyOfA = a;
  EXPECT_EQ(copyOfA.traceid, a.traceid);
  EXPECT_EQ(copyOfA.String(), a.String());
  // The space after the number makes the match cover the whole figure rather than the start of a
  // longer one.
  EXPECT_NE(a.String().find("SignalValue: 1700000000 "), std::string::npos) << a.String();
  EXPECT_NE(a.String().find(" - FindTagsSearch: and(__name:m1,broker-cn:b1) - Latency: 1.500000"),
            std::string::npos)
      << a.String();
  EXPECT_NE(b.String().find("SignalValue: 1700000060 "), std::string::npos) << b.String();
  // b shares its target with a but has no latency yet, so its text must not name the search.
  EXPECT_EQ(b.String().find("FindTagsSearch"), std::string::npos) << b.String();

  testkit::FakeLog lines;
  lines.Printf(Level::Info, "{} Found: {}", a.traceid, a.String());
  lines.Printf(Level::Info, "{} Found: {}", b.traceid, b.String());
  EXPECT_EQ(lines.Lines("INFO"),
            (std::vector<std::string>{"INFO " + a.traceid + " Found: " + a.String(),
                                      "INFO " + b.traceid + " Found: " + b.String()}));
}

// Ids are drawn from a pool of random bytes refilled as it runs out: across refills they stay
// version 4 and never repeat.
TEST(NewUUID, Version4AndDistinctAcrossRefills) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  // A pool of 4096 bytes holds 256 ids of 16 bytes, so 1000 ids use about 3.9 of them. The pool is
  // static and earlier tests may have used part of it, so the refills can fall at any index.
  for (int i = 0; i < 1000; ++i) {  // about four pools' worth
    auto id = NewUUID();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(std::regex_match(*id, v4)) << *id;
    ids.insert(*id);
  }
  // The set drops duplicates, so the full count means that no id came twice; bytes handed out
  // again after a refill would lower it.
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(FactoryTest, UUIDFailureEndsTheCall) {
  int calls = 0;
  UUIDSource failSecond = [&]() -> Result<std::string> {
    // Fails on the second draw, when the first canary is already made, to show that the call
    // returns the error and not a list of one.
    if (++calls == 2) return Error("entropy pool empty");
    return std::string("00000000-0000-4000-8000-000000000000");
  };
  auto fact = newFactory(threeTargets(), traps(), carbons(), apis(), nullptr, failSecond);
  ASSERT_TRUE(fact) << fact.error();
  auto list = (*fact)->getCanaryList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "error getting uuid object for canary: entropy pool empty");
  // The message gains a prefix on its way up, but the source's own error stays reachable as the
  // cause.
  EXPECT_TRUE(list.error().Cause().has_value());
}

TEST_F(FactoryTest, QueuesHoldAHundredPerTarget) {
  auto fact = newFactory(threeTargets(), traps(), carbons(), apis());
  ASSERT_TRUE(fact);
  auto [search, hist, latency] = (*fact)->GetCanaryChannels();
  // 100 x 3 targets.
  EXPECT_EQ(search->Capacity(), 300u);
  EXPECT_EQ(hist->Capacity(), 300u);
  EXPECT_EQ(latency->Capacity(), 300u);
  EXPECT_NE(search, hist);
  EXPECT_NE(hist, latency);

  // No targets is a valid configuration: the factory is made, and getCanaryList succeeds with an
  // empty list.
  auto empty = newFactory(Config{}, {}, {}, {});
  ASSERT_TRUE(empty);
  auto emptyList = (*empty)->getCanaryList();
  ASSERT_TRUE(emptyList);
  EXPECT_TRUE(emptyList->empty());
  auto [s0, h0, l0] = (*empty)->GetCanaryChannels();
  EXPECT_EQ(s0->Capacity(), 0u);  // a hand-over queue, not an error
  EXPECT_EQ(l0->Capacity(), 0u);
}

TEST_F(FactoryTest, CanariesCarryTheirTargetsRecorder) {
  // Without a metrics provider the recorder is null, and getCanaryList skips its Created() call.
  auto plainFact = newFactory(threeTargets(), traps(), carbons(), apis());
  ASSERT_TRUE(plainFact) << plainFact.error();
  auto plain = (*plainFact)->getCanaryList();
  ASSERT_TRUE(plain);
  for (const auto& c : *plain) EXPECT_EQ(c.recorder(), nullptr) << "metrics off: nothing recorded";

  testkit::FakeMetrics m;
  auto fact = newFactory(threeTargets(), traps(), carbons(), apis(), &m);
  ASSERT_TRUE(fact) << fact.error();
  auto list = (*fact)->getCanaryList();
  ASSERT_TRUE(list);
  // The checks below rely on the order of first use: the httptrap labels of the first target come
  // first, then the carbon ones.
  auto made = m.Made();
  // The first and third targets have the same labels, so they share a recorder.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->labels.BrokerCN, "b1");
  EXPECT_EQ(made[0]->labels.BrokerName, "east");
  EXPECT_EQ(made[0]->labels.MonitorAccount, "ops");
  EXPECT_EQ(made[0]->labels.IngestionType, "httptrap");
  EXPECT_EQ(made[1]->labels.IngestionType, "carbon");
  EXPECT_EQ(made[1]->labels.MonitorAccount, "dev");
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].recorder(), made[0]);
  EXPECT_EQ((*list)[1].recorder(), made[1]);
  EXPECT_EQ((*list)[2].recorder(), made[0]);
  // Created() is called once per canary, so a single cycle counts two on the recorder shared by
  // the first and third targets and one on the carbon recorder.
  EXPECT_EQ(made[0]->Count("created"), 2u);
  EXPECT_EQ(made[1]->Count("created"), 1u);
}
}  // namespace
}  // namespace corvane::canary
