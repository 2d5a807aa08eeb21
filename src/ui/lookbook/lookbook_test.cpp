#include "lookbook/lookbook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "face/face.h"
#include "gui/host.h"
#include "gui/png.h"
#include "icons/icons.h"
#include "testing/support.h"
#include "testing/window.h"
#include "testing/xvfb.h"
#include "theme/theme.h"

namespace lookbook {
namespace {

struct Pixels {
  const gui::Image& img;
  gui::Color At(float x, float y) const {
    const size_t i = (size_t(y) * img.width + size_t(x)) * 4;
    return gui::Color{img.rgba[i], img.rgba[i + 1], img.rgba[i + 2], img.rgba[i + 3]};
  }
  static int Dist(gui::Color a, gui::Color b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  }
  // Pixels in the box that differ from the colour by more than a little.
  int CountDifferent(const gui::Rect& r, gui::Color from) const {
    int n = 0;
    for (int y = int(r.y); y < int(r.y + r.h); ++y) {
      for (int x = int(r.x); x < int(r.x + r.w); ++x) n += Dist(At(float(x), float(y)), from) > 60;
    }
    return n;
  }
  // Strongly coloured pixels (an emoji among grey text).
  int CountColourful(const gui::Rect& r) const {
    int n = 0;
    for (int y = int(r.y); y < int(r.y + r.h); ++y) {
      for (int x = int(r.x); x < int(r.x + r.w); ++x) {
        const gui::Color c = At(float(x), float(y));
        n += std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 80;
      }
    }
    return n;
  }
};

TEST(Lookbook, ScreenshotShowsEveryElementOfBothThemes) {
  testing_support::VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  auto host = testing_support::OpenTestWindow(kWidth, kHeight);
  ASSERT_TRUE(host);
  // A fixed moment: idle eyes open, the speaking ring at a known angle.
  host->SetClock(gui::Clock::time_point(std::chrono::milliseconds(1'700'000'000'300)));
  SceneState state;
  host->DrawFrame([&](gui::Frame& f) { Scene(f, state); });  // glyphs load in the first frame
  auto img = host->Capture([&](gui::Frame& f) { Scene(f, state); });
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->width, kWidth);
  ASSERT_EQ(img->height, kHeight);

  testing_support::TempDir dir;
  std::filesystem::path out = dir / "lookbook.png";
  if (const char* keep = std::getenv("KOLVANE_KEEP_SCREENSHOTS")) out = std::filesystem::path(keep) / "lookbook.png";
  ASSERT_TRUE(gui::WritePng(out, *img));
  std::cout << "screenshot: " << out << "\n";

  const gui::Host& h = *host;
  Pixels px{*img};
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const theme::Palette p = theme::palette(dark);
    const gui::A11yEntry* panel = h.FindLabel(PanelLabel(dark));
    ASSERT_NE(panel, nullptr);
    // The panel's background sits below the faces, right of the last one.
    EXPECT_LE(Pixels::Dist(px.At(panel->box.x + panel->box.w - 4, panel->box.y + panel->box.h - 4), p.Theme.background), 3);

    // Every icon draws strokes in its 16 × 16 middle.
    for (size_t i = 0; i < icons::All().size(); ++i) {
      const gui::A11yEntry* e = h.FindLabel(IconLabel(dark, int(i)));
      ASSERT_NE(e, nullptr) << i;
      const gui::Rect inner{e->box.x + 8, e->box.y + 8, 16, 16};
      EXPECT_GT(px.CountDifferent(inner, p.Theme.background), 8) << icons::All()[i].first;
    }
    // Every swatch face shows its main colour above the eyes.
    for (size_t i = 0; i < face::Swatches().size(); ++i) {
      const gui::A11yEntry* e = h.FindLabel(SwatchFaceLabel(dark, int(i)));
      ASSERT_NE(e, nullptr);
      EXPECT_LE(Pixels::Dist(px.At(e->box.x + e->box.w / 2, e->box.y + e->box.h * 0.2f), face::Swatches()[i].Main), 6)
          << face::Swatches()[i].ID;
    }
    // The text line holds dark-on-light (or light-on-dark) glyphs and a colourful emoji.
    const gui::A11yEntry* line = h.FindLabel(TextLineLabel(dark));
    ASSERT_NE(line, nullptr);
    EXPECT_GT(px.CountDifferent(line->box, p.Theme.background), 200);
    EXPECT_GT(px.CountColourful(line->box), 40);
  }
}

}  // namespace
}  // namespace lookbook
