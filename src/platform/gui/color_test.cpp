/*
 * Checks the colour conversions against known hexadecimal values, the rounding and clamping of
 * alpha, and which texts ParseHex takes. The OKLCH cases get their expected colours through
 * ParseHex, so a fault there shows up in both tests.
 */
#include "gui/color.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gui {
namespace {

int Dist(Color a, Color b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

TEST(Color, OKLCHMatchesKnownSRGBValues) {
  struct Case {
    double l, c, h;
    const char* hex;
  } cases[] = {
      {1.0, 0, 0, "#ffffff"},      {0.0, 0, 0, "#000000"},      {0.985, 0, 0, "#fafafa"},
      {0.97, 0, 0, "#f5f5f5"},     {0.922, 0, 0, "#e5e5e5"},    {0.708, 0, 0, "#a1a1a1"},
      {0.556, 0, 0, "#737373"},    {0.269, 0, 0, "#262626"},    {0.205, 0, 0, "#171717"},
      {0.145, 0, 0, "#0a0a0a"},    {0.577, 0.245, 27.325, "#e7000b"}, {0.704, 0.191, 22.216, "#ff6467"},
      {0.628, 0.2577, 29.23, "#ff0000"},  // sRGB red, on the gamut's edge
  };
  for (const Case& c : cases) {
    auto want = ParseHex(c.hex);
    ASSERT_TRUE(want);
    // Dist sums the three channels, so 3 allows for one step of rounding in each.
    EXPECT_LE(Dist(OKLCH(c.l, c.c, c.h), *want), 3) << c.l << " " << c.c << " " << c.h;
    EXPECT_EQ(OKLCH(c.l, c.c, c.h).a, 255);
  }
}

TEST(Color, AlphaFactorRoundsToTheNearestByte) {
  EXPECT_EQ(WithAlpha(kWhite, 0.14).a, 36);
  // 255 × 0.35 is 89.25, which rounds down to 89.
  EXPECT_EQ(WithAlpha(kWhite, 0.35).a, 89);
  EXPECT_EQ(WithAlpha(kWhite, 2.0).a, 255);
  EXPECT_EQ(WithAlpha(kWhite, -1).a, 0);
  EXPECT_EQ(WithAlpha(Color{1, 2, 3, 128}, 0.5), (Color{1, 2, 3, 64}));
}

TEST(Color, ParseHex) {
  EXPECT_EQ(*ParseHex("#3d9ad4"), (Color{0x3d, 0x9a, 0xd4, 255}));
  EXPECT_EQ(*ParseHex("#FDE68A80"), (Color{0xfd, 0xe6, 0x8a, 0x80}));
  // Empty, without #, of a wrong length (6, 8 or 11 characters) or with a digit that is not
  // hexadecimal.
  for (const char* bad : {"", "3d9ad4", "#3d9ad", "#3d9ad4f", "#3g9ad4", "#3d9ad4ff00"}) {
    EXPECT_FALSE(ParseHex(bad)) << bad;
  }
}

}  // namespace
}  // namespace gui
