// Running a turn: the speaker's request, tools and model are bound on the interface thread, then
// the run goes on a task of its own with a cancellable context and writes its progress into the
// shared live state under replyMu. A bot bound only to the key-less preview model answers on the
// interface thread, revealed a moment later.
#include <chrono>
#include <exception>

#include "base/log.h"
#include "base/utf8.h"
#include "model/log.h"
#include "store/toollog.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace workbench {
namespace {

// Carries one bot's reply from the front of turnQueue to a result. startTurn prepares the request,
// watchLive wires its callbacks to the note functions, and the task ends in finishBox or
// finishPaused, which fill replyBox and wake the App. Meanwhile pullLive copies progress into the
// shown fields and flushAsides turns queued asides into lines. Fields of live are touched under
// replyMu, while the App's own fields belong to the interface thread and are not used by the task.
// clearTurn returns everything to the idle state, and startTurn's failures after its first check
// go through it.
bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

void setSpeaker(liveReply& live, std::string_view speaker) {
  if (!speaker.empty()) live.replySpeaker = std::string(speaker);
}

}  // namespace

// How long a reply computed on the interface thread waits before it is shown.
std::chrono::milliseconds previewRevealDelay{700};

// ---- live progress (run tasks) -------------------------------------------------------------------

void noteText(liveReply& live, std::string_view speaker, const std::string& text) {
  // The text handed in replaces replyPartial instead of being appended, so a caller passes the
  // whole text so far.
  std::lock_guard lk(live.replyMu);
  setSpeaker(live, speaker);
  live.replyPartial = text;
  live.replyPhase = "text";
  live.replyTool.clear();
}

void noteReasoning(liveReply& live, std::string_view speaker, const std::string& text) {
  std::lock_guard lk(live.replyMu);
  setSpeaker(live, speaker);
  live.replyReasoning = text;
  // Empty reasoning still overwrites the stored one but leaves the phase alone, so clearing it
  // does not make the turn look as if it were thinking.
  if (!text.empty()) {
    live.replyPhase = "thinking";
    live.replyTool.clear();
  }
}

void notePhase(liveReply& live, std::string_view speaker, std::string_view phase, std::string_view tool) {
  std::lock_guard lk(live.replyMu);
  setSpeaker(live, speaker);
  // The speaker is already stored by now, so a call without a phase can still change who is
  // speaking.
  if (phase.empty()) return;
  live.replyPhase = std::string(phase);
  if (phase == "tool") {
    // A "tool" phase without a name keeps the earlier one: ("tool", "search") followed by ("tool",
    // "") still shows search, while a later "text" phase clears it.
    if (!tool.empty()) live.replyTool = std::string(tool);
  } else {
    live.replyTool.clear();
  }
}

void noteAside(liveReply& live, std::string_view speaker, std::string_view text) {
  std::string t = trimmed(text);
  std::lock_guard lk(live.replyMu);
  setSpeaker(live, speaker);
  // Asides queue up in order until flushAsides takes them; blank ones are dropped after trimming,
  // though their speaker still counts.
  if (!t.empty()) live.replyAsides.push_back(std::move(t));
}

void noteLive(liveReply& live, std::string_view speaker, const std::string& text, std::string_view phase,
              bool setText) {
  std::lock_guard lk(live.replyMu);
  setSpeaker(live, speaker);
  if (!phase.empty()) live.replyPhase = std::string(phase);
  // setText separates "no new text" from "the text is now empty": with false the partial stays,
  // with true even an empty string replaces it.
  if (setText) live.replyPartial = text;
}

void noteModel(liveReply& live, std::string_view label) {
  std::string t = trimmed(label);
  if (t.empty()) return;
  std::lock_guard lk(live.replyMu);
  live.liveModel = std::move(t);
}

void noteTurnImage(liveReply& live, std::string_view name) {
  std::string t = trimmed(name);
  if (t.empty()) return;
  std::lock_guard lk(live.replyMu);
  live.turnImages.push_back(std::move(t));
}

void noteTurnVideo(liveReply& live, std::string_view name) {
  std::string t = trimmed(name);
  if (t.empty()) return;
  std::lock_guard lk(live.replyMu);
  live.turnVideos.push_back(std::move(t));
}

