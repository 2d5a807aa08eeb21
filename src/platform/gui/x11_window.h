#pragma once
// What the host asks of the X server itself about its window, where SDL does not say or do it.
// Each does nothing (or answers nothing) outside X11.
#include <SDL.h>

#include <optional>

#include "gui/color.h"
#include "gui/place.h"

namespace gui {

// What the X server paints in the window where no frame of ours is yet: as the window maps,
// before its first frame, and where it is uncovered before the next one (black otherwise).
void SetWindowBackdrop(SDL_Window* window, Color c);

// Where the window is on the screen now, read from the X server: the origin of the window
// manager's frame, and the frame's insets (none without a window manager). SDL's own position is
// the client area's after the window manager moved the window, and the one the window was made
// at before that.
struct FramePosition {
  int x = 0, y = 0;
  FrameInsets insets;
};
std::optional<FramePosition> WindowFramePosition(SDL_Window* window);

// Whether a window-system event is a release of the left button.
bool IsLeftButtonRelease(const SDL_SysWMmsg& msg);

// Calls off the move of the window that a press on an area that drags it asked the window
// manager for: the button was let go before the window manager took the pointer (a quick click,
// a tap on a touchpad), and the window would otherwise follow the pointer until the next click.
void CancelWindowMove(SDL_Window* window);

}  // namespace gui
