// The conversation list and the chats inside one conversation: order, search, the active
// conversation and chat, new chats, previews, time labels and the name rule.
#include <algorithm>
#include <cstdio>

#include "base/utf8.h"
#include "store/ids.h"
#include "workbench/app.h"

namespace workbench {

namespace u8 = base::utf8;

// ---- roomChat and conversation ---------------------------------------------------------------------

base::Time roomChat::when() const {
  // A chat's time is its last update, or failing that its last message, or for a chat with
  // neither, when it was opened.
  if (!UpdatedAt.IsZero()) return UpdatedAt;
  if (!Messages.empty()) return Messages.back().At;
  return OpenedAt;
}

roomChat* conversation::chat(std::string_view id) {
  // An empty id finds nothing, so a conversation without an ActiveChat has no open chat. The
  // pointer returned points into Chats and is good only until that vector changes.
  if (id.empty()) return nullptr;
  for (auto& c : Chats)
    if (c.ID == id) return &c;
  return nullptr;
}

roomChat* conversation::openChat() { return chat(ActiveChat); }

// The cast lets both versions share one search; chat() changes nothing, and the result is const
// again.
const roomChat* conversation::openChat() const { return const_cast<conversation*>(this)->chat(ActiveChat); }

void conversation::stash() {
  // The open chat's messages, draft and pending items live on the conversation itself, and its
  // entry in Chats can lag behind them. stash copies them back to the entry, and must run before
  // ActiveChat changes or they are lost.
  roomChat* c = openChat();
  if (!c) return;
  c->Messages = Messages;
  c->Draft = Draft;
  c->Pending = Pending;
}

void conversation::bindActive() {
  // The reverse of stash: loads the entry named by ActiveChat into the conversation. With no such
  // chat the three fields are emptied, so nothing of the previous chat shows.
  roomChat* c = openChat();
  if (!c) {
    Messages = MessageList{};
    Draft.clear();
    Pending.clear();
    return;
  }
  Messages = c->Messages;
  Draft = c->Draft;
  Pending = c->Pending;
}

int conversation::latestChat() const {
  // Returns -1 when there are no chats, which callers check before indexing. On equal times the
  // earlier position wins.
  int best = -1;
  for (int i = 0; i < int(Chats.size()); ++i)
    if (best < 0 || Chats[i].when() > Chats[best].when()) best = i;
  return best;
}

base::Time conversation::activity() const {
  int i = latestChat();
  if (i >= 0) return Chats[i].when();
  if (!Messages.empty()) return Messages.back().At;
  return OpenedAt;
}

std::vector<int> conversation::chatsByRecent() const {
  std::vector<int> order(Chats.size());
  // For times 9, 5, 9 the positions start as 2, 1, 0 and end as 2, 0, 1.
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(order.size() - 1 - i);
  // Positions start reversed so the stable sort leaves the later of two equal times first.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return Chats[a].when() > Chats[b].when(); });
  return order;
}

std::pair<std::string, bool> conversation::blankChat() const {
  int best = -1;
  for (int i = 0; i < int(Chats.size()); ++i) {
    // This reads the entries in Chats, so the open chat must be stashed first or it could pass for
    // blank. Among equal times >= picks the later one.
    if (!Chats[i].Messages.empty()) continue;
    if (best < 0 || Chats[i].when() >= Chats[best].when()) best = i;
  }
  if (best < 0) return {"", false};
  return {Chats[best].ID, true};
}

// ---- The list ----------------------------------------------------------------------------------------

// Asked every frame (the due-task check): sorted once, again only after a change. The pointers
// stay good while their members stay: a member that goes also changes the count.
std::vector<const member*> App::bots() const {
  if (!bots_.made || bots_.members != members.size()) {
    bots_.list.clear();
    for (const auto& [id, m] : members)
      if (m.Kind == "bot") bots_.list.push_back(&m);
    std::sort(bots_.list.begin(), bots_.list.end(),
              [](const member* a, const member* b) { return a->Name < b->Name; });
    bots_.made = true;
    bots_.members = members.size();
  }
  return bots_.list;
}

void App::listChanged() {
  // Both caches notice a changed count by themselves but not a changed name, order or time, so
  // code that changes one of those calls this.
  visible_.made = false;
  bots_.made = false;
}

bool App::matches(const conversation& conv, std::string_view query) const {
  // The query must already be in lower case. Line breaks keep a match from running across two
  // names: for a conversation Team with member Alpha, "ma" finds nothing, though the joined names
  // would contain it.
  std::string text = conv.Name;
  for (const auto& id : conv.MemberIDs) {
    auto it = members.find(id);
    // A member id with no entry in members adds nothing to the search text.
    if (it == members.end()) continue;
    text += "\n";
    text += it->second.Name;
  }
  return u8::ToLower(text).find(query) != std::string::npos;
}

const std::vector<conversation*>& App::visible() {
  std::string query = u8::ToLower(u8::TrimSpace(search));
  visibleKept& k = visible_;
  const size_t n = conversations.size();
  // The rows point into conversations, so a changed data pointer means the old rows are no longer
  // valid. Activity times are not compared here: a new message moves a conversation up only after
  // listChanged.
  const bool same = k.made && k.query == query && k.base == conversations.data() && k.count == n &&
                    k.members == members.size();
  if (!same) {
    k.made = true;
    k.query = query;
    k.base = conversations.data();
    k.count = n;
    k.members = members.size();
    // Activity is worked out once per conversation and sorted beside its index, since each call
    // walks that conversation's chats.
    std::vector<std::pair<base::Time, size_t>> rows;
    for (size_t i = 0; i < n; ++i)
      if (query.empty() || matches(conversations[i], query)) rows.push_back({conversations[i].activity(), i});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    k.rows.clear();
    k.rows.reserve(rows.size());
    for (auto& r : rows) k.rows.push_back(&conversations[r.second]);
  }
  return k.rows;
}

// ---- Switching -----------------------------------------------------------------------------------

void App::switchTo(std::string_view id) {
  if (id == activeID) return;
  activeID = std::string(id);
  notice.clear();
  // A notice kept for this conversation is shown once: it is moved out and its entry removed.
  if (auto kept = roomNotices.find(activeID); kept != roomNotices.end()) {
    notice = std::move(kept->second);
    roomNotices.erase(kept);
  }
  panelNotice.clear();
  configNotice.clear();
  colorOpen = false;
  addMemberOpen = false;
  historyOpen = false;
  mention = {};
  conversation* conv = conversationByID(activeID);
  // Groups have one detail tab fewer, so tab 2 of a direct conversation falls back to 0 when a
  // group opens.
  int tabs = conv && conv->Kind == kKindGroup ? 2 : 3;
  if (detailTab < 0 || detailTab >= tabs) detailTab = 0;
  // Saved only after activeID is set, so the new choice is what gets stored. A failed write
  // replaces the notice shown.
  if (auto s = persistSettings(); !s) notice = std::string(kWriteFailedText);
  if (watching) {
    catchUp(conv);
    syncBadge();
  }
}

void App::switchChat(std::string_view chatID) {
  // The chat cannot be changed while a reply is running in whatever conversation.
  if (!replyingID.empty()) return;
  conversation* conv = active();
  if (!conv || chatID.empty() || chatID == conv->ActiveChat || !conv->chat(chatID)) return;
  // The order matters: stash writes to the chat that ActiveChat still names, and bindActive reads
  // from the new one. Stashing later would put the old messages and draft into the new chat.
  conv->stash();
  conv->ActiveChat = std::string(chatID);
  conv->bindActive();
  historyOpen = false;
  mention = {};
  if (!root.empty())
    if (auto s = store::SetActiveChat(root, conv->ID, chatID); !s) notice = std::string(kWriteFailedText);
}

void App::newChat(base::Time now) { newChatOn(active(), now); }

void App::newChatOn(conversation* conv, base::Time now) {
  // If the open chat has no messages it already is a new chat, so nothing is created.
  if (!replyingID.empty() || !conv || conv->Messages.empty()) return;
  // switchChat below works on the active conversation, so conv has to be that one first.
  if (activeID != conv->ID) switchTo(conv->ID);
  // Without this the open chat's entry could still look empty and blankChat would offer it as the
  // new chat.
  conv->stash();
  // A blank chat is used again instead of adding another. The notice is cleared before the switch
  // so that a failure there stays visible, and the other blanks are dropped after it, when the
  // chosen one is the ActiveChat and so is kept.
  if (auto [id, found] = conv->blankChat(); found) {
    notice.clear();
    switchChat(id);
    dropUnusedBlanks(conv);
    return;
  }
  roomChat rc;
  if (!root.empty()) {
    auto created = store::CreateChat(root, conv->ID, now);
    if (!created) {
      notice = std::string(kWriteFailedText);
      return;
    }
    rc.ID = created->ID;
    rc.Title = created->Title.empty() ? std::string(store::kNewChatTitle) : created->Title;
    rc.OpenedAt = created->OpenedAt;
    rc.UpdatedAt = created->UpdatedAt;
  } else {
    auto id = store::NewFolderID("chat-", [conv](const std::string& id) { return conv->chat(id) != nullptr; });
    if (!id) {
      notice = std::string(kWriteFailedText);
      return;
    }
    rc.ID = *id;
    rc.Title = std::string(store::kNewChatTitle);
    rc.OpenedAt = rc.UpdatedAt = now.IsZero() ? base::Time::Now() : now;
  }
  // Growing Chats may move its entries, so roomChat pointers taken before this are no longer good.
  conv->Chats.push_back(std::move(rc));
  listChanged();
  conv->ActiveChat = conv->Chats.back().ID;
  // A new list: the chat left behind keeps its own lines.
  conv->Messages = MessageList{};
  conv->Draft.clear();
  conv->Pending.clear();
  // The entry now holds the same empty state as the conversation, keeping the two in step from the
  // start.
  conv->stash();
  historyOpen = false;
  mention = {};
  notice.clear();
}

void App::dropUnusedBlanks(conversation* conv) {
  if (!conv) return;
  std::vector<roomChat> kept;
  kept.reserve(conv->Chats.size());
  bool failed = false;
  for (auto& c : conv->Chats) {
    // A draft of spaces alone does not save a chat, but pending items do. The open chat is kept
    // without looking at its entry, which may be out of date.
    bool spare = c.ID != conv->ActiveChat && c.Messages.empty() && u8::TrimSpace(c.Draft).empty() && c.Pending.empty();
    if (spare && !root.empty()) {
      settleReadMigration(true);  // no chat folder is written into while it goes
      if (auto s = store::RemoveChat(root, conv->ID, c.ID); !s) {
        // A chat whose folder could not be removed stays in the list, so that the list still
        // matches the disk.
        failed = true;
        spare = false;
      }
    }
    if (!spare) kept.push_back(std::move(c));
  }
  conv->Chats = std::move(kept);
  listChanged();
  recountUnreadTotal();
  if (failed) notice = std::string(kWriteFailedText);
}

base::Status App::adoptChat(conversation& conv, base::Time now) {
  // Does nothing if ActiveChat already names a chat. Otherwise the conversation gets a single
  // empty chat, under the id ActiveChat holds or a new one; this changes memory only, and writing
  // is left to the caller.
  if (conv.chat(conv.ActiveChat)) return base::Ok();
  base::Time at = now.IsZero() ? conv.OpenedAt : now;
  std::string id = conv.ActiveChat;
  if (id.empty()) {
    auto fresh = store::NewFolderID("chat-", [&conv](const std::string& c) { return conv.chat(c) != nullptr; });
    if (!fresh) return base::Fail(fresh.error());
    id = *fresh;
  }
  roomChat rc;
  rc.ID = id;
  rc.Title = std::string(store::kNewChatTitle);
  rc.OpenedAt = rc.UpdatedAt = at;
  conv.Chats.clear();
  conv.Chats.push_back(std::move(rc));
  conv.ActiveChat = id;
  conv.bindActive();
  return base::Ok();
}

// ---- Previews and labels -------------------------------------------------------------------------

std::string oneLine(std::string_view text) { return oneLine(text, std::string::npos); }

std::string oneLine(std::string_view text, size_t max) {
  // max counts characters, and the ellipsis comes on top of it. "a  b c" with max 3 gives "a b…":
  // the run of spaces becomes one, and c would need two more places.
  std::string out;
  bool gap = false;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    bool ok = false;
    char32_t c = u8::Decode(text, i, len, ok);
    if (ok && u8::IsSpace(c)) {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing spaces never reach the result.
      gap = !out.empty();
    } else {
      if (count + (gap ? 2 : 1) > max) {
        out += "…";
        break;
      }
      if (gap) {
        out += ' ';
        ++count;
      }
      gap = false;
      out.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  return out;
}

const MessageList* App::previewMessages(const conversation* conv) const {
  if (!conv) return nullptr;
  int i = conv->latestChat();
  // For the open chat the conversation's own list is the current one, so the entry in Chats is
  // used only for another chat.
  if (i >= 0 && conv->Chats[i].ID != conv->ActiveChat) return &conv->Chats[i].Messages;
  return &conv->Messages;
}

std::string App::preview(const conversation& conv) const {
  conversation::previewLine& kept = conv.previewKept;
  int i = conv.latestChat();
  // An unsent draft is shown before the last message, but only when the open chat is also the
  // latest one.
  if (i >= 0 && conv.Chats[i].ID == conv.ActiveChat && !u8::TrimSpace(conv.Draft).empty()) {
    // The draft is compared by its text, since it changes as the user types, while the message
    // below is recognised by the address and size of its bytes.
    if (!kept.made || !kept.drafted || kept.draft != conv.Draft) {
      kept = {true, conv.Draft, {}, "草稿：" + oneLine(conv.Draft, kPreviewChars), true};
    }
    return kept.line;
  }
  const MessageList* msgs = previewMessages(&conv);
  if (msgs && !msgs->empty()) {
    // Texts never change in place: the same bytes are the same line.
    const store::Text& content = msgs->back().Content;
    if (!kept.made || kept.drafted || kept.content.data() != content.data() || kept.content.size() != content.size()) {
      kept = {false, {}, content, oneLine(content, kPreviewChars), true};
    }
    return kept.line;
  }
  return conv.Kind == kKindGroup ? "和团队开始讨论" : "开始一段新对话";
}

std::string App::chatPreview(const conversation& conv, const roomChat& chat) const {
  // The open chat's entry may lag behind, so its messages come from the conversation.
  const MessageList& msgs = chat.ID == conv.ActiveChat ? conv.Messages : chat.Messages;
  if (!msgs.empty()) {
    std::string line = oneLine(msgs.back().Content, kPreviewChars);
    // A last message made of spaces alone gives an empty line and falls through to the
    // placeholder.
    if (!line.empty()) return line;
  }
  return "还没有消息";
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Integer division rounds towards zero, so 399 is taken off negative years to round down
  // instead.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

// Calendar days between the two dates in now's zone, so a day of 23 or 25 hours (a clock change)
// still counts as one day.
std::string conversationWhen(const base::Time& t, const base::Time& now) {
  // Both times are brought to now's zone before their dates are read, or the same moment could
  // fall on two different days.
  base::Time tt = now.utc ? t.UTC() : t.Local();
  base::Time nn = now.utc ? now.UTC() : now.Local();
  base::Civil a = base::ToCivil(tt), b = base::ToCivil(nn);
  int64_t days = daysFromCivil(b.year, b.month, b.day) - daysFromCivil(a.year, a.month, a.day);
  char buf[32];
  // A time later than now also shows as a clock time. The count goes by dates, not hours: 23:50
  // seen at 00:10 is already one day back and reads as yesterday.
  if (days <= 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", a.hour, a.minute);
    return buf;
  }
  if (days == 1) return "昨天";
  // Stopping at six days keeps a weekday from meaning both today and a week ago. The names start
  // with Sunday, which is weekday 0.
  if (days <= 6) {
    static const char* const kDays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
    return kDays[a.weekday];
  }
  std::snprintf(buf, sizeof buf, "%d月%d日", a.month, a.day);
  return buf;
}

bool sameMinute(const base::Time& a, const base::Time& b) {
  base::Civil x = base::ToCivil(a), y = base::ToCivil(b);
  // Compares clock fields, not the time between: 10:00:00 and 10:00:59 match, while 10:00:59 and
  // 10:01:00 do not.
  return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour && x.minute == y.minute;
}

// ---- Dialogs and names ---------------------------------------------------------------------------

void App::openDialog(std::string_view kind) {
  dialog = std::string(kind);
  formName.clear();
  formInstructions.clear();
  formError.clear();
  // With a single model there is nothing to choose, so it is named at once; with none or several
  // the prompt to choose is shown.
  if (models.size() == 1)
    formModel = models[0].ProviderName + " · " + models[0].ModelID;
  else
    formModel = "选择供应商和模型";
  picks.clear();
  if (kind == "group")
    for (const member* m : bots()) picks.push_back({m->ID, false});
}

void App::closeDialog() {
  // Forgets what the dialog was about, so the next one cannot act on an old target. The form
  // fields and formError are left alone; openDialog clears those.
  dialog.clear();
  pendingRemove.clear();
  pendingTaskBot.clear();
  pendingTaskID.clear();
  pendingBot.clear();
  pendingMsgConv.clear();
  pendingMsgID = 0;
  pendingMsgImage.clear();
}

std::string validateName(std::string_view name) {
  // An empty result means the name is valid. The checks run in order, so "Bob" with a line break
  // at its end is reported for its edge and one with a break inside by the last rule.
  std::string_view trimmed = u8::TrimSpace(name);
  if (trimmed.empty()) return "请填写名称。";
  if (trimmed.size() != name.size()) return "名称不能以空格开头或结尾。";
  // The limit of 80 counts characters, not bytes, so 80 Chinese characters are allowed.
  if (u8::Count(name) > 80 || name.find('@') != std::string_view::npos || name.find('\n') != std::string_view::npos)
    return "名称最多 80 个字符，不能包含换行或 @。";
  return "";
}

}  // namespace workbench
