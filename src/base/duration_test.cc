/*
 * Table tests for parsing and formatting durations, up to both ends of the int64 range, with a
 * separate check of the exact error texts.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The limits stand next to the first value beyond them: 9223372036854775807ns passes and one more
// fails, yet that same number is accepted with a minus sign. The refused rows also cover missing
// numbers and units, spaces, and a sign inside the text.
TEST(ParseDuration, Table) {
  struct {
    const char* text;
    bool ok;
    // Compared only when ok is true, so refused rows leave it empty.
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", true, 0ns},
      {"-0", true, 0ns},
      {"+0", true, 0ns},
      {"300ms", true, 300ms},
      {"1.5h", true, 90min},
      {"2h45m", true, 2h + 45min},
      {"1h30m", true, 90min},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"-5s", true, -5s},
      {"+5s", true, 5s},
      {"1us", true, 1us},
      {"1\u00b5s", true, 1us},
      {"1\u03bcs", true, 1us},
      {"10ns", true, 10ns},
      {"1.000000001s", true, 1000000001ns},
      {"9223372036854775807ns", true, std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", true, std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", true, std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775808ns", false, {}},
      {"2562048h", false, {}},
      {"", false, {}},
      {"60", false, {}},
      {"1d", false, {}},
      {"ms", false, {}},
      {".s", false, {}},
      {"1 s", false, {}},
      {" 1s", false, {}},
      {"1s ", false, {}},
      {"-", false, {}},
      {"1h-5m", false, {}},
      {"00", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // A wrong verdict must end the test here, since *got on an error would throw.
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ParseDuration, ErrorsQuoteTheText) {
  // Each text fails at a different step: 60 ends before a unit, 1d has one that unitOf does not
  // know, and the empty text never enters the loop.
  EXPECT_EQ(ParseDuration("60").error().Text(), "missing unit in duration \"60\"");
  EXPECT_EQ(ParseDuration("1d").error().Text(), "unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(ParseDuration("").error().Text(), "invalid duration \"\"");
}

TEST(FormatDuration, Table) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {450250us, "450.25ms"},
      {2200ms, "2.2s"},
      {90500ms, "1m30.5s"},
      {1h + 2s, "1h0m2s"},
      {-5s, "-5s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  // The count is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace corvane
