#pragma once
// The theme record a window draws with: colour roles, corner radius, base font size and family.
// The stock dark and light themes are the starting point that applications overwrite.
#include <string>

#include "gui/color.h"

namespace gui {

struct Theme {
  bool dark = false;
  Color background, surface, surfaceHover, surfacePressed, border, text, mutedText;
  Color accent, accentHover, accentPressed, textOnAccent, danger, selection, focusRing;
  Color warning, success, inverse, inverseText, scrollbar;
  float scrollbarWidth = 8;
  float spacing = 8;
  float radius = 6;
  float fontSize = 14;
  std::string fontFamily = "Noto Sans CJK SC";
};

Theme StockTheme(bool dark);

}  // namespace gui
