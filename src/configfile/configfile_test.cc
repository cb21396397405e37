/*
 * Runs GetConfig on small edits of one good XML document and compares the resulting record, or the
 * whole error text, with what each edit should give. Drop, Set and Replace each return an edited
 * copy of baseDoc; Load writes it to the fixture's temporary directory and parses it from there,
 * and Failure reduces the result to one string for the tables. Because messages are compared word
 * for word, the tables also pin the order in which fields are read and checked. A good load is
 * judged by its fields, by the identity of its certificate pools and by the sizes of those pools.
 * Two tests outside the fixture cover the words for ingestion kinds and the example configuration.
 */
#include "configfile/configfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "testkit/certs.h"
#include "testkit/configxml.h"
#include "testkit/testkit.h"

namespace corvane::configfile {
namespace {

using namespace std::chrono_literals;

// One good document: history and swimlanes on, two httptrap targets and one carbon target.
// The broken files of the tests below are this document with one small edit each.
const std::string baseDoc = [] {
  // Fields not set below keep the defaults of ConfigXML. ReadsEveryField relies on some of them:
  // 60s for IngestionPeriod, 5s for SearchTick, 24h and 168h for log rotation and retention, and
  // INFO for the log level.
  testkit::ConfigXML c;
  // The root's name matters to later tests, which add sections by replacing the text "</conf>".
  c.root = "conf";
  // Both switches are on so that the history and swimlane elements are read at all; with a switch
  // off, errors in its elements would go unnoticed.
  c.swimlane = c.history = "true";
  // Must be one of the accepted search periods, or every edit that should load would be refused
  // for this value.
  c.searchAPIPeriod = "300";
  c.searchReceiveTick = "1500ms";
  c.jitterMin = "100";
  c.jitterMax = "200";
  // The pool sizes, counts and timeouts run from 3 to 15 without a repeat, so two fields read into
  // each other's place show up in ReadsEveryField.
  c.ingestionPool = "3";
  c.latencySearchPool = "4";
  c.historySearchPool = "5";
  c.latencyIngestion = "6";
  c.logDirectory = "/var/log/mon";
  c.topLevelLog = "mon.log";
  c.maxIngestionLatencyCount = "7";
  c.apiAppName = "app";
  c.apiURL = "http://127.0.0.1:1/";
  // Upper case on purpose: it shows that booleans are read without regard to case.
  c.apiDebug = "TRUE";
  c.apiDelay = "8";
  // A duration with a unit, unlike the timeouts of the traps and targets, which are bare integers.
  c.apiTimeout = "30s";
  // The label holds characters that look like formatting and must arrive unchanged. The empty last
  // value is the CA file, which selects the system roots.
  c.absence = {"http://127.0.0.1:1/absence", "9", "hb|ST[host:%s]", "true", ""};
  c.latency = {"http://127.0.0.1:1/latency", "10", "lat", "false", ""};
  c.historyTrap = {"http://127.0.0.1:1/history", "11", "hist", "false", ""};
  // The account must be the MonitoringAccount of some target, or the load fails with "non existent
  // monitoring account".
  c.swimlanes = {{"acct1", {"http://127.0.0.1:1/swim1", "12", "swim1", "true", ""}}};
  // k1 and k3 share acct1, so changing the account of one of them still leaves the swimlane a
  // match; a test that wants the mismatch has to change both. k3 is the carbon target, the kind
  // for which SubmissionAddress is read.
  c.targets = {
      {"k1", "cn1", "httptrap", "canary", "acct1", "brk1", "http://127.0.0.1:1/canary1", "", "true",
       "", "13", "tok1"},
      {"k2", "cn2", "httptrap", "canary", "acct2", "brk2", "http://127.0.0.1:1/canary2", "",
       "false", "", "14", "tok2"},
      {"k3", "cn3", "carbon", "canary", "acct1", "brk3", "127.0.0.1:2003", "", "false", "", "15",
       "tok3"},
  };
  return c.Text();
}();

// Where an element sits: the text of its section's start tag (or "" for anywhere) and its name.
struct At {
  // Matched as plain text, so it has to be the complete start tag as it stands in the document,
  // attributes included, such as <Trap mon_acc="acct1">.
  std::string section;
  // The bare element name, without angle brackets.
  std::string name;
};

// span finds the whole element (from "<name" to the end of its end tag) inside the section.
std::pair<size_t, size_t> span(const std::string& doc, const At& at) {
  // With no section the first element of that name in the document is taken. That suits names such
  // as JitterMin, while URL or Timeout occur in several sections and need one.
  size_t from = at.section.empty() ? 0 : doc.find(at.section);
  // An edit that finds nothing must stop the test; otherwise the unedited document would be loaded
  // and the result would say nothing about the edit.
  if (from == std::string::npos) throw std::logic_error("no section " + at.section);
  size_t open = from;
  // The search starts at the section's tag and runs on to the end of the document, so the element
  // has to exist in that section for the result to be the section's own.
  while ((open = doc.find("<" + at.name, open)) != std::string::npos) {
    // The character just past "<name" decides. For Trap, "<Trap mon_acc=" passes on the space,
    // while a longer name that begins with the same letters is skipped. A self-closing element is
    // not matched either, as '/' is neither '>' nor a space.
    char after = doc[open + at.name.size() + 1];
    if (after == '>' || after == ' ') break;
    // One step is enough to keep the next find from returning the same place again.
    ++open;
  }
  if (open == std::string::npos) throw std::logic_error("no element " + at.name);
  // The first end tag after the start tag closes the element, so an element holding another of the
  // same name would be cut short.
  std::string close = "</" + at.name + ">";
  size_t end = doc.find(close, open);
  // A half-open range: the second value is the position just after the end tag, so the length is
  // their difference.
  return {open, end + close.size()};
}

// The document is taken by value, so baseDoc stays intact and edits can be nested, the innermost
// being applied first. Text around the element, such as its line break, is left in place.
std::string Drop(std::string doc, const At& at) {
  auto [b, e] = span(doc, at);
  return doc.erase(b, e - b);
}

// Set replaces an element's content, markup included, so that CDATA and comments fit in.
std::string Set(std::string doc, const At& at, const std::string& content) {
  // Positions hold only for this very text, so each edit measures again rather than reusing an
  // earlier span.
  auto [b, e] = span(doc, at);
  // The start tag is rebuilt from the name alone, so an element with attributes would lose them;
  // use Replace on a Detail or Trap tag. Content is not escaped, and empty content leaves an empty
  // element, which to the loader is not the same as an absent one.
  return doc.replace(b, e - b, "<" + at.name + ">" + content + "</" + at.name + ">");
}

// Replace swaps the first occurrence of one text for another.
std::string Replace(std::string doc, const std::string& from, const std::string& to) {
  // Only the first occurrence changes. Replacing the text of Section(baseDoc, "Detail") with
  // nothing therefore removes k1 and keeps k2 and k3.
  size_t at = doc.find(from);
  // As in span, a text that is not there is a mistake in the test and must not pass unnoticed.
  if (at == std::string::npos) throw std::logic_error("no text " + from);
  return doc.replace(at, from.size(), to);
}

// Section returns the whole section element named name, for copying it elsewhere.
std::string Section(const std::string& doc, const std::string& name) {
  // Without a section this gives the first element of the name: Detail yields k1, and Trap yields
  // the one for acct1.
  auto [b, e] = span(doc, {"", name});
  return doc.substr(b, e - b);
}

// Must match the writer's start tag byte for byte, because the result is used both as At::section
// and as search text for Replace. The key goes in unescaped, so one with an apostrophe fits
// between the double quotes.
std::string DetailOf(const std::string& key) { return "<Detail key=\"" + key + "\">"; }

// GoogleTest builds a new fixture for each TEST_F, so the tests do not see one another's files.
class GetConfigTest : public ::testing::Test {
 protected:
  // Each call writes the same name, so the last document replaces the one before. Certificate
  // files written beside it under other names stay in place for later loads.
  Result<Config> Load(const std::string& text) { return GetConfig(dir.Write("conf.xml", text)); }
  // Gives "loaded" for success, so a table can compare good and bad documents alike and an
  // unexpected success prints as a plain difference.
  std::string Failure(const std::string& text) {
    auto c = Load(text);
    return c ? std::string("loaded") : c.error().Text();
  }
  // Certificate files named in a document are written here too, which gives them paths that
  // GetConfig can open.
  testkit::TempDir dir;
};

// Covers the record field by field for the unedited document. The other tests change one thing at
// a time and rely on this baseline loading.
TEST_F(GetConfigTest, ReadsEveryField) {
  auto got = Load(baseDoc);
  // ASSERT rather than EXPECT, as the next line dereferences the result.
  ASSERT_TRUE(got) << got.error();
  const Config& c = *got;
  EXPECT_TRUE(c.Features.SwimlaneLatencyIngestion);
  EXPECT_TRUE(c.Features.CanaryHistoryVisibility);
  EXPECT_EQ(c.Timers.IngestionPeriod, 60s);
  // The search period is a plain number, while the ticks around it are durations that carry a
  // unit.
  EXPECT_EQ(c.Timers.SearchAPIPeriod, 300u);
  EXPECT_EQ(c.Timers.SearchTick, 5s);
  EXPECT_EQ(c.Timers.SearchReceiveTick, 1500ms);
  EXPECT_EQ(c.Timers.JitterMin, 100u);
  EXPECT_EQ(c.Timers.JitterMax, 200u);
  EXPECT_EQ(c.Pools.IngestionPool, 3u);
  EXPECT_EQ(c.Pools.LatencySearchPool, 4u);
  EXPECT_EQ(c.Pools.HistorySearchPool, 5u);
  EXPECT_EQ(c.Pools.LatencyIngestion, 6u);
  EXPECT_EQ(c.Logging.LogDirectory, "/var/log/mon");
  // Built from two elements: the directory, a slash and the file name, here "/var/log/mon" + "/" +
  // "mon.log".
  EXPECT_EQ(c.Logging.TopLevelLog, "/var/log/mon/mon.log");
  // Rotation and Retention stay text; the loader does not turn them into durations.
  EXPECT_EQ(c.Logging.Rotation, "24h");
  EXPECT_EQ(c.Logging.Retention, "168h");
  EXPECT_EQ(c.Logging.TopLogLevel, "INFO");
  EXPECT_EQ(c.LatencyError.MaxIngestionLatencyCount, 7u);
  EXPECT_EQ(c.TelvantaAPI.APIAppName, "app");
  EXPECT_EQ(c.TelvantaAPI.APIURL, "http://127.0.0.1:1/");
  EXPECT_TRUE(c.TelvantaAPI.APIDebug);
  EXPECT_EQ(c.TelvantaAPI.APIDelay, 8u);
  EXPECT_EQ(c.TelvantaAPI.APITimeout, 30s);

  // Compares one trap. The pool is expected even where CheckCert is false: an empty CACertsFile
  // gives the system roots whatever that switch says. A failed ASSERT here leaves only the lambda,
  // and the test goes on.
  auto trap = [](const HttpTrapConfig& t, const char* url, std::uint64_t timeout, const char* label,
                 bool check) {
    EXPECT_EQ(t.URL, url);
    EXPECT_EQ(t.Timeout, timeout);
    EXPECT_EQ(t.Label, label);
    EXPECT_EQ(t.CheckCert, check);
    ASSERT_TRUE(t.CACertsPool);
    EXPECT_TRUE(t.CACertsPool->IsSystem());
  };
  trap(c.AbsenseHTTPTrap, "http://127.0.0.1:1/absence", 9, "hb|ST[host:%s]", true);
  trap(c.LatencyHTTPTrap, "http://127.0.0.1:1/latency", 10, "lat", false);
  trap(c.HistoryHTTPTrap, "http://127.0.0.1:1/history", 11, "hist", false);
  // The size comes first because indexing an empty vector is undefined.
  ASSERT_EQ(c.SwimlaneIngestion.size(), 1u);
  EXPECT_EQ(c.SwimlaneIngestion[0].MonitoringAccount, "acct1");
  trap(c.SwimlaneIngestion[0].HTTPTrap, "http://127.0.0.1:1/swim1", 12, "swim1", true);

  ASSERT_EQ(c.IngestionList.size(), 3u);
  const IngestionDetail& d = c.IngestionList[0];
  EXPECT_EQ(d.BrokerCN, "cn1");
  EXPECT_EQ(d.IngestionType, IngestionKind::HTTPTrap);
  EXPECT_EQ(d.BrokerName, "brk1");
  EXPECT_EQ(d.MonitorAccount, "acct1");
  EXPECT_EQ(d.IngestionURL, "http://127.0.0.1:1/canary1");
  // k1 is an httptrap target, and for that kind the field stays empty.
  EXPECT_EQ(d.SubmissionAddress, "");
  EXPECT_EQ(d.StreamTagName, "canary");
  EXPECT_TRUE(d.IngestionCheckCert);
  ASSERT_TRUE(d.CACertsPool);
  EXPECT_TRUE(d.CACertsPool->IsSystem());
  EXPECT_EQ(d.IngestionTimeout, 13u);
  EXPECT_EQ(d.TelvantaApiAuthToken, "tok1");
  // The list keeps the order of the file, so index 1 is k2 and index 2 is k3.
  EXPECT_EQ(c.IngestionList[1].BrokerCN, "cn2");
  EXPECT_EQ(c.IngestionList[2].IngestionType, IngestionKind::Carbon);
  // A carbon target has a host and port here, without a scheme; the loader takes the text as it
  // stands.
  EXPECT_EQ(c.IngestionList[2].IngestionURL, "127.0.0.1:2003");
}

// Every element, removed alone, fails its own row with its own message, wrapped around the
// getter's chain for an absent element.
TEST_F(GetConfigTest, EachMissingElementNamesItsRow) {
  // The innermost message for an absent element. The strings below wrap it as each kind of getter
  // does, so one expected row is the field's own prefix followed by the getter's chain.
  const std::string none = "the xpath failed match anything";
  const std::string str = none;
  // The unsigned fields are read through the signed 64-bit getter, and its name is part of the
  // message.
  const std::string uint = "error calling GetXpathInt64(): error fetching xpath as string: " + none;
  const std::string boolean = "error fetching string value via xpath: " + none;
  // Durations in Timers go through makeDurationField, whose message repeats the XPath expression;
  // APITimeout has the shorter text of the next constant.
  auto durationField = [&](const std::string& expr) {
    return "error parsing duration field with xpath: " + expr + " error: " + none;
  };
  const std::string duration = "error getting time duration field with xpath: " + none;
  // The word for the label is a parameter because the message for AbsenseHTTPTrap has "Lable" and
  // the other two have "Label". The comparison is exact, so the spelling counts.
  auto trapRows = [&](const std::string& s, const char* labelWord) {
    return std::vector<std::pair<At, std::string>>{
        {{"<" + s + ">", "URL"}, "error parsing URL for " + s + " with xpath: " + str},
        {{"<" + s + ">", "Timeout"}, "error parsing Timeout for " + s + " with xpath: " + uint},
        {{"<" + s + ">", "Label"},
         std::string("error parsing ") + labelWord + " for " + s + " with xpath: " + str},
        {{"<" + s + ">", "CheckCert"},
         "error parsing CheckCert for " + s + " with xpath: " + boolean},
        {{"<" + s + ">", "CACertsFile"},
         "error parsing CACertsFile for " + s + " with xpath: " + str},
    };
  };
  // The expected names can't be derived from the elements: SearchAPIPeriod is reported as
  // SearchPeriod, SearchTick as SearchTickPeriod, and TopLevelLog only as Logging. That is why
  // every row spells its message out.
  std::vector<std::pair<At, std::string>> rows = {
      {{"", "SwimlaneLatencyIngestion"},
       "error parsing SwimlaneLatencyIngestion from Features with xpath: " + boolean},
      {{"", "CanaryHistoryVisibility"},
       "error parsing CanaryHistoryVisibility from Features with xpath: " + boolean},
      {{"", "IngestionPeriod"},
       "error parsing IngestionPeriod from Timers with xpath: " +
           durationField("//Timers/IngestionPeriod")},
      {{"", "SearchAPIPeriod"}, "error parsing SearchPeriod from Timers with xpath: " + uint},
      {{"", "SearchTick"},
       "error parsing SearchTickPeriod from Timers with xpath: " +
           durationField("//Timers/SearchTick")},
      {{"", "SearchReceiveTick"},
       "error parsing SearchReceiveTick from Timers with xpath: " +
           durationField("//Timers/SearchReceiveTick")},
      {{"", "JitterMin"}, "error parsing JitterMin from Timers with xpath: " + uint},
      {{"", "JitterMax"}, "error parsing JitterMax from Timers with xpath: " + uint},
      {{"", "IngestionPool"}, "error parsing IngestionPool from Pools with xpath: " + uint},
      {{"", "LatencySearchPool"}, "error parsing LatencySearchPool from Pools with xpath: " + uint},
      {{"", "HistorySearchPool"}, "error parsing HistorySearchPool from Pools with xpath: " + uint},
      {{"", "LatencyIngestion"}, "error parsing LatencyIngestion from Pools with xpath: " + uint},
      {{"", "LogDirectory"}, "error parsing LogDirectory for Logging with xpath: " + str},
      {{"", "TopLevelLog"}, "error parsing Logging with xpath: " + str},
      {{"", "Rotation"}, "error parsing Rotation for Logging with xpath: " + str},
      {{"", "Retention"}, "error parsing Retention for Logging with xpath: " + str},
      {{"", "TopLogLevel"}, "error parsing TopLogLevel for Logging with xpath: " + str},
      {{"", "MaxIngestionLatencyCount"},
       "error parsing MaxIngestionLatencyCount for LatencyError with xpath: " + uint},
      {{"", "APIAppName"}, "error parsing APIAppName for TelvantaAPI with xpath: " + str},
      {{"", "APIURL"}, "error parsing APIURL for TelvantaAPI with xpath: " + str},
      {{"", "APIDebug"}, "error parsing APIDebug for TelvantaAPI with xpath: " + boolean},
      {{"", "APIDelay"}, "error parsing APIDelay for TelvantaAPI with xpath: " + uint},
      {{"", "APITimeout"}, "error parsing APITimeout for TelvantaAPI with xpath: " + duration},
  };
  for (auto& r : trapRows("AbsenseHTTPTrap", "Lable")) rows.push_back(r);
  for (auto& r : trapRows("LatencyHTTPTrap", "Label")) rows.push_back(r);
  for (auto& r : trapRows("HistoryHTTPTrap", "Label")) rows.push_back(r);
  // Swimlane messages name the account instead of the section and leave out "with xpath". The row
  // for CACertsFile has one layer more, from the step that reads the file's name.
  const std::string swim = "<Trap mon_acc=\"acct1\">";
  rows.insert(
      rows.end(),
      {
          {{swim, "URL"}, "error parsing URL for swimlane latency trap for acct1: " + str},
          {{swim, "Timeout"}, "error parsing Timeout for swimlane latency trap for acct1: " + uint},
          {{swim, "Label"}, "error parsing Label for swimlane latency trap for acct1: " + str},
          {{swim, "CheckCert"},
           "error parsing CheckCert for swimlane latency trap for acct1: " + boolean},
          {{swim, "CACertsFile"},
           "error parsing CACertsFile for swimlane latency trap for acct1: "
           "error parsing caFile string with xpath: " +
               none},
      });
  // The carbon target is used because removing SubmissionAddress fails only there; an httptrap
  // target loads without it.
  const std::string k3 = DetailOf("k3");
  // Adds one row for k3. The second argument is the wording of the message, which differs from the
  // element's name.
  auto detail = [&](const char* name, const char* what, const std::string& chain) {
    rows.push_back(
        {{k3, name}, std::string("error parsing ") + what + " for k3 with xpath: " + chain});
  };
  detail("BrokerCN", "ingestion broker cn", str);
  detail("IngestionType", "ingestion type", str);
  detail("StreamTagName", "stream tag name", str);
  detail("MonitoringAccount", "monitoring accouint", str);
  detail("BrokerName", "human readable name", str);
  detail("IngestionURL", "ingestion url", str);
  detail("SubmissionAddress", "submission address", str);
  detail("IngestionCheckCert", "check cert", boolean);
  detail("CACertsFile", "ca certs file", str);
  detail("IngestionTimeout", "ingestion timeout", uint);
  detail("TelvantaApiAuthToken", "auth token", str);

  // Each row removes its element from a fresh copy of baseDoc, so no other missing element can
  // account for the message.
  for (const auto& [at, want] : rows)
    EXPECT_EQ(Failure(Drop(baseDoc, at)), want) << at.section << " " << at.name;
}

// Each case gives the full message for one wrong value, doubled section, certificate file or key.
// Cases with two mistakes show which is reported first: the account is checked before the broker
// CN, and the CN before the broker's readable name.
TEST_F(GetConfigTest, BrokenValuesAndFiles) {
  auto certs = testkit::MakeCerts();
  // Readable, but with a private key and no certificate, so it gets past the reading step and
  // fails when the pool is filled.
  std::string keyOnly = dir.Write("key.pem", certs.server.keyPEM);
  // Never created, so it fails one step earlier, when the file is read.
  std::string missing = (dir.Path() / "missing.pem").string();
  const std::string k1 = DetailOf("k1");
  const std::string swim = "<Trap mon_acc=\"acct1\">";
  // The key is placed between apostrophes in the expression, so a'b gives [@key='a'b'], where the
  // string ends after the a and the rest can't be parsed. The Trap's mon_acc behaves the same way.
  const std::string predicate = "Invalid predicate";  // the XPath engine's words
  // Numbers are not trimmed: " 5 " and a number on a line of its own are invalid syntax.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, hence "out of range"
  // rather than a syntax error. A doubled section fails at its first element, because each getter
  // expects its expression to select a single string.
  struct {
    std::string doc;
    std::string want;
  } cases[] = {
      // Values in the wrong form.
      {Set(baseDoc, {"", "IngestionPeriod"}, "60"),
       "error parsing IngestionPeriod from Timers with xpath: error parsing duration from 60: "
       "error: missing unit in duration \"60\""},
      {Set(baseDoc, {"", "JitterMin"}, " 5 "),
       "error parsing JitterMin from Timers with xpath: error calling GetXpathInt64(): error "
       "parsing int: parsing \" 5 \": invalid syntax"},
      {Set(baseDoc, {"", "JitterMax"}, "\n200\n"),
       "error parsing JitterMax from Timers with xpath: error calling GetXpathInt64(): error "
       "parsing int: parsing \"\n200\n\": invalid syntax"},
      {Set(baseDoc, {"", "IngestionPool"}, "9223372036854775808"),
       "error parsing IngestionPool from Pools with xpath: error calling GetXpathInt64(): error "
       "parsing int: parsing \"9223372036854775808\": value out of range"},
      {Set(baseDoc, {"", "APIDebug"}, "yes"),
       "error parsing APIDebug for TelvantaAPI with xpath: field did not contain true or false"},
      {Set(baseDoc, {"", "APITimeout"}, "30"),
       "error parsing APITimeout for TelvantaAPI with xpath: error parsing duration string: "
       "missing unit in duration \"30\""},
      {Set(baseDoc, {"", "APIURL"}, "<![CDATA[http://x/]]>"),
       "error parsing APIURL for TelvantaAPI with xpath: error querying for xpath "
       "//TelvantaAPI/APIURL: failed to find TextNode inside ElementNode"},
      {Set(baseDoc, {"", "LogDirectory"}, "<!-- where -->/tmp"),
       "error parsing LogDirectory for Logging with xpath: error querying for xpath "
       "//Logging/LogDirectory: failed to find TextNode inside ElementNode"},
      {Set(baseDoc, {k1, "IngestionCheckCert"}, "1"),
       "error parsing check cert for k1 with xpath: field did not contain true or false"},
      // Sections twice, elements twice.
      {Replace(baseDoc, "<Timers>", Section(baseDoc, "Timers") + "<Timers>"),
       "error parsing IngestionPeriod from Timers with xpath: error parsing duration field with "
       "xpath: //Timers/IngestionPeriod error: this method expects to find a single string"},
      {Replace(baseDoc, "<Label>lat</Label>", "<Label>lat</Label><Label>lat</Label>"),
       "error parsing Label for LatencyHTTPTrap with xpath: this method expects to find a single "
       "string"},
      {Replace(baseDoc, "</IngestionList>", Section(baseDoc, "Detail") + "</IngestionList>"),
       "error parsing ingestion broker cn for k1 with xpath: this method expects to find a single "
       "string"},
      {Replace(baseDoc, "</SwimlaneIngestion>", Section(baseDoc, "Trap") + "</SwimlaneIngestion>"),
       "error parsing URL for swimlane latency trap for acct1: this method expects to find a "
       "single string"},
      // Certificate files.
      {Set(baseDoc, {"<AbsenseHTTPTrap>", "CACertsFile"}, missing),
       "error loading ca certs file for " + missing + ": error reading from ca certs file " +
           missing + ": No such file or directory"},
      {Set(baseDoc, {"<LatencyHTTPTrap>", "CACertsFile"}, keyOnly),
       "error loading ca certs file " + keyOnly + ": error appending ca cert data from " + keyOnly +
           " to pool"},
      {Set(baseDoc, {"<HistoryHTTPTrap>", "CACertsFile"}, missing),
       "error loading ca certs file " + missing + ": error reading from ca certs file " + missing +
           ": No such file or directory"},
      {Set(baseDoc, {swim, "CACertsFile"}, keyOnly),
       "error parsing CACertsFile for swimlane latency trap for acct1: error appending ca cert "
       "data from " +
           keyOnly + " to pool"},
      {Set(baseDoc, {k1, "CACertsFile"}, keyOnly), "error importing CA file " + keyOnly +
                                                       ": error appending ca cert data from " +
                                                       keyOnly + " to pool"},
      {Set(baseDoc, {k1, "CACertsFile"}, missing), "error importing CA file " + missing +
                                                       ": error reading from ca certs file " +
                                                       missing + ": No such file or directory"},
      // Keys and accounts.
      {Replace(baseDoc, k1, DetailOf("a'b")),
       "error parsing ingestion broker cn for a'b with xpath: error querying for xpath "
       "//IngestionList/Detail[@key='a'b']/BrokerCN: error querying for xpath "
       "//IngestionList/Detail[@key='a'b']/BrokerCN: " +
           predicate},
      {Replace(baseDoc, swim, "<Trap mon_acc=\"a'b\">"),
       "error parsing URL for swimlane latency trap for a'b: error querying for xpath "
       "//SwimlaneIngestion/Trap[@mon_acc='a'b']/URL: error querying for xpath "
       "//SwimlaneIngestion/Trap[@mon_acc='a'b']/URL: " +
           predicate},
      {Set(baseDoc, {k1, "IngestionType"}, "HTTPTRAP"),
       "httptrap and carbon are the only supported ingestion types"},
      // The type is checked before anything after it is read.
      {Drop(Set(baseDoc, {k1, "IngestionType"}, "trap"), {k1, "StreamTagName"}),
       "httptrap and carbon are the only supported ingestion types"},
      {Set(baseDoc, {k1, "MonitoringAccount"}, "acct 1"),
       "account name must not contain spaces: acct 1"},
      {Set(baseDoc, {k1, "BrokerCN"}, "edge 01"), "broker cn must not contain spaces: edge 01"},
      {Set(baseDoc, {k1, "BrokerName"}, "brk 1"),
       "broker human readable name must not contain spaces: brk 1"},
      {Set(Set(baseDoc, {k1, "BrokerName"}, "brk 1"), {k1, "MonitoringAccount"}, "acct 1"),
       "account name must not contain spaces: acct 1"},
      {Set(Set(baseDoc, {k1, "BrokerName"}, "brk 1"), {k1, "BrokerCN"}, "edge 01"),
       "broker cn must not contain spaces: edge 01"},
      {Replace(baseDoc, "</SwimlaneIngestion>",
               Replace(Section(baseDoc, "Trap"), "acct1", "acct9") + "</SwimlaneIngestion>"),
       "latency swimlane ingestion configured for non existent monitoring account: acct9"},
      {Set(Set(baseDoc, {k1, "MonitoringAccount"}, "Acct1"), {DetailOf("k3"), "MonitoringAccount"},
           "acct3"),
       "latency swimlane ingestion configured for non existent monitoring account: acct1"},
      // The first error in reading order wins.
      {Drop(Drop(baseDoc, {"", "JitterMax"}), {"", "IngestionPeriod"}),
       "error parsing IngestionPeriod from Timers with xpath: error parsing duration field with "
       "xpath: //Timers/IngestionPeriod error: the xpath failed match anything"},
      {Drop(Drop(baseDoc, {"", "APIURL"}), {k1, "BrokerCN"}),
       "error parsing APIURL for TelvantaAPI with xpath: the xpath failed match anything"},
      {"",
       "error parsing SwimlaneLatencyIngestion from Features with xpath: error fetching string "
       "value via xpath: the xpath failed match anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.doc), c.want);
}

// Two Details whose keys differ but whose joined fields do not.
TEST_F(GetConfigTest, OverlappingBrokers) {
  // The duplicate check joins the fields with colons. The first Detail has key "a:b" and CN "c",
  // which join to "a:b:c". The key is replaced first, as Set then looks for the section under its
  // new key.
  std::string doc =
      Set(Replace(baseDoc, DetailOf("k1"), DetailOf("a:b")), {DetailOf("a:b"), "BrokerCN"}, "c");
  // Key "a" and CN "b:c" also join to "a:b:c". The closing quote in the searched tag keeps key "a"
  // from matching the Detail with key "a:b".
  doc = Set(Replace(doc, DetailOf("k2"), DetailOf("a")), {DetailOf("a"), "BrokerCN"}, "b:c");
  // k2 starts with acct2 and brk2; both must equal k1's values, or the joined texts would still
  // differ at their ends.
  doc = Set(Set(doc, {DetailOf("a"), "MonitoringAccount"}, "acct1"), {DetailOf("a"), "BrokerName"},
            "brk1");
  EXPECT_EQ(Failure(doc), "found overlapping broker definitions for: a:b:c:httptrap:brk1:acct1");
}

// Each document here must load, and its check then looks at the fields the edit touches. Together
// the cases mark what the loader leaves alone: elements behind a switch that is off, log settings,
// the order and depth of sections, and the order of the jitter bounds.
TEST_F(GetConfigTest, LoadsWhatTheFormatAllows) {
  // Mixed case, so this also shows that "False" is accepted.
  std::string historyOff = Set(baseDoc, {"", "CanaryHistoryVisibility"}, "False");
  std::string swimOff = Set(baseDoc, {"", "SwimlaneLatencyIngestion"}, "false");
  // Only a space is refused in an account name, so one with a tab loads, and a key may even
  // contain a space. With history off, a search period of 45 and a pool of 0 pass, though both
  // would be refused with it on.
  struct {
    const char* name;
    std::string doc;
    // Runs only after a successful load, so it may use the record freely.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"history off, its elements absent",
       Drop(Drop(Drop(historyOff, {"", "SearchAPIPeriod"}), {"", "HistorySearchPool"}),
            {"", "HistoryHTTPTrap"}),
       [](const Config& c) {
         // The elements are not read with history off, so the number keeps its zero and the range
         // checks for it are skipped as well.
         EXPECT_EQ(c.Timers.SearchAPIPeriod, 0u);
         EXPECT_EQ(c.Pools.HistorySearchPool, 0u);
         EXPECT_EQ(c.HistoryHTTPTrap.URL, "");
         EXPECT_EQ(c.HistoryHTTPTrap.Timeout, 0u);
         // The pool is set even for a trap section that was not read, so its users need not expect
         // null.
         ASSERT_TRUE(c.HistoryHTTPTrap.CACertsPool);
         EXPECT_TRUE(c.HistoryHTTPTrap.CACertsPool->IsSystem());
       }},
      {"history off, its values unusable",
       Set(Set(historyOff, {"", "SearchAPIPeriod"}, "45"), {"", "HistorySearchPool"}, "0"),
       [](const Config& c) { EXPECT_EQ(c.Timers.SearchAPIPeriod, 0u); }},
      {"swimlanes off, the section broken and unmatched",
       Drop(Set(swimOff, {"<Trap mon_acc=\"acct1\">", "Timeout"}, "x"),
            {"<Trap mon_acc=\"acct1\">", "URL"}),
       [](const Config& c) { EXPECT_TRUE(c.SwimlaneIngestion.empty()); }},
      {"no ingestion list, no swimlanes",
       Drop(Drop(swimOff, {"", "IngestionList"}), {"", "SwimlaneIngestion"}),
       [](const Config& c) { EXPECT_TRUE(c.IngestionList.empty()); }},
      {"values the log and run phase judge",
       Set(Set(Set(baseDoc, {"", "TopLogLevel"}, "ERROR"), {"", "Rotation"}, "1d"),
           {"", "Retention"}, "1m"),
       [](const Config& c) {
         // These come through exactly as written; the loader does not judge them.
         EXPECT_EQ(c.Logging.TopLogLevel, "ERROR");
         EXPECT_EQ(c.Logging.Rotation, "1d");
         EXPECT_EQ(c.Logging.Retention, "1m");
       }},
      {"log directory ending in a slash", Set(baseDoc, {"", "LogDirectory"}, "/var/log/mon/"),
       [](const Config& c) { EXPECT_EQ(c.Logging.TopLevelLog, "/var/log/mon//mon.log"); }},
      {"empty log directory", Set(baseDoc, {"", "LogDirectory"}, ""),
       [](const Config& c) { EXPECT_EQ(c.Logging.TopLevelLog, "/mon.log"); }},
      {"httptrap without SubmissionAddress, carbon with an empty one",
       Set(baseDoc, {DetailOf("k3"), "SubmissionAddress"}, ""),
       [](const Config& c) { EXPECT_EQ(c.IngestionList[2].SubmissionAddress, ""); }},
      {"httptrap ignores its SubmissionAddress",
       Replace(baseDoc, "<IngestionURL>http://127.0.0.1:1/canary1</IngestionURL>",
               "<IngestionURL>u</IngestionURL><SubmissionAddress>s</SubmissionAddress>"),
       [](const Config& c) { EXPECT_EQ(c.IngestionList[0].SubmissionAddress, ""); }},
      {"a key with a space, an account with a tab",
       Set(Replace(swimOff, DetailOf("k2"), DetailOf("k 2")),
           {DetailOf("k 2"), "MonitoringAccount"}, "acct\t2"),
       [](const Config& c) { EXPECT_EQ(c.IngestionList[1].MonitorAccount, "acct\t2"); }},
      {"sections in another order, deeper",
       Replace(Replace(baseDoc, Section(baseDoc, "Timers"), ""), "</IngestionList>",
               "</IngestionList><more><deeper>" + Section(baseDoc, "Timers") + "</deeper></more>"),
       [](const Config& c) { EXPECT_EQ(c.Timers.JitterMax, 200u); }},
      {"details in file order", Replace(baseDoc, Section(baseDoc, "Detail"), ""),
       [](const Config& c) {
         // Removing the first Detail takes away k1. k3 still has acct1, so the swimlane keeps its
         // account and the load succeeds.
         ASSERT_EQ(c.IngestionList.size(), 2u);
         EXPECT_EQ(c.IngestionList[0].BrokerCN, "cn2");
         EXPECT_EQ(c.IngestionList[1].BrokerCN, "cn3");
       }},
      {"a detail without key and a trap without account are ignored",
       Replace(Replace(baseDoc, "</IngestionList>",
                       "<Detail><BrokerCN>x</BrokerCN></Detail></IngestionList>"),
               "</SwimlaneIngestion>", "<Trap><URL>x</URL></Trap></SwimlaneIngestion>"),
       [](const Config& c) {
         // Still the three targets and one swimlane of baseDoc: entries without the identifying
         // attribute are not counted and cause no error, although they lack nearly every element.
         EXPECT_EQ(c.IngestionList.size(), 3u);
         EXPECT_EQ(c.SwimlaneIngestion.size(), 1u);
       }},
      {"equal jitter bounds, and reversed ones",
       Set(Set(baseDoc, {"", "JitterMin"}, "200"), {"", "JitterMax"}, "200"),
       [](const Config& c) { EXPECT_EQ(c.Timers.JitterMin, c.Timers.JitterMax); }},
      {"reversed jitter bounds", Set(baseDoc, {"", "JitterMin"}, "300"),
       [](const Config& c) { EXPECT_EQ(c.Timers.JitterMin, 300u); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure inside the check, which otherwise would show only a line
    // of a lambda.
    SCOPED_TRACE(c.name);
    auto got = Load(c.doc);
    ASSERT_TRUE(got) << got.error();
    c.check(*got);
  }
}

// Puts a CA file at one trap, one swimlane and one target, the three kinds of place that take
// CACertsFile, and leaves the rest on the system roots.
TEST_F(GetConfigTest, CertificateFilesMakeTheirOwnPools) {
  auto certs = testkit::MakeCerts();
  std::string ca = dir.Write("ca.pem", certs.caPEM);
  std::string doc = Set(baseDoc, {"<LatencyHTTPTrap>", "CACertsFile"}, ca);
  // The swimlane and the target read the name through code with messages of their own, so each
  // needs its own edit here.
  doc = Set(doc, {"<Trap mon_acc=\"acct1\">", "CACertsFile"}, ca);
  doc = Set(doc, {DetailOf("k2"), "CACertsFile"}, ca);
  auto got = Load(doc);
  ASSERT_TRUE(got) << got.error();
  for (const auto& pool :
       {got->LatencyHTTPTrap.CACertsPool, got->SwimlaneIngestion[0].HTTPTrap.CACertsPool,
        got->IngestionList[1].CACertsPool}) {
    ASSERT_TRUE(pool);
    EXPECT_FALSE(pool->IsSystem());
    // The file holds one certificate, and nothing from the system roots is added to it.
    EXPECT_EQ(pool->Count(), 1);
  }
  // k1 has no file of its own, and the one given to k2 must not spread to it.
  EXPECT_TRUE(got->IngestionList[0].CACertsPool->IsSystem());
}

// Equal pointers show that a file named several times in one document is turned into a pool once;
// a different file, or a second load, gives a different pool.
TEST_F(GetConfigTest, OneFileMakesOnePoolPerLoad) {
  auto certs = testkit::MakeCerts();
  auto other = testkit::MakeCerts();
  std::string ca = dir.Write("ca.pem", certs.caPEM);
  // Holds two certificates, one of them the same as in ca.pem. The pools must still differ, as
  // sharing goes by file and not by content, and the count of 2 tells them apart.
  std::string ca2 = dir.Write("ca2.pem", other.caPEM + certs.caPEM);
  std::string doc = Set(baseDoc, {"<LatencyHTTPTrap>", "CACertsFile"}, ca);
  doc = Set(doc, {"<Trap mon_acc=\"acct1\">", "CACertsFile"}, ca);
  doc = Set(doc, {DetailOf("k1"), "CACertsFile"}, ca);
  doc = Set(doc, {DetailOf("k2"), "CACertsFile"}, ca2);
  doc = Set(doc, {DetailOf("k3"), "CACertsFile"}, ca);
  auto got = Load(doc);
  ASSERT_TRUE(got) << got.error();
  // A reference into got, which therefore must not be assigned again below. The second load goes
  // into its own variable for that reason, and the first pool stays alive, so its address can't be
  // taken by the new one.
  const auto& shared = got->IngestionList[0].CACertsPool;
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Count(), 1);
  // Compares the pointers, not the contents: two equal pools built separately would fail here.
  EXPECT_EQ(got->IngestionList[2].CACertsPool, shared);
  EXPECT_EQ(got->LatencyHTTPTrap.CACertsPool, shared);
  EXPECT_EQ(got->SwimlaneIngestion[0].HTTPTrap.CACertsPool, shared);
  EXPECT_NE(got->IngestionList[1].CACertsPool, shared) << "another file, another pool";
  EXPECT_EQ(got->IngestionList[1].CACertsPool->Count(), 2);

  // A second load reads the file again: a changed file is seen.
  dir.Write("ca.pem", other.caPEM + certs.caPEM);
  // The same document with the same paths; only the content of ca.pem has changed since the first
  // load.
  auto again = Load(doc);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->IngestionList[0].CACertsPool, shared);
  // Two certificates now, where the first load found one, so the sharing does not outlive a single
  // call of GetConfig.
  EXPECT_EQ(again->IngestionList[0].CACertsPool->Count(), 2);
}

TEST_F(GetConfigTest, FileErrors) {
  // Never written, so opening it fails before any XML is parsed.
  std::string missing = (dir.Path() / "none.xml").string();
  auto got = GetConfig(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "error getting xmlwrap: error opening " + missing + ": No such file or directory");
  // Features is left open when conf closes, which makes the XML malformed.
  std::string path = dir.Write("bad.xml", "<conf><Features></conf>");
  got = GetConfig(path);
  ASSERT_FALSE(got);
  // Only the part up to the line number is compared; the parser's own wording after it is left
  // open. A shorter message gives a shorter substr and so fails the comparison without throwing.
  std::string prefix = "error getting xmlwrap: error parsing " + path + ": line 1: ";
  EXPECT_EQ(got.error().Text().substr(0, prefix.size()), prefix);
}

// Values that read well but would stall or crash the service are refused, after everything
// else has been read, naming the element and the value.
TEST_F(GetConfigTest, RefusesUnusableValues) {
  // The limits are part of the message, so changing the allowed range means changing this text and
  // the bounds tried at the end of the test.
  const std::string pools = " in Pools must be between 1 and 10000: ";
  // "-1" is read as a signed number and kept as an unsigned one, so it becomes 2^64 - 1 =
  // 18446744073709551615 and fails the upper limit. A bare "0" is a valid duration although "60"
  // lacks a unit. The sign is checked before the 1ms minimum, so 0 and -5s are called not
  // positive, while 500us and 999999ns are called too short and are printed in microseconds.
  struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {Set(baseDoc, {"", "IngestionPool"}, "0"), "IngestionPool" + pools + "0"},
      {Set(baseDoc, {"", "IngestionPool"}, "-1"), "IngestionPool" + pools + "18446744073709551615"},
      {Set(baseDoc, {"", "LatencySearchPool"}, "10001"), "LatencySearchPool" + pools + "10001"},
      {Set(baseDoc, {"", "HistorySearchPool"}, "0"), "HistorySearchPool" + pools + "0"},
      {Set(baseDoc, {"", "LatencyIngestion"}, "0"), "LatencyIngestion" + pools + "0"},
      {Set(baseDoc, {"", "IngestionPeriod"}, "0"),
       "IngestionPeriod in Timers must be positive: 0s"},
      {Set(baseDoc, {"", "SearchTick"}, "-5s"), "SearchTick in Timers must be positive: -5s"},
      {Set(baseDoc, {"", "SearchReceiveTick"}, "0s"),
       "SearchReceiveTick in Timers must be positive: 0s"},
      {Set(baseDoc, {"", "SearchTick"}, "500us"),
       "SearchTick in Timers must be at least 1ms: 500\xC2\xB5s"},
      {Set(baseDoc, {"", "SearchReceiveTick"}, "999999ns"),
       "SearchReceiveTick in Timers must be at least 1ms: 999.999\xC2\xB5s"},
      {Set(baseDoc, {"", "SearchAPIPeriod"}, "45"),
       "SearchAPIPeriod in Timers must be one of 10, 60, 300, 1800, 10800, 86400: 45"},
      // Values sent as headers: a control character would end the header early.
      {Set(baseDoc, {"", "APIAppName"}, "app&#13;&#10;X-Injected: yes"),
       "APIAppName in TelvantaAPI must not contain control characters"},
      {Set(baseDoc, {"", "APIAppName"}, "app&#9;"),
       "APIAppName in TelvantaAPI must not contain control characters"},
      {Set(baseDoc, {DetailOf("k3"), "TelvantaApiAuthToken"}, "tok&#13;&#10;X-Injected: yes"),
       "TelvantaApiAuthToken for k3 must not contain control characters"},
      {Set(baseDoc, {DetailOf("k1"), "TelvantaApiAuthToken"}, "tok&#10;"),
       "TelvantaApiAuthToken for k1 must not contain control characters"},
      {Set(baseDoc, {DetailOf("k1"), "TelvantaApiAuthToken"}, "tok&#127;"),
       "TelvantaApiAuthToken for k1 must not contain control characters"},
      // In reading order among themselves...
      {Set(Set(baseDoc, {"", "LatencyIngestion"}, "0"), {"", "SearchTick"}, "0"),
       "SearchTick in Timers must be positive: 0s"},
      // ...and only once every reading error has had its turn.
      {Drop(Set(baseDoc, {"", "IngestionPool"}, "0"), {DetailOf("k3"), "BrokerCN"}),
       "error parsing ingestion broker cn for k3 with xpath: the xpath failed match anything"},
      {Set(Set(Set(baseDoc, {"", "IngestionPool"}, "0"), {DetailOf("k1"), "MonitoringAccount"},
               "x"),
           {DetailOf("k3"), "MonitoringAccount"}, "y"),
       "latency swimlane ingestion configured for non existent monitoring account: acct1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.doc), c.want);
  // Both ends of the range belong to it: 0 and 10001 are refused above, while 1 and 10000 load.
  for (const char* ok : {"1", "10000"})
    EXPECT_EQ(Failure(Set(baseDoc, {"", "IngestionPool"}, ok)), "loaded") << ok;
  // Exactly 1ms is enough for either tick; 999999ns, one nanosecond less, is refused above.
  EXPECT_EQ(Failure(Set(Set(baseDoc, {"", "SearchTick"}, "1ms"), {"", "SearchReceiveTick"}, "1ms")),
            "loaded");
  // The sixth accepted period, 300, is the one in baseDoc and so is covered by every document that
  // loads with history on.
  for (const char* ok : {"10", "60", "1800", "10800", "86400"})
    EXPECT_EQ(Failure(Set(baseDoc, {"", "SearchAPIPeriod"}, ok)), "loaded") << ok;
  // Spaces and any other printable text, UTF-8 included, stay allowed.
  for (const char* ok : {"my app/1.0 (ops)", "caf\xC3\xA9", ""})
    EXPECT_EQ(Failure(Set(baseDoc, {"", "APIAppName"}, ok)), "loaded") << ok;
}

// The Metrics section is optional. Present, it must hold one ListenAddress of an IPv4 address
// and a port, checked while the file is read (so -configtest reports it).
TEST_F(GetConfigTest, MetricsSection) {
  // Puts the section last in the document, just before the root closes.
  auto with = [](const std::string& section) {
    return Replace(baseDoc, "</conf>", section + "\n</conf>");
  };
  // Has line breaks and spaces around the element, as a hand-written file would. The cases that
  // use with directly leave that text out, so both layouts are tried.
  auto listen = [&](const std::string& addr) {
    return with("<Metrics>\n  <ListenAddress>" + addr + "</ListenAddress>\n</Metrics>");
  };

  auto off = Load(baseDoc);
  ASSERT_TRUE(off) << off.error();
  // The absence of the section is what switches the endpoint off; there is no separate switch.
  EXPECT_FALSE(off->Metrics.Enabled);

  struct {
    std::string doc;
    std::string host;
    int port;
  } good[] = {
      {listen("127.0.0.1:9464"), "127.0.0.1", 9464},
      {listen("0.0.0.0:1"), "0.0.0.0", 1},
      {listen("10.1.2.3:65535"), "10.1.2.3", 65535},
      {listen("223.255.255.255:9464"), "223.255.255.255", 9464},  // the last before multicast
      {listen("240.0.0.1:9464"), "240.0.0.1", 9464},
      {listen("127.0.0.1:09464"), "127.0.0.1", 9464},
      // No text before the first child element, and a comment before it.
      {with("<Metrics><ListenAddress>127.0.0.1:80</ListenAddress></Metrics>"), "127.0.0.1", 80},
      {with("<Metrics><!-- c --><ListenAddress>127.0.0.2:81</ListenAddress></Metrics>"),
       "127.0.0.2", 81},
  };
  for (const auto& g : good) {
    auto got = Load(g.doc);
    ASSERT_TRUE(got) << got.error() << "\n" << g.doc;
    EXPECT_TRUE(got->Metrics.Enabled);
    EXPECT_EQ(got->Metrics.Host, g.host);
    EXPECT_EQ(got->Metrics.Port, g.port);
  }

  // The same text serves for an empty section and for one whose element name is misspelt: once
  // Metrics is present, its address is required.
  const std::string missing =
      "error parsing ListenAddress for Metrics with xpath: the xpath failed match anything";
  const std::string bad = "error parsing ListenAddress for Metrics: ";
  // Used when the part before the port is not four plain numbers, or when there is no port at all.
  // The whole text is quoted, so stray spaces can be seen.
  auto notAddr = [&](const std::string& text) {
    return bad + "\"" + text + "\" is not an IPv4 address and a port, such as 127.0.0.1:9464";
  };
  auto notPort = [&](const std::string& port, const std::string& text) {
    return bad + "port \"" + port + "\" in \"" + text + "\" is not between 1 and 65535";
  };
  // Spaces are not trimmed, and where one stands decides the message: in front it spoils the
  // address, at the end it spoils the port "9464 ". The last two cases fix the place in the order:
  // a fault in the ingestion list is reported before a bad address, and a bad address before a
  // pool size of 0.
  struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {with("<Metrics/>"), missing},
      {with("<Metrics><ListenAdress>127.0.0.1:9464</ListenAdress></Metrics>"), missing},
      {with("<Metrics><ListenAddress>127.0.0.1:1</ListenAddress>"
            "<ListenAddress>127.0.0.1:2</ListenAddress></Metrics>"),
       "error parsing ListenAddress for Metrics with xpath: this method expects to find a single "
       "string"},
      {listen(""), notAddr("")},
      {listen("9464"), notAddr("9464")},
      {listen("127.0.0.1"), notAddr("127.0.0.1")},
      {listen("localhost:9464"), notAddr("localhost:9464")},
      {listen("[::1]:9464"), notAddr("[::1]:9464")},
      {listen("256.0.0.1:9464"), notAddr("256.0.0.1:9464")},
      {listen("127.1:9464"), notAddr("127.1:9464")},
      {listen(" 127.0.0.1:9464"), notAddr(" 127.0.0.1:9464")},
      {listen("255.255.255.255:9464"),
       bad + "\"255.255.255.255:9464\" is a broadcast or multicast address; listen on one of "
             "this machine's"},
      {listen("224.0.0.1:9464"),
       bad + "\"224.0.0.1:9464\" is a broadcast or multicast address; listen on one of this "
             "machine's"},
      {listen("239.255.255.250:1900"),
       bad + "\"239.255.255.250:1900\" is a broadcast or multicast address; listen on one of "
             "this machine's"},
      {listen("127.0.0.1:"), notPort("", "127.0.0.1:")},
      {listen("127.0.0.1:0"), notPort("0", "127.0.0.1:0")},
      {listen("127.0.0.1:65536"), notPort("65536", "127.0.0.1:65536")},
      {listen("127.0.0.1:123456"), notPort("123456", "127.0.0.1:123456")},
      {listen("127.0.0.1:-1"), notPort("-1", "127.0.0.1:-1")},
      {listen("127.0.0.1:94x4"), notPort("94x4", "127.0.0.1:94x4")},
      {listen("127.0.0.1:9464 "), notPort("9464 ", "127.0.0.1:9464 ")},
      // Read after the ingestion list, before the checks of usable values.
      {Drop(listen("x"), {DetailOf("k3"), "BrokerCN"}),
       "error parsing ingestion broker cn for k3 with xpath: the xpath failed match anything"},
      {Set(listen("x"), {"", "IngestionPool"}, "0"), notAddr("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(Failure(c.doc), c.want) << c.doc;
}

// StatusPage in the Metrics section is an optional boolean, off when absent.
TEST_F(GetConfigTest, MetricsStatusPage) {
  // The address is valid in each document, so only the text after it can decide the outcome.
  auto with = [](const std::string& inside) {
    return Replace(
        baseDoc, "</conf>",
        "<Metrics><ListenAddress>127.0.0.1:9464</ListenAddress>" + inside + "</Metrics>\n</conf>");
  };
  // The first case leaves the element out and expects false; the last shows that a comment in
  // front of it does not hide it.
  struct {
    std::string inside;
    bool want;
  } good[] = {{"", false},
              {"<StatusPage>true</StatusPage>", true},
              {"<StatusPage>TRUE</StatusPage>", true},
              {"<StatusPage>false</StatusPage>", false},
              {"<!-- c --><StatusPage>True</StatusPage>", true}};
  for (const auto& g : good) {
    auto got = Load(with(g.inside));
    ASSERT_TRUE(got) << got.error() << "\n" << g.inside;
    EXPECT_TRUE(got->Metrics.Enabled);
    EXPECT_EQ(got->Metrics.StatusPage, g.want) << g.inside;
  }
  const std::string msg = "error parsing StatusPage for Metrics with xpath: ";
  // An empty element is not an absent one: it is read as a value that is neither true nor false
  // and fails. Two elements fail even when they agree.
  struct {
    std::string inside, want;
  } bad[] = {
      {"<StatusPage>yes</StatusPage>", msg + "field did not contain true or false"},
      {"<StatusPage/>", msg + "field did not contain true or false"},
      {"<StatusPage>true</StatusPage><StatusPage>true</StatusPage>",
       msg + "error fetching string value via xpath: this method expects to find a single string"},
  };
  for (const auto& b : bad) EXPECT_EQ(Failure(with(b.inside)), b.want) << b.inside;
  // As the tests' writer puts it.
  testkit::ConfigXML written;
  // Starts from the writer's defaults instead of baseDoc, so this checks that the section as
  // ConfigXML writes it, with its own layout and position, can be read.
  written.metricsListen = "127.0.0.1:9464";
  written.statusPage = "true";
  auto fromWriter = Load(written.Text());
  ASSERT_TRUE(fromWriter) << fromWriter.error() << "\n" << written.Text();
  EXPECT_TRUE(fromWriter->Metrics.StatusPage);
  // Outside the section it is nothing of the endpoint's.
  auto outside = Load(Replace(baseDoc, "</conf>", "<StatusPage>true</StatusPage>\n</conf>"));
  // The element stands directly under the root here, so the load succeeds and ignores it; the
  // value counts only inside Metrics.
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_FALSE(outside->Metrics.Enabled);
  EXPECT_FALSE(outside->Metrics.StatusPage);
}

// Every kind's word reads back as that kind, and only the exact word does.
TEST(IngestionKinds, WordsReadBack) {
  // Walks the table of words, so a kind added there is tested without a change here.
  for (std::size_t i = 0; i < IngestionKindWords.size(); ++i) {
    // The position in the table is taken as the enum's value, so the words have to stand in the
    // order of the enum.
    auto kind = static_cast<IngestionKind>(i);
    EXPECT_EQ(ParseIngestionKind(IngestionTypeName(kind)), kind) << IngestionKindWords[i];
  }
  // The loop would pass even with the two words swapped, because it only goes there and back.
  // These lines tie each kind to the word used in the configuration file.
  EXPECT_EQ(IngestionTypeName(IngestionKind::HTTPTrap), "httptrap");
  EXPECT_EQ(IngestionTypeName(IngestionKind::Carbon), "carbon");
  // No folding of case, no trimming and no match on part of a word.
  for (const char* word : {"Carbon", "HTTPTRAP", "", "carbon ", "trap"})
    EXPECT_EQ(ParseIngestionKind(word), std::nullopt) << word;
}

// Loads the example file itself, whose path has to come from the build as a macro. No fixture is
// needed, since nothing is written.
TEST(ExampleConfig, Loads) {
  auto got = GetConfig(CORVANE_EXAMPLE_CONFIG);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->Features.SwimlaneLatencyIngestion);
  EXPECT_TRUE(got->Features.CanaryHistoryVisibility);
  EXPECT_EQ(got->Logging.LogDirectory, "/var/log/corvane");
  // Collected over the whole list, so the example has to show at least one target of each kind, in
  // whatever order.
  bool carbon = false, trap = false;
  for (const auto& d : got->IngestionList) {
    carbon |= d.IngestionType == IngestionKind::Carbon;
    trap |= d.IngestionType == IngestionKind::HTTPTrap;
  }
  EXPECT_TRUE(carbon && trap);
  // Also keeps the swimlane loop below from passing on an empty list; the check of both kinds
  // above does the same for the ingestion list.
  EXPECT_FALSE(got->SwimlaneIngestion.empty());
  // Operators copy the example: it checks every certificate.
  EXPECT_TRUE(got->AbsenseHTTPTrap.CheckCert);
  EXPECT_TRUE(got->LatencyHTTPTrap.CheckCert);
  EXPECT_TRUE(got->HistoryHTTPTrap.CheckCert);
  for (const auto& s : got->SwimlaneIngestion)
    EXPECT_TRUE(s.HTTPTrap.CheckCert) << s.MonitoringAccount;
  for (const auto& d : got->IngestionList) EXPECT_TRUE(d.IngestionCheckCert) << d.BrokerCN;
}

}  // namespace
}  // namespace corvane::configfile
