#pragma once
// The interface fonts: Noto Sans CJK SC in the weights the views use, each with the colour
// emoji font merged in. Glyphs are rasterised on demand at whatever size is drawn.
#include <string>

#include "base/error.h"

struct ImFont;
struct ImFontAtlas;

namespace gui {

struct FontSet {
  ImFont* regular = nullptr;
  ImFont* medium = nullptr;  // the regular face where the medium weight is not installed
  ImFont* bold = nullptr;
  ImFont* mono = nullptr;    // Noto Sans Mono CJK SC; null when not installed
  bool emoji = false;
  // Font sizes are given as the em size (as in CSS); the toolkit sizes a font by its ascent plus
  // descent, which for Noto Sans CJK is 1.448 em.
  float emToPixels = 1;
};

base::Result<FontSet> LoadFonts(ImFontAtlas* atlas);
ImFont* FontFor(const FontSet& fonts, int weight);

}  // namespace gui
