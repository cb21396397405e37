/*
 * Checks the getters of XMLWrap against small documents written to a temporary directory, plus a
 * few devices and pipes. One group of tests compares results with fixed tables: outcome turns a
 * value or an error into a single string, so a row needs only an expression and the expected text.
 * The other group asks the same question in two spellings, one that the lookup tables can answer
 * and one that goes to libxml2's XPath engine, and requires equal outcomes. Those tests put many
 * questions to one XMLWrap, because its tables are filled by earlier questions and must not
 * disturb later answers.
 */
#include "xmlwrap/xmlwrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "testkit/certs.h"
#include "testkit/testkit.h"

namespace corvane::xmlwrap {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so each test has its own directory and
// file names such as doc.xml can repeat between tests.
class XMLWrapTest : public ::testing::Test {
 protected:
  XMLWrap Load(const std::string& text) {
    auto w = NewXMLWrap(dir.Write("doc.xml", text));
    if (!w) ADD_FAILURE() << w.error();
    // XMLWrap can be moved but not copied, so the value has to be moved out of the local Result.
    return std::move(*w);
  }
  testkit::TempDir dir;
};

// Text to report for a getter's outcome, so that values and errors share one table column.
template <typename T>
std::string outcome(const Result<T>& r) {
  // Errors get the prefix "error: ", while strings are put in angle brackets. An empty text is
  // then visible as "<>", and a text that happens to read like an error cannot be mistaken for
  // one.
  if (!r) return "error: " + r.error().Text();
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // The outer brackets separate no match, "[]", from one match with an empty text, "[<>]".
    std::string s = "[";
    for (const auto& v : *r) s += "<" + v + ">";
    return s + "]";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::to_string(r->count()) + "ns";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "<" + *r + ">";
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const CertPool>>) {
    // A system pool is named rather than counted, because its size depends on the machine that
    // runs the test.
    return (*r)->IsSystem() ? "system pool" : fmt::format("pool of {}", (*r)->Count());
  } else {
    // Integers and bool end up here. fmt prints a bool as true or false, so the input "tRuE" is
    // expected back as "true".
    return fmt::format("{}", *r);
  }
}

TEST_F(XMLWrapTest, TextOfNodes) {
  // The elements differ in what their first child is. Interrupted holds text, a comment and text,
  // so only "ab" counts; Commented starts with the comment and Cdata with a CDATA node, so both
  // fail although they contain an x. In Entity the references become part of the one text node:
  // &amp; gives & and &#65; gives A, hence "a&bA".
  XMLWrap w = Load(
      "<?xml version=\"1.0\"?>\n"
      "<root>\n"
      "  <Empty/><EmptyPair></EmptyPair>\n"
      "  <Spaced> 5 </Spaced>\n"
      "  <Cdata><![CDATA[x]]></Cdata>\n"
      "  <Commented><!-- c -->x</Commented>\n"
      "  <Interrupted>ab<!-- c -->cd</Interrupted>\n"
      "  <Child><x>1</x></Child>\n"
      "  <Entity>a&amp;b&#65;</Entity>\n"
      "  <Attr k=\"\" v=\"x&amp;y\"/>\n"
      "  <Twice>1</Twice><Twice>2</Twice>\n"
      "  <List><i>a</i><i/><i>c</i></List>\n"
      "</root>\n");
  // GetXpathString puts "error querying for xpath <expr>: " before an error of the slice lookup. A
  // compile error already carries that prefix from below, so "//List[" shows it twice, while
  // "//Cdata" shows it once. Finding no node or two nodes is reported without the expression.
  struct {
    const char* expr;
    std::string want;
  } cases[] = {
      {"//Empty", "<>"},
      {"//EmptyPair", "<>"},
      {"//Spaced", "< 5 >"},
      {"//Interrupted", "<ab>"},
      {"//Entity", "<a&bA>"},
      {"//Attr/@k", "<>"},
      {"//Attr/@v", "<x&y>"},
      {"//Spaced/text()", "< 5 >"},
      {"//Cdata",
       "error: error querying for xpath //Cdata: failed to find TextNode inside ElementNode"},
      {"//Commented",
       "error: error querying for xpath //Commented: failed to find TextNode inside ElementNode"},
      {"//Child",
       "error: error querying for xpath //Child: failed to find TextNode inside ElementNode"},
      {"//Twice", "error: this method expects to find a single string"},
      {"//Missing", "error: the xpath failed match anything"},
      {"//root/Missing", "error: the xpath failed match anything"},
      {"//Attr/@missing", "error: the xpath failed match anything"},
      {"//List[",
       "error: error querying for xpath //List[: error querying for xpath //List[: Invalid "
       "expression"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(w.GetXpathString(c.expr)), c.want) << c.expr;
  }
  EXPECT_EQ(outcome(w.GetXpathStringSlice("//List/i")), "[<a><><c>]");
  EXPECT_EQ(outcome(w.GetXpathStringSlice("//Nothing")), "[]");
  // A union comes back in document order, not in the order of its operands: Empty stands before
  // the two Twice elements, so its empty text is first.
  EXPECT_EQ(outcome(w.GetXpathStringSlice("//Twice | //Empty")), "[<><1><2>]");
  // The same failure as in the table above, but without the expression in front, since the slice
  // getter does not add it for a text failure.
  EXPECT_EQ(outcome(w.GetXpathStringSlice("//Cdata")),
            "error: failed to find TextNode inside ElementNode");
  // count() is a valid expression that yields a number, so it compiles and is refused only when
  // its result turns out not to be a node set.
  EXPECT_EQ(outcome(w.GetXpathStringSlice("count(//i)")),
            "error: error querying for xpath count(//i): the expression does not select nodes");
}

