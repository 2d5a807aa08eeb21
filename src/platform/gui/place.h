#pragma once
// The main window's size and place, kept in a small file between runs, and fitted to the
// displays there are now (a place on a display that is gone is dropped; a size is never below
// the minimum nor, where it fits, above the display; a frame hanging off its display is pulled
// back onto it).
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"

namespace gui {

// What the window manager draws around the client area (title bar and borders).
struct FrameInsets {
  int top = 0, left = 0, bottom = 0, right = 0;
  friend bool operator==(const FrameInsets&, const FrameInsets&) = default;
};

// x and y are the origin of the window manager's frame (where a new window is placed), width and
// height the client area's size.
struct WindowPlace {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
  bool positioned = false;  // x and y are meant (otherwise the window is centred)
  FrameInsets frame;        // as last seen; none without a window manager
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

struct DisplayArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// nullopt when the file is missing or unreadable (the window then opens at its default).
std::optional<WindowPlace> ReadWindowPlace(const std::filesystem::path& file);
base::Status SaveWindowPlace(const std::filesystem::path& file, const WindowPlace& place);

// The place to open at: the saved one, or the default size centred.
WindowPlace FitWindowPlace(const std::optional<WindowPlace>& saved, int defaultWidth, int defaultHeight, int minWidth,
                           int minHeight, const std::vector<DisplayArea>& displays);

}  // namespace gui
