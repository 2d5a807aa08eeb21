#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

using testing_support::FixtureTime;
using testing_support::WorkbenchHarness;

// A line of a running turn, added the way the line writers add it.
void arrive(App& app, std::string_view convID, int64_t id, std::string author) {
  conversation* conv = app.conversationByID(convID);
  ASSERT_NE(conv, nullptr);
  message m;
  m.ID = id;
  m.AuthorID = std::move(author);
  m.Content = "…";
  conv->Messages.edit().push_back(m);
  app.noteArrival(conv, m);
}

int64_t storedRead(const WorkbenchHarness& h, std::string_view thread, std::string_view chat) {
  auto j = base::ParseJSON(testing_support::ReadFile(h.root() / "threads" / std::string(thread) / "chats" /
                                                     std::string(chat) / "chat.json"));
  return j && j->contains("read") ? (*j)["read"].get<int64_t>() : -1;
}

TEST(Unread, HiddenWindowCollectsAndShowingReadsTheActiveChat) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  app.syncBadge();
  EXPECT_EQ(h.badge->painted, (std::vector<int>{0}));

  app.SetWatching(false);
  arrive(app, "group-team", app.alloc(), "bot-alpha");  // the active conversation, but hidden
  arrive(app, "dm-bot-beta", app.alloc(), "bot-beta");
  arrive(app, "dm-bot-beta", app.alloc(), "you");  // the user's lines never count
  arrive(app, "dm-bot-beta", app.alloc(), "");     // nor lines without an author
  EXPECT_EQ(app.roomUnread(*app.conversationByID("group-team")), 1);
  EXPECT_EQ(app.roomUnread(*app.conversationByID("dm-bot-beta")), 1);
  EXPECT_EQ(h.badge->painted.back(), 2);

  app.SetWatching(true);
  EXPECT_EQ(app.roomUnread(*app.conversationByID("group-team")), 0);
  EXPECT_EQ(h.badge->painted.back(), 1);
  EXPECT_EQ(storedRead(h, "group-team", f.teamChat), 7);

  // Watched and active: a new line is read at once.
  arrive(app, "group-team", app.alloc(), "bot-beta");
  EXPECT_EQ(app.roomUnread(*app.conversationByID("group-team")), 0);
  EXPECT_EQ(storedRead(h, "group-team", f.teamChat), 11);

  // Switching to the other conversation reads it.
  app.switchTo("dm-bot-beta");
  EXPECT_EQ(app.unreadTotal(), 0);
  EXPECT_EQ(h.badge->painted.back(), 0);
}

TEST(Unread, AReplyWithAReservedLowerIdStillCounts) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  int64_t reserved = app.alloc();  // the reply's id, taken when its turn starts
  // Asides said during the run, seen while the window shows the conversation.
  arrive(app, "group-team", app.alloc(), "bot-alpha");
  arrive(app, "group-team", app.alloc(), "bot-alpha");
  conversation* team = app.conversationByID("group-team");
  EXPECT_EQ(team->openChat()->Read, reserved + 2);

  app.SetWatching(false);
  arrive(app, "group-team", reserved, "bot-alpha");  // the reply lands while the window is hidden
  EXPECT_EQ(app.roomUnread(*team), 1);
  EXPECT_EQ(h.badge->painted.back(), 1);
  EXPECT_EQ(team->openChat()->Read, reserved + 2);  // the stored position never goes back

  // Deleting that line takes its mark away; the count stays right after a rewrite.
  auto& lines = team->Messages.edit();
  lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const message& m) { return m.ID == reserved; }),
              lines.end());
  app.noteLinesChanged(team);
  EXPECT_EQ(app.roomUnread(*team), 0);

  // The same in a chat that is not being shown at all.
  arrive(app, "dm-bot-beta", 3, "bot-beta");  // below its stored read position of 6
  EXPECT_EQ(app.roomUnread(*app.conversationByID("dm-bot-beta")), 1);
  app.switchTo("dm-bot-beta");
  app.SetWatching(true);
  EXPECT_EQ(app.unreadTotal(), 0);
}

