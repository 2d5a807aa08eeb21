// Memory notes kept from messages: group notes, and stopping the notes that repeat a message.
#include <algorithm>

#include "base/utf8.h"
#include "store/memory.h"
#include "workbench/app.h"

namespace workbench {

namespace {

// The bots of a chat: a direct conversation's bot, else the members that are bots.
std::vector<std::string> chatBots(const App& app, const conversation& conv) {
  // A direct chat with an empty BotID falls through to the member scan below.
  if (conv.Kind == kKindDirect && !conv.BotID.empty()) return {conv.BotID};
  std::vector<std::string> out;
  for (const auto& id : conv.MemberIDs) {
    auto it = app.members.find(id);
    if (it != app.members.end() && it->second.Kind == "bot") out.push_back(id);
  }
  return out;
}

bool blank(std::string_view s) { return base::utf8::TrimSpace(s).empty(); }

}  // namespace

// The checks run before alloc, so a blank or repeated message uses up no id. The file is written
// before conv->Notes changes, so a failed save leaves the list in memory as it was.
void App::rememberGroup(conversation* conv, const message& msg) {
  if (!conv || conv->Kind != kKindGroup || blank(msg.Content)) return;
  for (const auto& n : conv->Notes)
    if (n.Content == msg.Content) {
      notice = "这间群已经记住了这条消息。";
      return;
    }
  int64_t id = alloc();
  // With an empty root the disk step is skipped and the note lives in memory only.
  if (!root.empty())
    if (auto s = store::SaveThreadMemory(root, conv->ID, id, msg.Content); !s) {
      notice = std::string(kWriteFailedText);
      return;
    }
  conv->Notes.push_back({id, "", msg.Content});
  notice = "已记到这间群。回复的 Bot 会读到，其他群不会。";
}

// Uses the same text and bot tests as forgetMatching, so a true answer means that call has
// something to remove. Keep the two in step.
bool App::hasMatchingNote(const conversation* conv, const message& msg) const {
  if (!conv || blank(msg.Content)) return false;
  auto bots = chatBots(*this, *conv);
  for (const auto& n : memories)
    if (n.Content == msg.Content && std::find(bots.begin(), bots.end(), n.BotID) != bots.end()) return true;
  if (conv->Kind == kKindGroup)
    for (const auto& n : conv->Notes)
      if (n.Content == msg.Content) return true;
  return false;
}

// An unknown id skips the store, which needs the BotID of the note found, and still returns true.
bool App::forget(int64_t noteID) {
  auto it = std::find_if(memories.begin(), memories.end(), [&](const memoryNote& n) { return n.ID == noteID; });
  if (!root.empty() && it != memories.end())
    if (auto s = store::DeleteMemory(root, it->BotID, noteID); !s) {
      notice = std::string(kWriteFailedText);
      return false;
    }
  std::erase_if(memories, [&](const memoryNote& n) { return n.ID == noteID; });
  notice = "已停用这条记忆。";
  return true;
}

// Unlike forget, this asks the store to delete even when the id is not in conv->Notes.
bool App::forgetGroup(conversation* conv, int64_t noteID) {
  if (!conv) return false;
  if (!root.empty())
    if (auto s = store::DeleteThreadMemory(root, conv->ID, noteID); !s) {
      notice = std::string(kWriteFailedText);
      return false;
    }
  std::erase_if(conv->Notes, [&](const memoryNote& n) { return n.ID == noteID; });
  notice = "已停用这条群记忆。";
  return true;
}

void App::forgetMatching(conversation* conv, const message& msg) {
  if (!conv) return;
  auto bots = chatBots(*this, *conv);
  // Ids are gathered first because forget erases from memories, which would invalidate the
  // iterators of a loop over it.
  std::vector<int64_t> ids;
  for (const auto& n : memories)
    if (n.Content == msg.Content && std::find(bots.begin(), bots.end(), n.BotID) != bots.end()) ids.push_back(n.ID);
  // The first failure ends the whole call and keeps its notice; notes removed before it stay
  // removed.
  for (int64_t id : ids)
    if (!forget(id)) return;
  if (conv->Kind != kKindGroup) return;
  ids.clear();
  for (const auto& n : conv->Notes)
    if (n.Content == msg.Content) ids.push_back(n.ID);
  for (int64_t id : ids)
    if (!forgetGroup(conv, id)) return;
}

}  // namespace workbench
