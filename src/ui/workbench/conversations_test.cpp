/*
 * Checks how the workbench lists, searches, orders, titles and previews conversations, and how it
 * switches, creates and adopts chats. Some tests fill an App or a conversation by hand and stay in
 * memory; the others lay out a standard folder, open it through the harness, and compare the state
 * in memory with what was written to disk. In the second kind the folder, and any chats added to
 * it, must exist before Open. Times are minute offsets from a fixture, so an expected order
 * follows from the numbers passed in.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/utf8.h"
#include "store/chat.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::FixtureTime;
using testing_support::WorkbenchHarness;

base::Time at(int minutes) { return FixtureTime(minutes); }

// Without a time the line stays undated, which is enough for tests that look only at content or
// sharing.
message line(int64_t id, std::string author, std::string text, base::Time when = {}) {
  message m;
  m.ID = id;
  m.AuthorID = std::move(author);
  m.Content = std::move(text);
  m.At = when;
  return m;
}

// Opening and update time start out equal; a test that needs them apart overwrites one afterwards.
roomChat chat(std::string id, base::Time updated, std::vector<message> lines = {}) {
  roomChat c;
  c.ID = std::move(id);
  c.Title = "新对话";
  c.OpenedAt = updated;
  c.UpdatedAt = updated;
  c.Messages = MessageList::Of(std::move(lines));
  return c;
}

TEST(Conversations, SearchAndOrder) {
  App app;
  app.members["you"] = {"you", "你", "", "human"};
  app.members["bot-a"] = {"bot-a", "xaby", "", "bot"};
  app.members["bot-b"] = {"bot-b", "Zed", "", "bot"};
  conversation dm, group, quiet;
  dm.ID = "dm-bot-a";
  dm.Name = "Direct";
  dm.MemberIDs = {"you", "bot-a"};
  dm.Chats = {chat("c1", at(10))};
  group.ID = "group-1";
  group.Kind = "group";
  group.Name = "团队";
  group.MemberIDs = {"you", "bot-b", "bot-gone"};
  group.Chats = {chat("c2", at(20))};
  quiet.ID = "group-2";
  quiet.Name = "Quiet";
  quiet.OpenedAt = at(15);  // no chats, no lines: sorts by its opening time
  app.conversations = {dm, group, quiet};

  // Each want list is compared in order, so a case checks the filter and the sort together: times
  // 20, 15 and 10 give group-1, group-2, dm-bot-a.
  struct Case {
    std::string search;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"group-1", "group-2", "dm-bot-a"}},
      {"   ", {"group-1", "group-2", "dm-bot-a"}},
      {"AB", {"dm-bot-a"}},  // a member named xaby, either case
      {"zed", {"group-1"}},
      {"你", {"group-1", "dm-bot-a"}},  // the user's own name counts
      {"团", {"group-1"}},
      {"bot-gone", {}},  // ids without a member record add nothing
  };
  for (const auto& c : cases) {
    // The search text is a plain field, so visible() itself has to notice that it changed since
    // the last call.
    app.search = c.search;
    std::vector<std::string> got;
    for (auto* conv : app.visible()) got.push_back(conv->ID);
    EXPECT_EQ(got, c.want) << "search \"" << c.search << "\"";
  }

  // Three members are set up, but the human one is not a bot, which leaves two.
  auto names = app.bots();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->Name, "Zed");  // byte order: upper case first
  // The conversation at index 1 already holds bot-b, so only bot-a is left to add; with no
  // conversation nobody is excluded.
  EXPECT_EQ(app.botsNotIn(&app.conversations[1]).size(), 1u);
  EXPECT_EQ(app.botsNotIn(nullptr).size(), 2u);
}

// The sidebar's order and the bot list are kept between frames: each follows the changes that move
// or rename a row or a bot, without anything else asked of the caller.
TEST(Conversations, KeptOrderAndBotsFollowChanges) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // Sets the search on every call, so a query from an earlier check never leaks into the next one.
  auto rows = [&](std::string query) {
    app.search = std::move(query);
    std::vector<std::string> got;
    for (auto* conv : app.visible()) got.push_back(conv->ID);
    return got;
  };
  auto botNames = [&] {
    std::vector<std::string> got;
    for (const member* m : app.bots()) got.push_back(m->Name);
    return got;
  };
  using list = std::vector<std::string>;
  EXPECT_EQ(rows(""), (list{"group-team", "dm-bot-alpha", "dm-bot-beta"}));
  EXPECT_EQ(botNames(), (list{"Alpha", "Beta"}));

  // A line arriving in a lower row moves it up.
  ASSERT_TRUE(app.storePlainLine(app.conversationByID("dm-bot-alpha"), "bot-alpha", "在吗", at(30)));
  EXPECT_EQ(rows(""), (list{"dm-bot-alpha", "group-team", "dm-bot-beta"}));
  // So does a new chat.
  app.newChatOn(app.conversationByID("dm-bot-beta"), at(40));
  EXPECT_EQ(rows(""), (list{"dm-bot-beta", "dm-bot-alpha", "group-team"}));

  // A new bot: in the list by name, its conversation on top.
  app.openDialog("bot");
  // The name goes in after openDialog, because opening a dialog clears the form fields.
  app.formName = "Aaron";
  app.createBot(at(50));
  ASSERT_EQ(app.formError, "");
  // The new conversation's ID is not known beforehand; creating a bot makes its conversation the
  // active one, so the ID is read from there.
  const std::string aaron = app.active()->ID;
  EXPECT_EQ(botNames(), (list{"Aaron", "Alpha", "Beta"}));
  EXPECT_EQ(rows("").front(), aaron);

  // A renamed bot sorts and is found under its new name.
  member m = app.members["bot-alpha"];
  m.Name = "Zeta";
  app.members["bot-alpha"] = m;
  // The member record already carries the new name here; the order and search checked next must
  // follow without reloading the folder.
  ASSERT_TRUE(app.syncBotName(m));
  EXPECT_EQ(botNames(), (list{"Aaron", "Beta", "Zeta"}));
  // The group matches too, because bot-alpha is one of its members; it comes second, as the direct
  // conversation got a line at minute 30.
  EXPECT_EQ(rows("zeta"), (list{"dm-bot-alpha", "group-team"}));

  // A renamed group, and a member leaving it.
  app.switchTo("group-team");
  conversation* team = app.active();
  // The new name is set on the conversation before renameGroup is called; the name passed in is
  // the one a search must no longer find.
  team->Name = "评审";
  app.renameGroup(team, "团队");
  EXPECT_EQ(rows("评审"), (list{"group-team"}));
  EXPECT_EQ(rows("团队"), list{});
  // Takes only the bot's ID and works on the active conversation, so the switch to group-team
  // above has to come first.
  app.removeMember("bot-alpha");
  EXPECT_EQ(rows("zeta"), (list{"dm-bot-alpha"}));

  // A deleted bot leaves both.
  app.deleteBot("bot-beta");
  EXPECT_EQ(botNames(), (list{"Aaron", "Zeta"}));
  // What remains keeps its order by time: Aaron's row from minute 50, then alpha's from minute 30,
  // then the untouched group.
  EXPECT_EQ(rows(""), (list{aaron, "dm-bot-alpha", "group-team"}));
}

TEST(Conversations, ChatsWithTheSameTime) {
  conversation c;
  c.Chats = {chat("first", at(5)), chat("second", at(5)), chat("old", at(1), {line(1, "you", "x", at(1))})};
  // Two chats tie at minute 5: latestChat settles on the lower index, while chatsByRecent puts the
  // later entry of the tie first.
  ASSERT_EQ(c.latestChat(), 0);
  EXPECT_EQ(c.chatsByRecent(), (std::vector<int>{1, 0, 2}));
  // The pair holds the ID and whether a blank chat was found. "old" has a line and is not blank;
  // of the two blank ones the later entry wins.
  EXPECT_EQ(c.blankChat(), (std::pair<std::string, bool>{"second", true}));
  EXPECT_EQ(c.activity(), at(5));

  // A chat's time: updated, else its last line, else when it was opened.
  roomChat r = chat("r", {}, {line(1, "you", "x", at(7))});
  r.UpdatedAt = {};
  EXPECT_EQ(r.when(), at(7));
  // With the lines gone as well, only the opening time is left to fall back on.
  r.Messages = MessageList{};
  r.OpenedAt = at(3);
  EXPECT_EQ(r.when(), at(3));
}

TEST(Conversations, StashAndBindShareTheLines) {
  conversation c;
  c.Chats = {chat("a", at(1), {line(1, "you", "hi")}), chat("b", at(2))};
  c.ActiveChat = "a";
  c.bindActive();
  // Binding hands the conversation the same list the chat record holds, not a copy of it.
  EXPECT_TRUE(c.Messages.Shares(c.Chats[0].Messages));
  // An edit through the working copy must not split it from the record, or lines added to the open
  // chat would be missing from that record.
  c.Messages.edit().push_back(line(2, "bot-x", "hello"));
  EXPECT_EQ(c.Chats[0].Messages.size(), 2u);  // one list, no copy

  c.Draft = "草稿";
  c.Pending = {{"image-1.png"}};
  // The stash has to run while "a" is still the active chat: it saves the draft and pending
  // pictures into the record ActiveChat names, before bindActive loads those of the next chat.
  c.stash();
  c.ActiveChat = "b";
  c.bindActive();
  EXPECT_TRUE(c.Messages.empty());
  EXPECT_EQ(c.Draft, "");
  EXPECT_EQ(c.Chats[0].Draft, "草稿");
  c.ActiveChat = "a";
  c.bindActive();
  EXPECT_EQ(c.Draft, "草稿");
  ASSERT_EQ(c.Pending.size(), 1u);
  // An ID that matches no chat binds an empty list, and the lines of the chat bound before stay
  // whole.
  c.ActiveChat = "none";
  c.bindActive();
  EXPECT_TRUE(c.Messages.empty());
  EXPECT_EQ(c.Chats[0].Messages.size(), 2u);
}

TEST(Conversations, SwitchingConversationsAndChats) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  // The added chat becomes the folder's active one, although its time is minute 3; the chat switch
  // further down starts from it.
  std::string older = testing_support::AddChat(h.root(), "dm-bot-beta", at(3));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // Leftovers from the earlier view, set so that it shows which ones a switch clears and which it
  // keeps.
  app.notice = "旧提示";
  app.detailTab = 2;
  app.historyOpen = true;
  app.switchTo("group-team");  // already active: nothing
  EXPECT_EQ(app.notice, "旧提示");
  app.switchTo("dm-bot-beta");
  EXPECT_EQ(app.activeID, "dm-bot-beta");
  EXPECT_EQ(app.notice, "");
  EXPECT_FALSE(app.historyOpen);
  EXPECT_EQ(app.detailTab, 2);  // a direct conversation has three tabs
  app.switchTo("group-team");
  EXPECT_EQ(app.detailTab, 0);  // a group has two
  // Read back from disk: the switch itself stores the active conversation, so a restart would open
  // the same one.
  auto settings = store::readSettings(h.root());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ActiveThread, "group-team");

  // Switching chats in the active conversation, stored on disk; ignored while a reply runs.
  app.switchTo("dm-bot-beta");
  conversation* beta = app.active();
  ASSERT_EQ(beta->ActiveChat, older);
  beta->Draft = "留着";
  // The running reply belongs to another conversation, yet the chat switch is refused in this one
  // too.
  app.replyingID = "group-team";
  app.switchChat(f.betaChat);
  EXPECT_EQ(beta->ActiveChat, older);
  app.replyingID.clear();
  app.switchChat(f.betaChat);
  EXPECT_EQ(beta->ActiveChat, f.betaChat);
  EXPECT_EQ(beta->Messages.size(), 2u);
  // The draft typed before the switch was stashed into the chat that was left.
  EXPECT_EQ(beta->chat(older)->Draft, "留着");
  auto thread = store::loadThread(h.root(), "dm-bot-beta");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->ActiveChat, f.betaChat);
  app.switchChat("chat-unknown");
  EXPECT_EQ(beta->ActiveChat, f.betaChat);
}

TEST(Conversations, NewChatReusesABlankAndDropsSpares) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  std::string spare = testing_support::AddChat(h.root(), "dm-bot-beta", at(2));
  std::string kept = testing_support::AddChat(h.root(), "dm-bot-beta", at(3));
  std::string blank = testing_support::AddChat(h.root(), "dm-bot-beta", at(4));
  // Adding a chat makes it the active one. The chat with lines is made active again, since
  // newChatOn does nothing when the active chat is already blank.
  ASSERT_TRUE(store::SetActiveChat(h.root(), "dm-bot-beta", f.betaChat));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  conversation* beta = app.conversationByID("dm-bot-beta");
  // An unsent draft is enough to keep a chat without lines from being reused or dropped.
  beta->chat(kept)->Draft = "还在写";

  app.newChatOn(beta, at(100));
  EXPECT_EQ(app.activeID, "dm-bot-beta");
  EXPECT_EQ(beta->ActiveChat, blank);  // the newest blank one
  EXPECT_TRUE(beta->Messages.empty());
  std::vector<std::string> ids;
  for (auto& c : beta->Chats) ids.push_back(c.ID);
  // Of the three chats without lines, the newest is reused, the one with a draft stays, and the
  // remaining one is removed from the list and from disk.
  EXPECT_EQ(ids, (std::vector<std::string>{f.betaChat, kept, blank}));
  EXPECT_FALSE(fs::exists(h.root() / "threads/dm-bot-beta/chats" / spare));
  EXPECT_TRUE(fs::exists(h.root() / "threads/dm-bot-beta/chats" / kept));

  // The active chat is blank itself: nothing happens.
  app.newChatOn(beta, at(101));
  EXPECT_EQ(beta->ActiveChat, blank);
  EXPECT_EQ(beta->Chats.size(), 3u);
}

TEST(Conversations, NewChatCreatesOneOnDisk) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  conversation* alpha = app.conversationByID("dm-bot-alpha");
  // A second hold on the list, taken before the switch, shows that opening a new chat does not
  // empty the lines it leaves.
  auto old = alpha->Messages;
  app.newChatOn(alpha, at(100));
  EXPECT_EQ(app.activeID, "dm-bot-alpha");
  ASSERT_EQ(alpha->Chats.size(), 2u);
  EXPECT_NE(alpha->ActiveChat, f.alphaChat);
  EXPECT_TRUE(alpha->Messages.empty());
  EXPECT_EQ(old.size(), 2u);  // the chat left behind keeps its lines
  EXPECT_EQ(alpha->chat(f.alphaChat)->Messages.size(), 2u);
  EXPECT_TRUE(fs::exists(h.root() / "threads/dm-bot-alpha/chats" / alpha->ActiveChat / "chat.json"));
  EXPECT_EQ(alpha->openChat()->Title, "新对话");

  // A failed creation changes nothing but the notice.
  conversation* team = app.conversationByID("group-team");
  // With the thread's folder gone the new chat cannot be written, while the conversation is still
  // loaded in memory.
  fs::remove_all(h.root() / "threads/group-team");
  app.newChatOn(team, at(200));
  EXPECT_EQ(app.notice, "没能写入配置目录。");
  EXPECT_EQ(team->Chats.size(), 1u);
  EXPECT_EQ(team->ActiveChat, f.teamChat);
}

TEST(Conversations, AdoptChat) {
  App app;
  conversation c;
  c.OpenedAt = at(5);
  // No time is given, so the chat takes the conversation's opening time, minute 5.
  ASSERT_TRUE(app.adoptChat(c, {}));
  ASSERT_EQ(c.Chats.size(), 1u);
  // rfind from position 0 finds the text only at the start, so this is a prefix test; the five
  // characters of "chat-" and eight more make the 13 checked next.
  EXPECT_EQ(c.Chats[0].ID.rfind("chat-", 0), 0u);
  EXPECT_EQ(c.Chats[0].ID.size(), 13u);
  EXPECT_EQ(c.Chats[0].OpenedAt, at(5));
  EXPECT_EQ(c.ActiveChat, c.Chats[0].ID);

  conversation named;
  // The conversation already names an active chat that has no record; adopting makes the record
  // under that ID instead of a new one.
  named.ActiveChat = "chat-given";
  ASSERT_TRUE(app.adoptChat(named, at(9)));
  EXPECT_EQ(named.Chats[0].ID, "chat-given");
  EXPECT_EQ(named.Chats[0].UpdatedAt, at(9));
  ASSERT_TRUE(app.adoptChat(named, at(10)));  // already there: unchanged
  EXPECT_EQ(named.Chats[0].UpdatedAt, at(9));
}

TEST(Conversations, Previews) {
  App app;
  conversation c;
  c.Kind = "group";
  EXPECT_EQ(app.preview(c), "和团队开始讨论");
  c.Kind = "direct";
  EXPECT_EQ(app.preview(c), "开始一段新对话");
  c.Chats = {chat("a", at(1), {line(1, "you", "  第一行\n\n第二行  ")}), chat("b", at(9), {line(2, "bot", "更新的")})};
  c.ActiveChat = "a";
  c.bindActive();
  EXPECT_EQ(app.preview(c), "更新的");  // the latest chat is not the active one
  // Moving chat "a" from minute 1 to 20 puts it ahead of "b" at 9. The latest chat is now the
  // active one, so its draft can show.
  c.Chats[0].UpdatedAt = at(20);
  c.Draft = "写到一半\n的话";
  EXPECT_EQ(app.preview(c), "草稿：写到一半 的话");
  // A draft of nothing but spaces does not count, and the last line shows again.
  c.Draft = "  ";
  EXPECT_EQ(app.preview(c), "第一行 第二行");
  EXPECT_EQ(app.chatPreview(c, c.Chats[1]), "更新的");
  // A line holding only white space previews like a chat without messages.
  roomChat empty = chat("e", at(1), {line(3, "you", " \n")});
  EXPECT_EQ(app.chatPreview(c, empty), "还没有消息");
  // The ideographic and the no-break space count as white space as well: trimmed at the ends,
  // folded to one plain space inside.
  EXPECT_EQ(oneLine("\u3000a \t b\u00a0c "), "a b c");
}

// A preview is the last line cut to what can show, kept until that line or the draft changes.
TEST(Conversations, PreviewIsCutAndMadeAgainWhenTheLastLineChanges) {
  // The limit counts characters, not bytes. The third character here is the space, which is
  // dropped before the ellipsis, so two characters and the mark remain.
  EXPECT_EQ(oneLine("  一二 三四 ", 3), "一二…");
  EXPECT_EQ(oneLine("一二\n三", 4), "一二 三");
  EXPECT_EQ(oneLine("一二\n三   ", 4), "一二 三");
  EXPECT_EQ(oneLine("一二\n三   四", 4), "一二 三…");
  EXPECT_EQ(oneLine("ab", 2), "ab");

  App app;
  conversation c;
  c.Kind = "direct";
  std::string big;
  // Adds 40000 characters in all, far beyond what a preview shows.
  for (int i = 0; i < 20000; ++i) big += "字 ";
  c.Chats = {chat("a", at(1), {line(1, "bot", big)})};
  c.ActiveChat = "a";
  c.bindActive();
  const std::string first = app.preview(c);
  // The ellipsis comes on top of the cut text, and a space at the cut is dropped, so the count is
  // the limit or one more.
  EXPECT_GE(base::utf8::Count(first), kPreviewChars);
  EXPECT_LE(base::utf8::Count(first), kPreviewChars + 1);
  // Eight bytes: two characters of three bytes each, with a space after each.
  EXPECT_EQ(first.substr(0, 8), "字 字 ");
  EXPECT_TRUE(first.ends_with("…"));

  c.Messages.edit().push_back(line(2, "you", "后来\n的话"));
  EXPECT_EQ(app.preview(c), "后来 的话");
  // The line keeps its ID and the list its length, so a kept preview has to notice the changed
  // text itself.
  c.Messages.edit().back().Content = "改了";
  EXPECT_EQ(app.preview(c), "改了");
  c.Draft = "草";
  EXPECT_EQ(app.preview(c), "草稿：草");
  c.Draft = "草草";
  EXPECT_EQ(app.preview(c), "草稿：草草");
  c.Draft.clear();
  EXPECT_EQ(app.preview(c), "改了");
  c.Messages.edit().pop_back();
  EXPECT_EQ(app.preview(c), first);
}

// Runs the body with the process's zone set to tz.
template <class F>
void inZone(const char* tz, F f) {
  // The C library picks up the changed TZ through tzset, so that call has to come before the body
  // works with local times.
  testing_support::ScopedEnv env("TZ", tz);
  tzset();
  f();
  tzset();
}

TEST(Conversations, WhenLabels) {
  inZone("Asia/Shanghai", [] {
    // struct tm counts years from 1900 and months from 0, so 2025-03-12 goes in as 125, 2, 12. An
    // isdst of -1 lets mktime find out whether summer time applies; its seconds are scaled to
    // nanoseconds.
    auto local = [](int y, int mo, int d, int h, int mi) {
      struct tm tm = {};
      tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
      tm.tm_isdst = -1;
      return base::Time::FromUnixNanos(int64_t(mktime(&tm)) * 1000000000);
    };
    // One minute past midnight: a moment only six minutes back is already yesterday. Weekday names
    // reach back to the 6th, six days ago; the 5th, seven days ago, shows as a date.
    base::Time now = local(2025, 3, 12, 0, 1);  // a Wednesday
    struct Case {
      base::Time t;
      std::string want;
    } cases[] = {
        {local(2025, 3, 11, 23, 55), "昨天"},
        {local(2025, 3, 12, 0, 0), "00:00"},
        {local(2025, 3, 12, 9, 5), "09:05"},  // later today (a clock ahead) still shows the time
        {local(2025, 3, 9, 12, 0), "周日"},
        {local(2025, 3, 6, 12, 0), "周四"},
        {local(2025, 3, 5, 12, 0), "3月5日"},
        {local(2024, 12, 25, 8, 0), "12月25日"},
    };
    for (const auto& c : cases) EXPECT_EQ(conversationWhen(c.t, now), c.want) << c.want;
    // A UTC "now" reads the moment in UTC: 2025-03-11 16:01Z against 2025-03-11 15:55Z.
    EXPECT_EQ(conversationWhen(local(2025, 3, 11, 23, 55), now.UTC()), "15:55");
    // A trip through UTC and back leaves the moment the same; one minute of difference is enough
    // to tell two times apart.
    EXPECT_TRUE(sameMinute(local(2025, 3, 12, 9, 5), local(2025, 3, 12, 9, 5).UTC().Local()));
    EXPECT_FALSE(sameMinute(local(2025, 3, 12, 9, 5), local(2025, 3, 12, 9, 6)));
  });
}

TEST(Conversations, WhenLabelsCountCalendarDaysAcrossClockChanges) {
  inZone("America/New_York", [] {
    auto local = [](int y, int mo, int d, int h, int mi) {
      struct tm tm = {};
      tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
      tm.tm_isdst = -1;
      return base::Time::FromUnixNanos(int64_t(mktime(&tm)) * 1000000000);
    };
    // 2025-03-09 has 23 hours: from its midnight to the next is less than a day of hours.
    EXPECT_EQ(conversationWhen(local(2025, 3, 9, 12, 0), local(2025, 3, 10, 0, 30)), "昨天");
    // 2025-11-02 has 25 hours.
    EXPECT_EQ(conversationWhen(local(2025, 11, 1, 23, 0), local(2025, 11, 2, 23, 30)), "昨天");
    // Because of the extra hour, 24 hours and 40 minutes lie between these two, yet they share a
    // calendar day and the time is shown.
    EXPECT_EQ(conversationWhen(local(2025, 11, 2, 0, 10), local(2025, 11, 2, 23, 50)), "00:10");
  });
}

TEST(Conversations, NameRule) {
  // Eighty characters of three bytes each make 240 bytes, so the accepted case proves that the
  // limit counts characters.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "名";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"助手", ""},
      {eighty, ""},
      {eighty + "名", "名称最多 80 个字符，不能包含换行或 @。"},
      {" 助手", "名称不能以空格开头或结尾。"},
      {"助手\u3000", "名称不能以空格开头或结尾。"},
      {"   ", "请填写名称。"},
      {"", "请填写名称。"},
      {"a@b", "名称最多 80 个字符，不能包含换行或 @。"},
      {"a\nb", "名称最多 80 个字符，不能包含换行或 @。"},
  };
  // An empty result means the name is valid. A name of only spaces is asked for as missing, not
  // faulted for its edges.
  for (const auto& c : cases) EXPECT_EQ(validateName(c.name), c.want) << c.name;
}

TEST(Conversations, OpenDialog) {
  App app;
  app.members["bot-c"] = {"bot-c", "Carol", "", "bot"};
  app.members["bot-a"] = {"bot-a", "Alice", "", "bot"};
  app.members["bot-b"] = {"bot-b", "Bob", "", "bot"};
  // Stale values from an earlier form, which opening a dialog has to clear.
  app.formError = "旧错误";
  app.formName = "旧名字";
  app.openDialog("group");
  EXPECT_EQ(app.dialog, "group");
  EXPECT_EQ(app.formName, "");
  EXPECT_EQ(app.formError, "");
  EXPECT_EQ(app.formModel, "选择供应商和模型");
  ASSERT_EQ(app.picks.size(), 3u);
  // The members were added as c, a, b, so the sorted picks do not come from the order of
  // insertion.
  EXPECT_EQ(app.picks[0].ID, "bot-a");
  EXPECT_EQ(app.picks[2].ID, "bot-c");
  EXPECT_FALSE(app.picks[1].Picked);
  // The form's model label is worked out at each opening: a prompt while there are no models, then
  // provider and model once one exists.
  app.models = {{"p", "供应商", "m", "m", "m", {"chat"}, ""}};
  app.openDialog("bot");
  EXPECT_EQ(app.formModel, "供应商 · m");
  EXPECT_TRUE(app.picks.empty());
}

}  // namespace
}  // namespace workbench
