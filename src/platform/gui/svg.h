#pragma once
// A small vector-image reader for the line icons: the subset of SVG they use (path with every
// command, circle, ellipse, rect with rounded corners, line, polyline, polygon; fill and stroke
// as "none" or "currentColor"; stroke width). Curves are flattened once when parsed, so drawing
// at any size is a handful of polylines in the current colour.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/color.h"

struct ImDrawList;

namespace gui {

struct Vec2 {
  float x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct SvgShape {
  bool isCircle = false;     // circles stay exact so they draw round at every size
  Vec2 center;               // circle only
  float radius = 0;          // circle only
  std::vector<std::vector<Vec2>> contours;  // flattened sub-paths, in view-box units
  std::vector<bool> closed;
  bool fill = false;
  bool stroke = true;
  float strokeWidth = 2;
};

struct Svg {
  float viewX = 0, viewY = 0, viewW = 24, viewH = 24;
  std::vector<SvgShape> shapes;
  uint64_t source = 0;  // a hash of the text it was read from (0: built otherwise)
};

base::Result<Svg> ParseSvg(std::string_view text);

// Draws the image scaled into the box (x, y, w, h) in the given colour; stroke widths scale with
// the image (a 24-unit icon with stroke 2 drawn 16 wide has strokes 16/24 × 2 wide).
void DrawSvg(ImDrawList* list, const Svg& svg, float x, float y, float w, float h, Color color);

}  // namespace gui
