#pragma once
// What the workbench needs of the window and the desktop, as small interfaces: the window
// implements them, tests fake them. Nothing here names the GUI toolkit.
#include <chrono>

#include "base/time.h"

namespace workbench {

// The services of one frame.
class FrameServices {
 public:
  virtual ~FrameServices() = default;
  // The frame's time; every step of one frame uses the same value.
  virtual base::Time Now() = 0;
  // The system's reduce-motion preference.
  virtual bool ReduceMotion() = 0;
  // Asks for another frame after the delay (0: as soon as possible).
  virtual void RequestFrame(std::chrono::milliseconds after) = 0;
};

// The dock badge: the desktop's launcher entry, or nothing before the shell is ready.
class BadgeSink {
 public:
  virtual ~BadgeSink() = default;
  // Shows the total (0 hides the badge); false when it could not be shown now, so the same total
  // is offered again on a later frame.
  virtual bool Paint(int total) = 0;
};

}  // namespace workbench