TEST_F(XMLWrapTest, TypedGetters) {
  // The integers sit at the edges: i8 is -2^63, the lowest signed value, and i3 is 2^63, one above
  // the highest. In b7 the bytes C5 BF are U+017F, the long s, which matches s when case is folded
  // the Unicode way. The literal is split after them because a hex escape takes every hex digit
  // that follows, and the e would be read as part of it.
  XMLWrap w = Load(
      "<r>"
      "<i1>007</i1><i2>-1</i2><i3>9223372036854775808</i3><i4>1_000</i4><i5> 5 </i5><i6/>"
      "<i7>+42</i7><i8>-9223372036854775808</i8>"
      "<b1>tRuE</b1><b2>FALSE</b2><b3>yes</b3><b4>1</b4><b5> true</b5><b6/><b7>fal\xC5\xBF"
      "e</b7>"
      "<d1>1h30m</d1><d2>.5s</d2><d3>90</d3><d4>-5s</d4><d5>0</d5><d6/><d7>1d</d7>"
      "</r>");
  // GetXpathUint64 goes through the signed reader, which explains two rows: -1 becomes 2^64-1 =
  // 18446744073709551615, and 2^63 is out of range although it would fit in 64 unsigned bits. Its
  // errors name GetXpathInt64() for the same reason.
  struct {
    const char* expr;
    // The rows use generic lambdas, each with its own type; std::function gives them one type so
    // that they fit in one array.
    std::function<std::string(const XMLWrap&, const std::string&)> get;
    std::string want;
  } cases[] = {
      {"//i1", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); }, "7"},
      {"//i7", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); }, "42"},
      {"//i8", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); },
       "-9223372036854775808"},
      {"//i2", [](auto& w, auto& e) { return outcome(w.GetXpathUint64(e)); },
       "18446744073709551615"},
      {"//i3", [](auto& w, auto& e) { return outcome(w.GetXpathUint64(e)); },
       "error: error calling GetXpathInt64(): error parsing int: parsing "
       "\"9223372036854775808\": value out of range"},
      {"//i4", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); },
       "error: error parsing int: parsing \"1_000\": invalid syntax"},
      {"//i5", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); },
       "error: error parsing int: parsing \" 5 \": invalid syntax"},
      {"//i6", [](auto& w, auto& e) { return outcome(w.GetXpathInt64(e)); },
       "error: error parsing int: parsing \"\": invalid syntax"},
      {"//none", [](auto& w, auto& e) { return outcome(w.GetXpathUint64(e)); },
       "error: error calling GetXpathInt64(): error fetching xpath as string: the xpath failed "
       "match anything"},
      {"//b1", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); }, "true"},
      {"//b2", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); }, "false"},
      {"//b7", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); }, "false"},
      {"//b3", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); },
       "error: field did not contain true or false"},
      {"//b4", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); },
       "error: field did not contain true or false"},
      {"//b5", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); },
       "error: field did not contain true or false"},
      {"//b6", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); },
       "error: field did not contain true or false"},
      {"//none", [](auto& w, auto& e) { return outcome(w.GetXpathBool(e)); },
       "error: error fetching string value via xpath: the xpath failed match anything"},
      {"//d1", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       std::to_string(std::chrono::nanoseconds(90min).count()) + "ns"},
      {"//d2", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); }, "500000000ns"},
      {"//d4", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       "-5000000000ns"},
      {"//d5", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); }, "0ns"},
      {"//d3", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       "error: error parsing duration string: missing unit in duration \"90\""},
      {"//d6", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       "error: error parsing duration string: invalid duration \"\""},
      {"//d7", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       "error: error parsing duration string: unknown unit \"d\" in duration \"1d\""},
      {"//none", [](auto& w, auto& e) { return outcome(w.GetXpathTimeDuration(e)); },
       "error: error getting time duration field with xpath: the xpath failed match anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.get(w, c.expr), c.want) << c.expr;
}

