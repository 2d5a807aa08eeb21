// What the turn engine needs of paused runs, scheduled tasks and the browser gate, kept to the
// least: checkpoints are bound and forgotten, a pause is kept as a waiting hold in memory, and a
// finished turn re-reads its bot. Saving holds, notices, expiry, resuming and task firing are
// filled in where paused runs and scheduled tasks are built.
#include "pause/store.h"
#include "store/bots.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace workbench {

std::shared_ptr<pauses::Store> App::pauseStore() {
  if (!pauseDisk) pauseDisk = pauses::NewStore(root.empty() ? std::filesystem::path() : root / "pauses" / "cp");
  return pauseDisk;
}

std::string App::bindTaskPause(agent::Request& req, std::string_view botID, base::Time now) {
  req.CheckPointStore = pauseStore();
  if (taskLive && taskLive->botID == botID && !taskLive->checkpointID.empty()) {
    req.CheckPointID = taskLive->checkpointID;
    if (taskLive->resume) req.Resume = taskLive->resume;
    return req.CheckPointID;
  }
  req.CheckPointID = newPauseID("chat", now);
  return req.CheckPointID;
}

void App::parkPause(std::string_view convID, std::string_view botID, std::shared_ptr<agent::Paused> pause,
                    base::Time now) {
  if (!pause) return;
  userHold h;
  h.ID = pause->CheckpointID;
  h.BotID = std::string(botID);
  if (taskLive && taskLive->botID == botID) h.TaskID = taskLive->taskID;
  h.ConvID = std::string(convID);
  if (conversation* conv = conversationByID(convID)) h.ChatID = conv->ActiveChat;
  h.Address = pause->Address;
  h.Card = pause->Card;
  h.Since = now;
  h.Status = "waiting";
  h.Unattended = !h.TaskID.empty();
  auto lists = copyTurnTools();
  h.TraceLine = lists.line;
  h.traceTools = std::move(lists.tools);
  h.traceImages = std::move(lists.images);
  h.traceVideos = std::move(lists.videos);
  for (auto& old : holds) {
    if (old.ID != h.ID) continue;
    if (h.TaskID.empty()) h.TaskID = old.TaskID;
    if (h.ConvID.empty()) h.ConvID = old.ConvID;
    if (h.ChatID.empty()) h.ChatID = old.ChatID;
    if (h.BotID.empty()) h.BotID = old.BotID;
    old = std::move(h);
    return;
  }
  holds.push_back(std::move(h));
}

void App::forgetCheckpoint(std::string_view id) {
  if (id.empty()) return;
  for (const auto& h : holds)
    if (h.ID == id && (h.Status == "waiting" || h.Status == "resuming")) return;
  (void)pauseStore()->Delete(base::Context::Background(), std::string(id));
}

void App::dropResuming(std::string_view botID) {
  if (botID.empty()) return;
  for (auto it = holds.begin(); it != holds.end();) {
    if (it->BotID == botID && it->Status == "resuming") {
      std::string id = it->ID;
      askDrafts.erase(id);
      it = holds.erase(it);
      forgetCheckpoint(id);
    } else {
      ++it;
    }
  }
}

void App::answerHold(userHold& hold, std::string_view text) {
  hold.Ready = true;
  hold.Answer = pauses::Answer{};
  hold.Answer.Text = std::string(text);
  hold.Answer.Message = true;
}

void App::reloadBot(std::string_view botID) {
  if (root.empty() || botID.empty()) return;
  auto bot = store::ReadBot(root, botID);
  if (!bot) return;
  std::string id(botID);
  botConfig fresh = configFromBot(*bot);
  auto old = configs.find(id);
  auto draft = configDrafts.find(id);
  bool changed = draft != configDrafts.end() && old != configs.end() && !sameConfig(draft->second, old->second);
  configs[id] = fresh;
  if (changed)
    draft->second.Tasks = cloneConfig(fresh).Tasks;
  else
    configDrafts[id] = cloneConfig(fresh);
}

void App::expirePauses(base::Time) {}
bool App::startReadyResume(base::Time) { return false; }
bool App::fireDueTask(base::Time) { return false; }
void App::beginBrowserRound() {}

}  // namespace workbench
