#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "store/bots.h"
#include "testing/support.h"
#include "testing/workbench_harness.h"
#include "workbench/app.h"

namespace workbench {
namespace {

namespace fs = std::filesystem;
using testing_support::WorkbenchHarness;

int64_t mtime(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

store::Task task(std::string id, std::string title, bool enabled = true) {
  store::Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.at = "09:00";
  t.repeat = "daily";
  t.enabled = enabled;
  return t;
}

class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MakeStandardFolder(h.root());
    ASSERT_TRUE(h.Open());
  }
  App& app() { return h.app(); }
  store::Bot stored(std::string_view id = "bot-alpha") {
    auto b = store::ReadBot(h.root(), id);
    EXPECT_TRUE(b) << (b ? "" : b.error().message);
    return b ? *b : store::Bot{};
  }
  WorkbenchHarness h;
};

TEST_F(Drafts, DraftIsASeparateCopy) {
  botConfig& d = app().draftConfig("bot-alpha");
  d.Skills.push_back("pdf");
  EXPECT_TRUE(app().configs["bot-alpha"].Skills.empty());
  EXPECT_FALSE(sameConfig(d, app().configs["bot-alpha"]));
  EXPECT_TRUE(sameConfig(app().draftConfig("bot-nobody"), botConfig{}));

  botConfig a, b;
  a.Tasks = {task("t1", "日报")};
  b.Tasks = {task("t1", "日报")};
  EXPECT_TRUE(sameTasks(a.Tasks, b.Tasks));
  b.Tasks[0].weekdays = {"mon"};
  EXPECT_FALSE(sameTasks(a.Tasks, b.Tasks));
}

TEST_F(Drafts, InstructionsLimitAndUnchangedCommit) {
  const fs::path file = h.root() / "bots/bot-alpha/bot.json";
  int64_t before = mtime(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(app().commitInstructions("bot-alpha"));  // unchanged: nothing written
  EXPECT_EQ(mtime(file), before);

  std::string ok = "\n\n" + std::string(20000, 'x') + "  \n";
  app().draftConfig("bot-alpha").Instructions = ok;
  ASSERT_TRUE(app().commitInstructions("bot-alpha"));
  EXPECT_EQ(stored().Instructions, ok);  // stored as typed
  EXPECT_EQ(app().configs["bot-alpha"].Instructions, ok);

  std::string tooLong;
  for (int i = 0; i < 20001; ++i) tooLong += "字";
  app().draftConfig("bot-alpha").Instructions = tooLong;
  EXPECT_FALSE(app().commitInstructions("bot-alpha"));
  EXPECT_EQ(app().configNotice, "角色说明太长。");
  EXPECT_EQ(stored().Instructions, ok);
  // A later commit of another part leaves that notice; finding the text unchanged clears it.
  app().draftConfig("bot-alpha").Permissions.Browser = true;
  ASSERT_TRUE(app().commitBrowser("bot-alpha"));
  EXPECT_EQ(app().configNotice, "角色说明太长。");
  app().draftConfig("bot-alpha").Instructions = ok;
  ASSERT_TRUE(app().commitInstructions("bot-alpha"));
  EXPECT_EQ(app().configNotice, "");
}

TEST_F(Drafts, FlushPromptCommitsWhenTheFieldLostFocus) {
  app().promptFocusBot = "bot-alpha";
  app().promptLatched = true;
  app().promptEdit = promptEditState{"bot-alpha", false};
  app().draftConfig("bot-alpha").Instructions = "新的说明";
  app().flushPrompt(true);  // still focused
  EXPECT_EQ(stored().Instructions, "你是 Alpha。");
  app().flushPrompt(false);
  EXPECT_EQ(stored().Instructions, "新的说明");
  EXPECT_EQ(app().promptFocusBot, "");
  EXPECT_FALSE(app().promptLatched);
  EXPECT_FALSE(app().promptEdit.has_value());
}

TEST_F(Drafts, ChatMenuAndPinning) {
  App& a = app();
  a.models = {{"p1", "甲", "m1", "m1", "m1", {"chat"}, ""},
              {"p2", "乙", "m1", "m1", "m1", {"chat"}, ""},
              {"p2", "乙", "m2", "m2", "m2", {"chat"}, ""},
              {"p2", "乙", "img", "img", "img", {"image"}, ""}};
  a.lanes.Text = {{"p1", "m1"}, {"p2", "m1"}, {"p2", "img"}, {"p2", "m2"}, {"", ""}};
  using E = App::chatMenuEntry;
  EXPECT_EQ(a.chatMenu("bot-alpha"), (std::vector<E>{{"跟随全局模型顺序", "跟随全局模型顺序", ""},
                                                     {"甲 · m1", "甲 · m1", "甲"},
                                                     {"乙 · m1", "乙 · m1", "乙"},
                                                     {"乙 · m2", "m2", "乙"}}));
  EXPECT_EQ(a.chatChoice("bot-alpha"), "跟随全局模型顺序");

  ASSERT_TRUE(a.commitChatModel("bot-alpha", "乙 · m2"));
  EXPECT_EQ(stored().Chat, (store::ModelRef{"p2", "m2"}));
  EXPECT_EQ(a.draftConfig("bot-alpha").Chat, (store::ModelRef{"p2", "m2"}));
  EXPECT_EQ(a.chatChoice("bot-alpha"), "乙 · m2");
  EXPECT_EQ(a.chatMenuText("bot-alpha", "乙 · m2"), "m2");
  EXPECT_EQ(a.chatMenuText("bot-alpha", ""), "跟随全局模型顺序");
  EXPECT_EQ(a.chatMenuText("bot-alpha", "别的"), "别的");
  EXPECT_FALSE(a.commitChatModel("bot-alpha", "没有这个"));

  // The pinned model left the lane and the catalog: still listed, under its provider's record name
  // or its id.
  a.lanes.Text = {{"p1", "m1"}};
  a.models.resize(1);
  a.providers = {store::ProviderInfo{.ID = "p2", .Name = "乙方"}};
  auto rows = a.chatMenu("bot-alpha");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], (E{"m2", "m2", "乙方"}));
  a.providers.clear();
  EXPECT_EQ(a.chatMenu("bot-alpha")[2].group, "p2");

