#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "base/utf8.h"
#include "gui/frame.h"
#include "gui/host.h"
#include "testing/window.h"

namespace gui {
namespace {

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = testing_support::OpenTestWindow(400, 300, true);
    ASSERT_TRUE(host_);
  }
  std::unique_ptr<Host> host_;
};

bool Same(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) < 0.01 && std::fabs(a.y - b.y) < 0.01 && std::fabs(a.w - b.w) < 0.01 &&
         std::fabs(a.h - b.h) < 0.01;
}

TEST_F(Headless, RowsShareFreeSpaceByWeightAfterPaddingAndGaps) {
  Rect fixed, a, b, centred;
  host_->DrawFrame([&](Frame& f) {
    Element& root = f.Column().Padding(10, 20).Gap(5);
    Element& row = f.Row().Height(40).Gap(10).AlignItems(Align::Center);
    Element& e1 = f.Row().Size(50, 20);
    Element& e2 = f.Row().Grow(1);
    Element& e3 = f.Row().Grow(3).Height(Length::Share());
    row.Add(e1).Add(e2).Add(e3);
    Element& row2 = f.Row().Height(10).JustifyContent(Justify::Center).Width(Length::Share());
    Element& c = f.Row().Size(60, 10);
    row2.Add(c);
    root.Add(row).Add(row2);
    f.Render(root);
    fixed = e1.Box();
    a = e2.Box();
    b = e3.Box();
    centred = c.Box();
  });
  // 400 wide less 2 × 20 padding = 360; 50 fixed, 2 gaps of 10: 290 to share 1 : 3.
  EXPECT_TRUE(Same(fixed, Rect{20, 20, 50, 20})) << fixed.x << "," << fixed.y;
  EXPECT_NEAR(a.w, 72.5, 0.01) << a.x << " " << b.x << " " << b.w;
  EXPECT_NEAR(b.w, 217.5, 0.01);
  EXPECT_NEAR(b.x, 20 + 50 + 10 + 72.5 + 10, 0.01);
  EXPECT_NEAR(b.h, 40, 0.01);  // a share across fills the row's height
  EXPECT_TRUE(Same(centred, Rect{20 + 150, 10 + 40 + 5, 60, 10}));
}

TEST_F(Headless, LongSingleLineTextIsCutWithAnEllipsisBetweenCodePoints) {
  std::string cut;
  Rect textBox, face;
  host_->DrawFrame([&](Frame& f) {
    Element& row = f.Row().Width(120);
    Element& t = f.Text("一个很长很长的名字😀和更多的文字").SingleLine();
    Element& keep = f.Row().Size(40, 40).NoShrink();
    row.Add(t).Add(keep);
    Element& root = f.Column();
    root.Add(row);
    f.Render(root);
    textBox = t.Box();
    face = keep.Box();
    cut = CutToWidth(f, "一个很长很长的名字😀和更多的文字", 14, 400, textBox.w);
    EXPECT_LE(f.MeasureText(cut, 14, 400).x, textBox.w);
  });
  EXPECT_NEAR(face.w, 40, 0.01);  // the no-shrink box keeps its size, the text gives way
  EXPECT_NEAR(textBox.w, 80, 0.01);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_TRUE(base::utf8::Valid(cut));
}

TEST_F(Headless, ClicksHoverAndPressReachTheInnermostElement) {
  int outerClicks = 0, innerClicks = 0;
  bool hovered = false, pressed = false, outerHovered = true;
  Color fill;
  const Color rest{1, 1, 1, 255}, hover{2, 2, 2, 255}, press{3, 3, 3, 255};
  auto draw = [&](Frame& f) {
    Element& outer = f.Row().Size(200, 100).Padding(20).OnClick([&] { ++outerClicks; });
    Element& inner = f.Row().Size(40, 40).Label("内层按钮").OnClick([&] { ++innerClicks; });
    inner.FillStates(rest, hover, press);
    outer.Add(inner);
    Element& root = f.Column();
    root.Add(outer);
    f.Render(root);
    hovered = inner.Hovered();
    pressed = inner.Pressed();
    outerHovered = outer.Hovered();
    fill = inner.DrawnFill();
  };
  host_->DrawFrame(draw);
  EXPECT_EQ(fill, rest);
  host_->MouseMove(30, 30);
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  EXPECT_TRUE(hovered);
  EXPECT_FALSE(outerHovered);
  EXPECT_EQ(fill, hover);
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(fill, press);  // pressed wins over hovered
  host_->MouseButton(false);
  host_->DrawFrame(draw);
  EXPECT_EQ(innerClicks, 1);
  EXPECT_EQ(outerClicks, 0);
  const A11yEntry* e = host_->FindLabel("内层按钮");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->role, "button");
  EXPECT_TRUE(Same(e->box, Rect{20, 20, 40, 40}));
}

