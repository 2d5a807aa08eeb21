// The tasks tab headless: schedule and paused-run lines, the switch's write, and the task menu.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "store/bots.h"
#include "testing/support.h"
#include "views/panels.h"
#include "views/view_testing.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing::MainWindow;

store::Task task(std::string id, std::string title, std::string at, std::string repeat, bool enabled) {
  store::Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.at = std::move(at);
  t.repeat = std::move(repeat);
  t.enabled = enabled;
  return t;
}

// Rewrites the bot's tasks on disk, so the bot must already exist under root. The function returns
// void because the ASSERT macros need that.
void giveTasks(const fs::path& root, const std::string& bot, std::vector<store::Task> tasks) {
  auto b = store::ReadBot(root, bot);
  ASSERT_TRUE(b) << b.error().message;
  b->Tasks = std::move(tasks);
  ASSERT_TRUE(store::BotWriter::Save(root, *b));
}

workbench::userHold hold(std::string task, std::string status, std::string kind) {
  workbench::userHold h;
  // The ID joins task and status, so a skipped and a waiting hold of one task stay distinct. It is
  // built before task and status are moved from.
  h.ID = task + "-" + status;
  h.BotID = "bot-alpha";
  h.TaskID = std::move(task);
  h.Status = std::move(status);
  h.Card.Kind = std::move(kind);
  h.Since = testing_support::FixtureTime(0);
  return h;
}

