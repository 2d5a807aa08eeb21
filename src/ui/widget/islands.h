#pragma once
// The settings look shared by the settings window, the store, the detail panel, the dialogs and
// the run trace: panel and island colours, raised and in-island button fills, island cards and
// titled groups. Dark or light follows the theme the frame installed.
#include <string>
#include <vector>

#include "gui/frame.h"
#include "theme/theme.h"

namespace widget {

gui::Color settingsPanelFill(const gui::Frame& ctx);
gui::Color settingsIsland(const gui::Frame& ctx);
gui::Color settingsIslandBorder(const gui::Frame& ctx);
gui::Color settingsNavDivider(const gui::Frame& ctx);
// Raised buttons (selects, outline buttons).
void settingsRaised(const gui::Frame& ctx, gui::Element& e);
// Rows and small buttons inside an island.
void settingsIslandHover(const gui::Frame& ctx, gui::Element& e, const theme::Palette& p);
// Navigation tabs: the chosen one, or the others.
void settingsCanvasFill(const gui::Frame& ctx, gui::Element& e, const theme::Palette& p, bool selected);

// A column filling the width: the given padding, radius 12, island fill and border.
gui::Element& islandCard(gui::Frame& ctx, const std::vector<gui::Element*>& children, float padV, float padH);
// Title (14, weight 500) over an island card padded 6 × 16; gap 8.
gui::Element& settingsGroup(gui::Frame& ctx, std::string title, const std::vector<gui::Element*>& children);
// The same with the card padded 4 × 6 (the detail panel).
gui::Element& detailGroup(gui::Frame& ctx, std::string title, const std::vector<gui::Element*>& children);

}  // namespace widget
