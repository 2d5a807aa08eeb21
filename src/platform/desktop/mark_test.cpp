#include "desktop/mark.h"

#include <gtest/gtest.h>

#include <stb_image.h>

namespace desktop {
namespace {

TEST(Mark, GeometryPlacesTheFaceAndTheDepth) {
  const MarkGeometry m = BuildMark();
  EXPECT_NEAR(m.width, 598.84, 0.01);
  EXPECT_NEAR(m.height, 566.26, 0.01);
  EXPECT_NEAR(m.face.x, 86.84, 0.01);
  EXPECT_NEAR(m.face.y, 54.26, 0.01);
  EXPECT_DOUBLE_EQ(m.side, 512);
  EXPECT_NEAR(m.radius, 112.64, 1e-9);
  // Both bands reach the moved copy's corner region at (0, 0) and stay inside the body.
  for (const auto* band : {&m.topBand, &m.leftBand}) {
    ASSERT_FALSE(band->empty());
    for (const auto& p : *band) {
      EXPECT_GE(p.x, -1e-9);
      EXPECT_GE(p.y, -1e-9);
      EXPECT_LE(p.x, m.width + 1e-9);
      EXPECT_LE(p.y, m.height + 1e-9);
    }
  }
}

TEST(Mark, TrayIconIsA32PixelBlackTemplateWithEyeHoles) {
  const std::string png = TrayIcon();
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()), int(png.size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const unsigned char* p = &px[(y * 32 + x) * 4];
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;  // black wherever it is
    }
  }
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);

  // The left eye's centre, in pixels: design point → (point · scale + offset).
  const MarkGeometry m = BuildMark();
  const double scale = 26.0 / m.width, ox = 3.0, oy = (32 - m.height * scale) / 2;
  EXPECT_NEAR(oy, 3.7, 0.05);  // sits lower than the margin
  const double eyeLeft = m.face.x + (512 - (2 * 87.04 + 130.56)) / 2;
  const int ex = int((eyeLeft + 43.52) * scale + ox), ey = int((m.face.y + 112.64 + 71.68) * scale + oy);
  EXPECT_EQ(alpha(ex, ey), 0);
  EXPECT_EQ(alpha(ex, ey + 5), 255);  // the face below the eye
  // The width sets the scale: opaque columns run from the left margin to the right one.
  int minX = 32, maxX = -1;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (alpha(x, y) > 0) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
    }
  }
  EXPECT_EQ(minX, 3);
  EXPECT_EQ(maxX, 28);
  stbi_image_free(px);
}

}  // namespace
}  // namespace desktop
