#pragma once
// A window host for a test (a real window under a VirtualDisplay, or headless): of the size
// given, without the desktop's preferences, so that every machine draws the same. Only test
// programs that link the toolkit include this.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/host.h"

namespace testing_support {

// The host, or null with the test failed and the reason given. A headless host draws without a
// window (and needs no display).
inline std::unique_ptr<gui::Host> OpenTestWindow(int width, int height, bool headless = false, std::string title = "") {
  gui::HostOptions o;
  if (!title.empty()) o.title = std::move(title);
  o.width = width;
  o.height = height;
  o.headless = headless;
  o.readSystemPrefs = false;
  auto host = gui::Host::Open(o);
  if (!host) {
    ADD_FAILURE() << "the window did not open: " << host.error().message;
    return nullptr;
  }
  return std::move(*host);
}

}  // namespace testing_support
