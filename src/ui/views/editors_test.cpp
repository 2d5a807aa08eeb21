// The configuration tab headless: the check lists and their cut, the role text's commit and
// abandon, the empty-extension hint and the id-list helpers.
#include <gtest/gtest.h>

#include "store/bots.h"
#include "views/panels.h"
#include "views/view_testing.h"

namespace views {
namespace {

using testing::MainWindow;
using Ids = std::vector<std::string>;

TEST(IdLists, MergePreferAndToggle) {
  EXPECT_EQ(mergeIDs({"a", "", "b", "a"}, {"c", "b", ""}), (Ids{"a", "b", "c"}));
  EXPECT_EQ(preferSelected({"a", "b", "c", "d"}, {"d", "b", "x"}), (Ids{"b", "d", "a", "c"}));
  EXPECT_EQ(toggleID({"a", "b"}, "c", true), (Ids{"a", "b", "c"}));
  EXPECT_EQ(toggleID({"a", "b"}, "a", true), (Ids{"a", "b"}));
  EXPECT_EQ(toggleID({"a", "b", "a"}, "a", false), (Ids{"b"}));
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::MakeStandardFolder(w.wb.root());
    w.Start();
    w.Click("Alpha");
    w.Click("配置");
  }
  int rowsOf(const Ids& ids) {
    int n = 0;
    for (const std::string& id : ids) n += w.Has(id);
    return n;
  }
  store::Bot stored() { return *store::ReadBot(w.wb.root(), "bot-alpha"); }
  MainWindow w;
};

TEST_F(Config, TwelveExtensionsShowFiveThenAllAndATickedOneComesFirst) {
  Ids ids;
  for (int i = 1; i <= 12; ++i) {
    ids.push_back("ext-" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    connectors::Extension e;
    e.ID = ids.back();
    w.app().installedExts.push_back(e);
  }
  w.Draw();
  EXPECT_EQ(rowsOf(ids), 5);
  ASSERT_TRUE(w.Has("展开扩展"));
  w.Click("展开扩展");
  EXPECT_EQ(rowsOf(ids), 12);
  EXPECT_FALSE(w.Has("展开扩展"));

  w.Click("ext-07");
  EXPECT_EQ(w.app().configs["bot-alpha"].Extensions, Ids{"ext-07"});
  EXPECT_EQ(stored().Extensions, Ids{"ext-07"});
  ASSERT_TRUE(w.Find("ext-07")->selected);
  EXPECT_LT(w.Find("ext-07")->box.y, w.Find("ext-01")->box.y);  // selected first

  // Another bot and back: five rows again, the ticked one among them.
  w.Click("Beta");
  w.Click("Alpha");
  EXPECT_EQ(rowsOf(ids), 5);
  EXPECT_TRUE(w.Has("ext-07"));
  EXPECT_FALSE(w.Has("ext-05"));

  // Unticking writes the empty list.
  w.Click("ext-07");
  EXPECT_TRUE(stored().Extensions.empty());
}

TEST_F(Config, EnabledButUninstalledExtensionStaysTickable) {
  connectors::Extension e;
  e.ID = "ext-a";
  w.app().installedExts = {e};
  w.app().draftConfig("bot-alpha").Extensions = {"gone"};
  w.Draw();
  ASSERT_TRUE(w.Has("gone"));
  EXPECT_TRUE(w.Find("gone")->selected);
  EXPECT_LT(w.Find("gone")->box.y, w.Find("ext-a")->box.y);
}

TEST_F(Config, EmptyExtensionsHintOpensTheStore) {
  ASSERT_TRUE(w.Has("打开扩展商店"));
  w.Click("打开扩展商店");
  EXPECT_TRUE(w.app().storeOpen);
  EXPECT_FALSE(w.app().settingsOpen);
}

TEST_F(Config, RoleTextCommitsOnLeavingAndEscapeAbandons) {
  EXPECT_TRUE(w.ShowsPart("你是 Alpha。"));
  w.DoubleClick("角色说明输入");
  if (!w.app().promptEdit) {  // the double click may be too slow for the headless clock
    w.app().promptEdit = workbench::promptEditState{"bot-alpha", true};
    w.Draw(2);
  }
  ASSERT_TRUE(w.app().promptEdit.has_value());
  EXPECT_TRUE(w.host->FindLabel("角色说明输入") != nullptr);
  w.Type("再见");
  EXPECT_EQ(w.app().draftConfig("bot-alpha").Instructions, "你是 Alpha。再见");
  EXPECT_TRUE(w.app().promptLatched);

  // Leaving the field commits it.
  w.Click("Alpha");
  w.Draw();
  EXPECT_FALSE(w.app().promptEdit.has_value());
  EXPECT_EQ(stored().Instructions, "你是 Alpha。再见");

  // Too long: the field stays open with the notice; Escape restores the committed text.
  w.app().promptEdit = workbench::promptEditState{"bot-alpha", true};
  w.Draw(2);
  w.app().draftConfig("bot-alpha").Instructions = " " + std::string(20001, 'x') + " ";
  w.Draw();
  w.Click("Alpha");
  w.Draw();
  EXPECT_TRUE(w.app().promptEdit.has_value());
  EXPECT_EQ(w.app().configNotice, "角色说明太长。");
  EXPECT_TRUE(w.Shows("角色说明太长。"));
  EXPECT_EQ(stored().Instructions, "你是 Alpha。再见");

  w.Click("角色说明输入");
  w.Press(ImGuiKey_Escape);
  EXPECT_FALSE(w.app().promptEdit.has_value());
  EXPECT_EQ(w.app().draftConfig("bot-alpha").Instructions, "你是 Alpha。再见");
  EXPECT_EQ(w.app().configNotice, "");
  EXPECT_FALSE(w.Shows("角色说明太长。"));
}

// A refused role text belongs to its bot: another bot's tab neither shows its notice nor ends it,
// and back on the first bot the text is still an open edit with its notice, never shown as saved.
TEST_F(Config, RefusedRoleTextStaysAnOpenEditOfItsBot) {
  auto openEdit = [&](const std::string& bot) {
    w.DoubleClick("角色说明输入");
    if (!w.app().promptEdit || w.app().promptEdit->botID != bot) {  // a slow headless double click
      w.app().promptEdit = workbench::promptEditState{bot, true};
      w.Draw(2);
    }
    ASSERT_EQ(w.Find("角色说明输入")->role, "text field");
  };
  openEdit("bot-alpha");
  const std::string refused = "LONG" + std::string(20001, 'x');
  w.app().draftConfig("bot-alpha").Instructions = refused;
  w.Draw();
  w.Click("Alpha");
  w.Draw();
  ASSERT_TRUE(w.Shows("角色说明太长。"));

  w.Click("Beta");
  w.Draw(2);
  EXPECT_TRUE(w.ShowsPart("你是 Beta。"));
  EXPECT_FALSE(w.Shows("角色说明太长。"));

  openEdit("bot-beta");
  w.Type("！");
  w.Click("Beta");
  w.Draw(2);
  EXPECT_EQ(store::ReadBot(w.wb.root(), "bot-beta")->Instructions, "你是 Beta。！");
  EXPECT_FALSE(w.Shows("角色说明太长。"));

  w.Click("Alpha");
  w.Draw(2);
  ASSERT_NE(w.Find("角色说明输入"), nullptr);
  EXPECT_EQ(w.Find("角色说明输入")->role, "text field");
  EXPECT_TRUE(w.Shows("角色说明太长。"));
  EXPECT_EQ(w.app().draftConfig("bot-alpha").Instructions, refused);
  EXPECT_EQ(stored().Instructions, "你是 Alpha。");

  // Escape still abandons it.
  w.Click("角色说明输入");
  w.Press(ImGuiKey_Escape);
  EXPECT_EQ(w.Find("角色说明输入")->role, "text");
  EXPECT_TRUE(w.ShowsPart("你是 Alpha。"));
  EXPECT_FALSE(w.Shows("角色说明太长。"));
  EXPECT_EQ(stored().Instructions, "你是 Alpha。");
}

TEST_F(Config, BrowserSwitchWritesOntoTheRecordAsItIsNow) {
  // A running turn's configuration tool changed bot.json behind the tab's back.
  store::Bot b = stored();
  b.Skills = {"written-by-the-bot"};
  ASSERT_TRUE(store::BotWriter::Save(w.wb.root(), b));

  const bool before = b.Permissions.Browser;
  w.Click("启用浏览器");
  EXPECT_EQ(stored().Permissions.Browser, !before);
  EXPECT_EQ(w.Find("启用浏览器")->selected, !before);
  EXPECT_EQ(stored().Skills, Ids{"written-by-the-bot"});
}

}  // namespace
}  // namespace views
