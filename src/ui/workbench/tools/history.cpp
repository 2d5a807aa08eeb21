// search_history: one copy of the rooms' lines per turn, searched by the bots that take part in
// them; the earliest matches come first.
#include <algorithm>

#include "base/utf8.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace u8 = base::utf8;

bool historyRoom::visibleTo(std::string_view bot) const {
  if (bot.empty()) return false;
  if (kind == kKindDirect) return botID == bot;
  return std::find(memberIDs.begin(), memberIDs.end(), bot) != memberIDs.end();
}

std::vector<const historyLine*> historySnap::of(std::string_view botID) const {
  std::vector<const historyLine*> out;
  for (const auto& r : rooms) {
    if (!r.visibleTo(botID)) continue;
    for (size_t i = r.first; i < r.end; ++i) out.push_back(&lines[i]);
  }
  return out;
}

std::shared_ptr<const historySnap> historySnapshot(App& app) {
  auto snap = std::make_shared<historySnap>();
  auto author = [&](const std::string& id) -> std::string {
    auto it = app.members.find(id);
    if (it == app.members.end() || it->second.Name.empty()) return "成员";
    return it->second.Name;
  };
  for (auto& conv : app.conversations) {
    // The active chat's stored copy gets the latest lines, draft and pictures first.
    conv.stash();
    historyRoom room;
    room.kind = conv.Kind;
    room.botID = conv.BotID;
    room.memberIDs = conv.MemberIDs;
    room.first = snap->lines.size();
    for (const auto& chat : conv.Chats)
      for (const auto& m : chat.Messages)
        snap->lines.push_back(historyLine{conv.Name, chat.Title, author(m.AuthorID), m.Content});
    room.end = snap->lines.size();
    snap->rooms.push_back(std::move(room));
  }
  return snap;
}

std::string searchHistory(const std::vector<const historyLine*>& lines, std::string_view query, int64_t limit) {
  std::string q(u8::TrimSpace(query));
  if (q.empty()) return "要写查找的词。";
  q = u8::ToLower(q);
  int64_t cap = limit > 0 ? limit : kHistoryDefaultLimit;
  if (cap > kHistoryMaxLimit) cap = kHistoryMaxLimit;
  std::string out;
  int64_t found = 0;
  for (const historyLine* l : lines) {
    if (found >= cap) break;
    std::string hay = u8::ToLower(l->Room + "\n" + l->Author + "\n" + l->Content);
    if (hay.find(q) == std::string::npos) continue;
    std::string label = l->Room;
    // A chat that was never titled reads "新对话" in memory; it adds nothing to the label.
    std::string_view title = u8::TrimSpace(l->Chat);
    if (!title.empty() && title != "新对话") label += " · " + l->Chat;
    if (found) out += "\n";
    out += label + " · " + l->Author + "：" + l->Content;
    ++found;
  }
  return found ? out : "没有找到和这个词有关的发言。";
}

}  // namespace workbench::tools