TEST_F(Headless, DisabledElementsNeitherHoverNorClick) {
  int clicks = 0;
  Color fill;
  auto draw = [&](Frame& f) {
    Element& b = f.Row().Size(40, 40).Label("停用").Disabled().OnClick([&] { ++clicks; });
    b.FillStates(kBlack, kWhite, kWhite);
    Element& root = f.Column();
    root.Add(b);
    f.Render(root);
    fill = b.DrawnFill();
  };
  host_->MouseMove(10, 10);
  host_->DrawFrame(draw);
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  host_->MouseButton(false);
  host_->DrawFrame(draw);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(fill, kBlack);
  ASSERT_NE(host_->FindLabel("停用"), nullptr);
  EXPECT_FALSE(host_->FindLabel("停用")->enabled);
}

TEST_F(Headless, AbsoluteChildrenSitAtTheirSpotOutsideTheFlow) {
  Rect a, flow;
  host_->DrawFrame([&](Frame& f) {
    Element& box = f.Stack().Size(100, 100).Padding(10);
    Element& abs = f.Row().Size(20, 20).Absolute(70, 5);
    Element& in = f.Row().Size(30, 30);
    box.Add(abs).Add(in);
    Element& root = f.Column().Padding(5);
    root.Add(box);
    f.Render(root);
    a = abs.Box();
    flow = in.Box();
  });
  EXPECT_TRUE(Same(a, Rect{75, 10, 20, 20}));
  EXPECT_TRUE(Same(flow, Rect{15, 15, 30, 30}));
}

TEST_F(Headless, TextFieldKeepsEmojiAndCJKBytesWhenEditedElsewhere) {
  const std::string original = "前😀中🎉后 mix ✨";
  std::string value = original;
  int changes = 0;
  auto draw = [&](Frame& f) {
    Element& root = f.Column().Padding(10).AlignItems(Align::Start);
    root.Add(f.Input(&value, "field").Size(300, 28).OnChange([&] { ++changes; }));
    f.Render(root);
  };
  // Input lands in the frame after the event, as in the window's loop (which draws two).
  auto step = [&] {
    host_->DrawFrame(draw);
    host_->DrawFrame(draw);
  };
  step();
  host_->MouseMove(20, 20);
  step();
  host_->MouseButton(true);
  step();
  host_->MouseButton(false);
  step();
  // Append at the end, then go home and step over three characters (one is an emoji).
  host_->Key(ImGuiKey_End, true);
  step();
  host_->Key(ImGuiKey_End, false);
  host_->TextInput("!");
  step();
  EXPECT_EQ(value, original + "!");
  host_->Key(ImGuiKey_Home, true);
  step();
  host_->Key(ImGuiKey_Home, false);
  for (int i = 0; i < 3; ++i) {
    host_->Key(ImGuiKey_RightArrow, true);
    step();
    host_->Key(ImGuiKey_RightArrow, false);
    step();
  }
  host_->TextInput("字");
  step();
  EXPECT_EQ(value, "前😀中字🎉后 mix ✨!");
  host_->Key(ImGuiKey_Backspace, true);
  step();
  host_->Key(ImGuiKey_Backspace, false);
  step();
  EXPECT_EQ(value, original + "!");
  EXPECT_GE(changes, 3);
}

