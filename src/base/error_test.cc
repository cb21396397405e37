/*
 * Checks that wrapping keeps the causes, that identity and equality of errors differ, and that
 * Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

inline const Error Sentinel{"fixed value"};

TEST(Error, WrappingPrintsTheChainOutermostFirst) {
  Error inner("No such file or directory");
  Error mid = Errorf("error opening {}: {}", "x.xml", inner);
  Error outer = Errorf("error parsing {}: {}", "x.xml", mid);
  EXPECT_EQ(outer.Text(), "error parsing x.xml: error opening x.xml: No such file or directory");
  ASSERT_TRUE(outer.Cause());
  EXPECT_EQ(outer.Cause()->Text(), mid.Text());
  // Is has to follow two links here, from outer through mid to inner; links lead only towards the
  // cause.
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_FALSE(Errorf("plain {}", 1).Cause());
}

TEST(Error, FixedValuesCompareByIdentityAndText) {
  // A copy shares Sentinel's state, while a new Error with the same text has its own.
  Error copy = Sentinel;
  EXPECT_TRUE(copy.Is(Sentinel));
  EXPECT_FALSE(Error("fixed value").Is(Sentinel));
  EXPECT_EQ(Error("fixed value"), Sentinel);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  Result<std::string> s = std::string("text");
  EXPECT_EQ(s->size(), 4u);
}

}  // namespace
}  // namespace corvane
