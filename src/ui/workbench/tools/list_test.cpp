// The tool list (order, names, descriptions and schemas against a golden file), the history
// search and the mention tool.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "workbench/tools/tools_testing.h"

namespace workbench::tools {
namespace {

using namespace testing;

std::string goldenPath() { return std::string(KOLVANE_SOURCE_DIR) + "/src/ui/workbench/tools/testdata/tool_list.json"; }

// The list as JSON, with the temporary data folder written as "<root>".
std::string dumpList(const toolList& list, const std::string& root) {
  base::Json out = base::Json::array();
  for (const auto& t : list) {
    auto info = t->Info();
    out.push_back({{"name", info.name}, {"description", info.description}, {"parameters", info.parameters}});
  }
  std::string text = base::MarshalUTF8(out, 2);
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return text + "\n";
}

class ToolList : public ToolsFixture {};

TEST_F(ToolList, GroupBotWithBrowserMatchesTheGoldenList) {
  Open();
  app().configs["bot-alpha"].Permissions.Browser = true;
  app().conversationByID("group-team")->SharedDir = "/srv/团队共享";
  auto box = std::make_shared<mentionBox>();
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("group-team"), box);
  ASSERT_TRUE(list) << list.error().message;
  std::string got = dumpList(*list, h.root().string());
  if (std::getenv("KOLVANE_UPDATE_GOLDEN")) {
    std::ofstream(goldenPath()) << got;
  }
  std::ifstream in(goldenPath());
  std::stringstream want;
  want << in.rdbuf();
  // Compared whole; on a difference, KOLVANE_UPDATE_GOLDEN=1 rewrites the file for review.
  EXPECT_TRUE(got == want.str()) << "the tool list differs from " << goldenPath();
}

TEST_F(ToolList, SizeFollowsBrowserPermissionAndGroup) {
  Open();
  struct row {
    bool browser;
    const char* conv;
    size_t count;
    const char* last;
  };
  for (const row& r : {row{false, "dm-bot-alpha", 10, "generate_video"}, row{false, "group-team", 11, "mention_member"},
                       row{true, "dm-bot-alpha", 15, "browser_screenshot"}, row{true, "group-team", 16, "mention_member"}}) {
    app().configs["bot-alpha"].Permissions.Browser = r.browser;
    auto list = builtinTools(app(), "bot-alpha", app().conversationByID(r.conv), std::make_shared<mentionBox>());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), r.count) << r.conv << " browser " << r.browser;
    EXPECT_EQ(list->back()->Info().name, r.last);
  }
  // No other permission changes the list.
  app().configs["bot-alpha"].Permissions = store::DefaultPermissions();
  app().configs["bot-alpha"].Permissions.Network = true;
  app().configs["bot-alpha"].Permissions.Commands = "on";
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 10u);
}

TEST_F(ToolList, WorkspaceListInTheDescriptions) {
  EXPECT_EQ(workspaceList({}), "还没有工作区");
  EXPECT_EQ(workspaceList({"/a", "/b"}), "/a、/b");
  Open();
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("dm-bot-alpha"), nullptr);
  ASSERT_TRUE(list);
  std::string own = (h.root() / "bots" / "bot-alpha" / "workspace").string();
  EXPECT_EQ(Find(*list, "run_command")->Info().description,
            "在这位 Bot 的工作区里执行一条命令，并返回输出。当前目录：" + own + "。");
  // Without a workspace the descriptions say so.
  auto none = fileTools("", {}, false, nullptr);
  EXPECT_NE(none[0]->Info().description.find("相对路径从这里算起：还没有工作区。"), std::string::npos);
}

TEST_F(ToolList, BadIDFailsTheWholeList) {
  Open();
  auto list = builtinTools(app(), "../escape", nullptr, nullptr);
  EXPECT_FALSE(list);
}

// ---- search_history ------------------------------------------------------------------------------

// Lines whose texts live in store.
std::vector<historyLine> sampleLines(int n, std::vector<std::string>& store) {
  store.clear();
  store.reserve(n);
  for (int i = 0; i < n; ++i) store.push_back("第 " + std::to_string(i) + " 条 ABC");
  std::vector<historyLine> out;
  for (const auto& text : store) out.push_back({"团队", "周会", "Alpha", text});
  return out;
}

