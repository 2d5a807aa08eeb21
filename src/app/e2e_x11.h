#pragma once
// The program's window on the X server, seen as a window manager would (end-to-end tests). Kept
// apart from the tests themselves: Xlib's macros clash with the test framework's names.
#include <cstdint>
#include <utility>
#include <vector>

namespace app {

class XView {
 public:
  using Window = unsigned long;
  XView();  // on $DISPLAY
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Box&, const Box&) = default;
  };
  struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // rows top to bottom
  };

  bool ok() const { return display_ != nullptr; }
  // A window manager has announced itself on the root window.
  bool WindowManagerRunning();
  // The program's window (class "kolvane"), wherever a window manager put it; 0 when there is none.
  Window Find();
  bool Mapped(Window w);
  std::pair<int, int> Size(Window w);
  // The client area's origin on the screen.
  std::pair<int, int> Origin(Window w);
  // The window manager's frame around the window, on the screen (the client area without one).
  Box Frame(Window w);
  // Asks the window manager to move the window's frame to (x, y), as a user dragging it would.
  void Move(Window w, int x, int y);
  // The window's pixels as the X server has them now (empty when they cannot be read).
  Shot Capture(Window w);
  std::pair<int, int> MinSize(Window w);  // from the size hints; (0, 0) when none
  // Asks the window to close, as a window manager's close button does.
  void Close(Window w);
  // Whether any top-level window was created since this view opened.
  bool AnyWindowCreated();

 private:
  void* display_ = nullptr;
};

}  // namespace app