// Words and logs an error first, then stores the result under the lock and wakes the App. The
// strings are taken by value so they can be moved into the box.
void resultSink::finishBox(std::string conv, std::string bot, std::string text, std::string reasoning,
                           std::string err, std::string fallback, std::string model, std::string checkpoint) const {
  if (!blank(err)) {
    err = turnNotice(err);
    std::string which = model;
    // startTurn's failing runs pass an empty model, so the label that noteModel stored earlier
    // names the model in the log. This lock ends before LogFailure runs and before the box is
    // filled.
    if (blank(which)) {
      std::lock_guard lk(live->replyMu);
      which = live->liveModel;
    }
    // A cancelled run is no failure of the model.
    if (err != kCancelledText) model::LogFailure("这一轮", which, base::Error(err));
  }
  {
    std::lock_guard lk(live->replyMu);
    // The null pointer is the pause field: a result from here is finished, and only finishPaused
    // sets a pause.
    live->replyBox = turnResult{std::move(conv), std::move(bot), std::move(text), std::move(reasoning),
                                std::move(err), std::move(fallback), std::move(model), nullptr, std::move(checkpoint)};
  }
  if (wake) wake();
}

void resultSink::finishPaused(std::string conv, std::string bot, const agent::Paused& pause) const {
  {
    std::lock_guard lk(live->replyMu);
    turnResult r;
    r.convID = std::move(conv);
    r.botID = std::move(bot);
    // The pause is copied to the heap, because the one passed in belongs to the run's error and
    // ends with it.
    r.pause = std::make_shared<agent::Paused>(pause);
    r.checkpointID = pause.CheckpointID;
    live->replyBox = std::move(r);
  }
  if (wake) wake();
}

void watchLive(agent::Request& req, std::shared_ptr<liveReply> live, const std::filesystem::path& root,
               std::string conv, std::string bot, std::string chat, int64_t replyLine) {
  // The callbacks capture by value and share ownership of the live state, so they stay valid after
  // startTurn returns and req has moved into the task.
  req.OnText = [live, bot](const std::string& t) { noteText(*live, bot, t); };
  req.OnAside = [live, bot](const std::string& t) { noteAside(*live, bot, t); };
  req.OnReasoning = [live, bot](const std::string& t) { noteReasoning(*live, bot, t); };
  req.OnPhase = [live, bot](const std::string& kind, const std::string& name) { notePhase(*live, bot, kind, name); };
  req.OnTool = [live, root, conv, bot, chat, replyLine](const agent::ToolRecord& r) {
    if (blank(r.Name)) return;
    store::ToolLog log{base::Time::Now(), chat, r.Name, r.Arguments, r.Result, r.Err, replyLine};
    {
      std::lock_guard lk(live->replyMu);
      // The list gets a copy because the record itself is moved into AppendToolLog below; swapping
      // the two steps would store an emptied record.
      live->turnTools.push_back(log);
    }
    // The tool log is written outside the lock; a failed write loses only the trace record.
    if (!root.empty()) (void)store::AppendToolLog(root, conv, bot, std::move(log));
  };
}

bool noReplyButMedia(const base::Error& e, liveReply& live) {
  // Any other kind of error stays an error even when media exist. On true, startTurn swaps the
  // error for an empty text and delivers the turn as a success.
  if (!agent::IsNoReply(e)) return false;
  std::lock_guard lk(live.replyMu);
  return !live.turnImages.empty() || !live.turnVideos.empty();
}

// ---- turn state (interface thread) ---------------------------------------------------------------

base::Context App::startLiveContext() {
  // At most one turn is cancellable through turnCancel, so the previous one is cancelled before
  // its handle is overwritten.
  cancelTurn();
  base::Context ctx = base::Context::Background().WithCancel();
  turnCancel = [ctx] { ctx.Cancel(); };
  return ctx;
}

void App::cancelTurn() {
  if (!turnCancel) return;
  // The handle is taken out and nulled before the call, so a nested or second cancelTurn finds
  // nothing to do.
  auto cancel = std::move(turnCancel);
  turnCancel = nullptr;
  cancel();
}

