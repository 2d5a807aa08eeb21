#pragma once
// The program's window on the X server, seen as a window manager would (end-to-end tests). Kept
// apart from the tests themselves: Xlib's macros clash with the test framework's names.
#include <utility>

namespace app {

class XView {
 public:
  using Window = unsigned long;
  XView();  // on $DISPLAY
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The top-level window whose class is "kolvane"; 0 when there is none.
  Window Find();
  bool Mapped(Window w);
  std::pair<int, int> Size(Window w);
  std::pair<int, int> MinSize(Window w);  // from the size hints; (0, 0) when none
  // Asks the window to close, as a window manager's close button does.
  void Close(Window w);
  // Whether any top-level window was created since this view opened.
  bool AnyWindowCreated();

 private:
  void* display_ = nullptr;
};

}  // namespace app
