#include "base/strconv.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ParseInt64, Table) {
  struct {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"+5", true, 5},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseInt64(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ParseInt64, ErrorsQuoteTheTextAndSayWhy) {
  EXPECT_EQ(ParseInt64("x1").error().Text(), "parsing \"x1\": invalid syntax");
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Text(),
            "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace corvane
