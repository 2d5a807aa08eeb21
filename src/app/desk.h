#pragma once
// What the shell needs of the workbench: its callbacks, the windowless pump and the frame's view.
#include <functional>
#include <string>

#include "base/time.h"
#include "gui/frame.h"

namespace app {

using NotifyFn = std::function<void(const std::string& title, const std::string& body, const std::string& id)>;
// Shows the unread total on the launcher; true when handled.
using BadgeFn = std::function<bool(int total)>;

class Desk {
 public:
  virtual ~Desk() = default;
  // Stops the running turn and closes every bot browser; once, as the program quits.
  virtual void CloseBrowsers() = 0;
  virtual void SetNotifier(NotifyFn notify) = 0;
  // Other threads call wake after they left a result, a pause or a question for the interface.
  virtual void SetTaskWake(std::function<void()> wake) = 0;
  // The window is showing and active.
  virtual void SetWatching(bool on) = 0;
  virtual void SetDockBadgePainter(BadgeFn paint) = 0;
  // The frame's work without a window.
  virtual void SettleTasks(base::Time now) = 0;
  // The same as the program quits: finished work is delivered, no new turn is started (a
  // scheduled task's day is not used up by a run the quit would cancel).
  virtual void SettleForQuit(base::Time now) = 0;
  // Draws the window's content for one frame and moves the workbench on.
  virtual void View(gui::Frame& frame) = 0;
};

}  // namespace app
