#include "gui/svg.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "gui/host.h"

namespace gui {
namespace {

std::string Wrap(const std::string& shapes) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">)" +
         shapes + "</svg>";
}

bool Near(Vec2 a, Vec2 b) { return std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.y - b.y) < 1e-3; }

TEST(Svg, ReadsEveryShapeKind) {
  auto svg = ParseSvg(Wrap(R"(<path d="M5 12h14M12 5v14"/><circle cx="12" cy="12" r="3" fill="currentColor"/>)"
                           R"(<rect x="3" y="4" width="18" height="16" rx="2"/><line x1="1" y1="2" x2="3" y2="4"/>)"
                           R"(<polyline points="1,1 2,2 3,1"/><polygon points="7 4 19 12 7 20"/>)"
                           R"(<ellipse cx="12" cy="12" rx="4" ry="2" stroke="none"/>)"));
  ASSERT_TRUE(svg) << svg.error().message;
  ASSERT_EQ(svg->shapes.size(), 7u);
  const auto& path = svg->shapes[0];
  ASSERT_EQ(path.contours.size(), 2u);  // each "M" starts a sub-path
  EXPECT_TRUE(Near(path.contours[0].front(), {5, 12}));
  EXPECT_TRUE(Near(path.contours[0].back(), {19, 12}));
  EXPECT_TRUE(Near(path.contours[1].back(), {12, 19}));
  EXPECT_TRUE(path.stroke);
  EXPECT_FALSE(path.fill);
  EXPECT_EQ(path.strokeWidth, 2);
  EXPECT_TRUE(svg->shapes[1].isCircle);
  EXPECT_TRUE(svg->shapes[1].fill);  // its own fill wins over the root's "none"
  EXPECT_TRUE(svg->shapes[5].closed[0]);
  EXPECT_FALSE(svg->shapes[4].closed[0]);
  EXPECT_FALSE(svg->shapes[6].stroke);
  // The rounded rectangle stays inside its box.
  for (Vec2 p : svg->shapes[2].contours[0]) {
    EXPECT_GE(p.x, 3 - 1e-3);
    EXPECT_LE(p.x, 21 + 1e-3);
    EXPECT_GE(p.y, 4 - 1e-3);
    EXPECT_LE(p.y, 20 + 1e-3);
  }
}

TEST(Svg, PathCommandsRelativeCurvesArcsAndImplicitRepeats) {
  // Relative moves and lines, implicit line-to after a move, a close that returns to the start,
  // numbers run together ("-2-3", ".5.5"), cubic and quadratic curves, and an arc with packed flags.
  auto svg = ParseSvg(Wrap(R"(<path d="m2 2 4 0 0 4z l-2-3 M10 10 c0 2 2 4 4 4 s4-2 4-4 Q20 20 22 22 T23 23 M2 20 a3 3 0 014 0 H.5.5"/>)"));
  ASSERT_TRUE(svg) << svg.error().message;
  const auto& c = svg->shapes[0].contours;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_TRUE(svg->shapes[0].closed[0]);
  EXPECT_TRUE(Near(c[0][1], {6, 2}));
  EXPECT_TRUE(Near(c[0][2], {6, 6}));
  EXPECT_TRUE(Near(c[1].front(), {2, 2}));  // drawing on after "z" starts at the sub-path's start
  EXPECT_TRUE(Near(c[1].back(), {0, -1}));
  EXPECT_TRUE(Near(c[2].back(), {23, 23}));
  // The arc: from (2, 20) to (6, 20) over the top (sweep 1), radius 3 circle stretched to fit.
  bool above = false;
  for (Vec2 p : c[3]) above |= p.y < 19.5f;
  EXPECT_TRUE(above);
  EXPECT_TRUE(Near(c[3].back(), {0.5, 20}));  // "H.5.5": H .5, then an implicit H .5
}

TEST(Svg, RejectsBrokenTexts) {
  for (const std::string& bad : {std::string("<path d=\"M1 1\"/>"), Wrap("<path d=\"M1 1 L\"/>"), Wrap("<path/>"),
                                Wrap("<text>x</text>"), Wrap("<circle cx=\"1\" cy=\"1\"/>"), Wrap("<path d=\"1 1\"/>"),
                                std::string("<svg viewBox=\"0 0 0 0\"></svg>"), std::string("<svg><path d=\"M1 1h2\"/>"),
                                Wrap("<rect x=\"1\" y=\"1\" width=\"0\" height=\"3\"/>"), Wrap("<path d=\"M1 1 A1 1 0 2 0 3 3\"/>"),
                                std::string("<svg a=b></svg>")}) {
    EXPECT_FALSE(ParseSvg(bad)) << bad;
  }
}

// The vertices the last frame drew (the toolkit keeps its draw data until the next frame).
std::vector<ImDrawVert> DrawnVertices() {
  std::vector<ImDrawVert> out;
  ImDrawData* d = ImGui::GetDrawData();
  for (ImDrawList* l : d->CmdLists) out.insert(out.end(), l->VtxBuffer.begin(), l->VtxBuffer.end());
  return out;
}

TEST(Svg, IconElementStrokesScaleAndTakeTheElementsTextColour) {
  auto host = Host::Open(HostOptions{.headless = true, .readSystemPrefs = false});
  ASSERT_TRUE(host) << host.error().message;
  auto line = ParseSvg(Wrap(R"(<path d="M5 12h14"/>)"));
  auto dots = ParseSvg(Wrap(R"(<circle cx="9" cy="6" r="1" fill="currentColor"/><circle cx="15" cy="18" r="1" fill="currentColor"/>)"));
  ASSERT_TRUE(line && dots);
  const Color red{200, 10, 20, 255}, muted{113, 119, 127, 255};
  for (const auto& [svg, colour] : {std::pair{&*line, red}, std::pair{&*dots, muted}}) {
    (*host)->DrawFrame([&](Frame& f) {
      Element& root = f.Column().AlignItems(Align::Start).Foreground(colour);
      root.Add(f.Icon(*svg, 16, 16));
      f.Render(root);
    });
    const auto verts = DrawnVertices();
    ASSERT_FALSE(verts.empty());
    float minY = 1e9, maxY = -1e9;
    int solid = 0;
    for (const ImDrawVert& v : verts) {
      EXPECT_EQ(v.col & 0x00FFFFFF, colour.Packed() & 0x00FFFFFF);  // only the element's colour
      solid += (v.col >> 24) == 255;
      minY = std::min(minY, v.pos.y);
      maxY = std::max(maxY, v.pos.y);
    }
    EXPECT_GT(solid, 0);
    if (svg == &*line) {
      // 16/24 × 2 wide, plus the one-pixel anti-aliased fringe, centred on y = 8.
      EXPECT_NEAR(maxY - minY, 16.0f / 24 * 2 + 1, 0.05);
      EXPECT_NEAR((maxY + minY) / 2, 8, 0.05);
    } else {
      // Dots: radius 1 plus half the stroke, scaled (an anti-aliased fringe of up to half a pixel).
      EXPECT_NEAR(minY, (6 - 1) * 16.0f / 24 - 16.0f / 24, 0.55);
    }
  }
}

}  // namespace
}  // namespace gui