// Resets the progress texts on both sides, live and shown. Tool, picture and video lists are left
// alone, so lists put back by restoreTurnTools survive the resetLive in startTurn; resetTurnTools
// clears those.
void App::resetLive(std::string_view speaker) {
  {
    std::lock_guard lk(live->replyMu);
    live->replyPartial.clear();
    live->replyAsides.clear();
    live->replyPhase.clear();
    live->replyReasoning.clear();
    live->replyTool.clear();
    live->liveModel.clear();
    live->replySpeaker = std::string(speaker);
  }
  shownText.clear();
  shownPhase.clear();
  shownReasoning.clear();
  shownTool.clear();
  shownModel.clear();
  shownSpeaker = std::string(speaker);
}

void App::pullLive() {
  // Copies are made under the lock and moved into the shown fields after it, which keeps the time
  // a writing task may wait short.
  std::string text, phase, speaker, reasoning, tool, model;
  {
    std::lock_guard lk(live->replyMu);
    text = live->replyPartial;
    phase = live->replyPhase;
    speaker = live->replySpeaker;
    reasoning = live->replyReasoning;
    tool = live->replyTool;
    model = live->liveModel;
  }
  shownText = std::move(text);
  shownPhase = std::move(phase);
  shownSpeaker = std::move(speaker);
  shownReasoning = std::move(reasoning);
  shownTool = std::move(tool);
  // The other fields follow the live state even when it is empty, but an empty model keeps the
  // label already shown.
  if (!model.empty()) shownModel = std::move(model);
}

void App::flushAsides(base::Time now) {
  std::vector<std::string> asides;
  std::string speaker;
  bool cleared = false;
  {
    std::lock_guard lk(live->replyMu);
    // Taking the whole queue at once means each aside is handled by one flush only, even if the
    // checks below then drop it.
    asides = std::exchange(live->replyAsides, {});
    speaker = live->replySpeaker;
    // A partial equal to the newest aside would appear twice, as a line and as running text. With
    // asides "a", "b" and partial " b " the partial is cleared; with partial "a" it stays.
    if (!asides.empty() && trimmed(live->replyPartial) == asides.back()) {
      live->replyPartial.clear();
      cleared = true;
    }
  }
  if (cleared) shownText.clear();
  if (asides.empty() || replyingID.empty()) return;
  conversation* conv = conversationByID(replyingID);
  // If the conversation is gone or has moved to another chat, the asides are dropped rather than
  // written into a chat they do not belong to.
  if (!conv || conv->ActiveChat != replyChat) return;
  std::string author = speakerID.empty() ? speaker : speakerID;
  for (const auto& a : asides) {
    if (!appendAside(conv, author, a, now)) {
      turnNoticeIn(conv->ID, std::string(kWriteFailedText));
      // The first failed write ends the loop; the asides after it are not tried.
      return;
    }
  }
}

std::vector<std::string> App::takeTurnImages() {
  std::lock_guard lk(live->replyMu);
  return std::exchange(live->turnImages, {});
}

std::vector<std::string> App::takeTurnVideos() {
  std::lock_guard lk(live->replyMu);
  return std::exchange(live->turnVideos, {});
}

bool App::hasTurnVideo() {
  std::lock_guard lk(live->replyMu);
  return !live->turnVideos.empty();
}

std::vector<toolStep> App::snapshotTurnTools() {
  std::lock_guard lk(live->replyMu);
  std::vector<toolStep> out;
  for (const auto& t : live->turnTools) out.push_back(toolStep{t.Name, t.Arguments, t.Result, t.Error});
  return out;
}

std::vector<toolStep> App::takeTurnTools() {
  std::lock_guard lk(live->replyMu);
  std::vector<toolStep> out;
  for (const auto& t : live->turnTools) out.push_back(toolStep{t.Name, t.Arguments, t.Result, t.Error});
  // Clearing under the same lock as the copy means a record the task adds meanwhile lands either
  // in this result or in the emptied list, and is not lost.
  live->turnTools.clear();
  return out;
}