// The late reply's mark is kept beside the read position: after a restart it still counts, and
// once seen it stays read.
TEST(Unread, ALateReplyStaysUnreadAcrossARestart) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  int64_t reserved = h->alloc();
  arrive(h.app(), "group-team", h->alloc(), "bot-alpha");  // an aside, seen
  h->SetWatching(false);
  testing_support::AddLine(h.root(), "group-team", f.teamChat, reserved, "bot-alpha", "答复", FixtureTime(40));
  arrive(h.app(), "group-team", reserved, "bot-alpha");
  ASSERT_EQ(h->roomUnread(*h->conversationByID("group-team")), 1);

  h.Close();
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->roomUnread(*h->conversationByID("group-team")), 1);
  EXPECT_EQ(h->unreadTotal(), 1);
  h->switchTo("group-team");
  h->catchUp(h->active());
  EXPECT_EQ(h->unreadTotal(), 0);

  h.Close();
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->unreadTotal(), 0);
}

TEST(Unread, LoadCountsWhatIsAboveTheStoredPosition) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  testing_support::AddLine(h.root(), "dm-bot-beta", f.betaChat, 7, "bot-beta", "在吗", FixtureTime(30));
  testing_support::AddLine(h.root(), "dm-bot-beta", f.betaChat, 8, "you", "在", FixtureTime(31));
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->roomUnread(*h->conversationByID("dm-bot-beta")), 1);
  EXPECT_EQ(h->activeID, "dm-bot-beta");  // its last line is the latest
  // Open itself is not a frame: the first frame's catch-up reads it.
  h->catchUp(h->active());
  EXPECT_EQ(h->unreadTotal(), 0);
}

TEST(Unread, BadgeRetriedUntilShownAndOnlyOnChange) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  h.badge->ready = false;
  app.SetWatching(false);
  arrive(app, "dm-bot-beta", app.alloc(), "bot-beta");
  app.syncBadge();
  EXPECT_TRUE(h.badge->painted.empty());
  EXPECT_FALSE(app.badgeOnce);
  h.badge->ready = true;
  app.syncBadge();
  EXPECT_EQ(h.badge->painted, (std::vector<int>{1}));
  app.syncBadge();
  app.syncBadge();
  EXPECT_EQ(h.badge->painted.size(), 1u);

  // Without a sink (the desktop not ready yet) nothing is accepted either.
  App bare;
  bare.syncBadge();
  EXPECT_FALSE(bare.badgeOnce);
}

// The badge's total is kept, not summed per frame: it follows every way a count changes, and the
// conversations that go with a deleted bot.
TEST(Unread, TheBadgeTotalFollowsLinesReadDeletedAndGone) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  ASSERT_EQ(app.activeID, "group-team");
  auto expectTotal = [&](int want, const char* step) {
    app.syncBadge();  // as every frame does
    int summed = 0;
    for (const auto& c : app.conversations) summed += app.roomUnread(c);
    EXPECT_EQ(summed, want) << step;
    EXPECT_EQ(app.unreadTotal(), want) << step;
    ASSERT_FALSE(h.badge->painted.empty()) << step;
    EXPECT_EQ(h.badge->painted.back(), want) << step;
  };
  expectTotal(0, "opened");

  const int64_t reserved = app.alloc();  // a reply's id, taken when its turn starts
  arrive(app, "group-team", app.alloc(), "bot-alpha");  // seen at once
  app.SetWatching(false);
  arrive(app, "dm-bot-beta", app.alloc(), "bot-beta");
  arrive(app, "dm-bot-beta", app.alloc(), "bot-beta");
  arrive(app, "dm-bot-alpha", app.alloc(), "bot-alpha");
  arrive(app, "dm-bot-alpha", app.alloc(), "you");
  expectTotal(3, "arrived");
  arrive(app, "group-team", reserved, "bot-alpha");
  expectTotal(4, "late reply");

  conversation* team = app.conversationByID("group-team");
  auto& lines = team->Messages.edit();
  lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const message& m) { return m.ID == reserved; }),
              lines.end());
  app.noteLinesChanged(team);
  expectTotal(3, "late reply deleted");

  app.switchTo("dm-bot-beta");
  app.SetWatching(true);
  expectTotal(1, "read");

  app.SetWatching(false);
  arrive(app, "dm-bot-beta", app.alloc(), "bot-beta");
  expectTotal(2, "another");
  app.deleteBot("bot-beta");
  ASSERT_EQ(app.conversationByID("dm-bot-beta"), nullptr);
  expectTotal(1, "its conversation gone");
}

