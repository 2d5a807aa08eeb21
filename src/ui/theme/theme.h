#pragma once
// The workbench's two colour themes and the palette every view draws with in a frame.
#include <string_view>

#include "gui/element.h"
#include "gui/frame.h"
#include "gui/theme.h"

namespace theme {

// One value per frame, handed to the views by value.
struct Palette {
  gui::Theme Theme;        // the record just installed on the window
  gui::Color Sidebar;      // the conversation column's background
  gui::Color Secondary;    // a selected or pressed control
  gui::Color Hover;        // a hovered control
  gui::Color Border;       // always the theme's border
  gui::Color Muted;        // a quiet surface, the same grey as Hover
};

inline constexpr const char* kFontFamily = "PingFang SC, Hiragino Sans GB, Noto Sans SC";

// A fresh palette of the dark or light theme: the toolkit's stock theme with the workbench's
// roles written over it. Nothing is cached.
Palette palette(bool dark);

// Chooses the theme for the appearance setting ("dark", "light"; anything else follows the
// darkness of the theme the frame began with, that is the system's), installs it on the frame
// and returns its palette. Called once per frame before anything is drawn.
Palette Apply(gui::Frame& frame, std::string_view appearance);

// The element's background by state: pressed wins over hovered, hovered over rest.
void FillHover(gui::Element& e, gui::Color rest, gui::Color hover, gui::Color pressed);

}  // namespace theme
