/*
 * Calls Usage and ParseArgs directly and compares the texts and values they return, so no test
 * writes to standard error or ends the process as GetOpts can. The tables hold arguments without
 * the program path, and the loops put it in front before parsing. Between them the tests cover
 * three outcomes: options accepted, a missing config path handed back as an error, and a bad line
 * or a help request that carries an exit status. The expected listing and heading are shared
 * constants, matched to the byte.
 */
#include "commandline/commandline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::commandline {
namespace {

// Written out by hand and not taken from Usage, so a change to an option's name, type or text has
// to be made here as well. Text options carry " string" after the name, booleans do not.
const std::string listing =
    "  -config string\n"
    "    \tThis is the path to the config file.\n"
    "  -configtest\n"
    "    \tTest that config parses OK, and exit.\n"
    "  -hostname string\n"
    "    \tSpoof the hostname with this value.\n"
    "  -version\n"
    "    \tPrint the version information and exit.\n";

// The path in this line is the first element of the argument list, so a test that compares against
// it must pass "./bin/corvane" first.
const std::string heading = "Usage of ./bin/corvane:\n";

TEST(UsageTest, ListsEveryOptionInNameOrder) { EXPECT_EQ(Usage(), listing); }

// An accepted line leaves Err, ExitStatus and Stderr all empty. In the case with "--" twice, each
// one is consumed as the value of the text option before it, so neither ends the parsing.
TEST(ParseArgsTest, AcceptedCommandLines) {
  struct {
    std::vector<std::string> args;
    CmdOpts want;
  } cases[] = {
      {{"-config", "a.xml"}, {"a.xml", false, false, ""}},
      {{"--config", "a.xml"}, {"a.xml", false, false, ""}},
      {{"-config=/etc/x.xml"}, {"/etc/x.xml", false, false, ""}},
      {{"--config=a=b.xml"}, {"a=b.xml", false, false, ""}},
      // A text option takes the next argument whatever it looks like.
      {{"-config", "-version"}, {"-version", false, false, ""}},
      {{"-config", "--", "-hostname", "--"}, {"--", false, false, "--"}},
      {{"-config", "a.xml", "-configtest", "-hostname", "h1"}, {"a.xml", true, false, "h1"}},
      // Last repeat wins, for text and for booleans.
      {{"-config", "a.xml", "-config=b.xml"}, {"b.xml", false, false, ""}},
      {{"-configtest", "-configtest=F", "-config", "a"}, {"a", false, false, ""}},
      {{"-version"}, {"", false, true, ""}},
      {{"--version", "-config", "missing.xml"}, {"missing.xml", false, true, ""}},
      {{"-version=false", "-config", "x.xml"}, {"x.xml", false, false, ""}},
      // Parsing stops at a non-option, a lone dash, an empty argument, and after "--".
      {{"-config", "a", "run", "-foo"}, {"a", false, false, ""}},
      {{"-config", "a", "-", "-foo"}, {"a", false, false, ""}},
      {{"-config", "a", "", "-foo"}, {"a", false, false, ""}},
      {{"-config", "a", "--", "-foo", "-version"}, {"a", false, false, ""}},
      {{"-config=", "-version"}, {"", false, true, ""}},
  };
  for (const auto& c : cases) {
    // ParseArgs starts at index 1; without this element the first option of a case would be taken
    // for the program path and skipped.
    std::vector<std::string> args{"./bin/corvane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label = ::testing::PrintToString(c.args);
    auto got = ParseArgs(args);
    EXPECT_FALSE(got.Err) << label;
    EXPECT_FALSE(got.ExitStatus) << label;
    EXPECT_EQ(got.Stderr, "") << label;
    EXPECT_EQ(got.Opts.Config, c.want.Config) << label;
    EXPECT_EQ(got.Opts.ConfigTest, c.want.ConfigTest) << label;
    EXPECT_EQ(got.Opts.Version, c.want.Version) << label;
    EXPECT_EQ(got.Opts.SpoofHost, c.want.SpoofHost) << label;
  }
}

// Runs through the twelve spellings that parseBool accepts, six for each value.
TEST(ParseArgsTest, BooleanSpellings) {
  struct {
    const char* value;
    bool want;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    // The config path is needed: without it ParseArgs returns its error with default Opts, and
    // ConfigTest would be false whatever the spelling.
    auto got = ParseArgs({"p", "-config=a", std::string("-configtest=") + c.value});
    // A refused spelling also leaves ConfigTest at false, so this check comes first; otherwise the
    // cases that want false would pass on a parse error.
    ASSERT_FALSE(got.ExitStatus) << c.value;
    EXPECT_EQ(got.Opts.ConfigTest, c.want) << c.value;
  }
}

// Here the caller gets an error and no exit status, and the text is the listing alone. "-config="
// counts as missing because its value is empty, and "run" stops the parsing before the -config
// behind it is seen.
TEST(ParseArgsTest, MissingConfigPrintsListingWithoutHeading) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-configtest"}, {"-config="}, {"run", "-config", "x.xml"}, {"-hostname", "h"}}) {
    args.insert(args.begin(), "./bin/corvane");
    auto got = ParseArgs(args);
    std::string label = ::testing::PrintToString(args);
    // Has to stop the test on failure, since the next check dereferences Err.
    ASSERT_TRUE(got.Err) << label;
    EXPECT_EQ(got.Err->Text(), "-config is a required parameter") << label;
    EXPECT_FALSE(got.ExitStatus) << label;
    EXPECT_EQ(got.Stderr, listing) << label;
    // Options read before the error are dropped: "-hostname h" was parsed, yet Opts comes back
    // with its defaults.
    EXPECT_EQ(got.Opts.SpoofHost, "") << label;
    EXPECT_FALSE(got.Opts.ConfigTest) << label;
  }
}

