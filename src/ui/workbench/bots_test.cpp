/*
 * Tests creating, renaming and deleting bots and groups by calling App directly and then checking
 * its fields, and often the files on disk as well. Most cases open a harness over a data folder,
 * which has to be filled before Open for App to load it; two use a bare App, where changes stay in
 * memory. Failures are provoked by putting a file where a folder belongs, or the reverse, and the
 * checks then look for restored state and a dialog that stays open. FixtureTime supplies fixed
 * times, which decide which conversation counts as the latest.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/bots.h"
#include "store/chat.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::FixtureTime;
using testing_support::WorkbenchHarness;

// Makes a record file unwritable (and unreadable) the way a damaged folder would: a folder in its
// place.
void blockFile(const fs::path& p) {
  // The file has to go first, as a folder cannot be created over it. The inner x keeps the new
  // folder from being empty, so a plain remove does not clear it.
  fs::remove(p);
  fs::create_directories(p / "x");
}

std::string newBot(App& app, std::string name, std::string instructions = "") {
  // openDialog clears the form, so the fields are filled after it. It also clears formError, which
  // makes an empty formError after createBot mean success.
  app.openDialog("bot");
  app.formName = std::move(name);
  app.formInstructions = std::move(instructions);
  app.createBot(FixtureTime(100));
  // On success createBot has switched to the new direct conversation, so active() is that bot's.
  return app.formError.empty() ? app.active()->BotID : "";
}

TEST(Bots, CreateBotWritesBotConversationAndGreeting) {
  WorkbenchHarness h;
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  std::string id = newBot(app, "Bob", "  你是 Bob。  ");
  ASSERT_FALSE(id.empty()) << app.formError;
  EXPECT_EQ(id.rfind("bot-", 0), 0u);
  EXPECT_EQ(app.dialog, "");
  EXPECT_EQ(app.members[id].Name, "Bob");
  // The first bot takes swatch 0.
  EXPECT_EQ(app.members[id].Color, "amber");
  // An empty text lane: no provider, model or allowed models.
  EXPECT_EQ(app.configs[id].ProviderID, "");
  EXPECT_EQ(app.configs[id].ModelID, "");
  EXPECT_TRUE(app.configs[id].Allowed.empty());
  // The spaces around the text survive: trimming is used for the length check only.
  EXPECT_EQ(app.configs[id].Instructions, "  你是 Bob。  ");
  EXPECT_EQ(app.configs[id].Permissions.Commands, "off");

  conversation* dm = app.active();
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->ID, "dm-" + id);
  EXPECT_EQ(dm->MemberIDs, (std::vector<std::string>{"you", id}));
  ASSERT_EQ(dm->Messages.size(), 1u);
  EXPECT_EQ(dm->Messages[0].Content, "嗨～我是Bob👋 很高兴认识你！");
  EXPECT_EQ(dm->Messages[0].AuthorID, id);

  // On disk too: the bot, its conversation and the greeting in the chat's transcript.
  auto bot = store::ReadBot(h.root(), id);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->Name, "Bob");
  auto thread = store::loadThread(h.root(), dm->ID);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->ActiveChat, dm->ActiveChat);
  ASSERT_EQ(thread->Chats.size(), 1u);
  ASSERT_EQ(thread->Chats[0].Lines.size(), 1u);
  // The same message id in memory and in the transcript shows that one line was stored, not two
  // separate greetings.
  EXPECT_EQ(thread->Chats[0].Lines[0].ID, dm->Messages[0].ID);

  // Outer spaces are trimmed and the one inside the name stays.
  EXPECT_EQ(helloLine("  小 K "), "嗨～我是小 K👋 很高兴认识你！");
}

TEST(Bots, ColoursGoRoundAndModelsComeFromTheTextLane) {
  App app;  // no data folder: only memory changes
  app.lanes.Text = {{"p1", "m1"}};
  // Models of two providers are mixed on purpose: m1 and m2 belong to p1, the lane's provider, and
  // q1 must be left out of Allowed.
  app.models = {{"p1", "P", "m1", "m1", "m1", {"chat"}, ""},
                {"p2", "Q", "q1", "q1", "q1", {"chat"}, ""},
                {"p1", "P", "m2", "m2", "m2", {"chat"}, ""}};
  std::vector<std::string> colours;
  // Nine bots are one more than the swatches, so the last one, at 8 % 8 = 0, has to wrap round to
  // the first colour.
  for (int i = 0; i < 9; ++i) {
    std::string id = newBot(app, "Bot" + std::to_string(i));
    ASSERT_FALSE(id.empty()) << app.formError;
    colours.push_back(app.members[id].Color);
  }
  EXPECT_EQ(colours[0], "amber");
  EXPECT_EQ(colours[1], "emerald");
  EXPECT_EQ(colours[8], colours[0]);  // eight swatches
  // Each createBot switches to its own conversation, so this is the config of the ninth bot.
  const botConfig& cfg = app.configs[app.active()->BotID];
  EXPECT_EQ(cfg.ProviderID, "p1");
  EXPECT_EQ(cfg.ModelID, "m1");
  EXPECT_EQ(cfg.Allowed, (std::vector<std::string>{"m1", "m2"}));
}

TEST(Bots, CreateBotFormErrors) {
  App app;
  // One character over the limit of 20000.
  std::string long20001(20001, 'x');
  struct Case {
    std::string name, instructions, want;
  } cases[] = {
      {" Bob", "", "名称不能以空格开头或结尾。"},
      {"", "", "请填写名称。"},
      {"Bob", long20001, "角色说明太长。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newBot(app, c.name, c.instructions), "");
    EXPECT_EQ(app.formError, c.want);
    // The dialog closes only on success, so the user can correct the form.
    EXPECT_EQ(app.dialog, "bot");
  }
  // 20003 characters as typed but 20000 once the line breaks are trimmed, which is exactly the
  // limit and allowed.
  std::string id = newBot(app, "Bob", "\n" + std::string(20000, 'x') + "\n\n");
  EXPECT_FALSE(id.empty()) << app.formError;
}

TEST(Bots, FailedCreateLeavesNothingBehind) {
  WorkbenchHarness h;
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // The bot record can be written, its conversation cannot.
  fs::remove_all(h.root() / "threads");
  // A plain file called threads keeps conversation folders from being made below it, so the bot
  // record is written first and must then be taken back.
  testing_support::WriteFile(h.root() / "threads", "not a folder");
  EXPECT_EQ(newBot(app, "Bob"), "");
  EXPECT_EQ(app.formError, "没能写入配置目录。");
  EXPECT_EQ(app.dialog, "bot");
  // The single member left was there before the attempt.
  EXPECT_EQ(app.members.size(), 1u);
  EXPECT_TRUE(app.conversations.empty());
  // Whether the empty bots folder itself remains does not matter, only that no bot is in it.
  EXPECT_TRUE(!fs::exists(h.root() / "bots") || fs::is_empty(h.root() / "bots"));
}

TEST(Bots, Groups) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  app.openDialog("group");
  app.formName = "新群";
  // Nothing is ticked yet, so this call must fail and leave the dialog open with its picks for the
  // second try.
  app.createGroup(FixtureTime(50));
  EXPECT_EQ(app.formError, "至少选择一位成员。");
  ASSERT_EQ(app.picks.size(), 2u);
  // Ticked in reverse to show that the members come out in the order of picks, which follows the
  // sorted bot names.
  app.picks[1].Picked = true;  // Beta
  app.picks[0].Picked = true;  // Alpha
  app.createGroup(FixtureTime(50));
  ASSERT_EQ(app.dialog, "");
  // The pointer stays good for the rest of the test because no conversation is added or removed
  // after this.
  conversation* g = app.active();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->ID.rfind("group-", 0), 0u);
  EXPECT_EQ(g->MemberIDs, (std::vector<std::string>{"you", "bot-alpha", "bot-beta"}));
  EXPECT_TRUE(g->Messages.empty());  // no greeting in a group
  EXPECT_TRUE(fs::exists(h.root() / "threads" / g->ID / "chats" / g->ActiveChat / "chat.json"));

  // Renaming: an invalid name is put back, a valid one stored.
  g->Name = "新群 ";
  app.renameGroup(g, "新群");
  EXPECT_EQ(g->Name, "新群");
  EXPECT_EQ(app.panelNotice, "名称不能以空格开头或结尾。");
  g->Name = "改名了";
  app.renameGroup(g, "新群");
  EXPECT_EQ(app.panelNotice, "");
  EXPECT_EQ(store::loadThread(h.root(), g->ID)->Title, "改名了");

  // Members: adding one already there only closes the popover; removing every bot keeps the group.
  app.addMemberOpen = true;
  app.addMember("bot-alpha");
  EXPECT_FALSE(app.addMemberOpen);
  EXPECT_EQ(g->MemberIDs.size(), 3u);
  app.dialog = "remove-member";
  app.removeMember("bot-alpha");
  // The first removal has already closed the dialog; removeMember does not depend on it being
  // open.
  app.removeMember("bot-beta");
  EXPECT_EQ(app.dialog, "");
  EXPECT_EQ(g->MemberIDs, (std::vector<std::string>{"you"}));
  EXPECT_EQ(store::loadThread(h.root(), g->ID)->Members, (std::vector<std::string>{"you"}));
  app.addMember("bot-beta");
  EXPECT_EQ(store::loadThread(h.root(), g->ID)->Members, (std::vector<std::string>{"you", "bot-beta"}));
  // Beta is back in the group, so Alpha is the one bot still to offer.
  EXPECT_EQ(app.botsNotIn(g).size(), 1u);

  // A failed write puts the list back.
  blockFile(h.root() / "threads" / g->ID / "thread.json");
  app.addMemberOpen = true;
  app.addMember("bot-alpha");
  EXPECT_EQ(g->MemberIDs, (std::vector<std::string>{"you", "bot-beta"}));
  EXPECT_EQ(app.panelNotice, "没能写入配置目录。");
  // The popover and, below, the dialog stay open after a failure, each with its own error field:
  // panelNotice for adding, formError for removing.
  EXPECT_TRUE(app.addMemberOpen);
  app.dialog = "remove-member";
  app.removeMember("bot-beta");
  EXPECT_EQ(g->MemberIDs, (std::vector<std::string>{"you", "bot-beta"}));
  EXPECT_EQ(app.formError, "没能写入配置目录。");
  EXPECT_EQ(app.dialog, "remove-member");
}

TEST(Bots, RenamingABotRenamesItsDirectConversation) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  member m = app.members["bot-alpha"];
  m.Name = "Alpha 二号";
  m.Color = "violet";
  // syncBotName does not touch the members map, so the caller stores the changed member there
  // before the call.
  app.members["bot-alpha"] = m;
  ASSERT_TRUE(app.syncBotName(m));
  EXPECT_EQ(app.conversationByID("dm-bot-alpha")->Name, "Alpha 二号");
  auto bot = store::ReadBot(h.root(), "bot-alpha");
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->Name, "Alpha 二号");
  EXPECT_EQ(bot->Color, "violet");
  // Instructions are not part of the rename and must come through the update of bot.json
  // unchanged.
  EXPECT_EQ(bot->Instructions, "你是 Alpha。");
  EXPECT_EQ(store::loadThread(h.root(), "dm-bot-alpha")->Title, "Alpha 二号");
}

TEST(Bots, BusyBotsCannotBeDeleted) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // Each case sets one source of busyness on its own, so a check missing from botBusy shows up
  // under its own name.
  struct Case {
    std::string what;
    std::function<void(App&)> set;
    bool busy;
  } cases[] = {
      {"speaking", [](App& a) { a.speakerID = "bot-beta"; }, true},
      {"queued", [](App& a) { a.turnQueue = {"bot-alpha", "bot-beta"}; }, true},
      {"member of the replying group", [](App& a) { a.replyingID = "group-team"; }, true},
      {"waiting in a hold", [](App& a) { testing_support::SetHolds(a, {userHold{.ID = "h", .BotID = "bot-beta", .Status = "waiting"}}); }, true},
      {"being resumed", [](App& a) { testing_support::SetHolds(a, {userHold{.ID = "h", .BotID = "bot-beta", .Status = "resuming"}}); }, true},
      {"task being started", [](App& a) { a.taskLive = liveTask{.botID = "bot-beta"}; }, true},
      {"live speaker", [](App& a) { a.live->replySpeaker = "bot-beta"; }, true},
      {"only hold skipped", [](App& a) { testing_support::SetHolds(a, {userHold{.ID = "h", .BotID = "bot-beta", .Status = "skipped"}}); }, false},
      {"another bot replying alone", [](App& a) { a.replyingID = "dm-bot-alpha"; }, false},
  };
  for (const auto& c : cases) {
    c.set(app);
    EXPECT_EQ(app.botBusy("bot-beta"), c.busy) << c.what;
    app.formError.clear();
    app.dialog = "delete-bot";
    // Deletion is tried only for the busy cases: in the others it would succeed and take away the
    // bot that later cases need.
    if (c.busy) {
      app.deleteBot("bot-beta");
      EXPECT_EQ(app.formError, "这位 Bot 还在回复，等它说完再删。") << c.what;
      EXPECT_EQ(app.dialog, "delete-bot");
      EXPECT_TRUE(app.members.count("bot-beta"));
    }
    // Every field a case may have set is reset, or one busy case would hide the result of the
    // next.
    app.speakerID.clear();
    app.turnQueue.clear();
    app.replyingID.clear();
    testing_support::SetHolds(app, {});
    app.taskLive.reset();
    app.live->replySpeaker.clear();
  }
  // speakerID is empty again by now, so without the early return an empty id would match it.
  EXPECT_FALSE(app.botBusy(""));
}

TEST(Bots, DeletingBotsMovesTheActiveConversation) {
  WorkbenchHarness h;
  testing_support::AddBot(h.root(), "bot-a", "A");
  testing_support::AddBot(h.root(), "bot-b", "B");
  // The time 5 is later than 1, so bot-a's conversation is the active one after opening and
  // bot-b's is the one to fall back to.
  testing_support::AddThread(h.root(), "dm-bot-a", "direct", "A", {"you", "bot-a"}, FixtureTime(5));
  testing_support::AddThread(h.root(), "dm-bot-b", "direct", "B", {"you", "bot-b"}, FixtureTime(1));
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  ASSERT_EQ(app.activeID, "dm-bot-a");
  // These fields all refer to bot-a, and each must be cleared when it goes, or the window would
  // keep pointing at a deleted bot.
  app.promptFocusBot = "bot-a";
  app.promptLatched = true;
  app.nameEdit = nameEditState{"bot:bot-a", "x", "A", false};
  app.taskMenu.open = true;
  app.taskMenu.botID = "bot-a";
  app.dialog = "delete-bot";
  app.deleteBot("bot-a");
  EXPECT_EQ(app.dialog, "");
  EXPECT_EQ(app.activeID, "dm-bot-b");
  EXPECT_FALSE(app.members.count("bot-a"));
  EXPECT_FALSE(app.configs.count("bot-a"));
  EXPECT_FALSE(app.configDrafts.count("bot-a"));
  EXPECT_EQ(app.promptFocusBot, "");
  EXPECT_FALSE(app.promptLatched);
  EXPECT_FALSE(app.nameEdit.has_value());
  EXPECT_FALSE(app.taskMenu.open);
  EXPECT_FALSE(fs::exists(h.root() / "bots/bot-a"));
  EXPECT_FALSE(fs::exists(h.root() / "threads/dm-bot-a"));

  // This was the last conversation, so there is nothing to switch to and the empty active id has
  // to reach the settings file.
  app.deleteBot("bot-b");
  EXPECT_EQ(app.activeID, "");
  EXPECT_TRUE(app.conversations.empty());
  auto settings = store::readSettings(h.root());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ActiveThread, "");
}

TEST(Bots, DeletingABotTakesItOutOfGroups) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  ASSERT_EQ(app.activeID, "group-team");
  app.deleteBot("bot-alpha");
  // The active conversation is a group that outlives the bot, so no switch takes place.
  EXPECT_EQ(app.activeID, "group-team");
  EXPECT_EQ(app.conversationByID("group-team")->MemberIDs, (std::vector<std::string>{"you", "bot-beta"}));
  EXPECT_EQ(app.conversationByID("dm-bot-alpha"), nullptr);
  EXPECT_EQ(store::loadThread(h.root(), "group-team")->Members, (std::vector<std::string>{"you", "bot-beta"}));
}

TEST(Bots, DeletingAnIdThatCannotBeAFolderSaysSo) {
  WorkbenchHarness h;
  testing_support::MakeStandardFolder(h.root());
  ASSERT_TRUE(h.Open());
  App& app = h.app();
  // None of these can be a folder name, so the message is about the id and not about a failed
  // write, and the existing bots stay.
  for (std::string id : {"../x", "a/b", ".."}) {
    app.dialog = "delete-bot";
    app.formError.clear();
    app.deleteBot(id);
    EXPECT_EQ(app.formError, "这个标识不能当作文件夹名称。") << id;
    EXPECT_EQ(app.dialog, "delete-bot") << id;
  }
  EXPECT_TRUE(app.members.count("bot-alpha"));
}

}  // namespace
}  // namespace workbench