TEST_F(Headless, FramesAskForMoreOnlyWhenToldTo) {
  const auto t0 = Clock::time_point(std::chrono::seconds(1'700'000'000));
  host_->SetClock(t0);
  host_->DrawFrame([](Frame& f) { f.Render(f.Column()); });
  EXPECT_EQ(host_->NextFrameWanted(), Clock::time_point::max());
  host_->DrawFrame([](Frame& f) {
    f.RequestFrameAfter(std::chrono::milliseconds(500));
    f.RequestFrameAfter(std::chrono::milliseconds(200));
    f.Render(f.Column());
  });
  EXPECT_EQ(host_->NextFrameWanted(), t0 + std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

TEST_F(Headless, WrappingBreaksBetweenIdeographsButNotBeforeClosingMarks) {
  host_->DrawFrame([&](Frame& f) {
    const float ideograph = f.MeasureText("中", 14, 400).x;
    // Room for five ideographs: Chinese text breaks anywhere between them.
    auto lines = WrapText(f, "一二三四五六七八九十", 14, 400, ideograph * 5 + 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "一二三四五");
    EXPECT_EQ(lines[1], "六七八九十");
    // "，" may not begin a line: the ideograph before it moves down with it.
    lines = WrapText(f, "一二三四五，六七", 14, 400, ideograph * 5 + 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "一二三四");
    EXPECT_EQ(lines[1], "五，六七");
    // Latin words break at blanks, which are dropped at the break; newlines always break.
    lines = WrapText(f, "hello world 你好\nnext", 14, 400, f.MeasureText("hello world", 14, 400).x + 1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "hello world");
    EXPECT_EQ(lines[1], "你好");
    EXPECT_EQ(lines[2], "next");
    // A word longer than the line is cut between characters, emoji kept whole.
    lines = WrapText(f, "😀😀😀😀😀😀", 14, 400, f.MeasureText("😀😀", 14, 400).x + 1);
    ASSERT_EQ(lines.size(), 3u);
    for (auto l : lines) EXPECT_EQ(l, "😀😀");
    const Vec2 m = f.MeasureText("一二三四五六七八九十", 14, 400, ideograph * 5 + 1);
    EXPECT_EQ(m.y, 2 * f.MeasureText("一", 14, 400).y);
    f.Render(f.Column());
  });
}

TEST_F(Headless, ARowIsAsTallAsItsChildrenWrappedAtTheWidthsItGivesThem) {
  // Table cells share a row's width; each wraps its text at its share, and the row holds the
  // tallest, whether the cells grow into their share or are squeezed into it.
  const std::string longText = "很长很长很长很长的单元格内容用于测试换行的效果，一直写到需要好几行才能放下为止。";
  for (const bool grow : {true, false}) {
    Rect row, cell, text, below;
    float needed = 0;
    host_->DrawFrame([&](Frame& f) {
      Element& root = f.Column();
      Element& holder = f.Column().Width(240);
      root.Add(holder);
      Element& r = f.Row().Gap(1);
      Element& a = f.Column().MinWidth(0).Padding(6, 8);
      Element& b = f.Column().MinWidth(0).Padding(6, 8);
      if (grow) {
        a.Grow();
        b.Grow();
      }
      Element& t = f.Rich({Span{.text = longText}});
      a.Add(t);
      b.Add(f.Rich({Span{.text = "另一格"}}));
      r.Add(a).Add(b);
      Element& after = f.Text("下一段");
      holder.Add(r).Add(after);
      f.Render(root);
      row = r.Box();
      cell = a.Box();
      text = t.Box();
      below = after.Box();
      needed = f.MeasureText(longText, f.theme().fontSize, 400, text.w).y;
    });
    SCOPED_TRACE(grow ? "growing cells" : "squeezed cells");
    EXPECT_LT(cell.w, 230);
    EXPECT_GT(needed, 70);  // several lines at the cell's width
    EXPECT_GE(text.h + 0.5, needed);
    EXPECT_GE(cell.h + 0.01, text.h + 12);
    EXPECT_GE(row.h + 0.01, cell.h);
    EXPECT_GE(below.y + 0.01, row.y + row.h);
  }
}

}  // namespace
}  // namespace gui
namespace gui {
namespace {

// A column that places a child at the child's own width (narrower than the column) measures the
// child's height at that width: a table sized to its content, in a bubble in a list's row, wraps
// its cells where it is placed, and the row the list measured holds it whole.
TEST_F(Headless, AChildPlacedAtItsOwnWidthIsAsTallAsItIsThere) {
  const std::string word = "rowbbbbbbbbbbbbbbbbbbbbbbbbbb2";
  Rect rowBox, cell, text, after;
  float needed = 0, line = 0;
  host_->DrawFrame([&](Frame& f) {
    Element *r = nullptr, *b = nullptr, *t = nullptr, *end = nullptr;
    ListSpec spec;
    spec.count = 1;
    spec.followEnd = false;
    spec.rowKey = [](size_t) { return std::string("m"); };
    spec.build = [&](size_t) -> Element& {
      Element& holder = f.Column().Width(600).MinWidth(0).AlignItems(Align::Start);
      Element& bubble = f.Column().Padding(8, 12).Gap(6);
      Element& grid = f.Column().MinWidth(0).Padding(1).Gap(1);
      r = &f.Row().Gap(1);
      Element& a = f.Column().MinWidth(0).Grow().Padding(6, 8);
      b = &f.Column().MinWidth(0).Grow().Padding(6, 8);
      a.Add(f.Rich({Span{.text = "1"}}));
      t = &f.Rich({Span{.text = word}});
      b->Add(*t);
      r->Add(a).Add(*b);
      end = &f.Text("END");
      grid.Add(*r);
      bubble.Add(grid).Add(*end);
      holder.Add(bubble);
      return holder;
    };
    Element& root = f.Column();
    root.Add(f.List("probe", spec).Grow());
    f.Render(root);
    ASSERT_NE(r, nullptr);
    rowBox = r->Box();
    cell = b->Box();
    text = t->Box();
    after = end->Box();
    needed = f.MeasureText(word, f.theme().fontSize, 400, text.w).y;
    line = f.MeasureText("END", f.theme().fontSize, 400).y;
  });
  EXPECT_LT(cell.w, 200);  // the cells share the table's own width, not the column's
  EXPECT_GT(needed, line * 1.5f);
  EXPECT_GE(text.h + 0.5f, needed);
  EXPECT_GE(cell.h + 0.01f, text.h + 12);
  EXPECT_GE(rowBox.h + 0.01f, cell.h);
  EXPECT_GE(after.y + 0.01f, rowBox.y + rowBox.h);
  EXPECT_GE(after.h + 0.5f, line);
}

}  // namespace
}  // namespace gui