  // Back to following the lane stores an empty pinned model.
  ASSERT_TRUE(a.commitChatModel("bot-alpha", "跟随全局模型顺序"));
  EXPECT_TRUE(stored().Chat.Empty());
  auto j = base::ParseJSON(testing_support::ReadFile(h.root() / "bots/bot-alpha/bot.json"));
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("chat"));
}

TEST_F(Drafts, LabelsAndRefs) {
  App& a = app();
  a.models = {{"p1", "甲", "m1", "m1", "m1", {"chat"}, ""}};
  EXPECT_EQ(a.textModelLabel("p1", "m1"), "甲 · m1");
  EXPECT_EQ(a.textModelLabel("p9", "m9"), "m9");
  EXPECT_EQ(a.textModelLabel(" ", "m9"), "跟随全局模型顺序");
  EXPECT_EQ(a.textRefFromLabel("甲 · m1"), (std::pair<store::ModelRef, bool>{{"p1", "m1"}, true}));
  EXPECT_EQ(a.textRefFromLabel("跟随全局模型顺序"), (std::pair<store::ModelRef, bool>{{}, true}));
  a.lanes.Text = {{"p7", "m7"}};
  EXPECT_EQ(a.textRefFromLabel("m7"), (std::pair<store::ModelRef, bool>{{"p7", "m7"}, true}));
  EXPECT_FALSE(a.textRefFromLabel("m8").second);
}

TEST_F(Drafts, CatalogAndBrowserCommitOnlyTheirPart) {
  App& a = app();
  botConfig& d = a.draftConfig("bot-alpha");
  d.Skills = {"pdf"};
  d.MCP = {"fs"};
  d.Extensions = {"ext"};
  d.Instructions = "还没提交";
  d.Permissions.Browser = true;
  d.Permissions.Commands = "on";
  ASSERT_TRUE(a.commitCatalog("bot-alpha"));
  store::Bot b = stored();
  EXPECT_EQ(b.Skills, (std::vector<std::string>{"pdf"}));
  EXPECT_EQ(b.MCP, (std::vector<std::string>{"fs"}));
  EXPECT_EQ(b.Extensions, (std::vector<std::string>{"ext"}));
  EXPECT_EQ(b.Instructions, "你是 Alpha。");
  EXPECT_FALSE(b.Permissions.Browser);
  ASSERT_TRUE(a.commitBrowser("bot-alpha"));
  b = stored();
  EXPECT_TRUE(b.Permissions.Browser);
  EXPECT_EQ(b.Permissions.Commands, "off");  // only the browser switch is taken from the draft
  EXPECT_EQ(a.draftConfig("bot-alpha").Instructions, "还没提交");
}

