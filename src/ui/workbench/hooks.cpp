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
  auto draft = configDrafts.find(id);
  bool changed = draft != configDrafts.end() && old != configs.end() && !sameConfig(draft->second, old->second);
  configs[id] = fresh;
  if (changed)
    draft->second.Tasks = cloneConfig(fresh).Tasks;
  else
    configDrafts[id] = cloneConfig(fresh);
}

}  // namespace workbench
