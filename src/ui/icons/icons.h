#pragma once
// The line icons of the interface: 40 vector drawings on a 24-unit grid, stroked in the
// current text colour so one icon serves both themes and every state. Parsed once at start-up;
// nothing is loaded from disk.
#include <string_view>
#include <utility>
#include <vector>

#include "gui/svg.h"

namespace icons {

extern const gui::Svg Plus, Search, Robot, Group, Terminal, Gear, Human, SidePanel, Cross, Collapse,
    ArrowUp, Book, Chip, Megaphone, Compose, History, Eye, EyeOff, Sliders, ChevronDown,
    ChevronLeft, ChevronRight, Check, Copy, Steps, Ban, Brain, Picture, File, FileText,
    Slides, Video, Trash, Pause, Play, Pencil, Grip, Upgrade, Key, Grid;

// Every icon with its name, in the order of the set.
const std::vector<std::pair<std::string_view, const gui::Svg*>>& All();

// The common look of the set: namespace, view box, stroke in the current colour, width 2,
// round caps and joins.
inline constexpr std::string_view kHeader =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";
inline constexpr std::string_view kFooter = "</svg>";

// Parses header + shapes + footer; stops the program when the text does not parse (the texts are
// constants, so this happens at start-up or never).
gui::Svg mustIcon(std::string_view shapes);

}  // namespace icons
