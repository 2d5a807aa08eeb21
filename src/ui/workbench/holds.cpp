// Paused runs kept as holds: the file pauses/holds.json, the checkpoints, the user's answer and
// the resume, expiry after a day, and the notice of a scheduled run that waits.
#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "pause/store.h"
#include "workbench/app.h"
#include "workbench/turn.h"

namespace workbench {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }
bool asks(const pauses::Card& c) { return c.Kind == pauses::kKindChoice || c.Kind == pauses::kKindInput; }

// A day: how long a hold waits for its answer before it is skipped.
constexpr int64_t kHoldLifeNanos = 24LL * 3600 * 1'000'000'000LL;

base::Json holdJSON(const userHold& h) {
  base::Json card = base::Json::object();
  card["kind"] = h.Card.Kind;
  card["title"] = h.Card.Title;
  if (!h.Card.Lines.empty()) card["lines"] = h.Card.Lines;
  if (!h.Card.Skip.empty()) card["skip"] = h.Card.Skip;
  if (!h.Card.Options.empty()) card["options"] = h.Card.Options;
  if (!h.Card.Placeholder.empty()) card["placeholder"] = h.Card.Placeholder;
  if (h.Card.Multiple) card["multiple"] = true;
  if (h.Card.AllowText) card["allowText"] = true;

  base::Json o = base::Json::object();
  o["id"] = h.ID;
  o["botId"] = h.BotID;
  o["taskId"] = h.TaskID;
  o["convId"] = h.ConvID;
  o["chatId"] = h.ChatID;
  o["address"] = h.Address;
  o["card"] = std::move(card);
  o["since"] = base::FormatRFC3339Nano(h.Since);
  o["status"] = h.Status;
  if (h.Ready) o["ready"] = true;
  if (h.Allow) o["allow"] = true;
  o["answer"] = pauses::ToJSON(h.Answer);
  if (h.Unattended) o["unattended"] = true;
  if (h.TraceLine != 0) o["traceLine"] = h.TraceLine;
  return o;
}

}  // namespace

namespace {
template <class List>
std::string encodeList(const List& holds) {
  base::Json list = base::Json::array();
  for (const auto& h : holds) list.push_back(holdJSON(h));
  base::Json file = base::Json::object();
  file["holds"] = std::move(list);
  return base::MarshalEscaped(file, 2) + "\n";
}
}  // namespace

std::string encodeHolds(const std::vector<userHold>& holds) { return encodeList(holds); }
std::string encodeHolds(const holdList& holds) { return encodeList(holds); }

// ---- holdList ----------------------------------------------------------------------------------

namespace {
struct holdsFile {
  std::vector<userHold> holds;
};
base::Status FromJSON(const base::Json& j, holdsFile& f) { return base::ObjectReader(j).Get("holds", f.holds); }
}  // namespace

const userHold* holdList::find(std::string_view id) const {
  for (const auto& h : list_)
    if (h.ID == id) return &h;
  return nullptr;
}

void holdList::load(const std::filesystem::path& path) {
  list_.clear();
  clean_ = true;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    clean_ = !ec;
    return;
  }
  auto text = base::ReadFile(path);
  holdsFile f;
  if (text && base::DecodeText(*text, f)) {
    list_ = std::move(f.holds);
    return;
  }
  clean_ = false;
  // Kept aside, so that the next save does not replace the only copy of the paused runs.
  std::filesystem::path aside = path;
  aside += ".broken-" + std::to_string(base::Time::Now().UnixNanos());
  std::filesystem::rename(path, aside, ec);
  base::Log("paused runs: pauses/holds.json could not be read; kept as " + aside.filename().string());
}

std::vector<std::string> holdList::settleResuming(const std::function<bool(const userHold&)>& resumable) {
  std::vector<std::string> gone;
  for (auto it = list_.begin(); it != list_.end();) {
    if (it->Status != "resuming") {
      ++it;
    } else if (resumable(*it)) {
      it->Status = "waiting";
      it->Ready = true;
      ++it;
    } else {
      gone.push_back(it->ID);
      it = list_.erase(it);
    }
  }
  return gone;
}

void holdList::put(userHold h) {
  for (auto& old : list_)
    if (old.ID == h.ID) {
      old = std::move(h);
      return;
    }
  list_.push_back(std::move(h));
}

bool holdList::answer(std::string_view id, const pauses::Answer& answer) {
  for (auto& h : list_) {
    if (h.ID != id || h.Status != "waiting") continue;
    h.Ready = true;
    h.Allow = answer.Allow;
    h.Answer = answer;
    return true;
  }
  return false;
}

void holdList::resumed(std::string_view id, bool started) {
  for (auto& h : list_)
    if (h.ID == id) {
      if (started) h.Status = "resuming";
      h.Ready = false;
    }
}

