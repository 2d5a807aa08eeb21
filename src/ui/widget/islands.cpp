/*
 * Picks the fills and borders of the settings look and builds its titled cards. The colour
 * functions read the frame's theme on every call, so the theme has to be applied to the frame
 * before they run. Callers add their own elements: settingsGroup and detailGroup both go through
 * Group, which stacks a title over an islandCard, and differ only in the padding they pass.
 */
#include "widget/islands.h"

namespace widget {
namespace {

using gui::OKLCH;

bool Dark(const gui::Frame& ctx) { return ctx.theme().dark; }

// The padding goes to the card alone, so the title stays at the column's left edge while the
// content is inset.
gui::Element& Group(gui::Frame& ctx, std::string title, const std::vector<gui::Element*>& children, float padV,
                    float padH) {
  gui::Element& g = ctx.Column().Width(gui::Length::Share()).Gap(8);
  g.Add(ctx.Text(std::move(title)).FontSize(14).Weight(500));
  g.Add(islandCard(ctx, children, padV, padH));
  return g;
}

}  // namespace

gui::Color settingsPanelFill(const gui::Frame& ctx) { return Dark(ctx) ? OKLCH(0.205) : OKLCH(0.99); }
gui::Color settingsIsland(const gui::Frame& ctx) { return Dark(ctx) ? OKLCH(0.25) : OKLCH(1.0); }
gui::Color settingsIslandBorder(const gui::Frame& ctx) { return Dark(ctx) ? OKLCH(0.3) : OKLCH(0.945); }
gui::Color settingsNavDivider(const gui::Frame& ctx) {
  return Dark(ctx) ? gui::WithAlpha(OKLCH(1.0), 0.08) : OKLCH(0.938);
}

void settingsRaised(const gui::Frame& ctx, gui::Element& e) {
  const gui::Theme& t = ctx.theme();
  if (Dark(ctx)) {
    // Hover and press share one colour in both themes, so pressing a hovered button changes
    // nothing further.
    theme::FillHover(e, OKLCH(0.28), OKLCH(0.31), OKLCH(0.31));
  } else {
    theme::FillHover(e, t.surfaceHover, t.surfacePressed, t.surfacePressed);
  }
}

void settingsIslandHover(const gui::Frame& ctx, gui::Element& e, const theme::Palette& p) {
  if (Dark(ctx)) {
    // One step lighter than the 0.25 island underneath, so the hover shows against the card.
    theme::FillHover(e, gui::kTransparent, OKLCH(0.28), OKLCH(0.28));
  } else {
    theme::FillHover(e, gui::kTransparent, p.Hover, p.Secondary);
  }
}

void settingsCanvasFill(const gui::Frame& ctx, gui::Element& e, const theme::Palette& p, bool selected) {
  if (selected) {
    // The chosen tab keeps the colour the others take when pressed, and has no hover change.
    e.Fill(Dark(ctx) ? p.Secondary : OKLCH(0.93));
  } else if (Dark(ctx)) {
    theme::FillHover(e, gui::kTransparent, p.Hover, p.Secondary);
  } else {
    theme::FillHover(e, gui::kTransparent, OKLCH(0.945), OKLCH(0.93));
  }
}

gui::Element& islandCard(gui::Frame& ctx, const std::vector<gui::Element*>& children, float padV, float padH) {
  gui::Element& c = ctx.Column()
                        .Width(gui::Length::Share())
                        .Padding(padV, padH)
                        .Radius(12)
                        .Fill(settingsIsland(ctx))
                        .Border(1, settingsIslandBorder(ctx));
  for (gui::Element* k : children) c.Add(k);
  return c;
}

gui::Element& settingsGroup(gui::Frame& ctx, std::string title, const std::vector<gui::Element*>& children) {
  return Group(ctx, std::move(title), children, 6, 16);
}

gui::Element& detailGroup(gui::Frame& ctx, std::string title, const std::vector<gui::Element*>& children) {
  return Group(ctx, std::move(title), children, 4, 6);
}

}  // namespace widget
