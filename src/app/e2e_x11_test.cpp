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
  XSetErrorHandler(IgnoreXError);
  if (display_ != nullptr) XSelectInput(D(display_), DefaultRootWindow(D(display_)), SubstructureNotifyMask);
}

XView::~XView() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

XView::Window XView::Find() {
  Display* d = D(display_);
  ::Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  ::Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n && found == 0; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, kids[i], &hint) != 0) {
        if (hint.res_class != nullptr && std::string(hint.res_class) == "kolvane") found = kids[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    XFree(kids);
  }
  return found;
}

bool XView::Mapped(Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(D(display_), w, &a) != 0 && a.map_state == IsViewable;
}

std::pair<int, int> XView::Size(Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(D(display_), w, &a);
  return {a.width, a.height};
}

std::pair<int, int> XView::MinSize(Window w) {
  XSizeHints h{};
  long supplied = 0;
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
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

bool XView::AnyWindowCreated() {
  Display* d = D(display_);
  XSync(d, False);
  bool created = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    created |= ev.type == CreateNotify;
  }
  return created;
}

}  // namespace app
