/*
 * Draws the shared widgets and the island cards in a headless 600 × 400 host and checks their
 * boxes, fills, labels and clicks. A draw callback builds the elements, calls Render and only then
 * copies boxes and fills into variables of the test, where the checks read them after the frame.
 * Values that clicks change are locals of the test too, so the next frame drawn with the same
 * callback shows them. Input therefore needs frames after it before anything is checked.
 */
#include "widget/widget.h"
#include "widget/islands.h"

#include <gtest/gtest.h>

#include "gui/host.h"
#include "icons/icons.h"

namespace widget {
namespace {

// gtest makes a new fixture for each test, so no pointer position, open list or reveal flag
// carries over from one to the next.
class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = gui::Host::Open(gui::HostOptions{.width = 600, .height = 400, .headless = true, .readSystemPrefs = false});
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // host_.
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  std::unique_ptr<gui::Host> host_;
};

TEST_F(Widgets, TitleRowHeightAndPaddingHaveFloors) {
  // The first case has every value under its floor; the second raises only the height, to 60; in
  // the third a title bar of 30 is still under 52 while paddings of 20 pass through unchanged.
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
      // The spacer pushes b to the far end, so the gap between b and the row's right edge is the
      // right padding.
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
  // Used for every frame of this test, so the fills and boxes above hold what the latest frame
  // drew.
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
    // Two frames give the new pointer position time to reach the fills.
    host_->DrawFrame(draw);
  };
  hover(icon);
  EXPECT_EQ(iconFill, p.Hover);
  hover(choiceA);
  EXPECT_EQ(choiceFill, p.Hover);
  // Both send buttons carry the same label, so a lookup by label cannot tell them apart; the
  // entries are walked instead.
  int n = 0;
  for (const auto& e : host_->Accessibility()) n += e.label == "发送";
  ASSERT_EQ(n, 2);
  gui::Rect enabled{}, disabled{};
  for (const auto& e : host_->Accessibility()) {
    // The enabled flag decides which of the two variables receives the box.
    if (e.label == "发送") (e.enabled ? enabled : disabled) = e.box;
  }
  hover(enabled);
  EXPECT_EQ(enabledFill, p.Theme.accentHover);
  hover(disabled);
  EXPECT_EQ(disabledFill, p.Theme.accent);
  // The pointer still rests on the disabled button from the hover above, so a press colour would
  // show here if it had one.
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  EXPECT_EQ(disabledFill, p.Theme.accent);
  host_->MouseButton(false);
}


// Clicks land in the frame after the event; the window's loop draws two per input.
void ClickAt(gui::Host& host, const gui::DrawFn& draw, gui::Vec2 p) {
  // The pointer is moved and a frame drawn before the press, so the press finds it already over
  // the element.
  host.MouseMove(p.x, p.y);
  host.DrawFrame(draw);
  host.MouseButton(true);
  host.DrawFrame(draw);
  host.MouseButton(false);
  host.DrawFrame(draw);
  // Redraws with what the click changed, so that callers can check new labels and closed lists
  // straight away.
  host.DrawFrame(draw);
}

gui::Vec2 CentreOf(gui::Host& host, const std::string& label) {
  const gui::A11yEntry* e = host.FindLabel(label);
  // ASSERT_NE works only in functions returning void, so a missing label is recorded here and the
  // test goes on; the point (-1, -1) lies outside the window, so the click that follows hits
  // nothing.
  EXPECT_NE(e, nullptr) << label;
  return e != nullptr ? e->box.Center() : gui::Vec2{-1, -1};
}

