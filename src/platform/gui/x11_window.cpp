/*
 * Talks to the X server through the display and window handles that SDL gives out. Every function
 * taking an SDL window first resolves it through one helper, whose empty answer covers a null
 * window and other window systems. The functions then read attributes or properties, or send a
 * request and flush it. No state is kept between calls.
 */
#include "gui/x11_window.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace gui {
namespace {

// An 8-bit channel scaled into the bits of a visual's mask.
unsigned long Channel(uint8_t v, unsigned long mask) {
  // An empty mask has no set bit for the loop below to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  // Adding 127 rounds to the nearest step. For mask 0xF800 the shift is 11 and max is 31, so v =
  // 128 gives 4095 / 255 = 16, placed as 0x8000.
  return ((v * max + 127) / 255) << shift;
}

struct X11Window {
  Display* display = nullptr;
  ::Window window = 0;
};

std::optional<X11Window> Native(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version to know the layout of the struct, so it must be set before the query.
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  return X11Window{info.info.x11.display, info.info.x11.window};
}

}  // namespace

void SetWindowBackdrop(SDL_Window* window, Color c) {
  const auto native = Native(window);
  if (!native) return;
  Display* d = native->display;
  const ::Window w = native->window;
  XWindowAttributes a{};
  // Only these two visual classes describe a pixel by colour masks; for others the value computed
  // below would have no meaning.
  if (XGetWindowAttributes(d, w, &a) == 0 || a.visual == nullptr ||
      (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor)) {
    return;
  }
  const Visual& v = *a.visual;
  unsigned long pixel = Channel(c.r, v.red_mask) | Channel(c.g, v.green_mask) | Channel(c.b, v.blue_mask);
  // A 32-bit visual keeps alpha in the bits the colours leave: opaque.
  if (a.depth == 32) pixel |= ~(v.red_mask | v.green_mask | v.blue_mask) & 0xffffffffUL;
  // This sets what later clears and exposures paint and does not repaint what is already shown.
  XSetWindowBackground(d, w, pixel);
  XFlush(d);
}

std::optional<FramePosition> WindowFramePosition(SDL_Window* window) {
  const auto native = Native(window);
  if (!native) return std::nullopt;
  Display* d = native->display;
  FramePosition p;
  ::Window child = 0;
  // The client area's origin (0, 0) is translated into root window coordinates.
  if (XTranslateCoordinates(d, native->window, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child) == 0) return std::nullopt;
  // Left, right, top, bottom, as the window manager announces them.
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, native->window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && n == 4) {
    // Xlib hands out format 32 data as an array of long, even where long has 64 bits.
    const long* v = reinterpret_cast<const long*>(data);
    p.insets = FrameInsets{int(v[2]), int(v[0]), int(v[3]), int(v[1])};
  }
  // Freed outside the test above, since a property with too few values is allocated as well.
  if (data != nullptr) XFree(data);
  // A client area at (110, 130) with insets of 10 on the left and 30 on top puts the frame at
  // (100, 100).
  p.x -= p.insets.left;
  p.y -= p.insets.top;
  return p;
}

bool IsLeftButtonRelease(const SDL_SysWMmsg& msg) {
  return msg.subsystem == SDL_SYSWM_X11 && msg.msg.x11.event.type == ButtonRelease &&
         msg.msg.x11.event.xbutton.button == Button1;
}

void CancelWindowMove(SDL_Window* window) {
  const auto native = Native(window);
  if (!native) return;
  Display* d = native->display;
  constexpr long kMoveResizeCancel = 11;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = native->window;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  e.xclient.format = 32;
  e.xclient.data.l[2] = kMoveResizeCancel;
  e.xclient.data.l[3] = Button1;
  e.xclient.data.l[4] = 1;  // a normal application
  // Window manager requests go to the root window with these two masks, which is how the manager
  // receives them.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

}  // namespace gui
