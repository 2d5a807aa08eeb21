/*
 * Makes 8-bit sRGB colours from OKLCH values or hexadecimal text, and derives others by scaling
 * alpha or mixing. OKLCH computes linear channels, which Encode clamps and gamma-encodes before
 * ToByte rounds them. No function keeps state, and only ParseHex can fail.
 */
#include "gui/color.h"

#include <algorithm>
#include <cmath>

namespace gui {
namespace {

uint8_t ToByte(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

double Encode(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color OKLCH(double l, double c, double hue) {
  const double h = hue * M_PI / 180.0;
  const double a = c * std::cos(h), b = c * std::sin(h);
  const double l_ = l + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = l - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = l - 0.0894841775 * a - 1.2914855480 * b;
  // OKLab holds cube roots of the cone responses; cubing undoes that, and the matrix below then
  // gives linear sRGB.
  const double L = l_ * l_ * l_, M = m_ * m_ * m_, S = s_ * s_ * s_;
  const double r = 4.0767416621 * L - 3.3077115913 * M + 0.2309699292 * S;
  const double g = -1.2684380046 * L + 2.6097574011 * M - 0.3413193965 * S;
  const double bl = -0.0041960863 * L - 0.7034186147 * M + 1.7076147010 * S;
  return Color{ToByte(Encode(r)), ToByte(Encode(g)), ToByte(Encode(bl)), 255};
}

Color WithAlpha(Color c, double f) {
  c.a = ToByte(c.a / 255.0 * f);
  return c;
}

base::Result<Color> ParseHex(std::string_view text) {
  if (text.empty() || text[0] != '#' || (text.size() != 7 && text.size() != 9)) {
    return base::Fail("颜色格式不正确。", base::ErrorKind::Invalid);
  }
  uint8_t v[4] = {0, 0, 0, 255};
  // "#3d9ad4" takes i = 1, 3, 5 and leaves alpha at 255; nine characters add i = 7, which fills
  // v[3].
  for (size_t i = 1, k = 0; i + 1 < text.size(); i += 2, ++k) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("颜色格式不正确。", base::ErrorKind::Invalid);
    v[k] = uint8_t(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2], v[3]};
}

Color Mix(Color a, Color b, double t) {
  // Rounds to the nearest byte: 0 to 255 at t = 0.5 is 127.5, giving 128.
  auto m = [t](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (double(y) - x) * std::clamp(t, 0.0, 1.0))); };
  return Color{m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

}  // namespace gui
