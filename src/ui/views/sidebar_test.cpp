// The sidebar headless over fixture folders: empty and search texts, the member search, the bot
// menu of direct rows, and the account bar's buttons.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "views/view_testing.h"

namespace fs = std::filesystem;

namespace views {
namespace {

using testing::MainWindow;

int RowsBuilt(const MainWindow& w) {
  return int(std::count_if(w.host->Accessibility().begin(), w.host->Accessibility().end(),
                           [](const gui::A11yEntry& e) { return e.label.rfind("会话头像 ", 0) == 0; }));
}

// Group rooms "群 0" .. "群 n-1", each with one line ("第 i 句", the last one's text when given),
// the later ones more recent.
void AddRooms(const fs::path& root, int n, const std::string& lastText = "") {
  for (int i = 0; i < n; ++i) {
    const std::string id = "group-" + std::string(1, char('a' + i / 26)) + std::string(1, char('a' + i % 26)) + "xxxxxx";
    const std::string chat = testing_support::AddThread(root, id, "group", "群 " + std::to_string(i), {"you"},
                                                        testing_support::FixtureTime(i));
    const std::string text = i == n - 1 && !lastText.empty() ? lastText : "第 " + std::to_string(i) + " 句";
    testing_support::AddLine(root, id, chat, i + 1, "you", text, testing_support::FixtureTime(100 + i));
  }
}

// The wheel over the sidebar's newest row until the list is at its end.
void ScrollSidebarToEnd(MainWindow& w, const std::string& newest) {
  const gui::Rect row = w.Find(newest)->box;
  w.MoveTo({row.x + 40, row.y + 20});
  for (int i = 0; i < 10; ++i) {
    w.host->Wheel(-20);
    w.Draw(2);
  }
}

TEST(Sidebar, EmptyFolderAndBlankSearchTexts) {
  MainWindow w;
  w.Start();
  EXPECT_TRUE(w.Shows("还没有 Bot，点击上方的加号创建。"));
  EXPECT_FALSE(w.Shows("没有找到相关会话"));

  // Two blanks are a search all the same, though they match nothing once trimmed.
  w.Click("搜索会话");
  w.Type("  ");
  EXPECT_EQ(w.app().search, "  ");
  EXPECT_TRUE(w.Shows("没有找到相关会话"));
  EXPECT_FALSE(w.Shows("还没有 Bot，点击上方的加号创建。"));
}

TEST(Sidebar, SearchByMemberNameKeepsTheirGroups) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();
  for (const char* row : {"Alpha", "Beta", "团队"}) EXPECT_TRUE(w.Has(row)) << row;
  w.Click("搜索会话");
  w.Type("BETA");
  EXPECT_TRUE(w.Has("Beta"));
  EXPECT_TRUE(w.Has("团队"));  // Beta is a member
  EXPECT_FALSE(w.Has("Alpha"));
}

TEST(Sidebar, RightClickOpensTheBotMenuOnDirectRowsOnly) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();

  w.RightClick("团队");
  EXPECT_FALSE(w.app().botMenu.open);
  EXPECT_FALSE(w.Has("Bot 菜单"));

  const gui::Rect row = w.Find("Beta")->box;
  const gui::Vec2 at{row.x + 40, row.y + 20};
  w.ClickAt(at, 1);
  ASSERT_TRUE(w.app().botMenu.open);
  EXPECT_EQ(w.app().botMenu.convID, "dm-bot-beta");
  EXPECT_EQ(w.app().botMenu.botID, "bot-beta");
  const gui::A11yEntry* menu = w.Find("Bot 菜单");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->box.x, at.x);  // at the pointer
  EXPECT_EQ(menu->box.y, at.y);
  // Beta's chat has lines and nothing is replying: a new chat can be started.
  ASSERT_TRUE(w.Has("新对话"));

  // Opening the settings window closes the menu.
  w.app().settingsOpen = true;
  w.Draw();
  EXPECT_FALSE(w.app().botMenu.open);
  w.app().settingsOpen = false;

  // A press outside closes it too.
  w.ClickAt(at, 1);
  ASSERT_TRUE(w.app().botMenu.open);
  w.ClickAt({row.x + 150, row.y + 400});
  EXPECT_FALSE(w.app().botMenu.open);
}

TEST(Sidebar, BotMenuDeleteOpensTheConfirmationAndNewChatIsGuarded) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();

  // A conversation whose active chat is empty offers no new chat.
  w.app().newChatOn(w.app().conversationByID("dm-bot-beta"), testing_support::FixtureTime(40));
  w.Draw();
  w.RightClick("Beta");
  ASSERT_NE(w.Find("新对话"), nullptr);
  EXPECT_FALSE(w.Find("新对话")->enabled);
  w.Press(ImGuiKey_Escape);
  EXPECT_FALSE(w.app().botMenu.open);
  w.RightClick("Alpha");
  EXPECT_EQ(w.app().botMenu.convID, "dm-bot-alpha");
  const gui::A11yEntry* fresh = nullptr;
  for (const gui::A11yEntry& e : w.host->Accessibility()) {
    if (e.label == "新对话" && e.role == "button" && e.box.x == w.app().botMenu.x + 4) fresh = &e;
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->enabled);

  w.Click("删除 bot");
  EXPECT_FALSE(w.app().botMenu.open);
  EXPECT_EQ(w.app().dialog, "delete-bot");
  EXPECT_EQ(w.app().pendingBot, "bot-alpha");
  EXPECT_TRUE(w.Shows("确定删掉「Alpha」吗？"));

  // A bot no longer known: the entry only closes the menu.
  w.app().closeDialog();
  w.Draw();
  w.RightClick("Beta");
  w.app().members.erase("bot-beta");
  w.Click("删除 bot");
  EXPECT_FALSE(w.app().botMenu.open);
  EXPECT_TRUE(w.app().dialog.empty());
  EXPECT_TRUE(w.app().pendingBot.empty());
}

