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

}  // namespace
}  // namespace gui
