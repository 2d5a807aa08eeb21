/*
 * Looks at and drives the program's window over a separate X connection, so tests see what the X
 * server holds. A caller checks ok() first, since only the constructor and destructor test for a
 * missing display; it then takes an id from Find() and passes it to the queries. Move and Close
 * post client messages and return without waiting for an answer, so their effect has to be polled
 * for.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

#include "app/e2e_x11.h"

namespace app {
namespace {
Display* D(void* d) { return static_cast<Display*>(d); }

// The program's windows come and go while they are looked at (a window listed by XQueryTree may be
// gone when its class is asked): such a request fails and the look goes on, where Xlib's own
// handler would end the test process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

XView::XView() : display_(XOpenDisplay(nullptr)) {
  // Xlib keeps one error handler for the whole process, so this also covers other connections and
  // stays in place after the view is gone.
  XSetErrorHandler(IgnoreXError);
  // Makes the server report windows created directly under the root; AnyWindowCreated reads those
  // events later.
  if (display_ != nullptr) XSelectInput(D(display_), DefaultRootWindow(D(display_)), SubstructureNotifyMask);
}

XView::~XView() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

bool XView::WindowManagerRunning() {
  Display* d = D(display_);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property still returns Success, with type None and no items, so the type and count
  // decide.
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                        False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
                     type == XA_WINDOW && n == 1;
  if (data != nullptr) XFree(data);
  return found;
}

namespace {
// Depth first below w: a window manager puts the program's window inside a frame of its own.
::Window FindClass(Display* d, ::Window w, const std::string& cls, int depth) {
  ::Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, kids[i], &hint) != 0) {
      if (hint.res_class != nullptr && std::string(hint.res_class) == cls) found = kids[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  // Goes deeper only after all direct children failed to match. Starting at depth 3 from the root,
  // windows up to four levels down are examined.
  for (unsigned i = 0; i < n && found == 0 && depth > 0; ++i) found = FindClass(d, kids[i], cls, depth - 1);
  if (kids != nullptr) XFree(kids);
  return found;
}
}  // namespace

XView::Window XView::Find() {
  Display* d = D(display_);
  return FindClass(d, DefaultRootWindow(d), "kolvane", 3);
}

bool XView::Mapped(Window w) {
  XWindowAttributes a{};
  // IsViewable also needs the ancestors mapped: a mapped window inside an unmapped frame gives
  // false.
  return XGetWindowAttributes(D(display_), w, &a) != 0 && a.map_state == IsViewable;
}

std::pair<int, int> XView::Size(Window w) {
  XWindowAttributes a{};
  // A failed request leaves the zeroed struct, hence (0, 0).
  XGetWindowAttributes(D(display_), w, &a);
  return {a.width, a.height};
}

std::pair<int, int> XView::Origin(Window w) {
  Display* d = D(display_);
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

XView::Box XView::Frame(Window w) {
  Display* d = D(display_);
  const auto [x, y] = Origin(w);
  const auto [width, height] = Size(w);
  long left = 0, right = 0, top = 0, bottom = 0;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && n == 4) {
    // Xlib hands format 32 items over as longs, even where a long has 64 bits.
    const long* v = reinterpret_cast<const long*>(data);
    left = v[0], right = v[1], top = v[2], bottom = v[3];
  }
  if (data != nullptr) XFree(data);
  // A client at (105, 130) sized 800x600 with extents 5, 5, 30, 5 gives a frame at (100, 100)
  // sized 810x635.
  return Box{x - int(left), y - int(top), width + int(left + right), height + int(top + bottom)};
}

void XView::Move(Window w, int x, int y) {
  Display* d = D(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
  ev.xclient.format = 32;
  // x and y given, by a pager or the user (source 2), at the window's own gravity.
  ev.xclient.data.l[0] = (1L << 8) | (1L << 9) | (2L << 12);
  ev.xclient.data.l[1] = x;
  ev.xclient.data.l[2] = y;
  // Window managers listen on the root with these masks, so the request goes there, not to the
  // window.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

XView::Shot XView::Capture(Window w) {
  Display* d = D(display_);
  XWindowAttributes a{};
  // XGetImage fails with BadMatch on a window that is not viewable.
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) return {};
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  Shot s;
  s.width = a.width;
  s.height = a.height;
  s.rgba.resize(size_t(a.width) * a.height * 4);
  const auto channel = [](unsigned long p, unsigned long mask) {
    // Without a set bit the shift loop below would find no end.
    if (mask == 0) return uint8_t(0);
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // Scales to 0..255: mask 0xF800 with 0x8000 set gives 16 * 255 / 31 = 131.
    return uint8_t(((p & mask) >> shift) * 255 / (mask >> shift));
  };
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &s.rgba[(size_t(y) * a.width + x) * 4];
      o[0] = channel(p, img->red_mask);
      o[1] = channel(p, img->green_mask);
      o[2] = channel(p, img->blue_mask);
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return s;
}

std::pair<int, int> XView::MinSize(Window w) {
  XSizeHints h{};
  long supplied = 0;
  // The minimum fields mean something only when PMinSize is flagged.
  if (XGetWMNormalHints(D(display_), w, &h, &supplied) == 0 || (h.flags & PMinSize) == 0) return {0, 0};
  return {h.min_width, h.min_height};
}

void XView::Close(Window w) {
  Display* d = D(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

bool XView::AnyWindowCreated() {
  Display* d = D(display_);
  // The round trip brings in events for windows created before this call; False keeps them queued.
  XSync(d, False);
  bool created = false;
  // Reading removes the events, so a later call sees only windows created after this one.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    created |= ev.type == CreateNotify;
  }
  return created;
}

}  // namespace app