// The expected text is the case's own line, then the heading, then the listing. Help requests have
// an empty line and status 0; "-help=x" is one of them because the value is cut off before the
// name is looked up.
TEST(ParseArgsTest, ErrorsEndTheProcessWithLineHeadingAndListing) {
  struct {
    std::vector<std::string> args;
    std::string line;
    int status;
  } cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo\n", 2},
      {{"--foo=1", "-config", "a"}, "flag provided but not defined: -foo\n", 2},
      {{"-Config", "a"}, "flag provided but not defined: -Config\n", 2},
      {{"-config", "a", "-bogus"}, "flag provided but not defined: -bogus\n", 2},
      {{"-config"}, "flag needs an argument: -config\n", 2},
      {{"-config", "a", "--hostname"}, "flag needs an argument: -hostname\n", 2},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error\n", 2},
      {{"-configtest="}, "invalid boolean value \"\" for -configtest: parse error\n", 2},
      {{"-configtest=a\"b\\c\td\n\x01\x7f\xff\xe2\x82\xac"},
       "invalid boolean value \"a\\\"b\\\\c\\td\\n\\x01\\x7f\\xff\xe2\x82\xac\" for -configtest: "
       "parse error\n",
       2},
      // Beyond ASCII, what does not print is escaped: no-break space, zero-width space, line
      // separator, soft hyphen, a C1 control, an unassigned code point, a language tag and a
      // private-use character. Letters, marks and symbols in any script stay as they are.
      {{"-configtest="
        "\xC2\xA0\xE2\x80\x8B\xE2\x80\xA8\xC2\xAD\xC2\x85\xCD\xB8\xF3\xA0\x80\x81\xEE\x80\x80"},
       "invalid boolean value \"\\u00a0\\u200b\\u2028\\u00ad\\u0085\\u0378\\U000e0001\\ue000\" for "
       "-configtest: parse error\n",
       2},
      {{"-configtest=caf\xC3\xA9 \xE4\xB8\xAD e\xCC\x81 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
       "invalid boolean value \"caf\xC3\xA9 \xE4\xB8\xAD e\xCC\x81 \xF0\x9F\x98\x80 \xE2\x82\xAC\" "
       "for "
       "-configtest: parse error\n",
       2},
      {{"---config", "a"}, "bad flag syntax: ---config\n", 2},
      {{"-=x"}, "bad flag syntax: -=x\n", 2},
      {{"--=x"}, "bad flag syntax: --=x\n", 2},
      {{"-h"}, "", 0},
      {{"-help"}, "", 0},
      {{"--help"}, "", 0},
      {{"--h"}, "", 0},
      {{"-config", "a", "-help=x"}, "", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"./bin/corvane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label = ::testing::PrintToString(c.args);
    auto got = ParseArgs(args);
    // ExitStatus is dereferenced below, so a case without one must end the test here.
    ASSERT_TRUE(got.ExitStatus) << label;
    EXPECT_EQ(*got.ExitStatus, c.status) << label;
    EXPECT_EQ(got.Stderr, c.line + heading + listing) << label;
  }
}

}  // namespace
}  // namespace corvane::commandline
