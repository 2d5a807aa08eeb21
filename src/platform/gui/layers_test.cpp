// Overlays stacked on overlays: a popover whose anchor lies in a modal dialog below it.
#include <gtest/gtest.h>

#include "gui/host.h"

namespace gui {
namespace {

TEST(Layers, APopoverAnchoredInAModalOpensBelowItsAnchor) {
  auto h = Host::Open(HostOptions{.width = 600, .height = 400, .headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(h) << h.error().message;
  Host& host = **h;
  bool menuOpen = true, modalOpen = true, anchorDrawn = true;
  int dismissed = 0;
  Rect anchorBox, menuBox;
  auto draw = [&](Frame& f) {
    Element& root = f.Column();
    if (modalOpen) {
      Element& dialog = f.Column().Size(300, 200).Padding(20);
      Element& anchor = f.Row().Size(80, 30).Label("打开菜单");
      if (anchorDrawn) dialog.Add(anchor);
      OverlaySpec modal;
      modal.key = "dialog";
      modal.modal = true;
      modal.onDismiss = [&] { modalOpen = false; };
      f.Overlay(dialog, std::move(modal));
      if (menuOpen) {
        Element& menu = f.Column().Size(120, 60).Label("菜单");
        OverlaySpec pop;
        pop.key = "menu";
        pop.anchor = &anchor;
        pop.gap = 6;
        pop.onDismiss = [&] {
          ++dismissed;
          menuOpen = false;
        };
        f.Overlay(menu, std::move(pop));
      }
    }
    f.Render(root);
  };
  host.DrawFrame(draw);
  host.DrawFrame(draw);
  EXPECT_EQ(dismissed, 0);
  ASSERT_NE(host.FindLabel("菜单"), nullptr);
  anchorBox = host.FindLabel("打开菜单")->box;
  menuBox = host.FindLabel("菜单")->box;
  EXPECT_EQ(menuBox.x, anchorBox.x);
  EXPECT_EQ(menuBox.y, anchorBox.y + anchorBox.h + 6);

  // A popover whose anchor was not drawn still closes.
  anchorDrawn = false;
  host.DrawFrame(draw);
  host.DrawFrame(draw);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(host.FindLabel("菜单"), nullptr);
  EXPECT_TRUE(modalOpen);
}

// A menu that belongs to a row of a virtual list closes once the row is out of view, though the
// list still builds it beyond its edge; a row the list's edge cuts keeps it open.
TEST(Layers, AnOverlayWhoseOwnerIsScrolledOutOfViewCloses) {
  // 40 rows of 30 in a list 200 high, at its end: rows 34 to 39 are whole in view, row 33 shows
  // its lower two thirds, rows 31 and 32 are built above the view (overscan 60).
  struct Case {
    size_t row;
    bool shown;
  } cases[] = {{38, true}, {33, true}, {32, false}, {31, false}};
  for (const Case& c : cases) {
    auto h = Host::Open(HostOptions{.width = 400, .height = 300, .headless = true, .readSystemPrefs = false});
    ASSERT_TRUE(h) << h.error().message;
    Host& host = **h;
    bool menuOpen = false;
    int dismissed = 0;
    const Element* owner = nullptr;
    auto draw = [&](Frame& f) {
      Element& root = f.Column();
      owner = nullptr;
      ListSpec spec;
      spec.count = 40;
      spec.estimate = 30;
      spec.rowKey = [](size_t i) { return std::to_string(i); };
      spec.build = [&](size_t i) -> Element& {
        Element& row = f.Row().Height(30).Width(Length::Share()).Label("行 " + std::to_string(i));
        if (i == c.row) owner = &row;
        return row;
      };
      root.Add(f.List("rows", std::move(spec)).Height(200));
      root.Add(f.Row().Height(100).Width(Length::Share()));
      if (menuOpen) {
        Element& menu = f.Column().Size(120, 60).Label("菜单");
        OverlaySpec spec;
        spec.key = "menu";
        spec.point = Vec2{20, 100};
        spec.owner = owner;
        spec.onDismiss = [&] {
          ++dismissed;
          menuOpen = false;
        };
        f.Overlay(menu, std::move(spec));
      }
      f.Render(root);
    };
    host.DrawFrame(draw);
    host.DrawFrame(draw);
    ASSERT_NE(owner, nullptr) << "row " << c.row << " not built";
    menuOpen = true;
    host.DrawFrame(draw);
    EXPECT_EQ(host.FindLabel("菜单") != nullptr, c.shown) << "row " << c.row;
    EXPECT_EQ(dismissed, c.shown ? 0 : 1) << "row " << c.row;
  }
}

// A dialog taller than the window keeps the sizes of what it holds and scrolls under the wheel,
// so that its last row can be reached; presses on it still stay in it.
TEST(Layers, AModalTallerThanTheWindowScrollsInsteadOfSqueezing) {
  auto h = Host::Open(HostOptions{.width = 400, .height = 300, .headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(h) << h.error().message;
  Host& host = **h;
  std::string name;
  int confirmed = 0, dismissed = 0;
  auto draw = [&](Frame& f) {
    Element& root = f.Column();
    Element& dialog = f.Column().Width(300).Padding(20).Gap(12).Fill(kWhite);
    dialog.Add(f.Editor("name", name).Height(32).Label("名称输入").OnEdit([&](const std::string& t) { name = t; }));
    for (int i = 0; i < 12; ++i) dialog.Add(f.Row().Height(40).Label("行 " + std::to_string(i)));
    dialog.Add(f.Row().Size(80, 30).Label("确定").OnClick([&] { ++confirmed; }));
    f.Modal(dialog, [&] { ++dismissed; });
    f.Render(root);
  };
  host.DrawFrame(draw);
  host.DrawFrame(draw);
  const A11yEntry* field = host.FindLabel("名称输入");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->box.h, 32);
  const A11yEntry* row = host.FindLabel("行 0");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->box.h, 40);
  host.MouseMove(200, 150);
  for (int i = 0; i < 40; ++i) {
    host.Wheel(-3);
    host.DrawFrame(draw);
  }
  host.DrawFrame(draw);
  const A11yEntry* ok = host.FindLabel("确定");
  ASSERT_NE(ok, nullptr);
  EXPECT_GE(ok->box.y, 0);
  EXPECT_LE(ok->box.y + ok->box.h, 300);
  host.MouseMove(ok->box.x + 5, ok->box.y + 5);
  host.DrawFrame(draw);
  host.MouseButton(true, 0);
  host.DrawFrame(draw);
  host.MouseButton(false, 0);
  host.DrawFrame(draw);
  host.DrawFrame(draw);
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(dismissed, 0);
}

}  // namespace
}  // namespace gui
