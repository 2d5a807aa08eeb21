// Creating bots and groups, renaming, members, and deleting a bot with every trace of it.
#include <algorithm>

#include "agent/agent.h"
#include "base/utf8.h"
#include "store/bots.h"
#include "store/discard.h"
#include "store/disk.h"
#include "store/ids.h"
#include "workbench/app.h"

namespace workbench {

namespace u8 = base::utf8;

inline constexpr size_t kInstructionsMax = 20000;  // characters of the trimmed text
inline constexpr std::string_view kInstructionsTooLongText = "角色说明太长。";
inline constexpr std::string_view kBotBusyText = "这位 Bot 还在回复，等它说完再删。";

// The order is part of the behaviour: createBot picks by position, so moving an entry changes the
// colour later bots receive.
const std::vector<std::string>& botSwatches() {
  static const std::vector<std::string> ids = {"amber", "emerald", "indigo", "orange",
                                               "rose",  "sky",     "slate",  "violet"};
  return ids;
}

std::string helloLine(std::string_view botName) {
  return "嗨～我是" + std::string(u8::TrimSpace(botName)) + "👋 很高兴认识你！";
}

// A bot's plain line (not the reply of a turn) into the conversation's active chat: in memory
// first, then the transcript, then the unread marks.
base::Status App::storePlainLine(conversation* conv, std::string_view author, std::string_view text, base::Time at) {
  // A null conversation counts as success, so callers may pass a lookup result straight in.
  if (!conv) return base::Ok();
  message m;
  m.ID = alloc();
  m.At = at;
  m.AuthorID = std::string(author);
  m.Content = std::string(text);
  conv->Messages.edit().push_back(m);
  // Moves the open chat's time forward, because latestChat and the list order go by UpdatedAt
  // before they look at messages.
  if (roomChat* chat = conv->openChat()) chat->UpdatedAt = at.IsZero() ? now() : at;
  base::Status result = base::Ok();
  if (!root.empty()) {
    // With a data folder, a line that has no chat to go to is an error, though it stays in memory.
    // The result is held back rather than returned here so that noteArrival still runs after a
    // failed write.
    if (conv->ActiveChat.empty())
      result = base::Fail(std::string(store::kNoChatText));
    else
      result = store::AppendChatLine(root, conv->ID, conv->ActiveChat, lineFromMessage(m));
  }
  noteArrival(conv, m);
  return result;
}

void App::createBot(base::Time now) {
  if (auto err = validateName(formName); !err.empty()) {
    formError = err;
    return;
  }
  // The limit is measured on the trimmed text, but the text is stored as typed: 20000 characters
  // with line breaks around them pass and keep those line breaks.
  if (u8::Count(u8::TrimSpace(formInstructions)) > kInstructionsMax) {
    formError = std::string(kInstructionsTooLongText);
    return;
  }
  // Without a data folder the new id is checked against the members in memory; with one, the store
  // also gets the folder to look at.
  auto taken = [this](const std::string& id) { return members.count(id) > 0; };
  auto id = root.empty() ? store::NewFolderID("bot-", taken) : store::NewBotID(root, taken);
  if (!id) {
    formError = std::string(kWriteFailedText);
    return;
  }
  const std::string botID = *id;

  // The colour goes by how many bots exist now: the first gets 0 % 8, amber, and the ninth gets 8
  // % 8, amber again. Deleting a bot lowers the count, so a colour may repeat sooner.
  size_t existing = 0;
  for (const auto& [_, m] : members)
    if (m.Kind == "bot") ++existing;
  const std::string color = botSwatches()[existing % botSwatches().size()];

  botConfig cfg;
  cfg.Instructions = formInstructions;
  // The first entry of the text lane supplies the default model. The bot may then use each listed
  // model of that provider, or just the default one if the list has none.
  if (!lanes.Text.empty()) {
    cfg.ProviderID = lanes.Text.front().Provider;
    cfg.ModelID = lanes.Text.front().Model;
  }
  for (const auto& row : models)
    if (!cfg.ProviderID.empty() && row.ProviderID == cfg.ProviderID) cfg.Allowed.push_back(row.ModelID);
  if (cfg.Allowed.empty() && !cfg.ModelID.empty()) cfg.Allowed.push_back(cfg.ModelID);
  cfg.Permissions = store::DefaultPermissions();

  conversation conv;
  conv.ID = "dm-" + botID;
  conv.Kind = std::string(kKindDirect);
  conv.Name = formName;
  conv.BotID = botID;
  conv.MemberIDs = {std::string(kYou), botID};
  conv.OpenedAt = now;
  // The conversation needs an open chat before it is written, since the greeting below is appended
  // to ActiveChat and fails without one.
  if (auto s = adoptChat(conv, now); !s) {
    formError = std::string(kWriteFailedText);
    return;
  }

  // Disk comes before memory. The bot record is written first, then its conversation, and if
  // either fails the bot folder is removed again, so members, configs and conversations are not
  // touched by a failed create.
  bool written = false;
  if (writeBot(botID, formName, color, cfg)) {
    written = true;
    if (!writeThread(&conv)) {
      // The conversation folder may exist half-made; the id was free before, so all of it is ours.
      if (!root.empty()) (void)store::DiscardThread(root, conv.ID);
      written = false;
    }
  }
  if (!written) {
    if (!root.empty()) (void)store::RemoveBot(root, botID);
    formError = std::string(kWriteFailedText);
    return;
  }

  members[botID] = member{botID, formName, color, "bot"};
  listChanged();
  // The draft is cloned before cfg is moved from; swapping these two lines would clone an emptied
  // config.
  configDrafts[botID] = cloneConfig(cfg);
  configs[botID] = std::move(cfg);
  conversations.push_back(std::move(conv));
  // push_back may move every conversation, so the new one is reached through back() here and
  // looked up by id below. The switch comes before the greeting because switchTo clears notice and
  // would wipe a failed-write message.
  switchTo(conversations.back().ID);
  if (auto s = storePlainLine(conversationByID("dm-" + botID), botID, helloLine(formName), now); !s)
    notice = std::string(kWriteFailedText);
  closeDialog();
}

void App::createGroup(base::Time now) {
  if (auto err = validateName(formName); !err.empty()) {
    formError = err;
    return;
  }
  // Members follow the order of picks, not the order in which they were ticked.
  std::vector<std::string> picked;
  for (const auto& p : picks)
    if (p.Picked) picked.push_back(p.ID);
  if (picked.empty()) {
    formError = "至少选择一位成员。";
    return;
  }
  auto taken = [this](const std::string& id) { return conversationByID(id) != nullptr; };
  auto id = root.empty() ? store::NewFolderID("group-", taken) : store::NewGroupID(root, taken);
  if (!id) {
    formError = std::string(kWriteFailedText);
    return;
  }
  conversation conv;
  conv.ID = *id;
  conv.Kind = std::string(kKindGroup);
  conv.Name = formName;
  conv.MemberIDs.push_back(std::string(kYou));
  conv.MemberIDs.insert(conv.MemberIDs.end(), picked.begin(), picked.end());
  conv.OpenedAt = now;
  // The group joins the list only once it has a chat and is written, so a failure leaves the list
  // as it was and the dialog open with its error.
  if (!adoptChat(conv, now) || !writeThread(&conv)) {
    formError = std::string(kWriteFailedText);
    return;
  }
  conversations.push_back(std::move(conv));
  listChanged();
  switchTo(conversations.back().ID);
  closeDialog();
}

void App::renameGroup(conversation* conv, std::string_view previous) {
  // conv->Name already holds the newly typed name when this is called; previous is the name to put
  // back if the new one is invalid or cannot be written.
  if (!conv || conv->Kind != kKindGroup) return;
  listChanged();
  if (auto err = validateName(conv->Name); !err.empty()) {
    conv->Name = std::string(previous);
    panelNotice = err;
    return;
  }
  if (!writeThread(conv)) {
    conv->Name = std::string(previous);
    panelNotice = std::string(kWriteFailedText);
    return;
  }
  panelNotice.clear();
}

void App::addMember(std::string_view id) {
  conversation* conv = active();
  if (!conv || conv->Kind != kKindGroup || id.empty() || id == kYou) return;
  auto& ids = conv->MemberIDs;
  // Adding someone who is already a member is no error: nothing is written and the popover just
  // closes.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    addMemberOpen = false;
    return;
  }
  // The whole list is kept so that a failed write can restore both its content and its order. The
  // popover then stays open beside the notice.
  auto previous = ids;
  ids.push_back(std::string(id));
  listChanged();
  if (!writeThread(conv)) {
    ids = std::move(previous);
    panelNotice = std::string(kWriteFailedText);
    return;
  }
  addMemberOpen = false;
}