// Besides the plain case this covers a padded time (" 07:30 " is trimmed), an empty repeat that
// reads as daily, a blank time that leaves only the label, and an unknown repeat that is shown as
// it is.
TEST(TaskLines, ScheduleLabel) {
  struct Case {
    store::Task t;
    std::string want;
  } cases[] = {
      {task("a", "晨报", "09:00", "daily", true), "每天 09:00"},
      {task("b", "晨报", " 07:30 ", "", true), "每天 07:30"},
      {task("c", "晨报", "  ", "weekdays", true), "工作日"},
      {task("d", "晨报", "18:00", "monthly", true), "monthly 18:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(taskWhen(c.t), c.want) << c.t.id;
}

// The last two cases hold the rules: a waiting hold beats a skipped one stored before it, and
// neither another task's hold nor a status such as "resuming" gives a label.
TEST(TaskLines, PausedRunLabel) {
  struct Case {
    std::vector<workbench::userHold> holds;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{hold("t1", "waiting", "input")}, "等待你回答"},
      {{hold("t1", "waiting", "choice")}, "等待你回答"},
      {{hold("t1", "waiting", "confirm")}, "等待你确认"},
      {{hold("t1", "skipped", "input")}, "已跳过"},
      {{hold("t1", "skipped", "input"), hold("t1", "waiting", "choice")}, "等待你回答"},
      {{hold("t2", "waiting", "input"), hold("t1", "resuming", "input")}, ""},
  };
  for (const Case& c : cases) {
    // A new App for each case keeps the holds of one from reaching the next.
    workbench::App app;
    testing_support::SetHolds(app, c.holds);
    EXPECT_EQ(taskStatus(app, "bot-alpha", "t1"), c.want) << c.holds.size();
  }
}

class Tasks : public ::testing::Test {
 protected:
  // The folder comes first because giveTasks() reads the bot from it, and the tasks are saved
  // before Start() so that the window opens with them. The two clicks leave Alpha's tasks tab
  // showing.
  void SetUp() override {
    testing_support::MakeStandardFolder(w.wb.root());
    store::Task skipped = task("t2", "周报", "18:00", "weekdays", false);
    skipped.lastSkipped = "2025-06-01";
    // The order matters to the tests below: t1 is Tasks[0] and enabled, t2 is Tasks[1], disabled
    // and marked as skipped.
    giveTasks(w.wb.root(), "bot-alpha", {task("t1", "晨报", "09:00", "daily", true), skipped});
    w.Start();
    w.Click("Alpha");
    w.Click("任务");
  }
  std::string stored() { return testing_support::ReadFile(w.wb.root() / "bots/bot-alpha/bot.json"); }
  MainWindow w;
};

TEST_F(Tasks, RowsShowScheduleSkipAndHolds) {
  EXPECT_TRUE(w.Shows("晨报"));
  EXPECT_TRUE(w.Shows("每天 09:00"));
  EXPECT_TRUE(w.Shows("工作日 18:00"));
  EXPECT_TRUE(w.Shows("上次因电脑未开机跳过"));
  EXPECT_FALSE(w.Shows("等待你回答"));
  // The skipped hold is put first, so the row shows the waiting text only if taskStatus() looks
  // past it.
  std::vector<workbench::userHold> shown{hold("t1", "skipped", "input"), hold("t1", "waiting", "input")};
  for (workbench::userHold& h : shown) h.Since = w.app().now();
  testing_support::SetHolds(w.app(), shown);
  w.Draw();
  EXPECT_TRUE(w.Shows("等待你回答"));
  EXPECT_FALSE(w.Shows("已跳过"));

  w.Click("Beta");
  EXPECT_TRUE(w.Shows("还没有例行任务。"));
  // Adding a task only puts a request in the composer's draft; no task is created by the click.
  w.Click("添加任务");
  EXPECT_EQ(w.app().active()->Draft, "帮我创建一个例行任务：");
}

TEST_F(Tasks, SwitchWritesEnabled) {
  // The switch is found by its "启用 " label, and selected mirrors the enabled value it was drawn
  // with.
  ASSERT_TRUE(w.Find("启用 晨报")->selected);
  w.Click("启用 晨报");
  EXPECT_FALSE(w.Find("启用 晨报")->selected);
  EXPECT_FALSE(w.app().configs["bot-alpha"].Tasks[0].enabled);
  const std::string json = stored();
  const size_t at = json.find("\"id\": \"t1\"");
  ASSERT_NE(at, std::string::npos) << json;
  EXPECT_NE(json.find("\"enabled\": false", at), std::string::npos) << json;
}

TEST_F(Tasks, MenuOfADisabledTaskEnablesIt) {
  w.RightClick("周报");
  ASSERT_TRUE(w.app().taskMenu.open);  // the opening press does not close it
  EXPECT_TRUE(w.Has("任务菜单"));
  EXPECT_TRUE(w.Has("启用"));
  EXPECT_FALSE(w.Has("暂停"));
  // The exact label "启用" is the menu entry; the switches carry the task title after it.
  w.Click("启用");
  EXPECT_FALSE(w.app().taskMenu.open);
  EXPECT_TRUE(w.app().configs["bot-alpha"].Tasks[1].enabled);

  // "编辑" asks the bot in the composer; "删除" opens the confirmation with the title.
  w.RightClick("晨报");
  EXPECT_TRUE(w.Has("暂停"));
  w.Click("编辑");
  EXPECT_EQ(w.app().active()->Draft, "编辑例行任务：晨报");
  w.RightClick("晨报");
  w.Click("删除");
  EXPECT_EQ(w.app().dialog, "delete-task");
  EXPECT_TRUE(w.Shows("确定删掉「晨报」吗？"));
  w.Click("提交删除");
  EXPECT_TRUE(w.app().dialog.empty());
  // Only t2 is left once the deletion of t1 is confirmed.
  EXPECT_EQ(w.app().configs["bot-alpha"].Tasks.size(), 1u);
}

TEST_F(Tasks, MenuClosesWhenItsRowGoesOrAnOverlayOpens) {
  w.RightClick("晨报");
  ASSERT_TRUE(w.app().taskMenu.open);
  // The flag is set directly, so it takes a draw for drawTaskMenu() to notice it and close the
  // menu.
  w.app().settingsOpen = true;
  w.Draw();
  EXPECT_FALSE(w.app().taskMenu.open);
  // Cleared before the next right click, or the menu would be closed again for the same reason and
  // the second half would prove nothing.
  w.app().settingsOpen = false;

  w.RightClick("晨报");
  ASSERT_TRUE(w.app().taskMenu.open);
  w.app().detailTab = 1;  // another tab: the row is not drawn
  w.Draw();
  EXPECT_FALSE(w.app().taskMenu.open);
}

}  // namespace
}  // namespace views