size_t entries(const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; }

TEST(SearchHistory, QueryLimitAndForm) {
  std::vector<std::string> texts;
  auto all = sampleLines(30, texts);
  struct row {
    const char* query;
    int64_t limit;
    std::string want;  // exact text, or empty to check the count only
    size_t count;
  };
  for (const row& r : {
           row{"", 5, "要写查找的词。", 1},
           row{"  \t ", 5, "要写查找的词。", 1},
           row{"abc", 0, "", 8},
           row{"abc", -3, "", 8},
           row{"abc", 3, "", 3},
           row{"abc", 50, "", 20},
           row{"第 0 条", 0, "团队 · 周会 · Alpha：第 0 条 ABC", 1},
           row{"周会", 8, "没有找到和这个词有关的发言。", 1},  // titles are not searched
           row{"alpha", 1, "团队 · 周会 · Alpha：第 0 条 ABC", 1},  // the author is
       }) {
    std::string got = searchHistory(all, r.query, r.limit);
    if (!r.want.empty()) EXPECT_EQ(got, r.want) << r.query;
    EXPECT_EQ(entries(got), r.count) << r.query << " " << r.limit;
  }
  // The earliest matches come first.
  std::string three = searchHistory(all, "ABC", 3);
  EXPECT_EQ(three, "团队 · 周会 · Alpha：第 0 条 ABC\n团队 · 周会 · Alpha：第 1 条 ABC\n团队 · 周会 · Alpha：第 2 条 ABC");
  // A blank title leaves the chat out of the label; newlines of a line stay.
  std::vector<historyLine> plain{{"Alpha", "  ", "你", "一\n二"}};
  EXPECT_EQ(searchHistory(plain, "二", 0), "Alpha · 你：一\n二");
}

TEST_F(ToolList, SnapshotSeesOwnRoomsAndUnsavedLinesOnly) {
  Open();
  // A line only in the working copy of Alpha's chat (not stored yet).
  auto* alpha = app().conversationByID("dm-bot-alpha");
  message m;
  m.ID = 99;
  m.AuthorID = "you";
  m.Content = "暗号 蓝莓";
  alpha->Messages.edit().push_back(m);
  auto snap = historySnapshot(app());
  EXPECT_EQ(searchHistory(snap->of("bot-alpha"), "蓝莓", 0), "Alpha · 你好 · 你：暗号 蓝莓");
  // Beta's direct room is not Alpha's, though the user's line there matches.
  EXPECT_EQ(searchHistory(snap->of("bot-alpha"), "早", 0), "没有找到和这个词有关的发言。");
  EXPECT_NE(searchHistory(snap->of("bot-beta"), "早", 0).find("Beta · 早 · 你：早"), std::string::npos);
  // Both are in the group.
  for (const char* bot : {"bot-alpha", "bot-beta"})
    EXPECT_NE(searchHistory(snap->of(bot), "大家好", 0).find("团队"), std::string::npos) << bot;
}

TEST_F(ToolList, LaterSnapshotsShareUnchangedChats) {
  Open();
  auto first = historySnapshot(app());
  // Even the first snapshot copies no text: its lines share the bytes of the chat's lines.
  const auto* dm = app().conversationByID("dm-bot-alpha");
  ASSERT_NE(dm, nullptr);
  ASSERT_FALSE(dm->Messages.empty());
  bool shared = false;
  for (const auto& room : first->rooms)
    for (const auto& chat : room.chats)
      for (const auto& e : *chat.lines) shared = shared || e.content.data() == dm->Messages.back().Content.data();
  EXPECT_TRUE(shared);
  auto second = historySnapshot(app());
  ASSERT_EQ(first->rooms.size(), second->rooms.size());
  for (size_t r = 0; r < first->rooms.size(); ++r)
    for (size_t c = 0; c < first->rooms[r].chats.size(); ++c)
      EXPECT_EQ(first->rooms[r].chats[c].lines, second->rooms[r].chats[c].lines);
  // A chat that grew gets a list of its own with the new line; the earlier snapshot keeps its own.
  auto* alpha = app().conversationByID("dm-bot-alpha");
  message m;
  m.ID = 500;
  m.AuthorID = "bot-alpha";
  m.Content = "新的一行";
  alpha->Messages.edit().push_back(m);
  auto third = historySnapshot(app());
  EXPECT_EQ(searchHistory(second->of("bot-alpha"), "新的一行", 0), "没有找到和这个词有关的发言。");
  EXPECT_EQ(searchHistory(third->of("bot-alpha"), "新的一行", 0), "Alpha · 你好 · Alpha：新的一行");
  // A renamed bot reads under its new name in the next snapshot.
  app().members["bot-alpha"].Name = "阿尔法";
  EXPECT_EQ(searchHistory(historySnapshot(app())->of("bot-alpha"), "新的一行", 0), "Alpha · 你好 · 阿尔法：新的一行");
}

