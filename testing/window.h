#pragma once
// A window host for a test that draws in a real window (under a VirtualDisplay): of the size
// given, without the desktop's preferences, so that every machine draws the same. Only test
// programs that link the toolkit include this.
#include <gtest/gtest.h>

#include <memory>

#include "gui/host.h"

namespace testing_support {

// The host, or null with the test failed and the reason given.
inline std::unique_ptr<gui::Host> OpenTestWindow(int width, int height) {
  gui::HostOptions o;
  o.width = width;
  o.height = height;
  o.readSystemPrefs = false;
  auto host = gui::Host::Open(o);
  if (!host) {
    ADD_FAILURE() << "the window did not open: " << host.error().message;
    return nullptr;
  }
  return std::move(*host);
}

}  // namespace testing_support
