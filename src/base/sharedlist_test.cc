#include "base/sharedlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> items(const SharedList<std::string>& l) { return {l.begin(), l.end()}; }

TEST(SharedList, CopiesShareUntilOneChanges) {
  SharedList<std::string> a{"x", "y"};
  SharedList<std::string> b = a;
  EXPECT_TRUE(b.Shares(a));
  EXPECT_EQ(&b[0], &a[0]) << "a copy reads the same store";

  // Every way of changing a copy leaves the others as they were.
  struct {
    const char* name;
    void (*change)(SharedList<std::string>&);
    std::vector<std::string> want;
  } cases[] = {
      {"push_back", [](SharedList<std::string>& l) { l.push_back("z"); }, {"x", "y", "z"}},
      {"emplace_back",
       [](SharedList<std::string>& l) { l.emplace_back(2, 'q'); },
       {"x", "y", "qq"}},
      {"assignment", [](SharedList<std::string>& l) { l = {"w"}; }, {"w"}},
      {"clear", [](SharedList<std::string>& l) { l.clear(); }, {}},
      {"reserve", [](SharedList<std::string>& l) { l.reserve(100); }, {"x", "y"}},
  };
  for (const auto& tc : cases) {
    SharedList<std::string> c = a;
    tc.change(c);
    EXPECT_EQ(items(c), tc.want) << tc.name;
    EXPECT_EQ(items(a), (std::vector<std::string>{"x", "y"})) << tc.name;
    EXPECT_EQ(items(b), (std::vector<std::string>{"x", "y"})) << tc.name;
    EXPECT_FALSE(c.Shares(a)) << tc.name;
  }
}

TEST(SharedList, LoneListChangesInPlace) {
  SharedList<std::string> a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), a.end());
  a.reserve(4);
  a.push_back("x");
  const std::string* first = &a[0];
  a.push_back("y");
  EXPECT_EQ(&a[0], first) << "nobody else reads it: no copy is made";
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.back(), "y");

  SharedList<std::string> fromVector = std::vector<std::string>{"v"};
  EXPECT_EQ(items(fromVector), std::vector<std::string>{"v"});
}

}  // namespace
}  // namespace corvane
