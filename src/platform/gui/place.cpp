#include "gui/place.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"

namespace gui {
namespace {
// At least this much of the window's top edge must lie on a display for its place to be kept.
constexpr int kVisibleEdge = 80;
constexpr int kMaxInset = 200;
}  // namespace

std::optional<WindowPlace> ReadWindowPlace(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  WindowPlace p;
  base::ObjectReader r(*j);
  if (!r.Get("x", p.x) || !r.Get("y", p.y) || !r.Get("width", p.width) || !r.Get("height", p.height) ||
      !r.Get("maximized", p.maximized) || !r.Get("frameTop", p.frame.top) || !r.Get("frameLeft", p.frame.left) ||
      !r.Get("frameBottom", p.frame.bottom) || !r.Get("frameRight", p.frame.right)) {
    return std::nullopt;
  }
  if (p.width <= 0 || p.height <= 0) return std::nullopt;
  // A frame is a few rows of pixels at most; anything else is junk and counts as none.
  const auto junk = [](int side) { return side < 0 || side > kMaxInset; };
  if (junk(p.frame.top) || junk(p.frame.left) || junk(p.frame.bottom) || junk(p.frame.right)) p.frame = FrameInsets{};
  p.positioned = r.Has("x") && r.Has("y");
  return p;
}

base::Status SaveWindowPlace(const std::filesystem::path& file, const WindowPlace& place) {
  base::Json j = base::Json::object();
  j["x"] = place.x;
  j["y"] = place.y;
  j["width"] = place.width;
  j["height"] = place.height;
  j["maximized"] = place.maximized;
  j["frameTop"] = place.frame.top;
  j["frameLeft"] = place.frame.left;
  j["frameBottom"] = place.frame.bottom;
  j["frameRight"] = place.frame.right;
  return base::WriteAtomic(file, base::MarshalUTF8(j, 2) + "\n", 0600);
}

WindowPlace FitWindowPlace(const std::optional<WindowPlace>& saved, int defaultWidth, int defaultHeight, int minWidth,
                           int minHeight, const std::vector<DisplayArea>& displays) {
  WindowPlace p;
  p.width = defaultWidth;
  p.height = defaultHeight;
  if (saved) {
    p = *saved;
  }
  p.width = std::max(p.width, minWidth);
  p.height = std::max(p.height, minHeight);
  if (!p.positioned) return p;
  // The display holding most of the top edge; none: centre on the first display.
  const DisplayArea* home = nullptr;
  for (const auto& d : displays) {
    const int left = std::max(p.x, d.x), right = std::min(p.x + p.width, d.x + d.width);
    if (p.y >= d.y && p.y < d.y + d.height && right - left >= std::min(kVisibleEdge, p.width)) {
      home = &d;
      break;
    }
  }
  const FrameInsets& f = p.frame;
  if (home == nullptr) {
    p.positioned = false;
    if (!displays.empty()) {
      p.width = std::max(std::min(p.width, displays[0].width - f.left - f.right), minWidth);
      p.height = std::max(std::min(p.height, displays[0].height - f.top - f.bottom), minHeight);
    }
    return p;
  }
  // The whole frame goes on the display: the client area shrinks to what the frame leaves, then
  // the frame moves back inside (its top-left corner wins when the minimum does not fit).
  p.width = std::max(std::min(p.width, home->width - f.left - f.right), minWidth);
  p.height = std::max(std::min(p.height, home->height - f.top - f.bottom), minHeight);
  p.x = std::max(std::min(p.x, home->x + home->width - (f.left + p.width + f.right)), home->x);
  p.y = std::max(std::min(p.y, home->y + home->height - (f.top + p.height + f.bottom)), home->y);
  return p;
}

}  // namespace gui