TEST_F(Drafts, TasksCommitValidateAndRollBack) {
  App& a = app();
  botConfig& d = a.draftConfig("bot-alpha");
  d.Tasks = {task("t1", "日报"), task("t1", "周报")};
  EXPECT_FALSE(a.commitTasks("bot-alpha"));
  EXPECT_EQ(a.panelNotice, "任务编号重复。");
  EXPECT_TRUE(stored().Tasks.empty());

  d.Tasks = {task("t1", "日报"), task("t2", "周报", false)};
  ASSERT_TRUE(a.commitTasks("bot-alpha"));
  EXPECT_EQ(a.panelNotice, "");
  EXPECT_EQ(stored().Tasks.size(), 2u);

  a.setTaskEnabled("bot-alpha", "t2", true);
  EXPECT_TRUE(stored().Tasks[1].enabled);
  a.setTaskEnabled("bot-alpha", "t9", false);  // not in the draft: nothing

  // Deleting while bot.json cannot be written: the task comes back and the dialog shows the error.
  a.dialog = "delete-task";
  const fs::path file = h.root() / "bots/bot-alpha/bot.json";
  std::string saved = testing_support::ReadFile(file);
  fs::remove(file);
  fs::create_directories(file / "x");
  a.deleteTask("bot-alpha", "t1");
  EXPECT_EQ(a.draftConfig("bot-alpha").Tasks.size(), 2u);
  EXPECT_EQ(a.formError, "没能写入配置目录。");
  EXPECT_EQ(a.panelNotice, "");
  EXPECT_EQ(a.dialog, "delete-task");
  EXPECT_EQ(a.configs["bot-alpha"].Tasks.size(), 2u);

  fs::remove_all(file);
  testing_support::WriteFile(file, saved);
  a.deleteTask("bot-alpha", "t1");
  EXPECT_EQ(a.dialog, "");
  ASSERT_EQ(stored().Tasks.size(), 1u);
  EXPECT_EQ(stored().Tasks[0].id, "t2");
}

TEST_F(Drafts, FailedWritesKeepTheCommittedConfig) {
  App& a = app();
  const fs::path file = h.root() / "bots/bot-alpha/bot.json";
  fs::remove(file);
  fs::create_directories(file / "x");
  a.draftConfig("bot-alpha").Instructions = "改了";
  EXPECT_FALSE(a.commitInstructions("bot-alpha"));
  EXPECT_EQ(a.configNotice, "没能写入配置目录。");
  EXPECT_EQ(a.configs["bot-alpha"].Instructions, "你是 Alpha。");
  EXPECT_EQ(a.draftConfig("bot-alpha").Instructions, "改了");
  EXPECT_FALSE(a.storeBotConfig("bot-alpha", a.draftConfig("bot-alpha")));
  EXPECT_EQ(a.configs["bot-alpha"].Instructions, "你是 Alpha。");
}

