#pragma once
// Colours of the GUI layer: 8-bit sRGB with alpha, made from OKLCH or hexadecimal text.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace gui {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
  // Packed as Dear ImGui's ImU32 (ABGR in memory order R, G, B, A).
  uint32_t Packed() const { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24; }
};

inline constexpr Color kTransparent{0, 0, 0, 0};
inline constexpr Color kWhite{255, 255, 255, 255};
inline constexpr Color kBlack{0, 0, 0, 255};

// OKLCH (lightness 0..1, chroma, hue in degrees) to sRGB, out-of-gamut channels clamped.
Color OKLCH(double l, double c = 0, double hue = 0);
// The alpha byte becomes alpha/255 × f, clamped to 0..1 and rounded (255 × 0.14 → 36).
Color WithAlpha(Color c, double f);
// "#rrggbb" or "#rrggbbaa".
base::Result<Color> ParseHex(std::string_view text);
// Component-wise mix, t = 0 gives a.
Color Mix(Color a, Color b, double t);

}  // namespace gui
