// What every turn takes of paused runs and of the browser gate: its checkpoint (a fresh one, or
// the one of the task or hold being resumed) and the masking of what it types into secret
// fields; and the re-read of a bot after its turn. The holds themselves are in holds.cpp.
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
  // The round's gate (the tool list makes one when the round began without) notes the texts typed
  // into password, card and phone fields; the records of the run show a mask instead.
  if (!roundGate) beginBrowserRound(false);
  req.RedactArguments = [masks = roundGate->masks](const std::string& tool, const std::string& args) {
    return masks->redact(tool, args);
  };
  if (taskLive && taskLive->botID == botID && !taskLive->checkpointID.empty()) {
    req.CheckPointID = taskLive->checkpointID;
    if (taskLive->resume) req.Resume = taskLive->resume;
    return req.CheckPointID;
  }
  req.CheckPointID = newPauseID("chat", now);
  return req.CheckPointID;
}

void App::reloadBot(std::string_view botID) {
  if (root.empty() || botID.empty()) return;
  auto bot = store::ReadBot(root, botID);
  if (!bot) return;
  std::string id(botID);
  botConfig fresh = configFromBot(*bot);
  auto old = configs.find(id);
  const std::string committedText = old == configs.end() ? "" : old->second.Instructions;
  // The draft takes everything from the file, which the bot's own tools may have changed, except a
  // role text the user typed and has not committed (still in its field, or refused): that edit is
  // kept. Keeping any other stale part would let the panel's next commit undo the bot's change.
  botConfig draft = cloneConfig(fresh);
  if (auto d = configDrafts.find(id); d != configDrafts.end() && d->second.Instructions != committedText)
    draft.Instructions = d->second.Instructions;
  configs[id] = std::move(fresh);
  configDrafts[id] = std::move(draft);
}

}  // namespace workbench
