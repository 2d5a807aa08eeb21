#pragma once
// A private X server for tests that open windows: starts Xvfb on a free display number (chosen
// by the server itself), points DISPLAY at it and selects Mesa's software renderer. Works with
// no display at all (CI runs as root with DISPLAY unset). Windows open at scale 1 there whatever
// the developer's desktop sets: GDK_SCALE is unset while the display lives.
#include <sys/types.h>

#include <string>

#include "testing/helpers.h"

namespace testing_support {

class VirtualDisplay {
 public:
  VirtualDisplay(int width = 1280, int height = 1024);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return server_.ok(); }
  pid_t pid() const { return server_.pid(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":N"

 private:
  Helper server_;
  std::string name_, error_;
  std::string oldDisplay_, oldSoftware_, oldScale_;
  bool hadDisplay_ = false, hadSoftware_ = false, hadScale_ = false;
  bool setBus_ = false;  // the no-bus address is ours to take back
};

}  // namespace testing_support