std::vector<std::string> holdList::removeIf(const std::function<bool(const userHold&)>& pred) {
  std::vector<std::string> gone;
  for (auto it = list_.begin(); it != list_.end();) {
    if (pred(*it)) {
      gone.push_back(it->ID);
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// ---- App -------------------------------------------------------------------------------------------

std::filesystem::path App::holdsPath() const { return root / "pauses" / "holds.json"; }

void App::saveHolds() {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::path dir = root / "pauses";
  if (!std::filesystem::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      notice = std::string(kWriteFailedText);
      return;
    }
  }
  // Replaced in one rename: a crash while writing never leaves half a list that the next start
  // would read as none.
  base::AtomicOptions opt;
  opt.dirMode = 0755;
  if (!base::WriteAtomic(holdsPath(), encodeHolds(holds), 0600, opt)) notice = std::string(kWriteFailedText);
}

void App::fireNotice(const userHold& h) {
  if (!notify || trimmed(h.TaskID).empty()) return;
  std::string title = asks(h.Card) ? "等待你回答" : "等待你确认";
  std::string body = trimmed(h.Card.Skip);
  if (body.empty()) body = trimmed(h.Card.Title);
  notify(title, body, h.ID);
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
  if (const userHold* old = holdByID(h.ID)) {
    if (h.TaskID.empty()) h.TaskID = old->TaskID;
    if (h.ConvID.empty()) h.ConvID = old->ConvID;
    if (h.ChatID.empty()) h.ChatID = old->ChatID;
    if (h.BotID.empty()) h.BotID = old->BotID;
    if (h.TraceLine == 0) h.TraceLine = old->TraceLine;
    h.Unattended = h.Unattended || old->Unattended || !h.TaskID.empty();
  }
  userHold copy = h;
  holds.put(std::move(h));
  saveHolds();
  fireNotice(copy);
}

void App::forgetCheckpoint(std::string_view id) {
  if (id.empty()) return;
  for (const auto& h : holds)
    if (h.ID == id && (h.Status == "waiting" || h.Status == "resuming")) return;
  (void)pauseStore()->Delete(base::Context::Background(), std::string(id));
}

void App::dropResuming(std::string_view botID) {
  if (botID.empty()) return;
  auto gone = holds.removeIf([&](const userHold& h) { return h.BotID == botID && h.Status == "resuming"; });
  if (gone.empty()) return;
  for (const auto& id : gone) {
    askDrafts.erase(id);
    forgetCheckpoint(id);
  }
  saveHolds();
}

void App::dropSkipped(std::string_view botID, std::string_view taskID) {
  auto gone = holds.removeIf(
      [&](const userHold& h) { return h.BotID == botID && h.TaskID == taskID && h.Status == "skipped"; });
  if (gone.empty()) return;
  for (const auto& id : gone) {
    askDrafts.erase(id);
    forgetCheckpoint(id);
  }
  saveHolds();
}

void App::answerHold(std::string_view holdID, const pauses::Answer& answer) {
  const std::string id(holdID);
  if (!holds.answer(id, answer)) return;
  askDrafts.erase(id);
  saveHolds();
  if (replyingID.empty() && !replyWait) resumeHold(id, now());
}

void App::answerHold(const userHold& hold, std::string_view text) {
  pauses::Answer a;
  a.Text = std::string(text);
  a.Message = true;
  answerHold(hold.ID, a);
}

bool App::startReadyResume(base::Time now) {
  if (!replyingID.empty() || replyWait) return false;
  for (const auto& h : holds) {
    if (h.Status != "waiting" || !h.Ready) continue;
    resumeHold(std::string(h.ID), now);
    return !replyingID.empty() || replyWait;
  }
  return false;
}

void App::resumeHold(std::string_view holdID, base::Time now) {
  const userHold* found = holdByID(holdID);
  if (!found) return;
  const userHold hold = *found;
  const std::string id = hold.ID;
  conversation* conv = conversationByID(hold.ConvID);
  if (!conv || hold.Address.empty() || hold.ID.empty()) {
    notice = asks(hold.Card) ? "这次提问已经失效。" : "这次确认已经失效。";
    askDrafts.erase(id);
    // A skipped hold is never resumed: its checkpoint goes with it.
    holds.removeIf([&](const userHold& h) { return h.ID == id; });
    forgetCheckpoint(id);
    saveHolds();
    return;
  }
  pauses::Answer answer = hold.Answer;
  if (!asks(hold.Card)) {
    const auto& a = hold.Answer;
    bool any = a.Allow || a.Picked || a.Message || !a.Text.empty() || !a.Choices.empty();
    if (!any) {
      answer = pauses::Answer{};
      answer.Allow = hold.Allow;
    }
  }
  if (hold.TraceLine != 0 || !hold.traceTools.empty() || !hold.traceImages.empty() || !hold.traceVideos.empty()) {
    turnLists lists;
    lists.line = hold.TraceLine;
    lists.tools = hold.traceTools;
    lists.images = hold.traceImages;
    lists.videos = hold.traceVideos;
    restoreTurnTools(lists);
  } else {
    resetTurnTools();
    replyLine = 0;
  }
  const std::string bot = hold.BotID;
  const bool unattended = hold.Unattended || !hold.TaskID.empty();
  taskLive = liveTask{bot, hold.TaskID, id, agent::Resume{hold.Address, answer}};
  beginBrowserRound(unattended);
  spoken.emplace();
  turnQueue = {bot};
  notice.clear();
  startTurn(conv, now);
  // startTurn may have changed the list (a failed start clears the turn); find the hold again.
  bool started = !replyingID.empty() || replyWait;
  if (holdByID(id)) {
    if (!started) taskLive.reset();
    holds.resumed(id, started);
  }
  saveHolds();
}

std::string skippedResult(const pauses::Card& card) {
  std::string label = trimmed(card.Skip);
  if (label.empty()) label = trimmed(card.Title);
  if (label.empty()) label = "这一步";
  return (asks(card) ? "需要你回答的问题已跳过：" : "需要你确认的操作已跳过：") + label;
}

void App::expirePauses(base::Time now) {
  std::vector<std::string> gone;
  std::vector<userHold> expired;
  for (const auto& h : holds) {
    // A resuming hold whose run is not under way is stuck: nothing would ever end it.
    const bool stuck = h.Status == "resuming" && !(taskLive && taskLive->checkpointID == h.ID);
    // A hold without a start time never expires (its record lacked one).
    if (!((h.Status == "waiting" && !h.Ready) || stuck) || h.Since.IsZero() || h.Since.UnixNanos() == 0) continue;
    int64_t age = 0;
    // A start time far outside the clock's range counts as long past.
    const bool overflow = __builtin_sub_overflow(now.UnixNanos(), h.Since.UnixNanos(), &age);
    if (!overflow && age < kHoldLifeNanos) continue;
    expired.push_back(h);
  }
  for (const auto& h : expired) {
    askDrafts.erase(h.ID);
    if (conversation* conv = conversationByID(h.ConvID)) {
      std::string author = h.BotID.empty() ? std::string(kYou) : h.BotID;
      // A plain line: it must not take the reserved reply line or the tool steps of a turn that
      // runs meanwhile.
      if (!storePlainLine(conv, author, skippedResult(h.Card), now)) notice = std::string(kWriteFailedText);
    }
    gone.push_back(h.ID);
  }
  if (gone.empty()) return;
  // A skipped hold is never resumed: its checkpoint goes. A task's hold stays, marked skipped, so
  // that the task's row says so until the task runs again (dropSkipped); a chat's hold has nothing
  // that would ever drop it, so it goes at once.
  for (const auto& h : expired) {
    if (h.TaskID.empty()) continue;
    userHold skipped = h;
    skipped.Status = "skipped";
    skipped.Ready = false;
    holds.put(std::move(skipped));
  }
  holds.removeIf(
      [&](const userHold& h) { return h.TaskID.empty() && std::find(gone.begin(), gone.end(), h.ID) != gone.end(); });
  for (const auto& id : gone) (void)pauseStore()->Delete(base::Context::Background(), id);
  saveHolds();
}

// Reserved reply lines of holds are ids already handed out. A hold that was resuming when the
// program ended resumes again from its checkpoint with the stored answer, or goes when it cannot.
// Checkpoints no hold names are left over from runs that ended while the program was not there to
// remove them; they go only when the holds file was read (one kept aside may still name them).
void App::settleLoadedHolds() {
  for (const auto& h : holds) ids.raise(h.TraceLine);
  auto store = pauseStore();
  bool resuming = false;
  for (const auto& h : holds) resuming = resuming || h.Status == "resuming";
  auto gone = holds.settleResuming([&](const userHold& h) {
    if (h.ID.empty() || h.Address.empty()) return false;
    // Its reply is already stored under the line it reserved: the run had ended, only the hold's
    // removal was lost. Resuming would say it twice.
    if (h.TraceLine != 0)
      if (conversation* conv = conversationByID(h.ConvID))
        for (const auto& chat : conv->Chats)
          for (const auto& m : chat.Messages)
            if (m.ID == h.TraceLine) return false;
    auto cp = store->Get(base::Context::Background(), h.ID);
    return cp && cp->has_value();
  });
  for (const auto& id : gone) (void)store->Delete(base::Context::Background(), id);
  if (resuming) saveHolds();
  if (store->dir().empty() || !holds.readCleanly()) return;
  std::set<std::string> named;
  for (const auto& h : holds)
    if (h.Status == "waiting" || h.Status == "resuming") named.insert(h.ID);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(store->dir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string id = it->path().filename().string();
    if (id.empty() || id[0] == '.' || named.count(id)) continue;
    (void)store->Delete(base::Context::Background(), id);
  }
}

}  // namespace workbench