TEST_F(XMLWrapTest, CertificatePools) {
  auto certs = testkit::MakeCerts();
  // Two certificates in one file, which is where the count of 2 below comes from.
  std::string good = dir.Write("ca.pem", certs.caPEM + certs.server.certPEM);
  // Valid PEM text with no certificate in it: the file can be read, yet there is nothing to add to
  // the pool.
  std::string keyOnly = dir.Write("key.pem", certs.server.keyPEM);
  std::string missing = (dir.Path() / "missing.pem").string();
  XMLWrap w = Load("<r><empty/><good>" + good + "</good><key>" + keyOnly + "</key><missing>" +
                   missing + "</missing><dir>" + dir.Path().string() + "</dir></r>");

  auto sys = w.GetXpathCaFromFile("//empty");
  ASSERT_TRUE(sys) << sys.error();
  EXPECT_TRUE((*sys)->IsSystem());
  // Compares the pointers, not the contents: an empty path must hand out the very object that
  // CertPool::System() holds.
  EXPECT_EQ(sys->get(), CertPool::System()->get());  // one shared pool per process

  auto pool = w.GetXpathCaFromFile("//good");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_FALSE((*pool)->IsSystem());
  EXPECT_EQ((*pool)->Count(), 2);

  EXPECT_EQ(outcome(w.GetXpathCaFromFile("//key")),
            "error: error appending ca cert data from " + keyOnly + " to pool");
  EXPECT_EQ(outcome(w.GetXpathCaFromFile("//missing")),
            "error: error reading from ca certs file " + missing + ": No such file or directory");
  // A directory can be opened for reading on Linux and fails only at the read, so this row covers
  // a read error where the one above covers a failed open.
  EXPECT_EQ(outcome(w.GetXpathCaFromFile("//dir")),
            "error: error reading from ca certs file " + dir.Path().string() + ": Is a directory");
  EXPECT_EQ(outcome(w.GetXpathCaFromFile("//none")),
            "error: error parsing caFile string with xpath: the xpath failed match anything");
}

