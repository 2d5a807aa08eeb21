/*
 * Checks the themes at two levels. The first test compares the colours that palette returns with a
 * table of hex values for both themes. The Installed tests draw real headless frames to see which
 * theme Apply puts on the frame and which fill an element ends up with as the pointer moves and
 * presses.
 */
#include "theme/theme.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/host.h"

namespace theme {
namespace {

using gui::Color;

// Sums the differences of the three colour channels. Alpha is left out and has to be checked
// separately.
int Dist(Color a, Color b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }
// The parse result is dereferenced unchecked, so the argument must be a valid hex colour.
Color Hex(const char* h) { return *gui::ParseHex(h); }

// sRGB of the table's OKLCH greys: L 0.145 → #0a0a0a, and so on.
TEST(Palette, RolesMatchTheTable) {
  // Exactly one of the two member pointers is set in a row: extra for a colour that Palette adds,
  // field for a role inside the theme.
  struct Row {
    const char* role;
    Color Palette::*extra;
    Color gui::Theme::*field;
    const char* dark;
    const char* light;
  } rows[] = {
      {"background", nullptr, &gui::Theme::background, "#0e0e0e", "#ffffff"},
      {"surface", nullptr, &gui::Theme::surface, "#262626", "#f5f5f5"},
      {"surface hover", nullptr, &gui::Theme::surfaceHover, "#333333", "#f2f2f2"},
      {"surface pressed", nullptr, &gui::Theme::surfacePressed, "#404040", "#ebebeb"},
      {"text", nullptr, &gui::Theme::text, "#fafafa", "#0a0a0a"},
      {"muted text", nullptr, &gui::Theme::mutedText, "#a1a1a1", "#737373"},
      {"accent", nullptr, &gui::Theme::accent, "#e5e5e5", "#171717"},
      {"accent hover", nullptr, &gui::Theme::accentHover, "#cecece", "#292929"},
      {"accent pressed", nullptr, &gui::Theme::accentPressed, "#b7b7b7", "#333333"},
      {"text on accent", nullptr, &gui::Theme::textOnAccent, "#171717", "#fafafa"},
      {"danger", nullptr, &gui::Theme::danger, "#ff6468", "#e7000f"},
      {"focus ring", nullptr, &gui::Theme::focusRing, "#737373", "#a1a1a1"},
      {"Sidebar", &Palette::Sidebar, nullptr, "#0a0a0a", "#fafafa"},
      {"Secondary", &Palette::Secondary, nullptr, "#262626", "#f5f5f5"},
      {"Hover", &Palette::Hover, nullptr, "#262626", "#f5f5f5"},
      {"Muted", &Palette::Muted, nullptr, "#262626", "#f5f5f5"},
  };
  for (bool dark : {true, false}) {
    const Palette p = palette(dark);
    for (const Row& r : rows) {
      const Color got = r.extra ? p.*(r.extra) : p.Theme.*(r.field);
      // A total of 3 allows a rounding step of one in each channel between the OKLCH conversion
      // and the hex table.
      EXPECT_LE(Dist(got, Hex(dark ? r.dark : r.light)), 3) << r.role << (dark ? " dark" : " light");
      // The table holds opaque roles only. The selection and the dark border are translucent and
      // are compared apart, alpha included.
      EXPECT_EQ(got.a, 255) << r.role;
    }
    EXPECT_EQ(p.Border, p.Theme.border);
    EXPECT_EQ(p.Theme.radius, 10);
    EXPECT_EQ(p.Theme.fontSize, 14);
    EXPECT_EQ(p.Theme.fontFamily, "PingFang SC, Hiragino Sans GB, Noto Sans SC");
    EXPECT_EQ(p.Theme.selection, (Color{161, 161, 161, 89}));  // L 0.708, alpha × 0.35
    EXPECT_EQ(p.Theme.dark, dark);
    // Roles the workbench leaves alone keep the stock theme's values.
    const gui::Theme stock = gui::StockTheme(dark);
    EXPECT_EQ(p.Theme.warning, stock.warning);
    EXPECT_EQ(p.Theme.success, stock.success);
    EXPECT_EQ(p.Theme.scrollbar, stock.scrollbar);
    EXPECT_EQ(p.Theme.scrollbarWidth, stock.scrollbarWidth);
  }
  // 0.14 * 255 is 35.7, which rounds to 36.
  EXPECT_EQ(palette(true).Theme.border, (Color{255, 255, 255, 36}));  // L 1.0, alpha × 0.14
  EXPECT_LE(Dist(palette(false).Theme.border, Hex("#e5e5e5")), 3);
}

// Opens a fresh host for each test, without the machine's preferences, so Run and the tests decide
// what the system reports.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = gui::Host::Open(gui::HostOptions{.headless = true, .readSystemPrefs = false});
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  // The preferences are set before the frame begins, because Apply asks the frame for the system's
  // darkness. The installed theme is copied inside the draw callback, where the frame is still
  // valid.
  Palette Run(bool systemDark, const std::string& appearance, gui::Theme* installed = nullptr) {
    host_->SetPrefs(gui::SystemPrefs{systemDark, false});
    Palette out;
    host_->DrawFrame([&](gui::Frame& f) {
      out = Apply(f, appearance);
      if (installed) *installed = f.theme();
      f.Render(f.Column());
    });
    return out;
  }
  std::unique_ptr<gui::Host> host_;
};

TEST_F(Installed, AppearanceChoosesTheThemeOrFollowsTheSystem) {
  // The misspelt values are paired with the system setting that exposes a loose match: "Dark" and
  // "dark " run on a light system and must stay light, while "LIGHT" runs on a dark one and must
  // stay dark. The empty string follows the system too.
  struct Case {
    bool systemDark;
    const char* appearance;
    bool wantDark;
  } cases[] = {
      {false, "dark", true},   {true, "light", false}, {true, "system", true}, {false, "system", false},
      {true, "", true},        {false, "Dark", false},  {false, "dark ", false}, {true, "LIGHT", true},
  };
  for (const Case& c : cases) {
    gui::Theme installed;
    const Palette p = Run(c.systemDark, c.appearance, &installed);
    EXPECT_EQ(p.Theme.dark, c.wantDark) << '"' << c.appearance << "\" system dark " << c.systemDark;
    // The returned palette and the theme on the frame must be the same choice, or views would mix
    // two themes.
    EXPECT_EQ(installed.background, p.Theme.background);
    EXPECT_EQ(installed.text, p.Theme.text);
  }
  // System dark, setting light: the light sidebar grey.
  EXPECT_EQ(Run(true, "light").Sidebar, palette(false).Sidebar);
}

// Each state has its own primary colour, so the drawn fill tells which state won.
TEST_F(Installed, FillHoverPressedWinsOverHovered) {
  const Color rest{1, 0, 0, 255}, hover{0, 1, 0, 255}, pressed{0, 0, 1, 255};
  Color drawn;
  auto draw = [&](gui::Frame& f) {
    gui::Element& b = f.Row().Size(50, 50).Label("按钮");
    FillHover(b, rest, hover, pressed);
    gui::Element& root = f.Column().AlignItems(gui::Align::Start);
    root.Add(b);
    f.Render(root);
    // Read after Render, once the state has been resolved into a colour.
    drawn = b.DrawnFill();
  };
  host_->DrawFrame(draw);
  EXPECT_EQ(drawn, rest);
  // The point 10, 10 lies inside the 50 by 50 element, which sits at the start of the column.
  host_->MouseMove(10, 10);
  host_->DrawFrame(draw);
  host_->DrawFrame(draw);
  EXPECT_EQ(drawn, hover);
  host_->MouseButton(true);
  host_->DrawFrame(draw);
  EXPECT_EQ(drawn, pressed);
  host_->MouseButton(false);
  host_->DrawFrame(draw);
  // The pointer has not moved, so releasing the button returns to the hover colour and not to the
  // rest colour.
  EXPECT_EQ(drawn, hover);
}

}  // namespace
}  // namespace theme