void App::removeMember(std::string_view id) {
  conversation* conv = active();
  if (conv && conv->Kind == kKindGroup && !id.empty() && id != kYou) {
    auto& ids = conv->MemberIDs;
    // Someone who is not in the group needs no write, so the dialog closes as after a successful
    // removal.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      auto previous = ids;
      std::erase(ids, std::string(id));
      listChanged();
      if (!writeThread(conv)) {
        ids = std::move(previous);
        // The error goes to formError, not panelNotice, because the confirming dialog stays open
        // on failure.
        formError = std::string(kWriteFailedText);
        return;
      }
    }
  }
  closeDialog();
}

std::vector<const member*> App::botsNotIn(const conversation* conv) const {
  auto all = bots();
  // Without a conversation there is nobody to leave out, so the full bot list is returned.
  if (!conv) return all;
  std::erase_if(all, [conv](const member* m) {
    return std::find(conv->MemberIDs.begin(), conv->MemberIDs.end(), m->ID) != conv->MemberIDs.end();
  });
  return all;
}

base::Status App::syncBotName(const member& m) {
  // A rename leaves the number of members unchanged, so the cached bot list would keep its old
  // order without this.
  listChanged();
  conversation* last = nullptr;
  for (auto& c : conversations)
    if (c.Kind == kKindDirect && c.BotID == m.ID) {
      c.Name = m.Name;
      last = &c;
    }
  if (!root.empty()) {
    // Only the name and colour change; the rest of bot.json is kept as it is on disk.
    auto saved = store::BotWriter::Update(root, m.ID, [&m](store::Bot& b) {
      b.Name = m.Name.empty() ? m.ID : m.Name;
      b.Color = m.Color;
      return base::Ok();
    });
    if (!saved) return base::Fail(saved.error());
    // The config in memory is rebuilt from the record just saved, so it also picks up fields that
    // had changed on disk.
    configs[m.ID] = configFromBot(*saved);
  }
  return writeThread(last);
}