TEST_F(XMLWrapTest, OpeningAndParsing) {
  std::string missing = (dir.Path() / "none.xml").string();
  auto w = NewXMLWrap(missing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "error opening " + missing + ": No such file or directory");

  // An empty file is an empty document, not a parse error.
  auto empty = NewXMLWrap(dir.Write("empty.xml", ""));
  ASSERT_TRUE(empty) << empty.error();
  // The two questions take different routes through the lookup tables, a plain child and a child
  // of an item chosen by attribute. Both must cope with a document that has no root element.
  EXPECT_EQ(outcome(empty->GetXpathString("//Timers/JitterMin")),
            "error: the xpath failed match anything");
  EXPECT_EQ(outcome(empty->GetXpathString("//Timers/JitterMin[@a='b']/x")),
            "error: the xpath failed match anything");

  struct {
    const char* text;
    const char* cause;  // the start of what follows "error parsing <path>: "
  } broken[] = {
      {"<r><a></r>", "line 1: Opening and ending tag mismatch"},
      {"<r>\n<a>1</a>\n", "line 3: "},
      {"   ", "line 1: Start tag expected"},
      {"<r/><r/>", "line 1: Extra content at the end of the document"},
      {"<r>&undefined;</r>", "line 1: Entity 'undefined' not defined"},
      // Entities of the document's own DTD are never expanded, inside or outside the file.
      {"<!DOCTYPE r [<!ENTITY x \"inner\">]><r><a>v&x;</a></r>",
       "entity reference &x; is not supported"},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"/etc/hostname\">]><r a=\"&x;\"/>", "line 1: "},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"/etc/hostname\">]><r><a>&x;</a></r>",
       "entity reference &x; is not supported"},
  };
  for (const auto& b : broken) {
    std::string path = dir.Write("broken.xml", b.text);
    // libxml2 prints its messages to stderr unless told otherwise, so this checks that they reach
    // the caller only through the returned error. The capture is ended before the first ASSERT,
    // which could otherwise leave the test with stderr still redirected.
    testing::internal::CaptureStderr();
    auto r = NewXMLWrap(path);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << b.text;
    ASSERT_FALSE(r) << b.text;
    std::string prefix = "error parsing " + path + ": " + b.cause;
    // Only the start is compared, which leaves the rest of the parser's message free to differ.
    EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix) << r.error();
  }

  // Empty content is the empty document whatever the source; endless content stops at the bound.
  std::string fifo = (dir.Path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source : {std::string("/dev/null"), fifo}) {
    // The writer opens the pipe and hangs up at once, leaving it empty.
    std::jthread writer([&] {
      // Opening a FIFO for writing blocks until a reader opens it, so this needs its own thread,
      // started before NewXMLWrap. For /dev/null the thread does nothing. The jthread joins at the
      // end of each round.
      if (source == fifo) close(open(fifo.c_str(), O_WRONLY));
    });
    auto w = NewXMLWrap(source);
    ASSERT_TRUE(w) << source << ": " << w.error();
    EXPECT_EQ(outcome(w->GetXpathString("//Timers/JitterMin")),
              "error: the xpath failed match anything");
  }
  auto zero = NewXMLWrap("/dev/zero");
  ASSERT_FALSE(zero);
  // 67108864 is MaxDocumentSize, 64 << 20, written out because the message is what a user sees.
  EXPECT_EQ(zero.error().Text(),
            "error parsing /dev/zero: file too large: a configuration may hold at most 67108864 "
            "bytes");

  // A DTD outside the file is not fetched, and an unused declaration does no harm.
  auto dtd = NewXMLWrap(
      dir.Write("dtd.xml",
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/none.dtd\" [<!ENTITY x \"inner\">]>\n"
                "<r><a>caf\xE9</a></r>"));
  ASSERT_TRUE(dtd) << dtd.error();
  // The file is declared as ISO-8859-1, where byte E9 is é; libxml2 holds text as UTF-8, so the
  // getter returns C3 A9.
  EXPECT_EQ(outcome(dtd->GetXpathString("//r/a")), "<caf\xC3\xA9>");
}