TEST(Unread, BadgeText) {
  struct Case {
    int n;
    std::string want;
  } cases[] = {{7, "7"}, {99, "99"}, {100, "99+"}, {2500, "99+"}};
  for (const auto& c : cases) EXPECT_EQ(unreadText(c.n), c.want);
}

TEST(Unread, ReadPositionErrorsAtRunTimeAreRetried) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  conversation* team = app.active();
  // The chat folder went away: catching up cannot store the position, and stays pending.
  std::filesystem::rename(h.root() / "threads/group-team/chats" / f.teamChat,
                          h.root() / "threads/group-team/moved");
  arrive(app, "group-team", app.alloc(), "bot-alpha");
  EXPECT_FALSE(team->openChat()->ReadKnown);
  EXPECT_EQ(app.unreadTotal(), 0);
  std::filesystem::rename(h.root() / "threads/group-team/moved",
                          h.root() / "threads/group-team/chats" / f.teamChat);
  app.catchUp(team);
  EXPECT_TRUE(team->openChat()->ReadKnown);
  EXPECT_EQ(storedRead(h, "group-team", f.teamChat), 7);
}

// A first start on a folder without read positions stores one into every chat (all at once): each
// chat counts as read up to its last line, the records keep everything else, chats that had a
// position keep it and its unread lines, and the next start finds the same.
TEST(Unread, FirstStartStoresEveryMissingReadPositionAndKeepsTheRest) {
  WorkbenchHarness h;
  testing_support::AddBot(h.root(), "bot-a", "A");
  struct Stored {
    std::string thread, chat;
    int64_t last = 0;
  };
  std::vector<Stored> chats;
  int64_t id = 0;
  for (int t = 0; t < 6; ++t) {
    const std::string thread = "group-0" + std::to_string(t);
    std::string chat =
        testing_support::AddThread(h.root(), thread, "group", thread, {"you", "bot-a"}, testing_support::FixtureTime(t));
    for (int c = 0; c < 1 + t % 3; ++c) {
      if (c > 0) chat = testing_support::AddChat(h.root(), thread, testing_support::FixtureTime(10 + t * 3 + c));
      for (int n = 0; n < 2 + c; ++n) {
        ++id;
        testing_support::AddLine(h.root(), thread, chat, id, n % 2 ? "bot-a" : "you", "第 " + std::to_string(id) + " 句",
                                 testing_support::FixtureTime(30 + int(id)));
      }
      chats.push_back({thread, chat, id});
      testing_support::ForgetRead(h.root(), thread, chat);
    }
  }
  // One chat already has a position below its last line: its bot line stays unread.
  const Stored kept = chats[1];
  ASSERT_TRUE(store::SetChatRead(h.root(), kept.thread, kept.chat, kept.last - 1));
  auto record = [&](const Stored& c) {
    auto j = base::ParseJSON(testing_support::ReadFile(h.root() / "threads" / c.thread / "chats" / c.chat / "chat.json"));
    EXPECT_TRUE(j);
    if (j) j->erase("read");
    return j ? *j : base::Json();
  };
  std::vector<base::Json> before;
  for (const Stored& c : chats) before.push_back(record(c));

  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(h.Open());
    App& app = h.app();
    app.settleReadMigration(true);  // written beside the program: done by now
    for (size_t i = 0; i < chats.size(); ++i) {
      const Stored& c = chats[i];
      const bool isKept = c.chat == kept.chat;
      EXPECT_EQ(storedRead(h, c.thread, c.chat), isKept ? c.last - 1 : c.last) << c.chat;
      EXPECT_EQ(record(c), before[i]) << c.chat;
      roomChat* chat = app.conversationByID(c.thread)->chat(c.chat);
      ASSERT_NE(chat, nullptr);
      EXPECT_TRUE(chat->ReadKnown);
      EXPECT_EQ(chat->unreadCount(), isKept ? 1 : 0) << c.chat;
    }
  }
}

}  // namespace
}  // namespace workbench