App::turnLists App::copyTurnTools() {
  std::lock_guard lk(live->replyMu);
  // One lock covers all three lists, so the copy shows a single moment of the turn.
  return turnLists{replyLine, live->turnTools, live->turnImages, live->turnVideos};
}

void App::restoreTurnTools(const turnLists& lists) {
  {
    std::lock_guard lk(live->replyMu);
    live->turnTools = lists.tools;
    live->turnImages = lists.images;
    live->turnVideos = lists.videos;
  }
  // Zero means no line id was assigned, so the current replyLine is kept.
  if (lists.line != 0) replyLine = lists.line;
}

void App::resetTurnTools() {
  std::lock_guard lk(live->replyMu);
  live->turnTools.clear();
  live->turnImages.clear();
  live->turnVideos.clear();
}

void App::clearTurn() {
  // Has to come first: it reads replyingID, replyChat and speakerID, cleared below, and the asides
  // that resetLive empties.
  flushAsides(base::Time::Now());
  cancelTurn();
  {
    std::lock_guard lk(live->replyMu);
    live->browserAsk.reset();
  }
  taskLive.reset();
  replyingID.clear();
  replyChat.clear();
  speakerID.clear();
  replyText.clear();
  replyThought.clear();
  replyFallback.clear();
  replyModel.clear();
  replyWait = false;
  replyDue = base::Time{};
  replyLine = 0;
  resetTurnTools();
  resetLive("");
}

void App::turnNoticeIn(std::string_view convID, std::string text) {
  // A notice without a conversation, or for the open one, shows at once; others wait in
  // roomNotices under their id, where a newer one replaces the older.
  if (convID.empty() || convID == activeID) {
    notice = std::move(text);
    return;
  }
  roomNotices[std::string(convID)] = std::move(text);
}

