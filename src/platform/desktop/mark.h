#pragma once
// The application's mark, a small rounded cube with two eyes, drawn by the program: its geometry
// in a design space where the cube's face is 512 units wide (y grows downwards), and its
// rendering into small images for the tray and the launcher.
#include <cstdint>
#include <string>
#include <vector>

namespace desktop {

struct MarkPoint {
  double x = 0, y = 0;
};

struct MarkGeometry {
  // The two bands the face's outline sweeps along the depth: over the top edge and the left edge.
  std::vector<MarkPoint> topBand, leftBand;
  MarkPoint face;  // top-left corner of the face
  double side = 0, radius = 0;
  double width = 0, height = 0;  // the whole body, which starts at (0, 0)
};

MarkGeometry BuildMark();

// Straight (not premultiplied) RGBA, rows top to bottom.
struct MarkImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

// The mark in black on a transparent ground, fitted into size × size less the margin on each
// side and centred, each pixel's coverage from 4 × 4 samples.
MarkImage RenderCube(int size, double margin);

// The tray's 32 × 32 mark with a 3-pixel margin, as PNG bytes.
std::string TrayIcon();
// An RGBA image as PNG bytes (8 bits per channel, with alpha).
std::string EncodePng(const MarkImage& image);

}  // namespace desktop