TEST_F(Widgets, SwitchCheckRowSelectAndPasswordField) {
  bool on = false, checked = false;
  std::string model = "m1", secret = "sk-123";
  auto draw = [&](gui::Frame& f) {
    theme::Apply(f, "light");
    gui::Element& root = f.Column().Padding(10).Gap(8).AlignItems(gui::Align::Start);
    root.Add(Switch(f, "开启", on, [&](bool v) { on = v; }));
    root.Add(CheckRow(f, "记住", checked, [&](bool v) { checked = v; }));
    std::vector<SelectEntry> entries = {{"文本模型", "", true}, {"模型一", "m1"}, {"模型二", "m2"}, {"图片模型", "", true}, {"画图", "img"}};
    root.Add(Select(f, "model", entries, model, "选择模型", [&](const std::string& v) { model = v; }).Width(200));
    root.Add(PasswordField(f, "key", secret, "API Key", [&](const std::string& v) { secret = v; }).Width(200));
    root.Add(EllipsisText(f, "一段很长很长很长很长很长很长很长很长很长的说明文字").Width(80));
    f.Render(root);
  };
  host_->DrawFrame(draw);
  ClickAt(*host_, draw, CentreOf(*host_, "开启"));
  EXPECT_TRUE(on);
  EXPECT_TRUE(host_->FindLabel("开启")->selected);
  ClickAt(*host_, draw, CentreOf(*host_, "记住"));
  EXPECT_TRUE(checked);

  // While model is "m1" the closed button is labelled with that entry's text, so this click opens
  // the list.
  ClickAt(*host_, draw, CentreOf(*host_, "模型一"));
  ASSERT_NE(host_->FindLabel("画图"), nullptr);
  EXPECT_EQ(host_->FindLabel("图片模型"), nullptr);  // headings are text, not choices
  ClickAt(*host_, draw, CentreOf(*host_, "画图"));
  EXPECT_EQ(model, "img");
  // This entry is labelled only inside the open list. "画图" would not do for the check, since the
  // button itself now shows it.
  EXPECT_EQ(host_->FindLabel("模型二"), nullptr);  // picking closes the list

  ASSERT_NE(host_->FindLabel("查看密钥"), nullptr);
  ClickAt(*host_, draw, CentreOf(*host_, "查看密钥"));
  EXPECT_EQ(host_->FindLabel("查看密钥"), nullptr);
  EXPECT_NE(host_->FindLabel("隐藏密钥"), nullptr);
  // Showing the text must not edit it.
  EXPECT_EQ(secret, "sk-123");
}

TEST_F(Widgets, IslandColoursFollowTheInstalledThemeAndGroupsPadTheirCards) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    gui::Rect title, card, inner;
    gui::Color island, border, panel;
    host_->DrawFrame([&](gui::Frame& f) {
      theme::Apply(f, dark ? "dark" : "light");
      // Read after theme::Apply, because the colour functions follow the theme installed on the
      // frame.
      island = settingsIsland(f);
      border = settingsIslandBorder(f);
      panel = settingsPanelFill(f);
      gui::Element& content = f.Row().Height(20);
      gui::Element& g = detailGroup(f, "任务", {&content});
      gui::Element& root = f.Column().Padding(10);
      root.Add(g);
      f.Render(root);
      // Group adds the title first and the card second, which these indices rely on.
      title = g.Children()[0]->Box();
      card = g.Children()[1]->Box();
      inner = content.Box();
    });
    EXPECT_EQ(island, dark ? gui::OKLCH(0.25) : gui::OKLCH(1.0));
    EXPECT_EQ(border, dark ? gui::OKLCH(0.3) : gui::OKLCH(0.945));
    EXPECT_EQ(panel, dark ? gui::OKLCH(0.205) : gui::OKLCH(0.99));
    EXPECT_NEAR(card.y - (title.y + title.h), 8, 0.01);
    // The insets equal detailGroup's padding of 4 × 6 exactly, so the card's border of 1 takes no
    // room from the content.
    EXPECT_NEAR(inner.x - card.x, 6, 0.01);
    EXPECT_NEAR(inner.y - card.y, 4, 0.01);
    // The card fills the window's 600 less the root's padding of 10 on either side, which is 580.
    EXPECT_NEAR(card.w, 600 - 20, 0.01);
  }
}
}  // namespace
}  // namespace widget
