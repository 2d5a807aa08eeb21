#include "store/rare_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

// An empty list holds nothing at all, however it became empty; copies are deep; the list reads
// as the vector it stands for wherever one is taken.
TEST(RareList, EmptyHoldsNothingAndCopiesAreDeep) {
  static_assert(sizeof(RareList<std::string>) == sizeof(void*));
  RareList<std::string> a = std::vector<std::string>{};
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.begin(), a.end());

  a = {"one.png", "two.png"};
  RareList<std::string> b = a;
  b.push_back("three.png");
  EXPECT_EQ(a, (std::vector<std::string>{"one.png", "two.png"}));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.back(), "three.png");
  EXPECT_FALSE(a == b);

  const std::vector<std::string>& seen = b;  // as a function taking the vector sees it
  EXPECT_EQ(seen[2], "three.png");

  RareList<std::string> moved = std::move(b);
  EXPECT_EQ(moved.size(), 3u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved, RareList<std::string>{});
}

}  // namespace
}  // namespace store
