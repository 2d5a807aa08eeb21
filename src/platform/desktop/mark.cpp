/*
 * Builds the mark as plane geometry and turns it into pixels by point sampling. BuildMark lays out
 * the face and the two depth bands in design units and shifts them so that the body starts at (0,
 * 0). RenderCube maps each pixel's sample points back into that space and asks CubeSample whether
 * they are covered, which gives the alpha channel while the colour stays black. EncodePng packs
 * the result for callers that need a file format. Nothing is shared between calls, so each render
 * builds its geometry afresh.
 */
#include "desktop/mark.h"

#include <algorithm>
#include <cmath>

#include <stb_image_write.h>

namespace desktop {
namespace {

constexpr double kSide = 512;
constexpr double kRadius = 0.22 * kSide;
constexpr double kDepth = 0.2 * kSide;
constexpr double kDepthAngle = 32.0;  // degrees above the horizontal
constexpr double kEyeWidth = 0.17 * kSide;
constexpr double kEyeHeight = 0.28 * kSide;
constexpr double kEyeGap = 1.5 * kEyeWidth;
constexpr double kEyeTop = 0.22 * kSide;  // below the face's top edge
constexpr int kArcSteps = 16;
constexpr int kSamples = 4;  // per axis and pixel

double Rad(double deg) { return deg * M_PI / 180.0; }

// Points of a corner arc from a0 to a1 (degrees; y down), the start point included when asked.
void Arc(std::vector<MarkPoint>& out, double cx, double cy, double r, double a0, double a1, bool withStart) {
  // With the start included this gives 17 points for 16 steps. Leaving it out avoids a repeated
  // point when an arc continues from one that ended there.
  for (int i = withStart ? 0 : 1; i <= kArcSteps; ++i) {
    const double a = Rad(a0 + (a1 - a0) * i / kArcSteps);
    out.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
}

// A band: the stretch of outline, then the same stretch moved by the depth, walked backwards.
std::vector<MarkPoint> Band(const std::vector<MarkPoint>& stretch, double dx, double dy) {
  // Walking the copy backwards makes the points run round one closed loop. In the same direction
  // the two joining edges would cross and the even-odd test would lose part of the band.
  std::vector<MarkPoint> band = stretch;
  for (auto it = stretch.rbegin(); it != stretch.rend(); ++it) band.push_back({it->x + dx, it->y + dy});
  return band;
}

bool InRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  // qx and qy tell how far the point lies beyond the inner rectangle that holds the corner
  // centres. Only where both are positive does the corner circle decide; elsewhere the straight
  // edges do.
  const double qx = std::abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - r);
  const double qy = std::abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r <= 0;
}

bool OnCircle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) <= r; }

bool InCapsule(double x, double y, double l, double t, double w, double h) {
  if (x >= l && x <= l + w && y >= t + w / 2 && y <= t + h - w / 2) return true;
  return OnCircle(x, y, l + w / 2, t + w / 2, w / 2) || OnCircle(x, y, l + w / 2, t + h - w / 2, w / 2);
}

bool InPolygon(double x, double y, const std::vector<MarkPoint>& poly) {
  bool inside = false;
  // Each edge runs from the previous vertex to this one, and j starts at the last so the loop
  // closes. An empty polygon skips the loop and counts as outside.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const MarkPoint& p = poly[i];
    const MarkPoint& q = poly[j];
    // The first test lets through only edges that straddle y, so p.y and q.y differ and the
    // division cannot be by zero.
    if ((p.y > y) != (q.y > y) && x < (q.x - p.x) * (y - p.y) / (q.y - p.y) + p.x) inside = !inside;
  }
  return inside;
}

bool InEyes(double x, double y, const MarkGeometry& m) {
  const double pair = 2 * kEyeWidth + kEyeGap;
  // The pair is 2 · 87.04 + 130.56 = 304.64 wide, so the left eye starts 103.68 units in from the
  // face's edge.
  const double left = m.face.x + (m.side - pair) / 2;
  const double top = m.face.y + kEyeTop;
  return InCapsule(x, y, left, top, kEyeWidth, kEyeHeight) ||
         InCapsule(x, y, left + kEyeWidth + kEyeGap, top, kEyeWidth, kEyeHeight);
}

