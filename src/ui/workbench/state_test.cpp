/*
 * Tests that opening a data folder builds the right in-memory state, that the writers store the
 * right records, and that background tasks end properly. The folder cases prepare files through
 * the harness, call Open and compare the App's fields with what was written; a further Open reads
 * the folder afresh. Some also read files or their times back, because Open itself may save
 * derived values such as the lanes. The other cases need no folder and use the small helpers, an
 * App without a root, or a TaskGroup directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

#include <thread>

#include "base/json.h"
#include "store/chat.h"
#include "store/settings.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::WorkbenchHarness;

// Modification times (nanoseconds) of every file under the folder.
std::map<std::string, int64_t> fileTimes(const fs::path& root) {
  std::map<std::string, int64_t> out;
  // Folders are entries too, so a file created or deleted in a subfolder also shows through that
  // folder's own time. The root itself is not in the map.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    // lstat examines a symbolic link itself, not its target; an entry that can't be examined is
    // left out of the result.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // Joining both parts keeps writes within one second distinguishable: 2 s and 5 ns become
    // 2000000005.
    out[e.path().string()] = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return out;
}

TEST(Open, FixtureFolderGivesTheState) {
  WorkbenchHarness h;
  auto f = testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();

  // People: the user and two bots.
  ASSERT_EQ(app.members.size(), 3u);
  EXPECT_EQ(app.members["you"].Name, "你");
  EXPECT_EQ(app.members["you"].Kind, "human");
  EXPECT_EQ(app.members["bot-alpha"].Name, "Alpha");
  EXPECT_EQ(app.members["bot-alpha"].Color, "amber");
  EXPECT_EQ(app.configs["bot-beta"].Instructions, "你是 Beta。");
  // The editable draft starts out with the same text as the stored configuration.
  EXPECT_EQ(app.configDrafts["bot-beta"].Instructions, "你是 Beta。");

  // Rooms in folder-name order, the direct ones with their bot.
  ASSERT_EQ(app.conversations.size(), 3u);
  EXPECT_EQ(app.conversations[0].ID, "dm-bot-alpha");
  EXPECT_EQ(app.conversations[0].BotID, "bot-alpha");
  EXPECT_EQ(app.conversations[2].Kind, "group");
  EXPECT_EQ(app.conversations[2].BotID, "");
  EXPECT_EQ(app.conversations[2].MemberIDs, (std::vector<std::string>{"you", "bot-alpha", "bot-beta"}));

  // The working copy is the active chat's own list.
  conversation& alpha = app.conversations[0];
  ASSERT_NE(alpha.openChat(), nullptr);
  EXPECT_TRUE(alpha.Messages.Shares(alpha.openChat()->Messages));
  ASSERT_EQ(alpha.Messages.size(), 2u);
  EXPECT_EQ(alpha.Messages[1].AuthorID, "bot-alpha");
  EXPECT_EQ(alpha.Messages[1].Content, "你好！");

  // No stored active thread: the latest activity wins (the group's line at minute 21).
  EXPECT_EQ(app.activeID, "group-team");
  // The order of these two checks matters: last only reports the highest id in use, while alloc
  // takes the next one and moves the counter on.
  EXPECT_EQ(app.ids.last(), 6);
  EXPECT_EQ(app.alloc(), 7);

  // No providers.json: the built-in rows and no provider views.
  EXPECT_TRUE(app.providers.empty());
  EXPECT_EQ(app.models, fallbackModels());

  // The chat without a stored read position counts as read and its position is written beside
  // the program.
  EXPECT_EQ(alpha.openChat()->Read, 2);
  // Read is already 2 before this call. The stored position is examined only afterwards, so the
  // file check below depends on this step.
  app.settleReadMigration(true);
  EXPECT_TRUE(alpha.openChat()->ReadKnown);
  EXPECT_EQ(alpha.openChat()->Read, 2);
  EXPECT_EQ(app.roomUnread(alpha), 0);
  auto chatJSON = base::ParseJSON(testing_support::ReadFile(h.root() / "threads/dm-bot-alpha/chats" / f.alphaChat / "chat.json"));
  ASSERT_TRUE(chatJSON);
  EXPECT_EQ((*chatJSON)["read"], 2);

  // Lanes were never arranged: derived once and saved.
  EXPECT_TRUE(app.lanes.Set);
  auto settings = store::readSettings(h.root());
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->Lanes.Set);
  EXPECT_EQ(app.appearance, "system");
  EXPECT_EQ(app.updateChannel, "stable");
}

// Conversations are built on the loading workers: the state still lists them in folder order,
// each chat with every stored line in file order, and the id counter above all of them.
TEST(Open, ManyConversationsKeepFolderOrderAndEveryLine) {
  // Ids rise across the whole folder while the room names fall, so file order, name order and id
  // order all differ. The last room written, group-00, sorts first and holds ids 119 to 124;
  // group-23 sorts last and holds only 1 to 4. A counter taken from the last listed room would
  // therefore be far too low.
  WorkbenchHarness h;
  testing_support::AddBot(h.root(), "bot-a", "A");
  int64_t id = 0;
  std::vector<std::string> names;
  for (int c = 0; c < 24; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "group-%02d", 23 - c);  // written out of order
    names.push_back(name);
    std::string chat = testing_support::AddThread(h.root(), name, "group", name, {"you", "bot-a"},
                                                  testing_support::FixtureTime(c));
    // Rooms get 3 to 7 lines, so c = 4 gives 3 + 4 = 7, with authors alternating from "you".
    for (int n = 0; n < 3 + c % 5; ++n) {
      ++id;
      testing_support::AddLine(h.root(), name, chat, id, n % 2 ? "bot-a" : "you", std::to_string(id),
                               testing_support::FixtureTime(c));
    }
    // Six rooms (c = 0, 4, 8, 12, 16, 20) get a second chat with one line. With the 118 lines of
    // the first chats this makes 124 in all, which is the final value of id.
    if (c % 4 == 0) {
      chat = testing_support::AddChat(h.root(), name, testing_support::FixtureTime(c + 1));
      ++id;
      testing_support::AddLine(h.root(), name, chat, id, "you", std::to_string(id), testing_support::FixtureTime(c));
    }
  }
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // The two-digit padding makes text order equal number order, so the sorted names can be compared
  // with the conversations index by index.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(app.conversations.size(), names.size());
  int64_t seen = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const conversation& c = app.conversations[i];
    EXPECT_EQ(c.ID, names[i]);
    ASSERT_NE(c.openChat(), nullptr) << c.ID;
    EXPECT_TRUE(c.Messages.Shares(c.openChat()->Messages)) << c.ID;
    for (const roomChat& chat : c.Chats) {
      // Restarts for each chat, since ids only have to rise within one chat. The strict comparison
      // below also rejects a line that was loaded twice in a row.
      int64_t last = 0;
      for (const message& m : chat.Messages) {
        EXPECT_GT(m.ID, last) << c.ID;
        // Each line's text was written as its own id, so a message whose text and id came from
        // different lines fails here.
        EXPECT_EQ(m.Content, std::to_string(m.ID));
        last = m.ID;
        ++seen;
      }
    }
  }
  // The ordering checks alone would not notice a dropped line; the total does.
  EXPECT_EQ(seen, id);
  EXPECT_EQ(app.ids.last(), id);
}

TEST(Open, SecondOpenWritesNothing) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  // The first Open may still save derived values such as the lanes, so the times are recorded only
  // after it. From then on the folder has to be stable.
  ASSERT_TRUE(h.Open());
  h.Close();
  auto before = fileTimes(h.root());
  // The pause puts a rewrite at a clearly later time, so that it can't hide behind a coarse file
  // clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(h.Open());
  h.Close();
  EXPECT_EQ(fileTimes(h.root()), before);
}

TEST(Open, StoredActiveThreadAndItsFallback) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  store::Settings s;
  s.ActiveThread = "dm-bot-beta";
  ASSERT_TRUE(store::SaveSettings(h.root(), s));
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->activeID, "dm-bot-beta");

  // This id names no room in the folder, so the choice falls back to the latest activity, as it
  // does when nothing is stored.
  s.ActiveThread = "dm-bot-gone";
  ASSERT_TRUE(store::SaveSettings(h.root(), s));
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->activeID, "group-team");
}

TEST(Open, EmptyFolderAndOddRecords) {
  WorkbenchHarness h;
  // An empty folder opens successfully, with no rooms and an empty active id.
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->activeID, "");
  EXPECT_TRUE(h->conversations.empty());

  // A bot without a name shows its id; a direct thread of the user alone has no bot.
  testing_support::AddBot(h.root(), "bot-noname", "");
  testing_support::AddThread(h.root(), "dm-lonely", "direct", "独自", {"you"}, testing_support::FixtureTime(0));
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(h->members["bot-noname"].Name, "bot-noname");
  ASSERT_EQ(h->conversations.size(), 1u);
  EXPECT_EQ(h->conversations[0].BotID, "");
}

TEST(Open, ProvidersFileDecidesTheModelRows) {
  WorkbenchHarness h;
  // A provider in account mode is listed and picked but adds no model rows. The built-in rows
  // don't return either: they stand in for a missing file, not for an empty outcome.
  testing_support::WriteFile(h.root() / "providers.json",
                             R"({"providers":[{"id":"acct","name":"A","mode":"account","models":[{"id":"m"}]}]})");
  ASSERT_TRUE(h.Open());
  EXPECT_TRUE(h->models.empty());
  ASSERT_EQ(h->providers.size(), 1u);
  EXPECT_EQ(h->providerPick, "acct");

  // In byok mode each model becomes a row. Blanks are filled from ids: the empty provider name
  // shows as "p1", and m2 without an upstreamId uses "m2" as its upstream id.
  testing_support::WriteFile(
      h.root() / "providers.json",
      R"({"providers":[{"id":"p1","name":"","mode":"byok","baseURL":"https://x.test/v1","apiKey":"k","models":[{"id":"m1","upstreamId":"up-1","capabilities":["chat","vision"],"context":"128K"},{"id":"m2"}]}]})");
  ASSERT_TRUE(h.Open());
  ASSERT_EQ(h->models.size(), 2u);
  EXPECT_EQ(h->models[0].ProviderName, "p1");
  EXPECT_EQ(h->models[0].ModelName, "m1");
  EXPECT_EQ(h->models[0].UpstreamID, "up-1");
  EXPECT_EQ(h->models[0].Context, "128K");
  EXPECT_EQ(h->models[1].UpstreamID, "m2");
}

TEST(Open, BrokenRecordEndsIt) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  // One unreadable record fails the whole Open, although the rest of the folder is valid, and the
  // message names the file.
  testing_support::WriteFile(h.root() / "mcp.json", "{not json");
  auto s = h.Open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "mcp.json 无法读取。");
}

TEST(Open, ArrangedLanesThatNormaliseToThemselvesAreNotWritten) {
  WorkbenchHarness h;
  testing_support::WriteFile(
      h.root() / "providers.json",
      R"({"providers":[{"id":"p1","name":"P","mode":"byok","baseURL":"https://x.test/v1","apiKey":"k","models":[{"id":"m1"}]}]})");
  // Provider "gone" isn't in providers.json, so its entry is dropped and one of the two remains.
  testing_support::WriteFile(h.root() / "settings.json",
                             R"({"lanes":{"set":true,"text":[{"provider":"p1","model":"m1"},{"provider":"gone","model":"x"}]}})");
  ASSERT_TRUE(h.Open());
  ASSERT_EQ(h->lanes.Text.size(), 1u);  // the unknown entry went and the settings were saved
  auto saved = store::readSettings(h.root());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Lanes.Text.size(), 1u);
  h.Close();
  auto before = fileTimes(h.root());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The saved lanes now contain known entries only, so normalising changes nothing and this Open
  // must leave every file time as it was.
  ASSERT_TRUE(h.Open());
  EXPECT_EQ(fileTimes(h.root()), before);
}

TEST(Writers, BotWithEmptyCommandsStoresOff) {
  WorkbenchHarness h;
  testing_support::AddBot(h.root(), "bot-x", "X");
  ASSERT_TRUE(h.Open());
  botConfig cfg;
  cfg.Permissions.Commands = "";
  // The empty name argument is replaced as well: the record stores the bot's id as its name.
  ASSERT_TRUE(h->writeBot("bot-x", "", "rose", cfg));
  auto j = base::ParseJSON(testing_support::ReadFile(h.root() / "bots/bot-x/bot.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["permissions"]["commands"], "off");
  EXPECT_EQ((*j)["name"], "bot-x");
}

TEST(Writers, NothingWithoutAFolder) {
  // This App has no root. The writers then report success without a target, even for a null
  // conversation, so callers need no check of their own.
  App app;
  EXPECT_TRUE(app.persistSettings());
  EXPECT_TRUE(app.writeBot("bot-x", "X", "", {}));
  conversation c;
  c.ID = "group-abcdefgh";
  c.Kind = "group";
  EXPECT_TRUE(app.writeThread(&c));
  EXPECT_TRUE(app.writeThread(nullptr));
}

TEST(Helpers, SmallRules) {
  EXPECT_EQ(normalizeAppearance("dark"), "dark");
  // The match is case-sensitive, and an unknown value becomes "system".
  EXPECT_EQ(normalizeAppearance("Dark"), "system");
  EXPECT_TRUE(parseUpdateChecked("").IsZero());
  // Empty and unreadable text both give the zero time, which is formatted as empty text again.
  EXPECT_TRUE(parseUpdateChecked("yesterday").IsZero());
  base::Time t = parseUpdateChecked("2025-03-01T08:00:00Z");
  EXPECT_EQ(formatUpdateChecked(t), "2025-03-01T08:00:00Z");
  EXPECT_EQ(formatUpdateChecked({}), "");

  store::Lanes a, b;
  a.Set = b.Set = true;
  a.Text = {{"p", "m"}};
  b.Text = {{"p", "m"}};
  EXPECT_TRUE(lanesEqual(a, b));
  b.Text = {{"p", "n"}};
  EXPECT_FALSE(lanesEqual(a, b));
  // The texts are equal again, so only the Set flag can make the lanes differ here.
  b.Text = a.Text;
  b.Set = false;
  EXPECT_FALSE(lanesEqual(a, b));
}

TEST(TaskGroup, CloseCancelsAndJoins) {
  // Declared outside the block because the tasks hold a reference to it; it must outlive the App
  // that runs them.
  std::atomic<int> finished = 0;
  {
    App app;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(app.tasks.Start([&finished](const base::Context& ctx) {
        // Cancelling ends this wait early. Only a task that sees its context done is counted, so a
        // wait that merely ran out would not be.
        ctx.WaitFor(std::chrono::seconds(30));
        if (ctx.Done()) ++finished;
      }));
    EXPECT_EQ(app.tasks.Running(), 3u);
    app.Close();
    // Reading the full count straight after Close shows that Close waited for the tasks and didn't
    // just signal them.
    EXPECT_EQ(finished.load(), 3);
    // A closed group refuses new work; starters rely on this false result to undo their own state.
    EXPECT_FALSE(app.tasks.Start([](const base::Context&) {}));
  }
  EXPECT_EQ(finished.load(), 3);
}

TEST(TaskGroup, AnEscapingExceptionEndsOnlyItsTask) {
  TaskGroup g;
  // An exception leaving a thread's function would end the whole program, so the group has to
  // catch it.
  ASSERT_TRUE(g.Start([](const base::Context&) { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran = false;
  ASSERT_TRUE(g.Start([&ran](const base::Context&) { ran = true; }));
  // Joining comes before ran is read. The second task ignores its context, so it must run even if
  // the cancellation arrives before it begins.
  g.CancelAndJoin();
  EXPECT_TRUE(ran.load());
}

TEST(Holds, LoadedFromTheirFileAndUnreadableGivesNone) {
  WorkbenchHarness h;
  testing_support::WriteFile(h.root() / "pauses/holds.json",
                             R"({"holds":[{"id":"chat-1","botId":"bot-a","status":"waiting","card":{"kind":"confirm","title":"T"},"answer":{"allow":false}}]})");
  ASSERT_TRUE(h.Open());
  ASSERT_EQ(h->holds.size(), 1u);
  EXPECT_EQ(h->holds[0].BotID, "bot-a");
  EXPECT_EQ(h->holds[0].Card.Kind, "confirm");
  // Unlike a broken mcp.json, broken holds don't fail Open; the list is simply empty, and the hold
  // from the earlier Open is gone too.
  testing_support::WriteFile(h.root() / "pauses/holds.json", "[");
  ASSERT_TRUE(h.Open());
  EXPECT_TRUE(h->holds.empty());
}

}  // namespace
}  // namespace workbench
