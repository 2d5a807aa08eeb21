/*
 * Pins the exact text formatSnap produces for ordinary, empty, filtered and overlong input, and
 * the cutting rules of clipRunes.
 */
#include "browser/snapshot.h"

#include <gtest/gtest.h>

namespace browser {
namespace {

TEST(FormatSnap, ExampleAndEmptyPage) {
  EXPECT_EQ(formatSnap("登录", "u", "欢迎", {{1, "输入框", "邮箱"}, {2, "按钮", ""}}),
            "登录\nu\n\n欢迎\n\n可操作：\n[1] 输入框「邮箱」\n[2] 按钮");
  EXPECT_EQ(formatSnap(" ", " u ", "\n", {}), "（无标题）\nu\n\n（没有正文）\n\n可操作：\n（没有可操作的元素）");
}

TEST(FormatSnap, ItemsAreFilteredSqueezedAndLimited) {
  // The first item falls out for its number 0, the second for its empty kind. The third mixes tab,
  // newline and the wide blank U+3000, which squeeze to single blanks.
  std::vector<snapItem> items = {{0, "按钮", "零"}, {3, "", "空"}, {4, "链接", "  a \t\n b\u3000c  "}};
  EXPECT_EQ(formatSnap("t", "u", "x", items), "t\nu\n\nx\n\n可操作：\n[4] 链接「a b c」");
  std::vector<snapItem> many;
  for (int i = 1; i <= 100; i++) many.push_back({i, "按钮", std::string(100, 'x')});
  auto s = formatSnap("t", "u", "x", many);
  EXPECT_NE(s.find("[80] 按钮「" + std::string(80, 'x') + "…」"), std::string::npos);
  EXPECT_EQ(s.find("[81]"), std::string::npos);
  // Only items that are written count toward the limit.
  EXPECT_EQ(formatSnap("t", "u", "x", {{0, "按钮", ""}}), "t\nu\n\nx\n\n可操作：\n（没有可操作的元素）");
}

TEST(FormatSnap, LongTextIsCutOnce) {
  std::string text;
  for (int i = 0; i < 7000; i++) text += "字";
  auto s = formatSnap("t", "u", text, {});
  std::string want;
  for (int i = 0; i < 6000; i++) want += "字";
  EXPECT_EQ(s, "t\nu\n\n" + want + "…\n\n可操作：\n（没有可操作的元素）");
}

TEST(ClipRunes, Table) {
  EXPECT_EQ(clipRunes("abcdef", 3), "abc…");
  EXPECT_EQ(clipRunes("abcdef", 6), "abcdef");
  EXPECT_EQ(clipRunes("abcdef", 0), "abcdef");
  EXPECT_EQ(clipRunes("你好世界", 2), "你好…");
  // The literal is split because a hex escape takes every hex digit that follows, and b and c are
  // hex digits.
  EXPECT_EQ(clipRunes("a\xff" "bc", 2), "a\xff…");
}

}  // namespace
}  // namespace browser
