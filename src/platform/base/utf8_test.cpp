/*
 * Checks the UTF-8 helpers against fixed inputs: validity and the longest valid prefix, repair of
 * bad bytes, counting and cutting by code point, trimming of Unicode white space, and case
 * handling. The tests share no state.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base::utf8 {
namespace {

TEST(UTF8, ValidityAndPrefix) {
  struct Case {
    std::string s;
    bool valid;
    size_t prefix;
  };
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"中文\xF0\x9F\x98\x80", true, 10},
      {"ab\xE4\xB8", false, 2},            // cut in the middle of a character
      {"\xC0\x80", false, 0},              // overlong
      {"\xED\xA0\x80", false, 0},          // surrogate
      {"\xF4\x90\x80\x80", false, 0},      // beyond U+10FFFF
      {"a\xFF" "b", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.s), c.valid) << c.s;
    EXPECT_EQ(ValidPrefix(c.s), c.prefix) << c.s;
  }
  // 0xFF is one bad byte and the cut-off E4 B8 counts as two, so three U+FFFD come out. The
  // literal is split before b because the hex escape would otherwise take b as another digit.
  EXPECT_EQ(ToValid("a\xFF\xE4\xB8" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(UTF8, CountAndCutByCodePoints) {
  // 1 + 3 + 4 + 1 = 9 bytes, but 4 code points.
  std::string s = "a中\xF0\x9F\x98\x80z";
  EXPECT_EQ(Count(s), 4u);
  EXPECT_EQ(Cut(s, 2), "a中");
  EXPECT_EQ(Cut(s, 3), "a中\xF0\x9F\x98\x80");
  EXPECT_EQ(Cut(s, 10), s);
  EXPECT_EQ(Cut(s, 0), "");
}

TEST(UTF8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 \t\xC2\xA0x y\xE2\x80\xA8\xC2\x85"), "x y");
  // U+200B ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");
  for (char32_t c : {0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x3000, 0x85, 0xA0}) EXPECT_TRUE(IsSpace(c));
  EXPECT_FALSE(IsSpace(0x200B));
}

TEST(UTF8, CaseHelpers) {
  EXPECT_EQ(ToLower("ÀBC Ω"), "àbc ω");
  EXPECT_TRUE(EqualFold("BaseURL", "baseurl"));
  EXPECT_TRUE(EqualFold("ÉCOLE", "école"));
  EXPECT_FALSE(EqualFold("a", "ab"));
}

}  // namespace
}  // namespace base::utf8
