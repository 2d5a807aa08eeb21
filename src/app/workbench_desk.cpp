#include "app/workbench_desk.h"

#include "browser/session.h"
#include "theme/theme.h"
#include "views/views.h"
#include "workbench/tools/tools.h"

namespace app {
namespace {

// The most passes of the settling at quit, as without a window.
constexpr int kQuitSettlePasses = 32;

class BadgeHook : public workbench::BadgeSink {
 public:
  explicit BadgeHook(BadgeFn paint) : paint_(std::move(paint)) {}
  bool Paint(int total) override { return paint_ ? paint_(total) : false; }

 private:
  BadgeFn paint_;
};

}  // namespace

base::Time WindowFrameServices::Now() {
  return frame_ != nullptr ? base::Time::FromSys(frame_->Now()) : base::Time::Now();
}

bool WindowFrameServices::ReduceMotion() {
  if (frame_ != nullptr) return frame_->Prefs().reduceMotion;
  return host_ != nullptr && host_->Prefs().reduceMotion;
}

void WindowFrameServices::RequestFrame(std::chrono::milliseconds after) {
  if (frame_ != nullptr) {
    frame_->RequestFrameAfter(after);
  } else if (host_ != nullptr && after.count() <= 0) {
    host_->Wake();
  }
}

WorkbenchDesk::WorkbenchDesk(workbench::App& app, std::shared_ptr<WindowFrameServices> frame)
    : app_(app), frame_(std::move(frame)) {
  workbench::tools::install(app_);
}

void WorkbenchDesk::CloseBrowsers() { workbench::tools::CloseBrowsers(app_); }

void WorkbenchDesk::SetDockBadgePainter(BadgeFn paint) {
  app_.SetDockBadgePainter(std::make_shared<BadgeHook>(std::move(paint)));
}

void WorkbenchDesk::SettleForQuit(base::Time now) {
  // Like the windowless pump, but nothing new starts: no resumed hold, no due task, no further
  // queued speaker. A run still working is left to the cancel that follows.
  app_.expirePauses(now);
  for (int pass = 0; pass < kQuitSettlePasses; ++pass) {
    if (app_.replyWait) {
      app_.flushAsides(now);
      app_.pullLive();
      if (!app_.deliverTurn(now)) return;
      continue;
    }
    if (app_.replyingID.empty()) return;
    app_.turnQueue.clear();
    app_.completeReply(now);
  }
}

void WorkbenchDesk::View(gui::Frame& frame) {
  frame_->SetFrame(&frame);
  DrawRoot(frame, app_);
  frame_->SetFrame(nullptr);
}

void DrawRoot(gui::Frame& frame, workbench::App& app) { views::view(frame, app); }

}  // namespace app
