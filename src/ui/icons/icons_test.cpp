/*
 * Checks the finished icon set against the rules that its drawings share, then the header text and
 * mustIcon itself. The first test walks All and inspects the parsed shapes, so it sees what the
 * parser produced rather than the source strings.
 */
#include "icons/icons.h"

#include <gtest/gtest.h>

#include <set>

namespace icons {
namespace {

TEST(Icons, TheSetHasFortyNamedStrokeIconsOnTheGrid) {
  // A second copy of the names in table order, so a reordered, renamed or missing entry fails
  // here.
  const char* order[] = {"Plus",     "Search",   "Robot",     "Group",   "Terminal",   "Gear",        "Human",
                         "SidePanel", "Cross",   "Collapse",  "ArrowUp", "Book",       "Chip",        "Megaphone",
                         "Compose",  "History",  "Eye",       "EyeOff",  "Sliders",    "ChevronDown", "ChevronLeft",
                         "ChevronRight", "Check", "Copy",     "Steps",   "Ban",        "Brain",       "Picture",
                         "File",     "FileText", "Slides",    "Video",   "Trash",      "Pause",       "Play",
                         "Pencil",   "Grip",     "Upgrade",   "Key",     "Grid"};
  const auto& all = All();
  // Must stop the test on a mismatch, since the loop indexes the 40 names with positions from All.
  ASSERT_EQ(all.size(), 40u);
  // Collecting addresses catches two names that point at the same icon, which the size check alone
  // would miss.
  std::set<const gui::Svg*> distinct;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, order[i]);
    const gui::Svg& svg = *all[i].second;
    distinct.insert(&svg);
    EXPECT_EQ(svg.viewW, 24);
    EXPECT_EQ(svg.viewH, 24);
    ASSERT_FALSE(svg.shapes.empty()) << all[i].first;
    for (const gui::SvgShape& s : svg.shapes) {
      EXPECT_EQ(s.strokeWidth, 2) << all[i].first;
      EXPECT_TRUE(s.stroke) << all[i].first;
      EXPECT_EQ(s.fill, all[i].first == "Grip") << all[i].first;  // only Grip fills its dots
      // Inside the grid, strokes included.
      auto inside = [](float v, float r) { return v - r >= -0.01f && v + r <= 24.01f; };
      // Half of the width 2 stroke lies outside the radius, hence the extra 1. Robot's antenna dot
      // has its centre at y 3.5 and radius 1, so its ink starts at 3.5 − 2 = 1.5.
      if (s.isCircle) {
        EXPECT_TRUE(inside(s.center.x, s.radius + 1) && inside(s.center.y, s.radius + 1)) << all[i].first;
      }
      for (const auto& c : s.contours) {
        for (gui::Vec2 p : c) EXPECT_TRUE(inside(p.x, 1) && inside(p.y, 1)) << all[i].first << " " << p.x << "," << p.y;
      }
    }
  }
  EXPECT_EQ(distinct.size(), 40u);
  EXPECT_EQ(Grip.shapes.size(), 6u);
}

TEST(Icons, HeaderFixesTheLookOfTheSet) {
  for (const char* attr : {"xmlns=\"http://www.w3.org/2000/svg\"", "viewBox=\"0 0 24 24\"", "fill=\"none\"",
                           "stroke=\"currentColor\"", "stroke-width=\"2\"", "stroke-linecap=\"round\"",
                           "stroke-linejoin=\"round\""}) {
    EXPECT_NE(kHeader.find(attr), std::string_view::npos) << attr;
  }
  EXPECT_EQ(mustIcon("<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>").shapes.size(), 1u);
  // The path gives an x without a y, so parsing fails and mustIcon aborts. The empty pattern
  // accepts whatever is printed; only the death is checked.
  EXPECT_DEATH(mustIcon("<path d=\"M1\"/>"), "");
}

}  // namespace
}  // namespace icons