// A running turn's tool writes bot.json on its task while the panel commits on the interface
// thread: both go through the bot's writer lock, each onto the record as it is on disk.
TEST_F(Drafts, ConcurrentWriterAndPanelCommitBothSurvive) {
  App& a = app();
  fs::path root = h.root();
  constexpr int kRounds = 40;
  std::thread tool([root] {
    for (int i = 0; i < kRounds; ++i) {
      auto saved = store::BotWriter::Update(root, "bot-alpha", [i](store::Bot& b) {
        b.Skills.push_back("skill-" + std::to_string(i));
        return base::Ok();
      });
      ASSERT_TRUE(saved) << saved.error().message;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    a.draftConfig("bot-alpha").Instructions = "第 " + std::to_string(i) + " 版";
    ASSERT_TRUE(a.commitInstructions("bot-alpha")) << a.configNotice;
  }
  tool.join();
  store::Bot b = stored();
  EXPECT_EQ(b.Instructions, "第 " + std::to_string(kRounds - 1) + " 版");
  ASSERT_EQ(b.Skills.size(), size_t(kRounds));
  EXPECT_EQ(b.Skills.back(), "skill-" + std::to_string(kRounds - 1));
}

// The bot's own turn changes bot.json (update_config) while the user has typed a role text that
// is not committed yet. The reload after the turn keeps only that text; every other part comes
// from the file, so a later tick in the panel writes onto the bot's change instead of undoing it.
TEST_F(Drafts, ReloadKeepsOnlyTheUncommittedRoleText) {
  App& a = app();
  a.draftConfig("bot-beta").Skills = {"sk-eps"};
  ASSERT_TRUE(a.commitCatalog("bot-beta"));
  a.promptEdit = promptEditState{"bot-beta", false};
  a.promptFocusBot = "bot-beta";
  a.promptLatched = true;
  a.draftConfig("bot-beta").Instructions = "你是新的 Beta。";

  auto botWrites = [&](const std::function<void(store::Bot&)>& change) {
    auto saved = store::BotWriter::Update(h.root(), "bot-beta", [&](store::Bot& b) {
      change(b);
      return base::Ok();
    });
    ASSERT_TRUE(saved) << saved.error().message;
    a.reloadBot("bot-beta");
  };
  botWrites([](store::Bot& b) {
    b.Skills = {"sk-gamma"};
    b.Extensions = {"ext-bot"};
    b.Permissions.Browser = true;
  });
  const botConfig& d = a.draftConfig("bot-beta");
  EXPECT_EQ(d.Skills, (std::vector<std::string>{"sk-gamma"}));
  EXPECT_EQ(d.Extensions, (std::vector<std::string>{"ext-bot"}));
  EXPECT_TRUE(d.Permissions.Browser);
  EXPECT_EQ(d.Instructions, "你是新的 Beta。");  // the user's edit survives the reload
  EXPECT_EQ(stored("bot-beta").Instructions, "你是 Beta。");

  // Leaving the field commits the text; the draft then agrees with what is stored.
  a.flushPrompt(false);
  EXPECT_EQ(stored("bot-beta").Instructions, "你是新的 Beta。");
  EXPECT_TRUE(sameConfig(a.draftConfig("bot-beta"), a.configs["bot-beta"]));

  // A tick in the panel adds to the bot's skills.
  a.draftConfig("bot-beta").Skills.push_back("sk-alpha");
  ASSERT_TRUE(a.commitCatalog("bot-beta"));
  EXPECT_EQ(stored("bot-beta").Skills, (std::vector<std::string>{"sk-gamma", "sk-alpha"}));

  // Later changes of the bot keep reaching the panel, its role text included.
  botWrites([](store::Bot& b) {
    b.Skills = {"sk-delta"};
    b.Instructions = "Beta 自己改的。";
  });
  EXPECT_EQ(a.draftConfig("bot-beta").Skills, (std::vector<std::string>{"sk-delta"}));
  EXPECT_EQ(a.draftConfig("bot-beta").Instructions, "Beta 自己改的。");
  EXPECT_TRUE(sameConfig(a.draftConfig("bot-beta"), a.configs["bot-beta"]));
}

// A panel commit in the middle of a turn reads bot.json afresh and so takes up what the turn's
// tool wrote there; the draft follows in the parts the user has not changed, so the bot's role
// text is not mistaken later for an uncommitted edit of the user.
TEST_F(Drafts, PanelCommitTakesUpWhatTheTurnWroteMeanwhile) {
  App& a = app();
  a.draftConfig("bot-alpha").Extensions = {"ext-user"};  // ticked, commit still to come
  auto saved = store::BotWriter::Update(h.root(), "bot-alpha", [](store::Bot& b) {
    b.Instructions = "Alpha 自己改的。";
    b.Skills = {"sk-bot"};
    return base::Ok();
  });
  ASSERT_TRUE(saved) << saved.error().message;
  a.draftConfig("bot-alpha").Permissions.Browser = true;
  ASSERT_TRUE(a.commitBrowser("bot-alpha"));
  const botConfig& d = a.draftConfig("bot-alpha");
  EXPECT_EQ(d.Instructions, "Alpha 自己改的。");
  EXPECT_EQ(d.Skills, (std::vector<std::string>{"sk-bot"}));
  EXPECT_EQ(d.Extensions, (std::vector<std::string>{"ext-user"}));  // the user's own change stays

  a.reloadBot("bot-alpha");
  EXPECT_EQ(a.draftConfig("bot-alpha").Instructions, "Alpha 自己改的。");
  ASSERT_TRUE(a.commitInstructions("bot-alpha"));
  EXPECT_EQ(stored().Instructions, "Alpha 自己改的。");
}

// Quitting ends an open role-text edit as leaving the field would: a valid text is stored, a
// refused one leaves bot.json as it was.
TEST_F(Drafts, ClosingCommitsTheOpenRoleTextEdit) {
  struct Case {
    std::string typed;
    bool stored;
  };
  for (const Case& c : {Case{"你是 Alpha。退出前写的", true}, Case{std::string(20001, 'x'), false}}) {
    ASSERT_TRUE(h.Open());
    App& a = app();
    const std::string before = stored().Instructions;
    a.promptEdit = promptEditState{"bot-alpha", false};
    a.promptFocusBot = "bot-alpha";
    a.promptLatched = true;
    a.draftConfig("bot-alpha").Instructions = c.typed;
    a.Close();
    EXPECT_EQ(stored().Instructions, c.stored ? c.typed : before) << c.typed.size();
  }
}

TEST_F(Drafts, FillComposer) {
  App& a = app();
  conversation* conv = a.active();
  a.fillComposer("帮我创建一个例行任务：");
  EXPECT_EQ(conv->Draft, "帮我创建一个例行任务：");
  EXPECT_EQ(conv->openChat()->Draft, conv->Draft);
  a.composerFocus = false;
  a.fillComposer("帮我创建一个例行任务：");  // already there: only caret and focus
  EXPECT_EQ(conv->Draft, "帮我创建一个例行任务：");
  EXPECT_TRUE(a.composerFocus);
  EXPECT_EQ(a.composerCaret, 11);
  conv->Draft += "\n\n";
  a.askRoutineEdit("  日报 ");
  EXPECT_EQ(conv->Draft, "帮我创建一个例行任务：\n编辑例行任务：日报");
  EXPECT_EQ(a.composerCaret, 21);
}

}  // namespace
}  // namespace workbench
