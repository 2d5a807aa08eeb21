// The dialogs headless: the group form's rules, cancel against dismissal, and the texts of the
// confirmations.
#include <gtest/gtest.h>

#include "views/panels.h"
#include "views/view_testing.h"

namespace views {
namespace {

using testing::MainWindow;

TEST(Dialogs, GroupFormNameAndMemberRules) {
  struct Case {
    int bots;
    std::string name;
    int ticked;
    std::string wantError;  // empty: the group is made and the dialog closes
    std::string wantHint;
  } cases[] = {
      {0, "", 0, "请填写名称。", "已选 0 位 · 至少 1 位"},
      {0, "小组", 0, "至少选择一位成员。", "已选 0 位 · 至少 1 位"},
      {3, "小组", 0, "至少选择一位成员。", "已选 0 位 · 至少 1 位"},
      {3, " 小组", 1, "名称不能以空格开头或结尾。", "已选 1 位 · 至少 1 位"},
      {3, "小组", 3, "", "已选 3 位 · 至少 1 位"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.ticked));
    MainWindow w;
    for (int i = 0; i < c.bots; ++i) {
      testing_support::AddBot(w.wb.root(), "bot-" + std::to_string(i), "Bot" + std::to_string(i));
    }
    w.Start();
    w.Click("创建 Bot 或群聊");
    w.Click("创建群聊");
    ASSERT_TRUE(w.Has("创建面板"));
    EXPECT_EQ(w.Shows("还没有可选成员，请先创建 Bot。"), c.bots == 0);
    if (!c.name.empty()) {
      w.Click("群聊名称输入");
      w.Type(c.name);
    }
    for (int i = 0; i < c.ticked; ++i) w.Click("Bot" + std::to_string(i));
    EXPECT_TRUE(w.Shows(c.wantHint));
    w.Click("提交创建群聊");
    EXPECT_EQ(w.app().formError, c.wantError);
    if (c.wantError.empty()) {
      EXPECT_TRUE(w.app().dialog.empty());
      EXPECT_FALSE(w.Has("创建面板"));
    } else {
      EXPECT_EQ(w.app().dialog, "group");
      EXPECT_TRUE(w.Shows(c.wantError));
    }
  }
}

// A create form opens with its name field taking the keys: what is typed straight away is the
// name, each time the form opens again, and Escape still dismisses the form; a click into the role
// text moves the focus there.
TEST(Dialogs, CreateFormsTakeTheNameAsTyped) {
  MainWindow w;
  testing_support::AddBot(w.wb.root(), "bot-0", "Bot0");
  w.Start();
  for (const std::string kind : {"bot", "group"}) {
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(kind + " " + std::to_string(open));
      w.app().openDialog(kind);
      w.Draw();
      ASSERT_TRUE(w.Has("创建面板"));
      w.Type("小助手");
      EXPECT_EQ(w.app().formName, "小助手");
      w.Press(ImGuiKey_Escape);
      EXPECT_TRUE(w.app().dialog.empty());
      ASSERT_FALSE(w.Has("创建面板"));
    }
  }
  w.app().openDialog("bot");
  w.Draw();
  w.Click("角色说明");
  w.Type("写周报");
  EXPECT_EQ(w.app().formName, "");
  EXPECT_EQ(w.app().formInstructions, "写周报");
}

TEST(Dialogs, CancelClearsPendingFieldsDismissalKeepsThem) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();
  auto ask = [&] {
    w.app().pendingBot = "bot-beta";
    w.app().dialog = "delete-bot";
    w.Draw(2);
    ASSERT_TRUE(w.Shows("确定删掉「Beta」吗？"));
  };
  ask();
  w.Click("取消");
  EXPECT_TRUE(w.app().dialog.empty());
  EXPECT_TRUE(w.app().pendingBot.empty());

  ask();
  w.Press(ImGuiKey_Escape);
  EXPECT_TRUE(w.app().dialog.empty());
  EXPECT_FALSE(w.app().dialogShown);
  EXPECT_EQ(w.app().pendingBot, "bot-beta");

  // Confirming deletes the bot and closes the dialog.
  ask();
  w.Click("提交删除");
  EXPECT_TRUE(w.app().dialog.empty());
  EXPECT_EQ(w.app().members.count("bot-beta"), 0u);
}

TEST(Dialogs, ConfirmationTexts) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();
  workbench::App& app = w.app();
  app.members["bot-beta"].Name = "";
  app.pendingBot = "bot-beta";
  EXPECT_EQ(confirmTexts(app, "delete-bot").second, "确定删掉「bot-beta」吗？");
  app.pendingTaskBot = "bot-alpha";
  app.pendingTaskID = "gone";
  EXPECT_EQ(confirmTexts(app, "delete-task"), (std::pair<std::string, std::string>{"删除例行任务", "确定删掉「」吗？"}));
  app.pendingMsgImage = "a.png";
  EXPECT_EQ(confirmTexts(app, "delete-message"),
            (std::pair<std::string, std::string>{"删除图片", "确定删掉这张图片吗？"}));
  app.pendingMsgImage.clear();
  EXPECT_EQ(confirmTexts(app, "delete-message").first, "删除消息");
  app.providerPick = "p-x";
  EXPECT_EQ(confirmTexts(app, "delete-provider").second,
            "确定删掉 p-x 吗？密钥会一起清掉。模型顺序里它的模型也会去掉。");

  // Drawn: the image deletion's title and its buttons.
  app.pendingMsgConv = "dm-bot-alpha";
  app.pendingMsgID = 2;
  app.pendingMsgImage = "a.png";
  app.dialog = "delete-message";
  w.Draw(2);
  EXPECT_TRUE(w.Shows("删除图片"));
  EXPECT_TRUE(w.Has("取消"));
  EXPECT_TRUE(w.Has("提交删除"));
}

}  // namespace
}  // namespace views
