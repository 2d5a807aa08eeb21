// The updates page in a build whose updater is off (no feed or key configured), drawn headless.
#include <gtest/gtest.h>

#include "gui/host.h"
#include "settings/settings.h"
#include "testing/workbench_harness.h"
#include "workbench/updates.h"

namespace settings {
namespace {

// Draws the real updates page, with the update poll run ahead of it in each frame, then presses
// the check button and compares the update state before and after.
TEST(UpdatesPage, WithoutAFeedTheBuildSaysItDoesNotUpdateAndTheButtonChangesNothingElse) {
  testing_support::WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  auto host = gui::Host::Open(gui::HostOptions{.width = 800, .height = 600, .headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(host);
  auto draw = [&](gui::Frame& f) {
    workbench::pollUpdate(h.app(), *h.frame);
    theme::Palette p = theme::Apply(f, "light");
    gui::Element& root = f.Column().Grow().Padding(20);
    root.Add(updatesPage(f, h.app(), true, p));
    f.Render(root);
  };
  (*host)->DrawFrame(draw);
  (*host)->DrawFrame(draw);
  EXPECT_EQ(h->updatePhase, workbench::updateUnavailable);
  EXPECT_NE((*host)->FindLabel("这个版本不会自己更新"), nullptr);
  EXPECT_NE((*host)->FindLabel("选择更新通道"), nullptr);
  EXPECT_EQ(h->updateChannel, "stable");
  const gui::A11yEntry* check = (*host)->FindLabel("检查更新");
  ASSERT_NE(check, nullptr);
  // The centre is copied out here, so the frames drawn during the click do not depend on the entry
  // found in this one.
  gui::Vec2 c = check->box.Center();
  (*host)->MouseMove(c.x, c.y);
  (*host)->DrawFrame(draw);
  (*host)->MouseButton(true);
  (*host)->DrawFrame(draw);
  (*host)->MouseButton(false);
  (*host)->DrawFrame(draw);
  (*host)->DrawFrame(draw);
  // The press leaves the phase as it was, sets no busy flag and records no check time.
  EXPECT_EQ(h->updatePhase, workbench::updateUnavailable);
  EXPECT_FALSE(h->updateBusy);
  EXPECT_TRUE(h->updateChecked.IsZero());

  // The sidebar's restart button exists only once an update is ready.
  for (int phase : {workbench::updateCurrent, workbench::updateReady}) {
    // The phase is written by hand and this draw leaves out pollUpdate, so the value under test is
    // the one the button sees.
    h->updatePhase = phase;
    (*host)->DrawFrame([&](gui::Frame& f) {
      theme::Apply(f, "light");
      gui::Element& root = f.Column().Width(220);
      root.Add(updateRestartButton(f, h.app()));
      f.Render(root);
    });
    // One comparison covers both rounds: updateCurrent must find no label, updateReady must find
    // it.
    EXPECT_EQ((*host)->FindLabel("重新启动以更新") != nullptr, phase == workbench::updateReady);
  }
}

}  // namespace
}  // namespace settings
