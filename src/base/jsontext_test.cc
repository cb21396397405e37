/*
 * Checks which bytes JSONEscape keeps and which it escapes, by a table of inputs and results.
 */
#include "base/jsontext.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JSONEscape, OrdinaryNamesStayByteForByteOthersAreEscaped) {
  struct {
    // Held as std::string so that a row can contain a NUL; its explicit length of 5 keeps the x
    // after it.
    std::string in, want;
  } cases[] = {
      {"m1|ST[broker-cn:b1,broker-name:east,monitor-account:ops,signal:epoch]",
       "m1|ST[broker-cn:b1,broker-name:east,monitor-account:ops,signal:epoch]"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"tab\there\n", "tab\\there\\n"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f", "\\u001f"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane
