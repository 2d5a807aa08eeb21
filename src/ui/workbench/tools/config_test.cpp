// update_config on the fixture's bot.json: the summary, each action, its refusals, the task ids,
// and the writer lock shared with the panel.
#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "base/files.h"
#include "connect/extensions.h"
#include "store/bots.h"
#include "store/settings.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

// Apply goes through the same parsing and applying as the tool but needs no running app. Tests
// that also involve the panel call Open.
class UpdateConfig : public ToolsFixture {
 protected:
  std::string Apply(const base::Json& args) {
    return applyConfig(h.root(), "bot-alpha", parseConfigInput(args));
  }
  store::Bot Stored() {
    auto b = store::ReadBot(h.root(), "bot-alpha");
    EXPECT_TRUE(b);
    // EXPECT does not stop the test, so a failed read falls back to an empty record instead of
    // dereferencing an error.
    return b ? *b : store::Bot{};
  }
  void MakeSkill(const std::string& name) {
    auto dir = h.root() / "skills" / name;
    std::filesystem::create_directories(dir);
    // A folder under skills with this file in it is enough for the bot's skill list to accept the
    // name.
    ts::WriteFile(dir / "SKILL.md", "---\ndescription: x\n---\n");
  }
};

TEST_F(UpdateConfig, ReadGivesTheSevenLinesOfTheExample) {
  store::Settings s;
  // With Set on, the model label comes from the lane stored here and not from one derived from the
  // providers.
  s.Lanes.Set = true;
  s.Lanes.Text = {store::ModelRef{"pa", "m1"}};
  ASSERT_TRUE(store::SaveSettings(h.root(), s));
  MakeSkill("s1");
  store::Bot b = Stored();
  b.Instructions = "";
  b.Skills = {"s1"};
  store::Task t;
  t.id = "task-a";
  t.title = "晨报";
  t.at = "09:00";
  t.repeat = "daily";
  t.enabled = true;
  b.Tasks = {t};
  ASSERT_TRUE(store::BotWriter::Save(h.root(), b));
  EXPECT_EQ(Apply({{"action", "read"}}),
            "模型：跟随文本顺序（m1）\n角色说明：（默认）\n技能：s1\nMCP：无\n扩展：无\n定时任务：\n- 晨报 09:00 每天 开");
  // A pinned model names itself even when the lane is empty.
  ASSERT_TRUE(store::SaveSettings(h.root(), store::Settings{.Lanes = {.Set = true}}));
  // The pinned model must win over the lane, which the settings saved just before left empty but
  // set.
  b.Chat = store::ModelRef{"pb", "pinned-1"};
  b.Tasks.clear();
  ASSERT_TRUE(store::BotWriter::Save(h.root(), b));
  std::string r = Apply({{"action", "read"}});
  EXPECT_EQ(r.substr(0, r.find('\n')), "模型：pinned-1");
  // With no tasks the "无" stands on the heading's own line, so this is the last line of the
  // summary.
  EXPECT_EQ(r.substr(r.rfind('\n') + 1), "定时任务：无");
}

// The rows share one bot.json and run in order. The set_mcp row without a list follows the one
// that stored "fs", so clearing has something to change and the file differs.
TEST_F(UpdateConfig, ActionsAndTheirRefusals) {
  MakeSkill("a");
  ts::WriteFile(h.root() / "mcp.json", R"({"servers":[{"id":"fs","command":"x"}]})");
  struct row {
    base::Json args;
    std::string wantHead;  // the answer, or its first line
    bool writes;
  };
  std::string ok = "已写入这位 Bot 的配置。";
  // The rows also fix details of the input: "READ " is not taken for "read", "a" and " a " count
  // as one skill, and 20000 bytes is the longest prompt accepted.
  for (const row& r : {
           row{{{"action", ""}}, "要说明要做的事。", false},
           row{{{"action", "READ "}}, "要说明要做的事。", false},
           row{{{"action", "set_model"}, {"model", "x"}}, "模型在配置里选择。可以跟随文本顺序，或固定一位语言模型。这里不能改。", false},
           row{{{"action", "set_skills"}, {"skills", {"a", " a ", ""}}}, ok, true},
           row{{{"action", "set_skills"}, {"skills", {"a", "zz"}}}, "没有这个技能文件夹：zz", false},
           row{{{"action", "set_mcp"}, {"mcp", {"nope"}}}, "没有这个 MCP 服务：nope", false},
           row{{{"action", "set_mcp"}, {"mcp", {"fs"}}}, ok, true},
           row{{{"action", "set_mcp"}}, ok, true},
           row{{{"action", "set_prompt"}, {"prompt", std::string(20000, 'x')}}, ok, true},
           row{{{"action", "set_prompt"}, {"prompt", std::string(20001, 'x')}}, "角色说明太长。", false},
           row{{{"action", "set_tasks"}, {"tasks", {{{"title", "早\n报"}, {"at", "09:00"}}}}},
               "任务标题最多 80 个字符，不能换行。", false},
       }) {
    // The raw file is compared before and after, so a refusal that rewrote even one byte would
    // show.
    std::string before = *base::ReadFile(h.root() / "bots" / "bot-alpha" / "bot.json");
    std::string got = Apply(r.args);
    // A success is followed by the summary, so only the first line is compared. For an answer of
    // one line, find gives npos and substr returns all of it.
    EXPECT_EQ(got.substr(0, got.find('\n')), r.wantHead) << r.args.dump();
    std::string after = *base::ReadFile(h.root() / "bots" / "bot-alpha" / "bot.json");
    EXPECT_EQ(before != after, r.writes) << r.args.dump();
  }
  store::Bot b = Stored();
  // The refused row with "zz" came after the accepted one, so "a" alone shows that it left no
  // partial list behind.
  EXPECT_EQ(b.Skills, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(b.MCP.empty());
  // 7000 Chinese characters are 21000 bytes.
  std::string zh;
  for (int i = 0; i < 7000; ++i) zh += "字";
  EXPECT_EQ(Apply({{"action", "set_prompt"}, {"prompt", zh}}), "角色说明太长。");
  // The summary after a clearing set_mcp.
  std::string r = Apply({{"action", "set_mcp"}, {"mcp", base::Json::array()}});
  EXPECT_NE(r.find("\nMCP：无\n"), std::string::npos);
  // Prompts are stored exactly as sent.
  Apply({{"action", "set_prompt"}, {"prompt", "  新的说明\n"}});
  EXPECT_EQ(Stored().Instructions, "  新的说明\n");
}

TEST_F(UpdateConfig, NoRootOrUnreadableBot) {
  // An empty root is answered before the disk is touched, whereas the unknown bot below fails in
  // the read itself.
  EXPECT_EQ(applyConfig("", "bot-alpha", parseConfigInput({{"action", "read"}})), "还没有配置目录。");
  EXPECT_EQ(applyConfig(h.root(), "bot-none", parseConfigInput({{"action", "read"}})), "没能读到这位 Bot 的配置。");
}

// Of the three edits, the first repeats the stored task and the other two are new. The order of
// the edits becomes the order of the stored list.
TEST_F(UpdateConfig, SetTasksKeepsRepeatedTasksAndNamesNewOnes) {
  store::Bot b = Stored();
  store::Task t;
  t.id = "task-old";
  t.title = "晨报";
  t.at = "09:00";
  t.enabled = true;
  // No edit can carry the last run or the creation time, so finding them unchanged below proves
  // that the old record was continued.
  t.lastRun = "2026-01-02";
  t.created = "2026-01-01T08:00:00";
  b.Tasks = {t};
  ASSERT_TRUE(store::BotWriter::Save(h.root(), b));
  // The padded title still matches after trimming. The second edit leaves out enabled, which is
  // why its summary line ends in "关".
  std::string r = Apply({{"action", "set_tasks"},
                         {"tasks",
                          {{{"title", " 晨报 "}, {"at", "09:00"}, {"enabled", true}},
                           {{"title", "周报"}, {"at", "17:30"}, {"repeat", "weekly"}, {"weekdays", {"fri"}}},
                           {{"title", "晚报"}, {"at", "21:00"}, {"repeat", "weekdays"}, {"enabled", true}}}}});
  EXPECT_EQ(r.substr(0, r.find('\n')), "已写入这位 Bot 的配置。");
  EXPECT_NE(r.find("- 周报 17:30 每周五 关"), std::string::npos) << r;
  auto tasks = Stored().Tasks;
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, "task-old");
  EXPECT_EQ(tasks[0].lastRun, "2026-01-02");
  EXPECT_EQ(tasks[0].created, "2026-01-01T08:00:00");
  // New ids: "task-", base 36 nanoseconds, "-", the position in the edits.
  for (size_t i : {1u, 2u}) {
    const std::string& id = tasks[i].id;
    ASSERT_EQ(id.rfind("task-", 0), 0u) << id;
    EXPECT_EQ(id.substr(id.rfind('-')), "-" + std::to_string(i)) << id;
    // The prefix "task-" is five characters long. For "task-rs-1" the last '-' is at 7, so the
    // middle part is two characters from 5, "rs".
    std::string mid = id.substr(5, id.rfind('-') - 5);
    EXPECT_EQ(mid.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
    EXPECT_FALSE(tasks[i].created.empty());
  }
  // Both were made in one call from one clock reading, so the position alone keeps them apart.
  EXPECT_NE(tasks[1].id, tasks[2].id);
  // Changing only the time makes a new task.
  Apply({{"action", "set_tasks"}, {"tasks", {{{"title", "晨报"}, {"at", "09:30"}}}}});
  // The two tasks left out of this edit are gone, and the one that remains is new because its time
  // differs.
  ASSERT_EQ(Stored().Tasks.size(), 1u);
  EXPECT_NE(Stored().Tasks[0].id, "task-old");
  // An empty list removes them all.
  std::string cleared = Apply({{"action", "set_tasks"}, {"tasks", base::Json::array()}});
  EXPECT_EQ(cleared.substr(cleared.rfind('\n') + 1), "定时任务：无");
}

TEST_F(UpdateConfig, ChangesThroughTheToolAndThePanelBothSurvive) {
  // The panel commits under the same per-bot lock; both writers keep each other's change.
  MakeSkill("a");
  // Holds the thread back until the main loop is about to start, so the two loops overlap instead
  // of running one after the other.
  std::atomic<bool> go{false};
  std::thread panel([&] {
    while (!go) std::this_thread::yield();
    // Each side changes a field of its own. A writer that saved a record read before the other's
    // commit would put an older value back into the other's field.
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(store::BotWriter::Update(h.root(), "bot-alpha", [&](store::Bot& b) {
        b.Description = "面板 " + std::to_string(i);
        return base::Status();
      }));
  });
  go = true;
  for (int i = 0; i < 20; ++i) Apply({{"action", "set_prompt"}, {"prompt", "工具 " + std::to_string(i)}});
  panel.join();
  store::Bot b = Stored();
  // Both fields must hold the value of their last round, whichever side happened to finish last.
  EXPECT_EQ(b.Instructions, "工具 19");
  EXPECT_EQ(b.Description, "面板 19");
}

// install_mcp's enablement and the store's removal change bot.json while the panel and
// update_config commit: every change of each writer survives, over enough rounds to meet the race.
TEST_F(UpdateConfig, ExtensionWritesRacingThePanelAndTheToolLoseNothing) {
  Open();
  constexpr int kRounds = 40;
  std::vector<std::string> ids;
  // All extensions are installed before the threads start, so the first race is about enabling
  // them alone.
  for (int i = 0; i < kRounds; ++i) {
    auto ext = connectors::InstallChatMCP(h.root(), "ext-" + std::to_string(i), "", "node", {});
    ASSERT_TRUE(ext) << ext.error().message;
    ids.push_back(ext->ID);
  }
  // Runs op for each id on a second thread while this one alternates a panel commit and a tool
  // call. The three touch different fields of one record: Extensions, Instructions and MCP.
  auto race = [&](const std::function<void(const std::string&)>& op) {
    std::atomic<bool> go{false};
    std::thread installer([&] {
      while (!go) std::this_thread::yield();
      for (const auto& id : ids) op(id);
    });
    go = true;
    for (int i = 0; i < kRounds; ++i) {
      app().draftConfig("bot-alpha").Instructions = "面板 " + std::to_string(i);
      EXPECT_TRUE(app().commitInstructions("bot-alpha")) << app().configNotice;
      Apply({{"action", "set_mcp"}, {"mcp", base::Json::array()}});
    }
    // Joined before go and the captured references leave scope, and before a caller reads the
    // result.
    installer.join();
  };
  race([&](const std::string& id) {
    auto on = connectors::EnableExtension(h.root(), "bot-alpha", id);
    // The call has to succeed and the value it hands back has to be false as well.
    EXPECT_TRUE(on && !*on) << id;
  });
  // Compares the whole list with its order, so an enablement that was lost or stored twice would
  // show, not just a wrong count.
  EXPECT_EQ(Stored().Extensions, ids);
  EXPECT_EQ(Stored().Instructions, "面板 " + std::to_string(kRounds - 1));
  // Starts from the full list the first race left behind. Removing an extension also takes it out
  // of the bot's record, so nothing may remain at the end.
  race([&](const std::string& id) { EXPECT_TRUE(connectors::RemoveExtension(h.root(), id)) << id; });
  EXPECT_TRUE(Stored().Extensions.empty());
}

// A switch or a delete in the panel's task list keeps the task update_config added after the
// panel's copy was made, and the copy then shows what was written.
TEST_F(UpdateConfig, PanelTaskSwitchAndDeleteKeepATaskTheToolAdded) {
  store::Bot b = Stored();
  for (auto [id, title, at] : {std::tuple{"task-1", "晨报", "09:00"}, std::tuple{"task-2", "晚报", "21:00"}}) {
    store::Task t;
    t.id = id;
    t.title = title;
    t.at = at;
    t.enabled = true;
    t.created = "2026-01-01T08:00:00";
    b.Tasks.push_back(t);
  }
  ASSERT_TRUE(store::BotWriter::Save(h.root(), b));
  Open();
  // The first call to draftConfig fixes the panel's view at two tasks, so it has to come before
  // the tool's change.
  ASSERT_EQ(app().draftConfig("bot-alpha").Tasks.size(), 2u);  // the panel's copy

  // The two old tasks are listed again because a task left out would be removed. With the same
  // title and time they keep task-1 and task-2, the ids the panel calls below rely on.
  std::string r = Apply({{"action", "set_tasks"},
                         {"tasks",
                          {{{"title", "晨报"}, {"at", "09:00"}, {"enabled", true}},
                           {{"title", "晚报"}, {"at", "21:00"}, {"enabled", true}},
                           {{"title", "周报"}, {"at", "17:00"}, {"enabled", true}}}}});
  ASSERT_EQ(r.substr(0, r.find('\n')), "已写入这位 Bot 的配置。");
  // Puts title and state into one string, so a single comparison covers which tasks exist, their
  // order and which are switched off.
  auto titles = [](const std::vector<store::Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.title + (t.enabled ? "" : "（停）"));
    return out;
  };

  app().setTaskEnabled("bot-alpha", "task-1", false);
  // "周报" is not in the panel's copy; writing that copy back whole would have dropped it.
  EXPECT_EQ(titles(Stored().Tasks), (std::vector<std::string>{"晨报（停）", "晚报", "周报"}));
  EXPECT_EQ(titles(app().draftConfig("bot-alpha").Tasks), titles(Stored().Tasks));

  // Stands for the open confirmation, which a successful delete has to close.
  app().dialog = "delete-task";
  app().deleteTask("bot-alpha", "task-2");
  EXPECT_EQ(app().dialog, "");
  EXPECT_EQ(titles(Stored().Tasks), (std::vector<std::string>{"晨报（停）", "周报"}));
  EXPECT_EQ(titles(app().draftConfig("bot-alpha").Tasks), titles(Stored().Tasks));
  // The app's loaded configuration is a further copy besides the draft, and it has to follow the
  // file too.
  EXPECT_EQ(titles(app().configs["bot-alpha"].Tasks), titles(Stored().Tasks));
}

// A bot folder replaced by a link after the load: neither the tool nor the panel follows it.
TEST_F(UpdateConfig, ABotFolderSwappedForALinkIsNotFollowed) {
  namespace fs = std::filesystem;
  Open();
  const fs::path outside = h.root() / "elsewhere";
  // The record stays whole and readable behind the link, so a refusal below comes from the link
  // and not from a missing file.
  fs::rename(h.root() / "bots/bot-alpha", outside);
  fs::create_symlink(outside, h.root() / "bots/bot-alpha");
  const std::string before = ts::ReadFile(outside / "bot.json");

  // The tool answers that it could not read, not that it could not write: the writer gives up
  // before it calls the change function.
  EXPECT_EQ(Apply({{"action", "set_prompt"}, {"prompt", "外面"}}), "没能读到这位 Bot 的配置。");
  EXPECT_EQ(Apply({{"action", "read"}}), "没能读到这位 Bot 的配置。");
  app().draftConfig("bot-alpha").Instructions = "也是外面";
  EXPECT_FALSE(app().commitInstructions("bot-alpha"));
  EXPECT_EQ(app().configNotice, "没能写入配置目录。");
  // Compared at the real location, since a write through the link would land there.
  EXPECT_EQ(ts::ReadFile(outside / "bot.json"), before);
}

TEST(ConfigHelpers, KnownIDsJoinOrEmptyTaskSaveError) {
  // " a" and "a" fold into one entry and the blank disappears without counting as unknown.
  auto k = knownIDs({" a", "", "a", "b"}, {"a", "b"}, "P:");
  EXPECT_EQ(k.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k.failure, "");
  // Only the first unknown name is reported; "y" is never reached.
  EXPECT_EQ(knownIDs({"a", "x", "y"}, {"a"}, "P:").failure, "P:x");
  EXPECT_EQ(joinOrEmpty({" ", ""}), "无");
  EXPECT_EQ(joinOrEmpty({" a ", "", "b"}), "a、b");
  base::Error task("每周要选择至少一天。"), other("磁盘满了");
  EXPECT_EQ(taskSaveError(&task), "每周要选择至少一天。");
  // An error that isn't about tasks gives an empty string, which makes applyConfig fall back to
  // its general sentence.
  EXPECT_EQ(taskSaveError(&other), "");
  EXPECT_EQ(taskSaveError(nullptr), "");
}

}  // namespace
}  // namespace workbench::tools