// Opaque in design space.
bool CubeSample(double x, double y, const MarkGeometry& m) {
  const bool inFace = InRoundRect(x, y, m.face.x, m.face.y, m.face.x + m.side, m.face.y + m.side, m.radius);
  if (inFace && InEyes(x, y, m)) return false;
  return inFace || InPolygon(x, y, m.topBand) || InPolygon(x, y, m.leftBand);
}

}  // namespace

MarkGeometry BuildMark() {
  // Built with the depth to the upper right, then mirrored.
  const double dx = kDepth * std::cos(Rad(kDepthAngle));
  const double dy = -kDepth * std::sin(Rad(kDepthAngle));
  const double top = -dy;
  const double r = kRadius;
  // Corner centres of the face.
  const double lx = r, rx = kSide - r, ty = top + r, by = top + kSide - r;
  // Outward directions (degrees, y down): the depth points at -32°, so the outline turns from
  // facing away to facing it at -122° (238°) and 58°.
  const double depthDir = 360.0 - kDepthAngle;
  std::vector<MarkPoint> topStretch, rightStretch;
  // The straight top edge needs no points of its own: it is the line from this arc's end to the
  // next arc's start.
  Arc(topStretch, lx, ty, r, 270.0 - kDepthAngle, 270.0, true);
  Arc(topStretch, rx, ty, r, 270.0, depthDir, true);
  Arc(rightStretch, rx, ty, r, depthDir, 360.0, true);
  Arc(rightStretch, rx, by, r, 0.0, 90.0 - kDepthAngle, true);
  MarkGeometry m;
  m.topBand = Band(topStretch, dx, dy);
  m.leftBand = Band(rightStretch, dx, dy);
  for (auto* band : {&m.topBand, &m.leftBand}) {
    for (auto& p : *band) p.x = kSide - p.x;
  }
  m.face = {0, top};
  m.side = kSide;
  m.radius = r;
  // The bounds start from the face and grow with the bands. After mirroring, the moved copy
  // reaches x = -86.84, so the shift puts the face at 86.84 and the width becomes 598.84.
  double minX = 0, minY = top, maxX = kSide, maxY = top + kSide;
  for (const auto* band : {&m.topBand, &m.leftBand}) {
    for (const auto& p : *band) {
      minX = std::min(minX, p.x);
      minY = std::min(minY, p.y);
      maxX = std::max(maxX, p.x);
      maxY = std::max(maxY, p.y);
    }
  }
  for (auto* band : {&m.topBand, &m.leftBand}) {
    for (auto& p : *band) {
      p.x -= minX;
      p.y -= minY;
    }
  }
  m.face = {m.face.x - minX, m.face.y - minY};
  m.width = maxX - minX;
  m.height = maxY - minY;
  return m;
}

MarkImage RenderCube(int size, double margin) {
  const MarkGeometry m = BuildMark();
  MarkImage img;
  img.width = img.height = size;
  img.rgba.assign(size_t(size) * size_t(size) * 4, 0);
  // The smaller ratio keeps the whole body inside the margins. At size 32 and margin 3 the width
  // decides: 26 / 598.84, about 0.0434.
  const double scale = std::min((size - 2 * margin) / m.width, (size - 2 * margin) / m.height);
  const double ox = (size - m.width * scale) / 2;
  const double oy = (size - m.height * scale) / 2;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double sum = 0;
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          const double sx = px + (i + 0.5) / kSamples, sy = py + (j + 0.5) / kSamples;
          if (CubeSample((sx - ox) / scale, (sy - oy) / scale, m)) sum += 255;
        }
      }
      // 0.0625 is 1/16, one share for each of the 4 × 4 samples, so it must change along with
      // kSamples. Eight hits give 2040 · 0.0625 + 0.5, cut to 128.
      const int alpha = int(sum * 0.0625 + 0.5);
      img.rgba[(size_t(py) * size_t(size) + size_t(px)) * 4 + 3] = uint8_t(std::min(alpha, 255));
    }
  }
  return img;
}

std::string EncodePng(const MarkImage& image) {
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size)); },
      &out, image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return out;
}

std::string TrayIcon() { return EncodePng(RenderCube(32, 3)); }

}  // namespace desktop
