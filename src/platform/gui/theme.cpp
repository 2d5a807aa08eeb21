/*
 * Builds a complete colour set for either mode by filling a default Theme. Both branches assign
 * every colour role, so a role added to Theme needs a value in each. Sizes, spacing and the font
 * family keep the defaults of the struct.
 */
#include "gui/theme.h"

namespace gui {

Theme StockTheme(bool dark) {
  Theme t;
  t.dark = dark;
  if (dark) {
    t.background = OKLCH(0.2);
    t.surface = OKLCH(0.26);
    // Surfaces grow lighter from rest to hover to pressed here (0.26, 0.3, 0.34), and darker in
    // the light theme (0.97, 0.94, 0.91).
    t.surfaceHover = OKLCH(0.3);
    t.surfacePressed = OKLCH(0.34);
    t.border = OKLCH(0.36);
    t.text = OKLCH(0.96);
    t.mutedText = OKLCH(0.7);
    t.accent = OKLCH(0.62, 0.17, 255);
    t.accentHover = OKLCH(0.67, 0.17, 255);
    t.accentPressed = OKLCH(0.57, 0.17, 255);
    t.textOnAccent = kWhite;
    t.danger = OKLCH(0.65, 0.2, 25);
    // The selection is the accent colour made translucent, so a change of accent has to be
    // repeated here.
    t.selection = WithAlpha(OKLCH(0.62, 0.17, 255), 0.4);
    t.focusRing = OKLCH(0.67, 0.17, 255);
    t.warning = OKLCH(0.8, 0.15, 80);
    t.success = OKLCH(0.72, 0.17, 150);
    t.inverse = OKLCH(0.96);
    t.inverseText = OKLCH(0.2);
    t.scrollbar = WithAlpha(kWhite, 0.25);
  } else {
    t.background = kWhite;
    t.surface = OKLCH(0.97);
    t.surfaceHover = OKLCH(0.94);
    t.surfacePressed = OKLCH(0.91);
    t.border = OKLCH(0.9);
    t.text = OKLCH(0.2);
    t.mutedText = OKLCH(0.55);
    t.accent = OKLCH(0.55, 0.19, 255);
    t.accentHover = OKLCH(0.5, 0.19, 255);
    t.accentPressed = OKLCH(0.45, 0.19, 255);
    t.textOnAccent = kWhite;
    t.danger = OKLCH(0.58, 0.22, 27);
    t.selection = WithAlpha(OKLCH(0.55, 0.19, 255), 0.3);
    t.focusRing = OKLCH(0.55, 0.19, 255);
    t.warning = OKLCH(0.75, 0.16, 75);
    t.success = OKLCH(0.6, 0.16, 150);
    t.inverse = OKLCH(0.2);
    t.inverseText = kWhite;
    t.scrollbar = WithAlpha(kBlack, 0.25);
  }
  return t;
}

}  // namespace gui