TEST_F(ToolList, RoutedCandidatesShareOneSnapshot) {
  Open();
  auto* team = app().conversationByID("group-team");
  auto box = std::make_shared<mentionBox>();
  auto first = builtinTools(app(), "bot-alpha", team, box);
  ASSERT_TRUE(first);
  // A line that arrives between two candidates of the same turn is in neither's snapshot.
  message m;
  m.ID = 77;
  m.AuthorID = "you";
  m.Content = "后来的 樱桃";
  team->Messages.edit().push_back(m);
  auto second = builtinTools(app(), "bot-beta", team, box);
  ASSERT_TRUE(second);
  auto r = Call(Find(*second, "search_history"), {{"query", "樱桃"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "没有找到和这个词有关的发言。");
  // The next turn has a new box and sees it.
  auto next = builtinTools(app(), "bot-beta", team, std::make_shared<mentionBox>());
  ASSERT_TRUE(next);
  auto r2 = Call(Find(*next, "search_history"), {{"query", "樱桃"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "团队 · 大家好 · 你：后来的 樱桃");
}

TEST_F(ToolList, SearchThroughATurnOfTheFakeProvider) {
  FakeProvider fake;
  Keyed(fake);
  fake.PushChat(toolCallReply("search_history", {{"query", "在的"}, {"limit", 2}}));
  fake.PushChat(textReply("找到了"));
  Open();
  Send("dm-bot-alpha", "找一下");
  ASSERT_TRUE(RunUntilIdle());
  auto logs = Logs("dm-bot-alpha", "bot-alpha");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Name, "search_history");
  EXPECT_EQ(logs[0].Result, "团队 · 大家好 · Beta：在的");
  // The request offered the ten tools in order.
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  auto body = base::ParseJSON(reqs[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> names;
  for (const auto& t : (*body)["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"search_history", "update_config", "install_mcp", "artifacts", "read_file",
                                             "write_file", "run_command", "ask_user", "generate_image",
                                             "generate_video"}));
}

// ---- mention_member ------------------------------------------------------------------------------

TEST_F(ToolList, MentionMember) {
  Open();
  auto box = std::make_shared<mentionBox>();
  auto list = builtinTools(app(), "bot-alpha", app().conversationByID("group-team"), box);
  ASSERT_TRUE(list);
  auto mention = Find(*list, "mention_member");
  ASSERT_TRUE(mention);
  EXPECT_NE(mention->Info().description.find("当前成员：Alpha、Beta"), std::string::npos);
  struct row {
    const char* name;
    const char* want;
  };
  for (const row& r : {row{"  ", "要写成员的名字。"}, row{"Alpha", "不能点自己。"}, row{"你", "群里没有这位成员。"},
                       row{"beta", "群里没有这位成员。"}, row{" Beta ", "已请Beta在你之后发言。"},
                       row{"Beta", "已请Beta在你之后发言。"}}) {
    auto r2 = Call(mention, {{"name", r.name}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, r.want) << r.name;
  }
  EXPECT_EQ(box->take(), (std::vector<std::string>{"Beta", "Beta"}));
}

}  // namespace
}  // namespace workbench::tools