TEST(Sidebar, CreateMenuAndAccountBarButtons) {
  MainWindow w;
  testing_support::MakeStandardFolder(w.wb.root());
  w.Start();

  w.Click("创建 Bot 或群聊");
  ASSERT_TRUE(w.app().createOpen);
  w.Click("创建群聊");
  EXPECT_FALSE(w.app().createOpen);
  EXPECT_EQ(w.app().dialog, "group");
  w.app().closeDialog();
  w.Draw();
  // It is a menu to the keyboard too.
  w.Click("创建 Bot 或群聊");
  ASSERT_TRUE(w.app().createOpen);
  w.Press(ImGuiKey_DownArrow);
  w.Press(ImGuiKey_Enter);
  EXPECT_FALSE(w.app().createOpen);
  EXPECT_EQ(w.app().dialog, "bot");
  w.app().closeDialog();
  w.Draw();

  // The store and settings buttons each close the other overlay.
  w.app().settingsOpen = true;
  w.app().storeOpen = false;
  w.Draw();
  w.app().settingsOpen = false;
  w.Draw();
  w.Click("扩展商店");
  EXPECT_TRUE(w.app().storeOpen);
  EXPECT_FALSE(w.app().settingsOpen);
  w.app().storeOpen = false;
  w.Draw();
  w.Click("设置");
  EXPECT_TRUE(w.app().settingsOpen);
  EXPECT_FALSE(w.app().storeOpen);
}

}  // namespace
}  // namespace views

namespace views {
namespace {

// A long history: only the rows in view are built, in the same order, and a row's preview is the
// last line cut to what one line shows, made again when that line changes.
TEST(Sidebar, ManyConversationsBuildOnlyTheRowsInViewAndPreviewsFollowTheLastLine) {
  MainWindow w;
  const fs::path root = w.wb.root();
  constexpr int kRooms = 40;
  std::string longText;
  for (int i = 0; i < 4000; ++i) longText += "长文本 line\n";
  AddRooms(root, kRooms, longText);
  w.Start();
  // The thread shows a room from the middle: what is checked below is the sidebar's own text.
  w.app().switchTo("group-auxxxxxx");
  w.Draw(2);

  EXPECT_LT(RowsBuilt(w), 20);
  ASSERT_TRUE(w.Has("群 39"));
  ASSERT_TRUE(w.Has("群 38"));
  EXPECT_FALSE(w.Has("群 0"));
  EXPECT_LT(w.Find("群 39")->box.y, w.Find("群 38")->box.y);  // newest first

  // The long line shows as its first characters on one line.
  const std::string whole = workbench::oneLine(longText);
  const gui::A11yEntry* shown = nullptr;
  for (const gui::A11yEntry& e : w.host->Texts())
    if (e.label.rfind("长文本 line 长文本", 0) == 0) shown = &e;
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(shown->label.ends_with("…"));
  EXPECT_LE(base::utf8::Count(shown->label), workbench::kPreviewChars + 1);
  EXPECT_EQ(whole.rfind(shown->label.substr(0, shown->label.size() - std::string_view("…").size()), 0), 0u);

  // A new last line, and then that line edited: the row shows each.
  workbench::conversation* conv = w.app().conversationByID("group-bnxxxxxx");
  ASSERT_NE(conv, nullptr);
  workbench::message m;
  m.ID = 100;
  m.AuthorID = "you";
  m.Content = "新的一句";
  m.At = testing_support::FixtureTime(500);
  conv->Messages.edit().push_back(m);
  w.Draw();
  EXPECT_TRUE(w.Shows("新的一句"));
  EXPECT_FALSE(w.ShowsPart("长文本"));
  conv->Messages.edit().back().Content = "改过的\n一句";
  w.Draw();
  EXPECT_TRUE(w.Shows("改过的 一句"));

  // Scrolled to the end: the oldest rows are built, the newest are not.
  ScrollSidebarToEnd(w, "群 39");
  EXPECT_TRUE(w.Has("群 0"));
  EXPECT_FALSE(w.Has("群 39"));
  EXPECT_LT(w.Find("群 1")->box.y, w.Find("群 0")->box.y);
  EXPECT_LT(RowsBuilt(w), 20);
  EXPECT_TRUE(w.Shows("第 0 句"));
}

// A search shows its results from the first (the newest), wherever the whole list was scrolled;
// clearing it brings the whole list back where it was left.
TEST(Sidebar, SearchResultsStartAtTheNewestWhereverTheListWasScrolled) {
  MainWindow w;
  const fs::path root = w.wb.root();
  AddRooms(root, 40);
  w.Start();
  ScrollSidebarToEnd(w, "群 39");
  ASSERT_TRUE(w.Has("群 0"));
  ASSERT_FALSE(w.Has("群 39"));

  w.Click("搜索会话");
  w.Type("群 1");  // 群 1 and 群 10 to 群 19: more than the view holds
  ASSERT_TRUE(w.Has("群 19"));
  const float top = w.Find("群 19")->box.y;
  EXPECT_LT(top, w.Find("群 18")->box.y);
  EXPECT_LT(top, w.Find("搜索会话")->box.y + 120);  // the first row under the search field
  EXPECT_FALSE(w.Has("群 1"));

  w.Press(ImGuiKey_A, false, true);
  w.Press(ImGuiKey_Backspace);
  EXPECT_EQ(w.app().search, "");
  EXPECT_TRUE(w.Has("群 0"));
  EXPECT_FALSE(w.Has("群 39"));
}

}  // namespace
}  // namespace views
