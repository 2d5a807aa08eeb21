// The detail panel headless: tabs by conversation kind, the members tab, and the bot identity's
// colour and name writes with their failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "face/face.h"
#include "store/bots.h"
#include "testing/support.h"
#include "theme/theme.h"
#include "views/panels.h"
#include "views/view_testing.h"

namespace views {
namespace {

namespace fs = std::filesystem;
using testing::MainWindow;

store::Bot storedBot(const fs::path& root, const std::string& id) {
  auto b = store::ReadBot(root, id);
  EXPECT_TRUE(b) << b.error().message;
  return b ? *b : store::Bot{};
}

// bot.json made a folder: every later write of the bot fails (also for root, unlike file modes).
std::string breakBotFile(const fs::path& root, const std::string& id) {
  const fs::path file = root / "bots" / id / "bot.json";
  std::string saved = testing_support::ReadFile(file);
  fs::remove(file);
  fs::create_directories(file / "x");
  return saved;
}

void mendBotFile(const fs::path& root, const std::string& id, const std::string& saved) {
  const fs::path file = root / "bots" / id / "bot.json";
  fs::remove_all(file);
  testing_support::WriteFile(file, saved);
}

TEST(Detail, TabsFollowTheConversationKind) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();
  w.Click("Alpha");
  ASSERT_EQ(w.app().activeID, "dm-bot-alpha");
  for (const char* tab : {"任务", "资料库", "配置"}) EXPECT_TRUE(w.Has(tab)) << tab;
  w.Click("配置");
  EXPECT_EQ(w.app().detailTab, 2);
  EXPECT_TRUE(w.Find("配置")->selected);
  EXPECT_TRUE(w.Has("选择模型"));

  // A group has two tabs: the third falls back to its materials.
  w.Click("团队");
  w.Draw();
  EXPECT_EQ(w.app().detailTab, 0);
  EXPECT_FALSE(w.Has("配置"));
  EXPECT_TRUE(w.Find("资料库")->selected);
  EXPECT_TRUE(w.Shows("产物"));

  // Tab 1 of a group is its members; the same index is a bot's materials.
  w.Click("成员");
  EXPECT_TRUE(w.Has("与Alpha私聊"));
  EXPECT_TRUE(w.Has("与Beta私聊"));
  EXPECT_TRUE(w.Has("添加成员"));
  w.Click("Beta");
  EXPECT_EQ(w.app().detailTab, 1);
  EXPECT_TRUE(w.Find("资料库")->selected);

  // The close button hides the panel and its popovers.
  w.app().addMemberOpen = true;
  w.Click("关闭右侧栏");
  EXPECT_FALSE(w.app().detailOpen);
  EXPECT_FALSE(w.app().addMemberOpen);
  EXPECT_FALSE(w.Has("关闭右侧栏"));
}

TEST(Detail, MembersTabRowsRemoveAndAdd) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  testing_support::AddBot(w.wb.root(), "bot-gamma", "Gamma", "rose");
  w.Start();
  w.Click("团队");
  w.Click("成员");

  // "移出" shows only on the hovered row.
  EXPECT_FALSE(w.Has("移出Alpha"));
  w.Hover("与Alpha私聊");
  ASSERT_TRUE(w.Has("移出Alpha"));
  EXPECT_FALSE(w.Has("移出Beta"));
  w.Click("移出Alpha");
  EXPECT_EQ(w.app().dialog, "remove-member");
  EXPECT_EQ(w.app().pendingRemove, "bot-alpha");
  EXPECT_TRUE(w.Shows("确定把 Alpha 移出群聊吗？已经发出的消息会留下来。"));
  w.Click("取消");
  EXPECT_TRUE(w.app().dialog.empty());
  EXPECT_TRUE(w.app().pendingRemove.empty());

  // The popover offers the bots that are not members yet.
  w.Click("添加成员");
  ASSERT_TRUE(w.app().addMemberOpen);
  EXPECT_FALSE(w.Has("添加成员 Alpha"));
  w.Click("添加成员 Gamma");
  EXPECT_FALSE(w.app().addMemberOpen);
  EXPECT_TRUE(w.Has("与Gamma私聊"));
  w.Click("添加成员");
  EXPECT_TRUE(w.Shows("没有可添加的 Bot"));

  // A member row switches to the bot's direct conversation; a bot without one stays put.
  w.Press(ImGuiKey_Escape);
  EXPECT_FALSE(w.app().addMemberOpen);
  w.Click("与Gamma私聊");
  EXPECT_EQ(w.app().activeID, "group-team");
  w.Click("与Alpha私聊");
  EXPECT_EQ(w.app().activeID, "dm-bot-alpha");
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MakeStandardFolder(w.wb.root());
    w.draw = [this](gui::Frame& f) {
      const theme::Palette p = theme::Apply(f, "light");
      gui::Element& root = f.Column().Padding(20);
      root.Add(botIdentity(f, w.app(), "bot-alpha", true, p));
      if (!w.app().panelNotice.empty()) root.Add(f.Text(w.app().panelNotice));
      f.Render(root);
    };
    w.Start();
  }
  MainWindow w{600, 400};
};

