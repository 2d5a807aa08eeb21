// The frame pump: every frame (tick) or, without a window, every wake-up (SettleTasks) moves the
// workbench's own work on — the message the composer asked to send, paused runs and due tasks,
// and the delivery of a finished run. One "now" serves every step of a frame.
#include "base/utf8.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace workbench {

using std::chrono::milliseconds;

// Passes of one frame and of one windowless settling; the frame asked for while a run is
// awaited, and after the passes of a busy frame ran out.
int kTickPasses = 12;
int kSettlePasses = 32;
milliseconds awaitFrameDelay{50};
milliseconds busyFrameDelay{1};

base::Time NextTaskWake(base::Time t) {
  int64_t sec = t.sec - ((t.sec % 60) + 60) % 60 + 60;
  base::Time out = t;
  out.sec = sec;
  out.nsec = 0;
  return out;
}

std::string turnNotice(std::string_view err) {
  if (err.find(base::kCanceledText) != std::string_view::npos || err.find(base::kDeadlineText) != std::string_view::npos)
    return std::string(kCancelledText);
  if (err.find("exceeds max iterations") != std::string_view::npos) return agent::kOutOfCallsText;
  return std::string(err);
}

std::string newPauseID(std::string_view prefix, base::Time now) {
  std::string p(base::utf8::TrimSpace(prefix));
  if (p.empty()) p = "task";
  if (now.IsZero()) now = base::Time::Now();
  return p + "-" + std::to_string(now.UnixNanos());
}

void App::SetTaskWake(std::function<void()> wake) { taskWake = std::move(wake); }

bool App::deliverTurn(base::Time now) {
  flushAsides(now);
  std::optional<turnResult> result;
  {
    std::lock_guard lk(live->replyMu);
    result = std::exchange(live->replyBox, std::nullopt);
  }
  if (!result) return false;
  replyWait = false;
  auto end = [&] {
    turnQueue.clear();
    clearTurn();
    return true;
  };
  if (result->pause) {
    parkPause(result->convID, result->botID, result->pause, now);
    pendingMentions.reset();
    return end();
  }
  forgetCheckpoint(result->checkpointID);
  if (result->convID != replyingID) return true;
  if (!result->err.empty()) {
    // What the run said and made before it failed (the text streamed so far, pictures and
    // videos) still gets a line; a cancelled run keeps nothing.
    std::string said;
    if (turnNotice(result->err) != kCancelledText) {
      std::lock_guard lk(live->replyMu);
      said = base::utf8::TrimSpace(live->replyPartial);
    }
    std::vector<std::string> images = takeTurnImages();
    if (!said.empty() || !images.empty() || hasTurnVideo()) {
      if (conversation* conv = conversationByID(replyingID); conv && conv->ActiveChat == replyChat)
        (void)appendNoted(conv, result->botID, said, "", "", replyModel, images, now, true);
    }
    dropResuming(result->botID);
    reloadBot(result->botID);
    pendingMentions.reset();
    turnNoticeIn(result->convID, turnNotice(result->err));
    return end();
  }
  if (result->botID.empty()) {
    pendingMentions.reset();
    turnNoticeIn(result->convID, "这轮没有 Bot 要回复。");
    clearTurn();
    return true;
  }
  if (speakerID.empty() || speakerID == result->botID) {
    speakerID = result->botID;
    replyText = result->text;
    replyThought = result->reasoning;
    replyFallback = result->fallback;
    if (!result->model.empty()) replyModel = shownModel = result->model;
    completeReply(now);
    return true;
  }
  pendingMentions.reset();
  turnNoticeIn(result->convID, "这轮回复对不上正在发言的 Bot。");
  return end();
}

void App::tick() {
  base::Time now = this->now();
  bool still = frame && frame->ReduceMotion();
  auto ask = [&](milliseconds after) {
    if (frame) frame->RequestFrame(after);
  };
  settleReadMigration(false);
  for (auto& job : tickJobs)
    if (job) job(now);
  if (enterSend) {
    enterSend = false;
    send(now);
  }
  expirePauses(now);
  if (replyingID.empty() && !replyWait) {
    if (!startReadyResume(now)) fireDueTask(now);
  }
  for (int pass = 0; pass < kTickPasses; ++pass) {
    if (replyWait) {
      flushAsides(now);
      pullLive();
      if (deliverTurn(now)) continue;
      ask(awaitFrameDelay);
      return;
    }
    if (replyingID.empty()) return;
    if (!still && now < replyDue) {
      int64_t ns = replyDue.UnixNanos() - now.UnixNanos();
      ask(milliseconds((ns + 999'999) / 1'000'000));
      return;
    }
    completeReply(now);
  }
  if (!replyingID.empty() || replyWait) ask(busyFrameDelay);
}

void App::SettleTasks(base::Time now) {
  expirePauses(now);
  for (int pass = 0; pass < kSettlePasses; ++pass) {
    if (replyWait) {
      flushAsides(now);
      pullLive();
      if (!deliverTurn(now)) return;
      continue;
    }
    if (replyingID.empty()) {
      if (startReadyResume(now) || fireDueTask(now)) continue;
      return;
    }
    completeReply(now);
  }
}

}  // namespace workbench
