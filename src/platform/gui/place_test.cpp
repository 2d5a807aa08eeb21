/*
 * Checks how a stored window place is fitted to a set of displays and how it survives its JSON
 * file. The fitting cases are a table run through one loop with a default of 1120 × 740 and a
 * minimum of 880 × 560. The file test writes to a temporary folder, first through SaveWindowPlace
 * and then by hand, to reach input the writer would not produce.
 */
#include "gui/place.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace gui {
namespace {

TEST(WindowPlace, FitsTheSavedPlaceToTheDisplaysThereAreNow) {
  const std::vector<DisplayArea> one = {{0, 0, 1920, 1080}};
  // Top 20, then left, bottom and right 1 each: the frame adds 21 to the height and 2 to the
  // width.
  const FrameInsets kFrame{20, 1, 1, 1};
  struct Case {
    const char* what;
    std::optional<WindowPlace> saved;
    std::vector<DisplayArea> displays;
    WindowPlace want;
  };
  // For the frame hanging off the bottom, 20 + 740 + 1 = 761, so y moves from 900 to 1080 - 761 =
  // 319. On the 800 × 600 display the width is cut to 800 and then raised to 880, as the minimum
  // is applied last. Equality compares every field, so the place on a lost display still expects
  // its old x and y, with only positioned turned off.
  const Case cases[] = {
      {"nothing saved: default size, centred", std::nullopt, one, {0, 0, 1120, 740, false, false, {}}},
      {"kept as it was", WindowPlace{100, 50, 1300, 800, false, true, {}}, one, {100, 50, 1300, 800, false, true, {}}},
      {"below the minimum grows", WindowPlace{100, 50, 400, 300, false, true, {}}, one, {100, 50, 880, 560, false, true, {}}},
      {"on a display that is gone: centred", WindowPlace{2500, 100, 1000, 700, false, true, {}}, one,
       {2500, 100, 1000, 700, false, false, {}}},
      {"on the second display", WindowPlace{2100, 100, 1000, 700, true, true, {}}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       {2100, 100, 1000, 700, true, true, {}}},
      {"larger than its display: cut to it", WindowPlace{0, 0, 3000, 2000, false, true, {}}, one, {0, 0, 1920, 1080, false, true, {}}},
      {"a tiny display never goes below the minimum", WindowPlace{0, 0, 1000, 700, false, true, {}}, {{0, 0, 800, 600}},
       {0, 0, 880, 600, false, true, {}}},
      // x and y are the frame's origin; the frame (title bar 20, borders 1) must fit as a whole.
      {"a frame hanging off the bottom comes back up", WindowPlace{100, 900, 1120, 740, false, true, kFrame}, one,
       {100, 1080 - 761, 1120, 740, false, true, kFrame}},
      {"a frame off the right edge moves left", WindowPlace{1500, 10, 1120, 740, false, true, kFrame}, one,
       {1920 - 1122, 10, 1120, 740, false, true, kFrame}},
      {"a frame that just fits stays", WindowPlace{0, 1080 - 761, 1120, 740, false, true, kFrame}, one,
       {0, 1080 - 761, 1120, 740, false, true, kFrame}},
      {"taller than its display with the frame: the client area gives way", WindowPlace{0, 0, 1200, 1070, false, true, kFrame},
       one, {0, 0, 1200, 1080 - 21, false, true, kFrame}},
      {"off the bottom of the second display", WindowPlace{2000, 1000, 1000, 700, false, true, kFrame},
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, {2000, 1024 - 721, 1000, 700, false, true, kFrame}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitWindowPlace(c.saved, 1120, 740, 880, 560, c.displays), c.want) << c.what;
  }
}

TEST(WindowPlace, RoundTripsThroughItsFileAndIgnoresJunk) {
  testing_support::TempDir tmp;
  const auto file = tmp / "state/kolvane/window.json";
  EXPECT_FALSE(ReadWindowPlace(file));
  // positioned is not written to the file; reading sets it when both x and y are present, so it
  // must be true here for the round trip to compare equal.
  const WindowPlace p{-20, 40, 1200, 760, true, true, {24, 2, 3, 4}};
  ASSERT_TRUE(SaveWindowPlace(file, p));
  EXPECT_EQ(ReadWindowPlace(file), p);
  // A frame nobody draws is junk: the place stays, the insets go.
  testing_support::WriteFile(file, R"({"x": 5, "y": 6, "width": 900, "height": 600, "frameTop": -3})");
  // One inset out of range clears all four, while the absent keys keep their defaults.
  auto noFrame = ReadWindowPlace(file);
  ASSERT_TRUE(noFrame);
  EXPECT_EQ(noFrame->frame, FrameInsets{});
  EXPECT_EQ(noFrame->y, 6);
  // In turn: unparsable, not an object, a wrong type, a width of zero, and broken JSON.
  for (const char* junk : {"", "[]", "{\"width\": \"wide\"}", "{\"width\": 0, \"height\": 10}", "{not json"}) {
    testing_support::WriteFile(file, junk);
    EXPECT_FALSE(ReadWindowPlace(file)) << junk;
  }
  testing_support::WriteFile(file, R"({"width": 900, "height": 600})");
  auto sizeOnly = ReadWindowPlace(file);
  ASSERT_TRUE(sizeOnly);
  EXPECT_FALSE(sizeOnly->positioned);
}

}  // namespace
}  // namespace gui
