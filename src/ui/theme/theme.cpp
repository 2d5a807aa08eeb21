/*
 * Builds the colours for a frame and installs them. palette starts from the stock theme,
 * overwrites the workbench's roles and derives the extra greys; Apply picks dark or light, sets
 * that theme on the frame and returns the same palette, so the views and the toolkit's own
 * controls agree. No state is kept between calls.
 */
#include "theme/theme.h"

namespace theme {

using gui::OKLCH;

Palette palette(bool dark) {
  gui::Theme t = gui::StockTheme(dark);
  if (dark) {
    t.background = OKLCH(0.165);
    t.surface = OKLCH(0.269);
    t.surfaceHover = OKLCH(0.32);
    t.surfacePressed = OKLCH(0.37);
    t.border = gui::WithAlpha(OKLCH(1.0), 0.14);
    t.text = OKLCH(0.985);
    t.mutedText = OKLCH(0.708);
    t.accent = OKLCH(0.922);
    t.accentHover = OKLCH(0.85);
    t.accentPressed = OKLCH(0.78);
    t.textOnAccent = OKLCH(0.205);
    t.danger = OKLCH(0.704, 0.191, 22);
    t.selection = gui::WithAlpha(OKLCH(0.708), 0.35);
    t.focusRing = OKLCH(0.556);
  } else {
    t.background = OKLCH(1.0);
    t.surface = OKLCH(0.97);
    t.surfaceHover = OKLCH(0.96);
    t.surfacePressed = OKLCH(0.94);
    t.border = OKLCH(0.922);
    t.text = OKLCH(0.145);
    t.mutedText = OKLCH(0.556);
    t.accent = OKLCH(0.205);
    t.accentHover = OKLCH(0.28);
    t.accentPressed = OKLCH(0.32);
    t.textOnAccent = OKLCH(0.985);
    t.danger = OKLCH(0.577, 0.245, 27);
    t.selection = gui::WithAlpha(OKLCH(0.708), 0.35);
    t.focusRing = OKLCH(0.708);
  }
  t.radius = 10;
  t.fontSize = 14;
  t.fontFamily = kFontFamily;
  const gui::Color grey = dark ? OKLCH(0.269) : OKLCH(0.97);
  // The values follow the order of Palette's fields: theme, Sidebar, Secondary, Hover, Border,
  // Muted. Three of them share one grey.
  return Palette{t, dark ? OKLCH(0.145) : OKLCH(0.985), grey, grey, t.border, grey};
}

Palette Apply(gui::Frame& frame, std::string_view appearance) {
  bool dark;
  // The comparison is exact, so "Dark" falls through to the system's setting.
  if (appearance == "dark") {
    dark = true;
  } else if (appearance == "light") {
    dark = false;
  } else {
    dark = frame.SystemDark();
  }
  Palette p = palette(dark);
  frame.SetTheme(p.Theme);
  return p;
}

void FillHover(gui::Element& e, gui::Color rest, gui::Color hover, gui::Color pressed) {
  e.FillStates(rest, hover, pressed);
}

}  // namespace theme
