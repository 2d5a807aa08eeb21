// A reply drawn in a real window under a private X server: kept as a PNG for people to look at
// (KOLVANE_KEEP_SCREENSHOTS names a folder to keep it in), checked only coarsely here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "gui/host.h"
#include "gui/png.h"
#include "markdown/markdown.h"
#include "testing/support.h"
#include "testing/window.h"
#include "testing/xvfb.h"

namespace markdown {
namespace {

constexpr const char* kReply =
    "## 本周进度\n\n"
    "- 完成了 *登录* 页面\n- 修好 ~~两个~~ **三个** 问题\n\n"
    "| 模块 | 耗时（小时） |\n|---|---:|\n| 登录 | 12 |\n| 设置 | 3.5 |\n\n"
    "```cpp\nint main() { return 0; }\n```\n\n"
    "详见 [说明文档](https://example.test/docs) 或 `README`。\n\n"
    "`make` 之后再看。";

TEST(MarkdownWindow, ReplyScreenshotShowsHeadingListTableCodeAndLink) {
  testing_support::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  auto host = testing_support::OpenTestWindow(520, 460);
  ASSERT_TRUE(host);
  Cache cache;
  const Context ctx;
  gui::Rect table, code, inlineCode;
  auto draw = [&](gui::Frame& f) {
    gui::Element& root = f.Column().Padding(20).Fill(f.theme().background);
    gui::Element& bubble = f.Column().Padding(12).Radius(10).Fill(f.theme().surface);
    gui::Element& md = markdownText(f, cache, "reply-1", kReply, ctx);
    bubble.Add(md);
    root.Add(bubble);
    f.Render(root);
    const auto& kids = md.Children();
    ASSERT_EQ(kids.size(), 6u);  // heading, list, table, code, two paragraphs
    table = kids[2]->Box();
    code = kids[3]->Box();
    inlineCode = kids[5]->Box();  // the paragraph that starts with a code span
  };
  host->DrawFrame(draw);  // glyphs load in the first frame
  auto img = host->Capture(draw);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(cache.parses(), 1u);  // drawn twice, parsed once

  testing_support::TempDir dir;
  std::filesystem::path out = dir / "markdown-reply.png";
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) out = std::filesystem::path(keep) / "markdown-reply.png";
  ASSERT_TRUE(gui::WritePng(out, *img));
  std::cout << "screenshot: " << out << "\n";

  // The table's grid lines are the border colour showing through its 1-point gaps.
  auto at = [&](float x, float y) {
    const uint8_t* p = &img->rgba[(size_t(y) * img->width + size_t(x)) * 4];
    return gui::Color{p[0], p[1], p[2], 255};
  };
  ASSERT_GT(table.h, 60);
  ASSERT_GT(code.h, 30);
  EXPECT_LT(table.y + table.h, code.y);
  const gui::Color border = gui::StockTheme(false).border;
  EXPECT_EQ(at(table.x + table.w / 2, table.y + 0.5f), border);
  // The grid line runs round the rounded corners: no cell covers it there.
  const gui::Color bubble = gui::StockTheme(false).surface, cellFill = gui::StockTheme(false).background;
  auto cornerLine = [&](float x, float y, float dx, float dy) {
    for (int k = 0; k < 6; ++k) {
      const gui::Color c = at(x + k * dx, y + k * dy);
      if (c.r + 6 < std::min(bubble.r, cellFill.r)) return true;
    }
    return false;
  };
  const float right = table.x + table.w - 1, bottom = table.y + table.h - 1;
  EXPECT_TRUE(cornerLine(right, table.y, -1, 1)) << "top right";
  EXPECT_TRUE(cornerLine(right, bottom, -1, -1)) << "bottom right";
  EXPECT_TRUE(cornerLine(table.x, bottom, 1, -1)) << "bottom left";
  // A code span stands out from the bubble: its background is outlined in the border colour.
  bool outlined = false;
  for (float y = inlineCode.y; y < inlineCode.y + 8; ++y) outlined = outlined || at(inlineCode.x + 6, y) == border;
  EXPECT_TRUE(outlined);
}

}  // namespace
}  // namespace markdown
