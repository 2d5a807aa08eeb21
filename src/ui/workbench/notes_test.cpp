/*
 * Runs App's note methods against a real folder and checks the lists in memory, the notice and the
 * memory files together. The folder and any saved notes are prepared before Open, so that the app
 * loads them. Messages come from said, where only the text varies, because notes are matched by
 * text; fileNotes reads the result back from disk.
 */
#include <gtest/gtest.h>

#include "store/memory.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::FixtureTime;
using testing_support::WorkbenchHarness;

message said(std::string text) {
  message m;
  m.ID = 4;
  m.AuthorID = "bot-beta";
  m.Content = std::move(text);
  return m;
}

// Uses EXPECT_TRUE because a fatal gtest assertion cannot be used in a function that returns a
// value; a failed load is recorded and yields an empty list.
std::vector<store::Note> fileNotes(const fs::path& p) {
  auto n = store::loadMemoryFile(p);
  EXPECT_TRUE(n);
  return n ? *n : std::vector<store::Note>{};
}

TEST(Notes, RememberInAGroupOnce) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  testing_support::AddThread(h.root(), "group-other", "group", "另一个", {"you", "bot-beta"}, FixtureTime(0));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  conversation* team = app.conversationByID("group-team");
  conversation* other = app.conversationByID("group-other");

  app.rememberGroup(team, said("周五发版"));
  EXPECT_EQ(app.notice, "已记到这间群。回复的 Bot 会读到，其他群不会。");
  ASSERT_EQ(team->Notes.size(), 1u);
  EXPECT_EQ(team->Notes[0].ID, 7);  // from the folder-wide counter
  EXPECT_EQ(fileNotes(h.root() / "threads/group-team/memory.md"),
            (std::vector<store::Note>{{7, "周五发版"}}));

  app.rememberGroup(team, said("周五发版"));
  EXPECT_EQ(app.notice, "这间群已经记住了这条消息。");
  EXPECT_EQ(team->Notes.size(), 1u);
  // Duplicates are looked for within one group, so another group accepts the same text.
  app.rememberGroup(other, said("周五发版"));
  EXPECT_EQ(other->Notes.size(), 1u);

  // Emptied so that a notice from either call below would show: blank text and a direct chat must
  // both be ignored silently.
  app.notice.clear();
  app.rememberGroup(team, said(" \n "));
  app.rememberGroup(app.conversationByID("dm-bot-beta"), said("私聊里不记"));
  EXPECT_EQ(app.notice, "");
  EXPECT_EQ(team->Notes.size(), 1u);

  // Reopening reads the group's notes back.
  ASSERT_TRUE(h.Open());
  // The group is looked up again, since a pointer taken before the second Open may no longer be
  // valid.
  ASSERT_EQ(h->conversationByID("group-team")->Notes.size(), 1u);
  EXPECT_EQ(h->conversationByID("group-team")->Notes[0].BotID, "");
}

TEST(Notes, ForgetMatchingTakesEveryBotAndTheGroup) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  // Two bots share one text and note 21 differs, so the test shows both that removal crosses bots
  // and that it spares other notes.
  ASSERT_TRUE(store::SaveMemory(h.root(), "bot-alpha", 20, "周五发版"));
  ASSERT_TRUE(store::SaveMemory(h.root(), "bot-alpha", 21, "别的事"));
  ASSERT_TRUE(store::SaveMemory(h.root(), "bot-beta", 22, "周五发版"));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  conversation* team = app.conversationByID("group-team");
  app.rememberGroup(team, said("周五发版"));
  // The group's note is held in team->Notes, so memories counts just the three saved above.
  ASSERT_EQ(app.memories.size(), 3u);

  EXPECT_FALSE(app.hasMatchingNote(team, said("周五发版 ")));  // a trailing blank is another text
  EXPECT_FALSE(app.hasMatchingNote(team, said("   ")));
  EXPECT_TRUE(app.hasMatchingNote(team, said("周五发版")));
  // Here the match comes from bot-beta's own note 22; group notes are not consulted for a direct
  // chat.
  EXPECT_TRUE(app.hasMatchingNote(app.conversationByID("dm-bot-beta"), said("周五发版")));

  app.forgetMatching(team, said("周五发版"));
  // Group notes are removed after the bots' notes, so their notice is the one left standing.
  EXPECT_EQ(app.notice, "已停用这条群记忆。");
  ASSERT_EQ(app.memories.size(), 1u);
  EXPECT_EQ(app.memories[0].ID, 21);
  EXPECT_TRUE(team->Notes.empty());
  EXPECT_FALSE(app.hasMatchingNote(team, said("周五发版")));
  EXPECT_EQ(fileNotes(h.root() / "bots/bot-alpha/memory.md"), (std::vector<store::Note>{{21, "别的事"}}));
  EXPECT_TRUE(fileNotes(h.root() / "bots/bot-beta/memory.md").empty());
  EXPECT_TRUE(fileNotes(h.root() / "threads/group-team/memory.md").empty());
}

TEST(Notes, ForgetAndItsFailure) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(store::SaveMemory(h.root(), "bot-alpha", 20, "记住这个"));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  EXPECT_TRUE(app.forget(99));  // not found: still reported as stopped
  EXPECT_EQ(app.notice, "已停用这条记忆。");

  const fs::path file = h.root() / "bots/bot-alpha/memory.md";
  fs::remove(file);
  // A non-empty directory now sits where the file was, which makes the store's delete fail.
  fs::create_directories(file / "x");
  app.notice.clear();
  EXPECT_FALSE(app.forget(20));
  EXPECT_EQ(app.notice, "没能写入配置目录。");
  // forget erases from memory only after the store succeeds, so the note is still there.
  EXPECT_EQ(app.memories.size(), 1u);
  // forgetMatching stops at the first failure.
  conversation* dm = app.conversationByID("dm-bot-alpha");
  app.forgetMatching(dm, said("记住这个"));
  EXPECT_EQ(app.memories.size(), 1u);

  EXPECT_FALSE(app.forgetGroup(nullptr, 1));
}

}  // namespace
}  // namespace workbench