// The lookups that the loader repeats per target are answered from an index. Writing the same
// question in a form the index does not take (double quotes) sends it to the XPath engine; both
// must agree on every document, however odd.
TEST_F(XMLWrapTest, IndexedLookupsAgreeWithTheEngine) {
  // The documents that declare a namespace are kept as libxml2's tree and the others in the
  // compact form, so the comparison covers the tables of both. In the second document key 'a'
  // occurs at two depths, and //L/D must find both items.
  const char* docs[] = {
      // Plain, duplicated, missing, nested and entity-bearing keys.
      "<c><L><D key='a'><X>1</X></D><D key='b'><X>2</X><X>3</X></D><D key='a&amp;b'><X>4</X>"
      "</D><D><X>5</X></D><D key=''><X>6</X></D><D key='b'><X>7</X></D></L>"
      "<L><D key='c'><X><![CDATA[9]]></X></D><D key='d'><X/></D></L></c>",
      // Sections at the root, deep, and inside each other.
      "<L><D key='a'><X>1</X><L><D key='a'><X>2</X></D><D key='z'><X>3</X></D></L></D></L>",
      // Names in a namespace are not the plain names the expressions ask for.
      "<c xmlns='urn:x'><L><D key='a'><X>1</X></D></L></c>",
      "<c xmlns:p='urn:x'><p:L><D key='a'><X>1</X></D></p:L><L><p:D key='a'><X>2</X></p:D>"
      "<D p:key='a'><X>3</X></D><D key='a'><p:X>4</p:X><X>5</X></D></L></c>",
      // Same names, different parents; attributes named like elements.
      "<c><M><D key='a'><X>1</X></D></M><L><E key='a'><X>2</X></E><D X='a' key='q'><X>3</X>"
      "</D></L><X>top</X><L><X>direct</X></L></c>",
  };
  // An XPath literal has no entity references, so "a&b" matches the attribute written a&amp;b,
  // while "a&amp;b" is seven plain characters and matches nothing. The empty key must find key=''
  // but not the D that has no key at all.
  const char* keys[] = {"a", "b", "c", "d", "z", "q", "", "a&b", "a&amp;b", "missing"};
  for (const char* doc : docs) {
    XMLWrap w = Load(doc);
    for (const char* k : keys) {
      for (const char* child : {"X", "Y"}) {
        std::string fast = fmt::format("//L/D[@key='{}']/{}", k, child);
        std::string slow = fmt::format("//L/D[@key=\"{}\"]/{}", k, child);
        auto want = w.GetXpathStringSlice(slow);
        auto got = w.GetXpathStringSlice(fast);
        std::string wantText = outcome(want), gotText = outcome(got);
        // A compile error would quote the expression; neither form has one here.
        EXPECT_EQ(gotText, wantText) << doc << "\n" << fast;
        // A text failure quotes the expression, and the two spellings differ there, as for key
        // 'c', whose X holds CDATA. Twenty characters stop before the quotation, at "error: error
        // queryin", and still tell that failure from "error: this method e" and "error: the xpath
        // fai".
        EXPECT_EQ(outcome(w.GetXpathString(fast)).substr(0, 20),
                  outcome(w.GetXpathString(slow)).substr(0, 20))
            << doc << "\n"
            << fast;
      }
    }
    for (const char* attr : {"key", "X"}) {
      std::string fast = fmt::format("//L/D/@{}", attr);
      std::string slow = fmt::format("//L/D/attribute::{}", attr);
      EXPECT_EQ(outcome(w.GetXpathStringSlice(fast)), outcome(w.GetXpathStringSlice(slow)))
          << doc << "\n"
          << fast;
    }
    for (const char* e : {"X", "D", "L"}) {
      // The pairs include ones that never occur and ones that occur only through nesting, such as
      // an L inside a D.
      for (const char* parent : {"L", "D", "c", "M"}) {
        std::string fast = fmt::format("//{}/{}", parent, e);
        std::string slow = fmt::format("//{}/child::{}", parent, e);
        EXPECT_EQ(outcome(w.GetXpathStringSlice(fast)), outcome(w.GetXpathStringSlice(slow)))
            << doc << "\n"
            << fast;
      }
    }
  }
}

// The index remembers where in an item the last child was found; items that write their
// children in other orders, or repeat one, must still give the engine's answers whatever the
// order of the questions.
TEST_F(XMLWrapTest, ChildrenInAnyOrderPerItem) {
  // Item b has fewer children than a and in another order, c repeats Y, so asking for it is an
  // error about finding more than one, and d has no children at all.
  XMLWrap w = Load(
      "<c><L><D key='a'><X>1</X><Y>2</Y><Z>3</Z></D><D key='b'><Z>4</Z><X>5</X></D>"
      "<D key='c'><Y>6</Y><Y>7</Y><X>8</X></D><D key='d'/></L></c>");
  // Z is asked twice running, so a search that starts after the last match has to wrap around to
  // find it again. W is in no item and must not upset the question that follows it.
  const char* asks[] = {"X", "Z", "Y", "X", "Y", "Z", "Z", "W"};
  // a and c come back after other items, when whatever was remembered belongs to a different one.
  for (const char* k : {"a", "b", "c", "d", "a", "c"}) {
    for (const char* child : asks) {
      std::string fast = fmt::format("//L/D[@key='{}']/{}", k, child);
      std::string slow = fmt::format("//L/D[@key=\"{}\"]/{}", k, child);
      EXPECT_EQ(outcome(w.GetXpathString(fast)), outcome(w.GetXpathString(slow))) << fast;
    }
  }
}