TEST_F(Identity, ColourClickWritesTheBotAndAFailedWriteRestoresIt) {
  EXPECT_EQ(storedBot(w.wb.root(), "bot-alpha").Color, "amber");
  w.Click("更换头像");
  ASSERT_TRUE(w.app().colorOpen);
  const gui::A11yEntry* current = nullptr;
  for (const gui::A11yEntry& e : w.host->Accessibility()) {
    if (e.label.rfind("头像颜色 ", 0) == 0 && e.selected) current = &e;
  }
  ASSERT_NE(current, nullptr);  // the bot's own swatch is marked

  const std::string sky = "头像颜色 " + face::SwatchOf("sky").Label;
  w.Click(sky);
  EXPECT_FALSE(w.app().colorOpen);
  EXPECT_EQ(w.app().members["bot-alpha"].Color, "sky");
  EXPECT_EQ(storedBot(w.wb.root(), "bot-alpha").Color, "sky");
  EXPECT_EQ(storedBot(w.wb.root(), "bot-alpha").Instructions, "你是 Alpha。");  // the rest stays

  const std::string saved = breakBotFile(w.wb.root(), "bot-alpha");
  w.Click("更换头像");
  w.Click("头像颜色 " + face::SwatchOf("rose").Label);
  EXPECT_FALSE(w.app().colorOpen);
  EXPECT_EQ(w.app().members["bot-alpha"].Color, "sky");
  EXPECT_EQ(w.app().panelNotice, "没能写入配置目录。");
  EXPECT_TRUE(w.Shows("没能写入配置目录。"));
  mendBotFile(w.wb.root(), "bot-alpha", saved);

  // bot.json takes the colour but the direct chat's record cannot be written: the stored colour
  // is the one the window shows, also after a restart.
  const fs::path thread = w.wb.root() / "threads" / "dm-bot-alpha" / "thread.json";
  const std::string threadSaved = testing_support::ReadFile(thread);
  fs::remove(thread);
  fs::create_directories(thread / "x");
  w.app().panelNotice.clear();
  w.Click("更换头像");
  w.Click("头像颜色 " + face::SwatchOf("rose").Label);
  EXPECT_EQ(w.app().panelNotice, "没能写入配置目录。");
  EXPECT_EQ(w.app().members["bot-alpha"].Color, "sky");
  EXPECT_EQ(storedBot(w.wb.root(), "bot-alpha").Color, "sky");
  fs::remove_all(thread);
  testing_support::WriteFile(thread, threadSaved);
}

TEST_F(Identity, RenameInPlace) {
  struct Case {
    std::string typed;
    std::string wantName;
    std::string wantNotice;
  } cases[] = {
      {"Alpha", "Alpha", ""},           // unchanged: no commit
      {"", "Alpha", "请填写名称。"},
      {" A", "Alpha", "名称不能以空格开头或结尾。"},
      {"小A", "小A", ""},
  };
  for (const Case& c : cases) {
    w.app().panelNotice.clear();
    w.app().nameEdit = workbench::nameEditState{"bot:bot-alpha", w.app().members["bot-alpha"].Name,
                                                w.app().members["bot-alpha"].Name, true};
    w.Draw(2);
    ASSERT_TRUE(w.host->FindLabel("Bot 昵称")) << c.typed;
    w.app().nameEdit->draft = c.typed;
    w.Press(ImGuiKey_Enter);
    EXPECT_FALSE(w.app().nameEdit.has_value()) << c.typed;
    EXPECT_EQ(w.app().members["bot-alpha"].Name, c.wantName) << c.typed;
    EXPECT_EQ(w.app().panelNotice, c.wantNotice) << c.typed;
  }
  EXPECT_EQ(storedBot(w.wb.root(), "bot-alpha").Name, "小A");
  EXPECT_EQ(w.app().conversationByID("dm-bot-alpha")->Name, "小A");

  // Escape leaves the name as it was.
  w.app().nameEdit = workbench::nameEditState{"bot:bot-alpha", "小A", "小A", true};
  w.Draw(2);
  w.app().nameEdit->draft = "别的";
  w.Press(ImGuiKey_Escape);
  EXPECT_FALSE(w.app().nameEdit.has_value());
  EXPECT_EQ(w.app().members["bot-alpha"].Name, "小A");
}

}  // namespace
}  // namespace views
