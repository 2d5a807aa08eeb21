// search_history: a snapshot of the rooms' lines per turn, searched by the bots that take part in
// them; the earliest matches come first.
//
// Turn starts must not copy all history: a line's texts are shared with the chat's line (no bytes
// copied), a chat's lines are kept as one immutable list that later snapshots share while the
// chat's list in memory is unchanged (same list, same length, same first and last line), and a
// chat that only grew adds its new lines to the old ones.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/utf8.h"
#include "workbench/tools/tools.h"

namespace workbench::tools {

namespace {

namespace u8 = base::utf8;

constexpr std::string_view kNoMemberName = "成员";

struct keptChat {
  size_t size = 0;
  int64_t firstID = 0, lastID = 0;
  std::shared_ptr<const std::vector<historyEntry>> lines;
};

// Keyed by the list in memory; rebuilt with only the lists of the latest snapshot, so lists that
// went away are forgotten.
std::mutex keptMu;
std::unordered_map<const std::vector<message>*, keptChat> kept;

std::shared_ptr<const std::vector<historyEntry>> chatLines(
    const std::vector<message>& list, std::unordered_map<const std::vector<message>*, keptChat>& next) {
  const size_t n = list.size();
  const int64_t first = n ? list.front().ID : 0, last = n ? list.back().ID : 0;
  auto it = kept.find(&list);
  std::shared_ptr<const std::vector<historyEntry>> lines;
  if (it != kept.end() && it->second.firstID == first && it->second.size <= n && it->second.size > 0 &&
      list[it->second.size - 1].ID == it->second.lastID) {
    if (it->second.size == n) {
      lines = it->second.lines;
    } else {
      auto grown = std::make_shared<std::vector<historyEntry>>(*it->second.lines);
      for (size_t i = it->second.size; i < n; ++i) grown->push_back({list[i].AuthorID, list[i].Content});
      lines = std::move(grown);
    }
  } else {
    auto fresh = std::make_shared<std::vector<historyEntry>>();
    fresh->reserve(n);
    for (const auto& m : list) fresh->push_back({m.AuthorID, m.Content});
    lines = std::move(fresh);
  }
  next[&list] = keptChat{n, first, last, lines};
  return lines;
}

}  // namespace

bool historyRoom::visibleTo(std::string_view bot) const {
  if (bot.empty()) return false;
  if (kind == kKindDirect) return botID == bot;
  return std::find(memberIDs.begin(), memberIDs.end(), bot) != memberIDs.end();
}

std::vector<historyLine> historySnap::of(std::string_view botID) const {
  std::vector<historyLine> out;
  for (const auto& r : rooms) {
    if (!r.visibleTo(botID)) continue;
    for (const auto& c : r.chats)
      for (const auto& e : *c.lines) {
        auto n = names.find(e.authorID.view());
        std::string_view author = n == names.end() || n->second.empty() ? kNoMemberName : std::string_view(n->second);
        out.push_back(historyLine{r.name, c.title, author, e.content.view()});
      }
  }
  return out;
}

std::shared_ptr<const historySnap> historySnapshot(App& app) {
  auto snap = std::make_shared<historySnap>();
  for (const auto& [id, m] : app.members) snap->names.emplace(id, m.Name);
  std::unordered_map<const std::vector<message>*, keptChat> next;
  std::lock_guard lk(keptMu);
  for (auto& conv : app.conversations) {
    // The active chat's stored copy gets the latest lines, draft and pictures first.
    conv.stash();
    historyRoom room;
    room.name = conv.Name;
    room.kind = conv.Kind;
    room.botID = conv.BotID;
    room.memberIDs = conv.MemberIDs;
    for (const auto& chat : conv.Chats) room.chats.push_back(historyChat{chat.Title, chatLines(chat.Messages.all(), next)});
    snap->rooms.push_back(std::move(room));
  }
  kept = std::move(next);
  return snap;
}

std::string searchHistory(const std::vector<historyLine>& lines, std::string_view query, int64_t limit) {
  std::string q(u8::TrimSpace(query));
  if (q.empty()) return "要写查找的词。";
  q = u8::ToLower(q);
  int64_t cap = limit > 0 ? limit : kHistoryDefaultLimit;
  if (cap > kHistoryMaxLimit) cap = kHistoryMaxLimit;
  std::string out, hay;
  int64_t found = 0;
  for (const historyLine& l : lines) {
    if (found >= cap) break;
    hay.assign(l.Room).append("\n").append(l.Author).append("\n").append(l.Content);
    if (u8::ToLower(hay).find(q) == std::string::npos) continue;
    std::string label(l.Room);
    // A chat that was never titled reads "新对话" in memory; it adds nothing to the label.
    std::string_view title = u8::TrimSpace(l.Chat);
    if (!title.empty() && title != "新对话") label.append(" · ").append(l.Chat);
    if (found) out += "\n";
    out.append(label).append(" · ").append(l.Author).append("：").append(l.Content);
    ++found;
  }
  return found ? out : "没有找到和这个词有关的发言。";
}

}  // namespace workbench::tools