// A plain document is held in the compact form, whose answers must be those of libxml2's tree
// (the engine forms of the same questions read the tree) on every kind of content: mixed text,
// comments, CDATA, instructions, references, rewritten attribute values, other encodings, and
// texts at the compact form's bound. Documents it does not keep go to the tree whole.
TEST_F(XMLWrapTest, CompactFormAnswersAsTheTree) {
  // One text of 900000 bytes, or two of them in separate elements, stays compact, while 1800000
  // bytes in a single element does not: the bound applies to each text, not to the document.
  std::string longText(900000, 'x');
  std::string deep;
  // With D and X inside, the nesting is 212 levels deep. That is too deep for the compact form,
  // but the document must still load as a tree.
  for (int i = 0; i < 210; ++i) deep += "<L>";
  deep += "<D key='a'><X>1</X></D>";
  for (int i = 0; i < 210; ++i) deep += "</L>";
  struct {
    std::string doc;
    bool compact;
  } docs[] = {
      {"<r>\n <a> 5 </a><b><!-- c -->x</b><c>ab<!-- c -->cd</c><d><![CDATA[x]]>y</d>"
       "<e>x<![CDATA[y]]></e><f><?pi x?>v</f><g>a&amp;b&#65;&lt;&#x3e;</g><h/><i></i>"
       "<j><k>1</k>tail</j><l>\n</l><m>&#38;<!--c--></m></r>",
       true},
      {"<r><L><D key='a&amp;b' v='x&#38;y'><X>1</X></D><D key=' t\tn\nr\r\n'><X>2</X></D>"
       "<D key='&lt;&gt;&#38;&#38;'><X>3</X></D><D key='caf\xC3\xA9'><X>4</X></D><D key=''/>"
       "<D key='a&amp;b'><X>5</X></D><D key='&amp;#38;'><X>6</X></D></L></r>",
       true},
      {"<L><D key='a'><X>1</X><L><D key='b'><X>2</X></D></L></D><D key='c'><X>3</X><X>4</X></D>"
       "<M><X>m</X></M><D v='a'><X>7</X></D></L>",
       true},
      {"<r>\n  <P>\n    <C>v</C>\n  </P>\n  <P k='1'><C>w</C><D/></P><Q><C>q</C></Q>\n</r>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><L><D key='caf\xE9'><X>caf\xE9</X>"
       "</D></L></r>",
       true},
      {"<r><L><D key='a'><X>" + longText + "</X><Y>" + longText + "</Y></D></L></r>", true},
      {"<r><L><D key='a'><X>" + longText + longText + "</X></D></L></r>", false},
      {"<r xmlns:p='urn:x'><L><D key='a'><X>1</X></D></L></r>", false},
      {"<r><L><D xml:lang='en' key='a'><X>1</X></D></L></r>", false},
      {"<!DOCTYPE r><r><L><D key='a'><X>1</X></D></L></r>", false},
      {deep, false},
  };
  const char* names[] = {"r", "L", "D", "X", "Y", "M", "P", "C", "Q", "a", "b", "c",
                         "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "Z"};
  const char* attrs[] = {"key", "v", "k", "Z"};
  // Values as they read after parsing: the key written &lt;&gt;&#38;&#38; is "<>&&". The key
  // written &amp;#38; is the five characters "&#38;", because the result of a reference is not
  // scanned for references again.
  const char* values[] = {"a",           "b", "c",     "a&b", " t n r  ", "<>&&",
                          "caf\xC3\xA9", "",  "&#38;", "1",   "missing"};
  // fast is answered from the compact form; slow, the same question in another form, by the
  // engine. Errors quote the expression, so fast's outcome is read with slow in its place.
  auto agree = [](XMLWrap& w, const std::string& fast, const std::string& slow,
                  const std::string& doc) {
    auto same = [&](std::string got, const std::string& want) {
      // Moving past each replacement keeps the loop from searching text it has just written. For
      // //r/f, whose first child is an instruction, the quoted //r/f becomes //r/child::f and the
      // two errors can be compared whole.
      for (size_t at = got.find(fast); at != std::string::npos; at = got.find(fast, at))
        got.replace(at, fast.size(), slow), at += slow.size();
      EXPECT_EQ(got, want) << doc.substr(0, 200) << "\n" << fast;
    };
    same(outcome(w.GetXpathStringSlice(fast)), outcome(w.GetXpathStringSlice(slow)));
    same(outcome(w.GetXpathString(fast)), outcome(w.GetXpathString(slow)));
  };
  for (const auto& d : docs) {
    XMLWrap w = Load(d.doc);
    // Without this check, a document that fell back to the tree unnoticed would pass all the
    // comparisons below while the compact form went untested.
    EXPECT_EQ(w.Compact(), d.compact) << d.doc.substr(0, 200);
    for (const char* p : names) {
      // In XPath every element has a namespace node named xml, though no document writes one. The
      // self::* step changes the spelling but not the set of nodes.
      agree(w, fmt::format("//{}/namespace::xml", p), fmt::format("//{}/self::*/namespace::xml", p),
            d.doc);
      for (const char* c : names) {
        agree(w, fmt::format("//{}/{}", p, c), fmt::format("//{}/child::{}", p, c), d.doc);
        for (const char* a : attrs)
          agree(w, fmt::format("//{}/{}/@{}", p, c, a),
                fmt::format("//{}/{}/attribute::{}", p, c, a), d.doc);
      }
    }
    // For example //r/P[@k='1']/C gives "w" in the fourth document; the P without k must not match
    // there, nor when the value asked for is empty.
    for (const char* p : {"L", "r", "P"})
      for (const char* i : {"D", "P", "L"})
        for (const char* a : attrs)
          for (const char* v : values)
            for (const char* c : {"X", "Y", "C", "Z"})
              agree(w, fmt::format("//{}/{}[@{}='{}']/{}", p, i, a, v, c),
                    fmt::format("//{}/{}[@{}=\"{}\"]/{}", p, i, a, v, c), d.doc);
  }
}

// Loaded from a pipe the file is read whole first; the answers are the same.
TEST_F(XMLWrapTest, PipeAndFileGiveTheSameDocument) {
  std::string text = "<r><L><D key='a'><X>1</X></D><D key='b'><X> 2 <!--c--></X></D></L></r>";
  std::string file = dir.Write("doc.xml", text);
  std::string fifo = (dir.Path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The open waits for NewXMLWrap to open the other end, and the close is what gives the reader
  // its end of file. The text is far smaller than a pipe's buffer, so a single write takes it
  // whole.
  std::jthread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  });
  auto piped = NewXMLWrap(fifo);
  ASSERT_TRUE(piped) << piped.error();
  auto read = NewXMLWrap(file);
  ASSERT_TRUE(read) << read.error();
  // Being a pipe must not cost the document its compact form: that depends on the content, not on
  // how it was read.
  EXPECT_TRUE(piped->Compact());
  EXPECT_TRUE(read->Compact());
  // The last expression selects an L whose first child is an element, so the two loads are also
  // compared on a failure.
  for (const char* expr : {"//L/D[@key='a']/X", "//L/D[@key='b']/X", "//L/D/@key", "//r/L"}) {
    EXPECT_EQ(outcome(piped->GetXpathStringSlice(expr)), outcome(read->GetXpathStringSlice(expr)))
        << expr;
  }
  // Equal answers could both be wrong, so two of them are also checked against fixed texts.
  EXPECT_EQ(outcome(read->GetXpathStringSlice("//L/D/@key")), "[<a><b>]");
  EXPECT_EQ(outcome(read->GetXpathString("//L/D[@key='b']/X")), "< 2 >");
}

TEST_F(XMLWrapTest, ApostropheInKeyIsTheEnginesSyntaxError) {
  XMLWrap w = Load("<c><L><D key=\"a'b\"><X>1</X></D></L></c>");
  // The literal ends at the second apostrophe, which leaves b']/X as stray text inside the
  // predicate. A lookup that took 'a' as the value, or a'b as a whole, would give an answer where
  // the engine reports an error.
  std::string expr = "//L/D[@key='a'b']/X";
  auto r = w.GetXpathString(expr);
  ASSERT_FALSE(r);
  std::string prefix =
      "error querying for xpath " + expr + ": error querying for xpath " + expr + ": ";
  EXPECT_EQ(r.error().Text(), prefix + "Invalid predicate");  // libxml2's own words
  // In double quotes the apostrophe is an ordinary character, so this spelling finds the item.
  EXPECT_EQ(outcome(w.GetXpathString("//L/D[@key=\"a'b\"]/X")), "<1>");
}

}  // namespace
}  // namespace corvane::xmlwrap