void App::startTurn(conversation* conv, base::Time now) {
  if (!conv || turnQueue.empty()) return;
  std::string bot = turnQueue.front();
  // A failed start gives up the whole queue, not just this bot, so bots waiting behind it do not
  // run either.
  auto fail = [&](std::string text) {
    turnNoticeIn(conv->ID, std::move(text));
    turnQueue.clear();
    pendingMentions.reset();
    clearTurn();
  };
  if (!pinned(bot) && visionBlocked(conv, bot)) return fail("还没有能看图的模型。");
  turnQueue.erase(turnQueue.begin());
  if (!members.count(bot) || !configs.count(bot)) return fail("这间聊天还没有模型。");

  agent::Request req = requestFor(bot, conv);
  auto box = std::make_shared<mentionBox>();
  // The tools and the App share this box, so names queued during the run can be read from
  // pendingMentions afterwards.
  pendingMentions = box;
  if (builtinTools) {
    auto tools = builtinTools(bot, conv, box);
    if (!tools) return fail("内置工具没有准备好。");
    req.Tools = std::move(*tools);
  }
  // From here on, each failing exit in this function must forget the checkpoint.
  std::string checkpoint = bindTaskPause(req, bot, now);

  auto slot = std::make_shared<model::UsedSlot>();
  preparedMCP mcp;
  bound b = bindTalk(&req, conv, bot, slot, &mcp);
  std::string label = talkLabel(conv, bot);
  if (!b.ok) {
    forgetCheckpoint(checkpoint);
    return fail(pinned(bot) ? "还没有这个模型。" : "还没有文本模型。");
  }

  speakerID = bot;
  replyingID = conv->ID;
  replyChat = conv->ActiveChat;
  // A nonzero id, such as one set by restoreTurnTools, is reused, so new tool records join the
  // same reply line.
  if (replyLine == 0) replyLine = alloc();
  // Must precede noteModel, since it clears liveModel.
  resetLive(bot);
  replyModel = shownModel = label;
  noteModel(*live, label);
  auto snap = snapshotLines(conv);
  bool withImages = !b.stripImages;

  if (b.keyed) {
    watchLive(req, live, root, conv->ID, bot, conv->ActiveChat, replyLine);
    {
      // An earlier turn's result is removed before the task starts, so it cannot be taken for this
      // one's.
      std::lock_guard lk(live->replyMu);
      live->replyBox.reset();
    }
    replyWait = true;
    base::Context ctx = startLiveContext();
    resultSink out = sink();
    std::string convID = conv->ID;
    auto chat = b.chat;
    // The closure holds copies and shared pointers but not the App. It is mutable because the task
    // fills in req and then moves it into the run.
    bool started = tasks.Start([out, ctx, convID, bot, checkpoint, req = std::move(req), snap, withImages, mcp, chat,
                                slot, label](const base::Context& group) mutable {
      // Closing the App cancels the group; that ends this turn too.
      uint64_t link = group.OnCancel([ctx] { ctx.Cancel(); });
      std::string reasoning;
      try {
        req.Messages = linesFor(*snap, bot, withImages, req.ContextTokens);
        bindPreparedMCP(ctx, mcp, req);
        req.Reasoning = &reasoning;
        // A turn cancelled before it got going ends here, without a request.
        auto r = ctx.Done() ? base::Result<std::string>(base::Fail(std::string(base::kCanceledText), base::ErrorKind::Canceled))
                            : agent::Run(ctx, chat, std::move(req));
        req.Reasoning = nullptr;
        // An empty success takes the normal path below, so the media are delivered along with the
        // reasoning and model name.
        if (!r && noReplyButMedia(r.error(), *out.live)) r = std::string();
        if (!r) {
          // A pause arrives as an error but is not a failure, so it is checked before any error
          // text is made.
          if (const agent::Paused* p = agent::AsPaused(r.error())) {
            out.finishPaused(convID, bot, *p);
          } else {
            // Cancellation wins over whatever message the aborted call produced, and finishBox
            // recognises this text and skips the failure log.
            std::string err = ctx.Done() ? std::string(kCancelledText) : r.error().message;
            out.finishBox(convID, bot, "", "", err, "", "", checkpoint);
          }
        } else {
          std::string answered = trimmed(slot->Get());
          std::string fallback = store::FallbackNote(answered);
          // With label "A", an answer from "C" gives "C"; a blank slot gives "A".
          std::string model = answeredModel(label, answered);
          noteModel(*out.live, model);
          out.finishBox(convID, bot, *r, reasoning, "", fallback, model, checkpoint);
        }
      } catch (const std::exception& e) {
        out.finishBox(convID, bot, "", "", e.what(), "", "", checkpoint);
      } catch (...) {
        out.finishBox(convID, bot, "", "", agent::kCrashedText, "", "", checkpoint);
      }
      // Both catch clauses end here too, so the link is removed on each way out of the run.
      group.RemoveCallback(link);
    });
    // A task that did not start will never fill replyBox, so the wait is ended here; clearTurn,
    // reached through fail, cancels the unused context.
    if (!started) {
      replyWait = false;
      forgetCheckpoint(checkpoint);
      fail("程序正在退出。");
    }
    return;
  }

  // The preview model answers at once on this thread; its reply is revealed a moment later. It
  // reads no pictures, so none are loaded here.
  req.Messages = linesFor(*snap, bot, false);
  auto r = agent::Run(base::Context::Background(), b.chat, req);
  if (!r && noReplyButMedia(r.error(), *live)) r = std::string();
  if (!r) {
    if (const agent::Paused* p = agent::AsPaused(r.error())) {
      // Unlike the failing exits, this one does not forget the checkpoint.
      parkPause(conv->ID, bot, std::make_shared<agent::Paused>(*p), now);
      turnQueue.clear();
      pendingMentions.reset();
      clearTurn();
      return;
    }
    forgetCheckpoint(checkpoint);
    std::string worded = turnNotice(r.error().message);
    model::LogFailure("这一轮", label, base::Error(worded));
    return fail(worded);
  }
  forgetCheckpoint(checkpoint);
  replyWait = false;
  // The delay is converted from milliseconds to nanoseconds: 700 becomes 700,000,000 added to now.
  replyDue = base::Time::FromUnixNanos(now.UnixNanos() + previewRevealDelay.count() * 1'000'000LL);
  replyText = *r;
}

}  // namespace workbench
