#pragma once
// The desktop side of the program: the main window (closed and reopened while the program runs
// on, when there is a tray), the tray item and its menu, the minute clock that keeps scheduled
// tasks firing without a window, notifications for paused runs, the launcher badge, and the
// kolvane:// scheme. Everything here runs on the interface thread except the clock's waiting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/desk.h"
#include "base/context.h"
#include "base/time.h"
#include "desktop/badge.h"
#include "desktop/bus.h"
#include "desktop/notify.h"
#include "desktop/tray.h"
#include "gui/host.h"

namespace app {

// The clock never waits less than this between two ticks.
inline constexpr std::chrono::milliseconds kClockMinimum{1};

struct ShellOptions {
  // The next tick after a time (the workbench's next whole minute).
  std::function<base::Time(base::Time)> nextWake;
  // Write the desktop entry and register the scheme (off: KOLVANE_SKIP_DOCK_BUNDLE is set).
  bool registerDesktop = true;
  // Set up the tray and the launcher badge once the window's first frames are drawn rather than
  // before them (the program's start: the window shows sooner). Until then closing the window
  // quits, as without a tray.
  bool desktopAfterFirstFrame = false;
};

class Shell {
 public:
  // bus may be null (no session bus): no tray, no notifications, no badge.
  Shell(gui::Host& host, Desk& desk, std::shared_ptr<desktop::Bus> bus, ShellOptions options);
  ~Shell();  // Finish
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Wires everything and shows the window; the clock starts last. The tray and the badge come
  // with it, or after the first frames (ShellOptions::desktopAfterFirstFrame).
  void Start();
  // Runs the loop until quit, then settles and closes the workbench's turn and browsers and takes
  // the tray down.
  void Run();

  // Interface thread: shows and focuses the window.
  void OpenWindow();
  // Any thread: ends the program after the current event (the tray's "退出").
  void RequestQuit();
  // Any thread: shows the window (a later start of the program, a kolvane:// link).
  void ShowFromOutside();

  bool HasTray() const { return tray_ != nullptr; }

 private:
  void SyncWatching();
  void OnClock();
  void OnWindowClosed();
  void Notify(const std::string& title, const std::string& body, const std::string& id);
  void ClockLoop();
  void Finish();
  void RegisterScheme();
  void StartDesktopItems();

  gui::Host& host_;
  Desk& desk_;
  std::shared_ptr<desktop::Bus> bus_;
  ShellOptions options_;
  std::unique_ptr<desktop::Tray> tray_;
  std::unique_ptr<desktop::Notifier> notifier_;
  std::unique_ptr<desktop::LauncherBadge> badge_;
  bool trayDark_ = false;
  bool desktopItems_ = false;  // the tray and the badge were set up (or found missing)
  bool finished_ = false;
  bool quitting_ = false;

  // What the workbench's wake callback reaches; cleared when the shell finishes, since the
  // callback may be called (from a run being cancelled) after that.
  struct WakeTarget {
    std::mutex mu;
    Shell* shell = nullptr;
    gui::Host* host = nullptr;  // outlives the workbench's runs
  };
  std::shared_ptr<WakeTarget> wake_;

  std::mutex clockMu_;
  std::condition_variable clockCv_;
  bool clockStop_ = false;
  std::thread clock_;
  std::thread registrar_;
  base::Context registrarCtx_ = base::Context::Background().WithCancel();
};

}  // namespace app