bool App::botBusy(std::string_view id) {
  // Idle fields such as speakerID are empty strings, so an empty id would match them and look
  // busy.
  if (id.empty()) return false;
  if (speakerID == id) return true;
  {
    // replySpeaker is read under replyMu, and the lock is dropped before the other checks.
    std::lock_guard lock(live->replyMu);
    if (live->replySpeaker == id) return true;
  }
  if (taskLive && taskLive->botID == id) return true;
  if (std::find(turnQueue.begin(), turnQueue.end(), id) != turnQueue.end()) return true;
  for (const auto& h : holds)
    if (h.BotID == id && (h.Status == "waiting" || h.Status == "resuming")) return true;
  // While a conversation is being replied in, each of its members counts as busy, even one that is
  // not speaking.
  if (!replyingID.empty())
    if (conversation* c = conversationByID(replyingID))
      if (std::find(c->MemberIDs.begin(), c->MemberIDs.end(), id) != c->MemberIDs.end()) return true;
  return false;
}

void App::deleteBot(std::string_view id) {
  if (id.empty() || id == kYou) {
    closeDialog();
    return;
  }
  if (botBusy(id)) {
    formError = std::string(kBotBusyText);
    return;
  }
  if (!root.empty()) {
    if (dropBotBrowser) dropBotBrowser(id);
    settleReadMigration(true);  // its folders are not written into while they go
    // The folders go before anything in memory does. If that fails, the bot stays in the lists and
    // the dialog stays open with the reason.
    if (auto s = store::DeleteBot(root, id); !s) {
      // An id that cannot name a bot folder is said as such; nothing was written to fail.
      formError = store::checkID(id) ? std::string(kWriteFailedText) : std::string(store::kBadIDText);
      return;
    }
  }
  forgetBot(id);
  closeDialog();
}

void App::forgetBot(std::string_view id) {
  // An owned copy, since the view could point into a map key or field that is erased below.
  const std::string bot(id);
  bool removedActive = false;
  std::vector<conversation> kept;
  kept.reserve(conversations.size());
  // Direct conversations with the bot are dropped; the others stay and lose it as a member, even a
  // group left with no bots. Moving them into a new vector changes their addresses, so
  // conversation pointers taken earlier must not be used afterwards.
  for (auto& c : conversations) {
    if (c.Kind == kKindDirect && c.BotID == bot) {
      if (c.ID == activeID) removedActive = true;
      continue;
    }
    std::erase(c.MemberIDs, bot);
    kept.push_back(std::move(c));
  }
  conversations = std::move(kept);

  members.erase(bot);
  listChanged();
  recountUnreadTotal();
  configs.erase(bot);
  configDrafts.erase(bot);

  if (promptEdit && promptEdit->botID == bot) promptEdit.reset();
  if (promptFocusBot == bot) {
    promptFocusBot.clear();
    promptLatched = false;
  }
  if (nameEdit && nameEdit->key == "bot:" + bot) nameEdit.reset();
  if (settingsBot == bot) settingsBot.clear();
  if (taskMenu.botID == bot) taskMenu.open = false;
  botMenu.open = false;

  if (removedActive) {
    colorOpen = false;
    // Cleared first so that, when no conversation is left, persistSettings stores an empty active
    // id instead of the deleted one. Otherwise switchTo does the saving.
    activeID.clear();
    std::string next = fallbackRoom();
    if (!next.empty())
      switchTo(next);
    else if (!persistSettings())
      notice = std::string(kWriteFailedText);
  }
}

std::string App::fallbackRoom() const {
  const conversation* best = nullptr;
  base::Time bestAt;
  for (const auto& c : conversations) {
    base::Time at = c.activity();
    // The strict comparison keeps the earlier entry when two conversations have the same activity
    // time.
    if (!best || at > bestAt) {
      best = &c;
      bestAt = at;
    }
  }
  return best ? best->ID : "";
}

}  // namespace workbench
