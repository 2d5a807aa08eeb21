#pragma once
// A private D-Bus session for tests: a dbus-daemon of its own (no service activation, nothing of
// the machine's session), with DBUS_SESSION_BUS_ADDRESS pointing at it while the object lives,
// and the desktop's services played by testing/dbus/fake_desktop.py. Both processes die with the
// test process, even when it is killed.
#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/support.h"

namespace testing_support {

class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_, error_, old_;
  bool hadOld_ = false;
};

struct FakeDesktopOptions {
  bool watcher = true;       // a tray watcher
  bool trayHost = true;      // the watcher says a tray host shows items
  bool notifications = true;  // a notification daemon
  bool portal = true;        // the portal's settings
  bool fileChooser = false;  // the portal also has a file chooser (answered by AnswerChooser)
  bool fileManager = false;  // a file manager taking ShowItems
  std::vector<std::string> settings;  // "namespace/key=u:1", "b:true" or "s:text"
};

// The fake desktop services on the current session bus. Read back through org.kolvane.Fakes at
// /org/kolvane/Fakes: Items() -> as, Notifications() -> a(uussss) (id, replaces id, app, icon,
// summary, body), Badges() -> a(sxb), SetSetting(ns, key, value), Close(id), ChooserCalls() ->
// a(ssa{sv}) (parent window, title, options), AnswerChooser(code, uris) -> b (answers the oldest
// open request), ClosedRequests() -> i, ShownItems() -> a(ass) (uris, startup id).
class FakeDesktop {
 public:
  explicit FakeDesktop(const FakeDesktopOptions& options = {});
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string error_;
};

// Starts argv (argv[0] a path) through Helper, so it is killed when the test process ends however
// it ends; standard input, output and error as given (-1: /dev/null). The caller reaps it.
pid_t SpawnTiedToTest(const std::vector<std::string>& argv, int in, int out, int err);

// The Python interpreter with Debian's D-Bus bindings.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

}  // namespace testing_support
