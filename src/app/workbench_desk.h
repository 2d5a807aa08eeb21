#pragma once
// The workbench as the shell sees it: the application state's operations behind the desk, and
// the frame services the state reads (the frame's time, reduce motion, another frame).
#include <memory>

#include "app/desk.h"
#include "gui/host.h"
#include "workbench/app.h"
#include "workbench/frame.h"

namespace app {

// The frame being drawn, when there is one; otherwise the clock and the host.
class WindowFrameServices : public workbench::FrameServices {
 public:
  void SetHost(gui::Host* host) { host_ = host; }
  void SetFrame(gui::Frame* frame) { frame_ = frame; }
  base::Time Now() override;
  bool ReduceMotion() override;
  void RequestFrame(std::chrono::milliseconds after) override;

 private:
  gui::Host* host_ = nullptr;
  gui::Frame* frame_ = nullptr;
};

class WorkbenchDesk : public Desk {
 public:
  // Gives the workbench its built-in tools.
  WorkbenchDesk(workbench::App& app, std::shared_ptr<WindowFrameServices> frame);

  void CloseBrowsers() override;
  void SetNotifier(NotifyFn notify) override { app_.notify = std::move(notify); }
  void SetTaskWake(std::function<void()> wake) override { app_.SetTaskWake(std::move(wake)); }
  void SetWatching(bool on) override { app_.SetWatching(on); }
  void SetDockBadgePainter(BadgeFn paint) override;
  void SettleTasks(base::Time now) override { app_.SettleTasks(now); }
  void SettleForQuit(base::Time now) override;
  void View(gui::Frame& frame) override;

 private:
  workbench::App& app_;
  std::shared_ptr<WindowFrameServices> frame_;
};

// The window's content for one frame: the one place the root view is drawn from.
void DrawRoot(gui::Frame& frame, workbench::App& app);

}  // namespace app
