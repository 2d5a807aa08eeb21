#include "gui/place.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace gui {
namespace {

TEST(WindowPlace, FitsTheSavedPlaceToTheDisplaysThereAreNow) {
  const std::vector<DisplayArea> one = {{0, 0, 1920, 1080}};
  struct Case {
    const char* what;
    std::optional<WindowPlace> saved;
    std::vector<DisplayArea> displays;
    WindowPlace want;
  };
  const Case cases[] = {
      {"nothing saved: default size, centred", std::nullopt, one, {0, 0, 1120, 740, false, false}},
      {"kept as it was", WindowPlace{100, 50, 1300, 800, false, true}, one, {100, 50, 1300, 800, false, true}},
      {"below the minimum grows", WindowPlace{100, 50, 400, 300, false, true}, one, {100, 50, 880, 560, false, true}},
      {"on a display that is gone: centred", WindowPlace{2500, 100, 1000, 700, false, true}, one,
       {2500, 100, 1000, 700, false, false}},
      {"on the second display", WindowPlace{2500, 100, 1000, 700, true, true}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       {2500, 100, 1000, 700, true, true}},
      {"larger than its display: cut to it", WindowPlace{0, 0, 3000, 2000, false, true}, one, {0, 0, 1920, 1080, false, true}},
      {"a tiny display never goes below the minimum", WindowPlace{0, 0, 1000, 700, false, true}, {{0, 0, 800, 600}},
       {0, 0, 880, 600, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitWindowPlace(c.saved, 1120, 740, 880, 560, c.displays), c.want) << c.what;
  }
}

TEST(WindowPlace, RoundTripsThroughItsFileAndIgnoresJunk) {
  testing_support::TempDir tmp;
  const auto file = tmp / "state/kolvane/window.json";
  EXPECT_FALSE(ReadWindowPlace(file));
  const WindowPlace p{-20, 40, 1200, 760, true, true};
  ASSERT_TRUE(SaveWindowPlace(file, p));
  EXPECT_EQ(ReadWindowPlace(file), p);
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
