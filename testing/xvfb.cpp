/*
 * Starts a private X server and points the process's environment at it until the object is
 * destroyed. The constructor passes the server a pipe, waits for the display number on it, and
 * only then keeps the server, saves the old variables and sets new ones. The environment is shared
 * by the whole process, so displays that overlap must be destroyed in reverse order.
 */
#include "testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace testing_support {

VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  HelperOptions o;
  o.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  // The pipe's write end becomes descriptor 3 in the server, matching the -displayfd argument.
  o.fds = {{fds[1], 3}};
  Helper server(o);
  // With the parent's copy closed, read returns 0 once the server's end is gone, instead of
  // waiting out the deadline.
  close(fds[1]);
  if (!server.ok()) {
    close(fds[0]);
    error_ = "Xvfb could not be started (is the xvfb package installed?): " + server.error();
    return;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, such as "1" then "2\n"; the newline marks it complete.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    error_ = "Xvfb did not report a display";
    return;
  }
  number.pop_back();
  // Earlier returns leave server_ unassigned and the environment untouched.
  server_ = std::move(server);
  name_ = ":" + number;
  if (const char* d = std::getenv("DISPLAY")) {
    hadDisplay_ = true;
    // The value is copied because the setenv below may invalidate the pointer.
    oldDisplay_ = d;
  }
  if (const char* s = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    hadSoftware_ = true;
    oldSoftware_ = s;
  }
  if (const char* s = std::getenv("GDK_SCALE")) {
    hadScale_ = true;
    oldScale_ = s;
  }
  setenv("DISPLAY", name_.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  unsetenv("GDK_SCALE");
  // Without a session bus, the window library's D-Bus client would autolaunch one through the new
  // display, forking a helper that can hang the test; an address that refuses at once is no bus.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    setBus_ = true;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kolvane-test-no-session-bus", 1);
  }
}

VirtualDisplay::~VirtualDisplay() {
  if (!server_.ok()) return;
  server_.Stop(SIGTERM);
  if (hadDisplay_) {
    setenv("DISPLAY", oldDisplay_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  if (hadSoftware_) {
    setenv("LIBGL_ALWAYS_SOFTWARE", oldSoftware_.c_str(), 1);
  } else {
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
  }
  // The constructor merely unsets this one, so if it was absent before there is nothing to undo.
  if (hadScale_) setenv("GDK_SCALE", oldScale_.c_str(), 1);
  if (setBus_) unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace testing_support
