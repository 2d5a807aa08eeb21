/*
 * Checks how references to a chat's own pictures are recognised in reply text, listed and cut out
 * again, all on plain strings with no app or folder set up. The tests go from the single target
 * name, through what a message shows, to the layout left after one picture is stripped. Target and
 * stripping cases sit in tables and print their input on failure, so a new case there is just a
 * new row.
 */
#include "workbench/images.h"

#include <gtest/gtest.h>

namespace workbench {
namespace {

// One leading "./" goes first and then one "images/", so "images/./gen-1.png" is left as
// "./gen-1.png", and its slash disqualifies it.
TEST(LocalImages, WhichTargetsAreChatPictures) {
  struct row {
    const char* target;
    const char* name;  // nullptr: does not qualify
  } rows[] = {
      {"gen-1.png", "gen-1.png"},
      {"./gen-1.png", "gen-1.png"},
      {"images/gen-1.png", "gen-1.png"},
      {"./images/gen-1.png", "gen-1.png"},
      {"  image-12.jpeg ", "image-12.jpeg"},
      {"images/./gen-1.png", nullptr},
      {"sub/gen-1.png", nullptr},
      {"gen-1.gif", nullptr},
      {"gen-.png", nullptr},
      {"gen-1234567890.png", nullptr},
      {"https://example.com/gen-1.png", nullptr},
      {"file://gen-1.png", nullptr},
      {"..\\gen-1.png", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    auto [name, ok] = localImageName(r.target);
    EXPECT_EQ(ok, r.name != nullptr) << r.target;
    if (r.name) EXPECT_EQ(name, r.name) << r.target;
  }
}

TEST(LocalImages, ProseAndShownPictures) {
  EXPECT_FALSE(markdownHasProse("![](gen-1.png)"));
  EXPECT_FALSE(markdownHasProse("![a cat](gen-1.png)"));
  EXPECT_FALSE(markdownHasProse("  \n "));
  // Only local pictures are skipped whole; for a remote one the walk goes on into the alt text,
  // and "a cat" counts as prose.
  EXPECT_TRUE(markdownHasProse("![a cat](https://example.com/cat.png)"));
  EXPECT_TRUE(markdownHasProse("![x](gen-1.png)\n\n```\ncode\n```"));
  EXPECT_TRUE(markdownHasProse("看这张：![x](gen-1.png)"));
  EXPECT_EQ(localMarkdownImages("![](gen-1.png)"), std::vector<std::string>{"gen-1.png"});
  EXPECT_EQ(localMarkdownImages("no links [here]"), std::vector<std::string>{});
  // A reference inside code is not a picture.
  EXPECT_EQ(localMarkdownImages("`![x](gen-1.png)`"), std::vector<std::string>{});
  // The stored " gen-2.png" is trimmed and listed first, so both mentions in the text are repeats
  // and only gen-3.png is added.
  EXPECT_EQ(replyMedia("![](gen-2.png) and ![](gen-3.png) ![](gen-2.png)", {"gen-1.png", " gen-2.png", ""}),
            (std::vector<std::string>{"gen-1.png", "gen-2.png", "gen-3.png"}));
}

TEST(LocalImages, StrippingOnePicture) {
  struct row {
    const char* text;
    const char* name;
    const char* want;
  } rows[] = {
      {"第一段\n\n![x](gen-1.png)\n\n第二段", "gen-1.png", "第一段\n\n第二段"},
      {"\\![x](gen-1.png) 留着", "gen-1.png", "\\![x](gen-1.png) 留着"},
      {"![x](<gen-1.png> \"t\")\n\n后面", "gen-1.png", "后面"},
      {"看 ![x](./images/gen-1.png) 这里", "gen-1.png", "看  这里"},
      {"前面\n\n![x](gen-1.png)", "gen-1.png", "前面"},
      {"a\n\n\n![x](gen-1.png)\n\n\nb", "gen-1.png", "a\n\nb"},
      // Only the other picture is referenced: the text is kept as it was.
      {"  \n![y](gen-2.png)\n\n\n\nz\n", "gen-1.png", "![y](gen-2.png)\n\n\n\nz"},
      // The layout of the rest of the reply survives.
      {"步骤：\n\n- 一\n  - 二\n\n```\n    缩进的代码\n```\n\n![x](gen-1.png)\n",
       "gen-1.png", "步骤：\n\n- 一\n  - 二\n\n```\n    缩进的代码\n```"},
      {"![x](gen-1.png)![x](gen-1.png)\n正文", "gen-1.png", "正文"},
      {"![x](gen-1.png", "gen-1.png", "![x](gen-1.png"},
      {"文字", "", "文字"},
  };
  for (const auto& r : rows) EXPECT_EQ(stripLocalImageMarkdown(r.text, r.name), r.want) << r.text;
  // The end is one past the closing parenthesis: 5 bytes of "![a](", 9 of the name and 1 for ")"
  // make 15.
  EXPECT_EQ(localImageSpan("![a](gen-1.png) b", 0, "gen-1.png"), std::make_pair(size_t{15}, true));
  EXPECT_FALSE(localImageSpan("![a] (gen-1.png)", 0, "gen-1.png").second);
  EXPECT_FALSE(localImageSpan("![a](gen-12.png)", 0, "gen-1.png").second);
}

}  // namespace
}  // namespace workbench
