#include "widget/widget.h"

#include <gtest/gtest.h>

#include "gui/host.h"
#include "icons/icons.h"

namespace widget {
namespace {

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = gui::Host::Open(gui::HostOptions{.width = 600, .height = 400, .headless = true, .readSystemPrefs = false});
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  std::unique_ptr<gui::Host> host_;
};

TEST_F(Widgets, TitleRowHeightAndPaddingHaveFloors) {
  struct Case {
    float titleBar, left, right;
    float wantH, wantLeft, wantRight;
  } cases[] = {{0, 8, 4, 52, 16, 12}, {60, 8, 4, 60, 16, 12}, {30, 20, 20, 52, 20, 20}};
  for (const Case& c : cases) {
    host_->SetTitleBarHeight(c.titleBar);
    gui::Rect row, first, last;
    host_->DrawFrame([&](gui::Frame& f) {
      theme::Apply(f, "light");
      gui::Element& r = TitleRow(f, c.left, c.right);
      gui::Element& a = f.Row().Size(10, 10);
      gui::Element& b = f.Row().Size(10, 10);
      r.Add(a).Add(f.Spacer()).Add(b);
      gui::Element& root = f.Column();
      root.Add(r);
      f.Render(root);
      row = r.Box();
      first = a.Box();
      last = b.Box();
    });
    EXPECT_EQ(row.h, c.wantH);
    EXPECT_EQ(first.x - row.x, c.wantLeft);
    EXPECT_EQ(row.x + row.w - (last.x + last.w), c.wantRight);
    EXPECT_EQ(first.y - row.y, (c.wantH - 10) / 2);  // centred across
  }
}

TEST_F(Widgets, ButtonsCarryLabelsSizesAndStateFills) {
  const theme::Palette p = theme::palette(false);
  gui::Color iconFill, choiceFill, selectedFill, enabledFill, disabledFill;
  gui::Rect icon, choiceA, choiceB;
  auto draw = [&](gui::Frame& f) {
    theme::Apply(f, "light");
    gui::Element& root = f.Column().AlignItems(gui::Align::Start).Gap(10);
    gui::Element& ib = IconButton(f, "关闭设置", icons::Cross, p);
    gui::Element& tabs = f.Row().Width(300).Gap(4);
    gui::Element& a = ChoiceButton(f, "任务", false, p);
    gui::Element& b = ChoiceButton(f, "资料", true, p);
    tabs.Add(a).Add(b);
    gui::Element& sends = f.Row().Gap(10);
    gui::Element& on = SendButton(f, true);
    gui::Element& off = SendButton(f, false);
    sends.Add(on).Add(off);
    root.Add(ib).Add(tabs).Add(sends).Add(FieldLabel(f, "名称")).Add(Hint(f, "选填。"));
    f.Render(root);
    iconFill = ib.DrawnFill();
    choiceFill = a.DrawnFill();
    selectedFill = b.DrawnFill();
    enabledFill = on.DrawnFill();
    disabledFill = off.DrawnFill();
    icon = ib.Box();
    choiceA = a.Box();
    choiceB = b.Box();
  };
  host_->DrawFrame(draw);
  EXPECT_EQ(iconFill, gui::kTransparent);
  EXPECT_EQ(choiceFill, gui::kTransparent);
  EXPECT_EQ(selectedFill, p.Secondary);
  EXPECT_EQ(enabledFill, p.Theme.accent);
  EXPECT_EQ(disabledFill, p.Theme.accent);  // at rest both look the same
  EXPECT_EQ(icon.w, 32);
  EXPECT_EQ(icon.h, 32);
  EXPECT_EQ(choiceA.h, 28);
  EXPECT_EQ(choiceA.w, 148);  // the two share 300 less the gap
  EXPECT_EQ(choiceB.w, 148);

  const gui::A11yEntry* send = host_->FindLabel("发送");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->box.w, 28);
  EXPECT_NE(host_->FindLabel("关闭设置"), nullptr);
  ASSERT_NE(host_->FindLabel("资料"), nullptr);
  EXPECT_TRUE(host_->FindLabel("资料")->selected);

  // Hover each: the icon button takes the palette's hover grey; the disabled send button stays.
  auto hover = [&](const gui::Rect& r) {
    host_->MouseMove(r.x + r.w / 2, r.y + r.h / 2);
    host_->DrawFrame(draw);
    host_->DrawFrame(draw);
  };
  hover(icon);
  EXPECT_EQ(iconFill, p.Hover);
  hover(choiceA);
  EXPECT_EQ(choiceFill, p.Hover);
  int n = 0;
  for (const auto& e : host_->Accessibility()) n += e.label == "发送";
  ASSERT_EQ(n, 2);
  gui::Rect enabled{}, disabled{};
  for (const auto& e : host_->Accessibility()) {
    if (e.label == "发送") (e.enabled ? enabled : disabled) = e.box;
  }
  hover(enabled);
  EXPECT_EQ(enabledFill, p.Theme.accentHover);
  hover(disabled);
  EXPECT_EQ(disabledFill, p.Theme.accent);
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  EXPECT_EQ(disabledFill, p.Theme.accent);
  host_->MouseButton(false);
}

}  // namespace
}  // namespace widget
