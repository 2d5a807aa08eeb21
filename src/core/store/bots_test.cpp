/*
 * Runs the bot store against real files in a temporary folder and checks both results and disk
 * content. A test lays out bots/ (and threads/ where needed), calls the store, then compares the
 * returned record, the exact file bytes or a whole folder tree. Tree comparisons go through
 * snapshot, so "nothing changed" becomes one map comparison. Error texts are compared literally,
 * so rewording a message in the store breaks tests here. DeleteBotTest adds a shared layout of
 * bots, conversations and links that its tests then damage in different ways.
 */
#include "store/bots.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
#include "store/disk.h"
#include "store/settings.h"
#include "testing/support.h"

namespace store {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Every entry under a folder (links not followed) with its kind and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as "dir" and a swapped link would go unnoticed. The iterator itself
    // does not descend into linked folders by default.
    if (it->is_symlink())
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = ReadFile(it->path());
  }
  return out;
}

TEST(Bots, SaveWritesEveryKeyAndReadsBack) {
  TempDir dir;
  Bot b;
  b.ID = "bot-abcdefgh";
  b.Name = "助手 <a&b>";
  b.Chat = {"p", " "};  // empty by the ref rule: not written
  ASSERT_TRUE(BotWriter::Save(dir.path(), b));
  EXPECT_TRUE(fs::is_directory(dir / "bots/bot-abcdefgh/workspace"));
  // The literal fixes the key order, the two-space indent, the closing newline and that <, & and >
  // stay unescaped. "extensions" and "chat" are missing because both are empty here, while the
  // other empty lists are written as [].
  EXPECT_EQ(ReadFile(dir / "bots/bot-abcdefgh/bot.json"), R"({
  "name": "助手 <a&b>",
  "description": "",
  "color": "",
  "prompt": "",
  "provider": "",
  "model": "",
  "allowed": [],
  "skills": [],
  "mcp": [],
  "tasks": [],
  "permissions": {
    "workspace": "",
    "browser": false,
    "commands": "off",
    "network": false
  },
  "roles": {
    "fallback": {},
    "vision": {},
    "image": {}
  }
}
)");
  b.Extensions = {"ext-1"};
  b.Chat = {" p", "m "};  // written unchanged
  b.Permissions.Commands = "";
  b.Roles.Image = {"p", "img"};
  ASSERT_TRUE(BotWriter::Save(dir.path(), b));
  auto back = ReadBot(dir.path(), "bot-abcdefgh");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Name, b.Name);
  EXPECT_EQ(back->Extensions, b.Extensions);
  EXPECT_EQ(back->Chat, (ModelRef{" p", "m "}));
  // The empty value set above comes back as "off", so callers comparing records after a round trip
  // must expect that one field to differ.
  EXPECT_EQ(back->Permissions.Commands, "off");
  EXPECT_EQ(back->Roles, b.Roles);

  EXPECT_EQ(ReadBot(dir.path(), "../x").error().message, "这个标识不能当作文件夹名称。");
  EXPECT_EQ(ReadBot("", "bot-a").error().message, "还没有配置目录。");
  EXPECT_EQ(ReadBot(dir.path(), "bot-missing").error().message, "bots/bot-missing/bot.json 无法读取。");
  // The slash would make the id a path of two folders, so saving has to refuse it just as reading
  // refuses "../x".
  b.ID = "a/b";
  EXPECT_EQ(BotWriter::Save(dir.path(), b).error().message, "这个标识不能当作文件夹名称。");
}

TEST(Bots, PresentKeysWinOverOlderFiles) {
  TempDir dir;
  const fs::path bot = dir / "bots/bot-x";
  WriteFile(bot / "skills.json", R"({"ids": ["old-skill"]})");
  WriteFile(bot / "mcp.json", R"({"ids": ["old-mcp"]})");
  WriteFile(bot / "model.json", R"({"provider": "lp", "model": "lm", "allowed": ["la"]})");
  WriteFile(bot / "prompt.md", "旧的说明\n\n");
  WriteFile(bot / "permissions.json", R"({"commands": "ask"})");

  // Three cases in one record: an empty list counts as present and shuts out old-skill, null
  // counts as absent and lets old-mcp in, and "provider" alone shuts out the whole of model.json,
  // so Model stays empty instead of becoming "lm".
  WriteFile(bot / "bot.json", R"({"skills": [], "mcp": null, "provider": "p", "allowed": ["own"], "prompt": "",
    "permissions": {"commands": ""}})");
  auto b = ReadBot(dir.path(), "bot-x");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE(b->Skills.empty());
  EXPECT_EQ(b->MCP, std::vector<std::string>{"old-mcp"});
  EXPECT_EQ(b->Provider, "p");
  EXPECT_EQ(b->Model, "");
  EXPECT_EQ(b->Allowed, std::vector<std::string>{"own"});
  EXPECT_EQ(b->Instructions, "");
  EXPECT_EQ(b->Permissions.Commands, "off");

  // With neither "provider" nor "model" in bot.json, model.json supplies its three values
  // together. That is why the record's own allowed list gives way to "la" here although the key is
  // present.
  WriteFile(bot / "bot.json", R"({"allowed": ["own"]})");
  b = ReadBot(dir.path(), "bot-x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Skills, std::vector<std::string>{"old-skill"});
  EXPECT_EQ(b->Provider, "lp");
  EXPECT_EQ(b->Model, "lm");
  EXPECT_EQ(b->Allowed, std::vector<std::string>{"la"});
  // The older file ends in two newlines and one is taken off, so exactly one remains.
  EXPECT_EQ(b->Instructions, "旧的说明\n");
  EXPECT_EQ(b->Permissions.Commands, "ask");

  // The record has no "skills" key at this point, so the older file is needed, and its damage
  // fails the read under that file's own name rather than bot.json's.
  WriteFile(bot / "skills.json", "{broken");
  EXPECT_EQ(ReadBot(dir.path(), "bot-x").error().message, "bots/bot-x/skills.json 无法读取。");
  // The broken file is removed first, so the next error can only come from the wrong type of
  // "name".
  fs::remove(bot / "skills.json");
  WriteFile(bot / "bot.json", R"({"name": 5})");
  EXPECT_EQ(ReadBot(dir.path(), "bot-x").error().message, "bots/bot-x/bot.json 无法读取。");
}

TEST(Bots, MigrateOlderLayout) {
  TempDir dir;
  const fs::path bot = dir / "bots/bot-oldstyle";
  // The unknown key "extra" is not in the expected result below: the rewrite keeps only the keys
  // the record knows.
  WriteFile(bot / "bot.json", R"({"name": "老助手", "color": "blue", "extra": true})");
  WriteFile(bot / "prompt.md", "你好，\n请简短回答。\n");
  WriteFile(bot / "model.json", R"({"provider": "p", "model": "m", "allowed": ["m", "n"]})");
  WriteFile(bot / "skills.json", R"({"ids": ["pdf"]})");
  WriteFile(bot / "mcp.json", R"({"ids": []})");
  WriteFile(bot / "permissions.json", R"({"workspace": "rw", "browser": true, "commands": "", "network": true})");
  // The file's stem becomes a heading in memory.md, so 2.md turns into "# 2", a blank line and its
  // text. The .txt beside it adds nothing to memory.md.
  WriteFile(bot / "memory/2.md", "第二条\n");
  WriteFile(bot / "memory/notes.txt", "ignored");
  // A bot already in the current layout only gets its workspace.
  WriteFile(dir / "bots/bot-current/bot.json", R"({"name": "新"})");

  ASSERT_TRUE(MigrateBots(dir.path()));
  EXPECT_EQ(ReadFile(bot / "bot.json"), R"({
  "name": "老助手",
  "description": "",
  "color": "blue",
  "prompt": "你好，\n请简短回答。",
  "provider": "p",
  "model": "m",
  "allowed": [
    "m",
    "n"
  ],
  "skills": [
    "pdf"
  ],
  "mcp": [],
  "tasks": [],
  "permissions": {
    "workspace": "rw",
    "browser": true,
    "commands": "off",
    "network": true
  },
  "roles": {
    "fallback": {},
    "vision": {},
    "image": {}
  }
}
)");
  EXPECT_EQ(ReadFile(bot / "memory.md"), "# 2\n\n第二条\n");
  auto after = snapshot(bot);
  // The comparison is of the complete folder, so it also proves that the five older files and the
  // memory folder, including notes.txt, are gone.
  EXPECT_EQ(after, (std::map<std::string, std::string>{
                       {"bot.json", ReadFile(bot / "bot.json")},
                       {"memory.md", "# 2\n\n第二条\n"},
                       {"workspace", "dir"},
                   }));
  // A record already in the current layout keeps its bytes. It is not rewritten with the missing
  // keys filled in, so a start-up does not touch it needlessly.
  EXPECT_EQ(ReadFile(dir / "bots/bot-current/bot.json"), R"({"name": "新"})");
  EXPECT_TRUE(fs::is_directory(dir / "bots/bot-current/workspace"));
  // A second run changes nothing.
  auto all = snapshot(dir.path());
  ASSERT_TRUE(MigrateBots(dir.path()));
  EXPECT_EQ(snapshot(dir.path()), all);

  // The trailing space makes the name an invalid id. One such folder gives the whole run an error
  // instead of being passed over.
  fs::create_directories(dir / "bots/bad ");
  EXPECT_EQ(MigrateBots(dir.path()).error().message, "这个标识不能当作文件夹名称。");
}

TEST(Bots, RemoveBot) {
  TempDir dir;
  WriteFile(dir / "outside/keep.txt", "keep");
  WriteFile(dir / "bots/bot-r/bot.json", "{}");
  // The link leads out of the bot folder. Removal has to delete the link itself, and keep.txt
  // shows whether it went through it instead.
  fs::create_symlink(dir / "outside", dir / "bots/bot-r/link");
  ASSERT_TRUE(RemoveBot(dir.path(), "bot-r"));
  EXPECT_FALSE(fs::exists(dir / "bots/bot-r"));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
  EXPECT_TRUE(RemoveBot(dir.path(), "bot-r"));  // already gone
  EXPECT_EQ(RemoveBot(dir.path(), "..").error().message, "这个标识不能当作文件夹名称。");
}

// A bot folder swapped for a link after the load is refused by every reader and writer, and the
// files it points to stay as they were.
TEST(Bots, ALinkedBotFolderIsNeitherReadNorWritten) {
  TempDir dir;
  Bot b;
  b.ID = "bot-x";
  b.Name = "甲";
  ASSERT_TRUE(BotWriter::Save(dir.path(), b));
  fs::create_directories(dir / "outside");
  // The real folder moves away intact and a link takes its place, so the record behind the link is
  // still valid. Only the rule against links can make the calls below fail.
  fs::rename(dir / "bots/bot-x", dir / "outside/bot-x");
  fs::create_symlink(dir / "outside/bot-x", dir / "bots/bot-x");
  const auto before = snapshot(dir / "outside");

  const std::string broken = "bots/bot-x/bot.json 无法读取。";
  EXPECT_EQ(ReadBot(dir.path(), "bot-x").error().message, broken);
  auto updated = BotWriter::Update(dir.path(), "bot-x", [](Bot& bot) {
    bot.Name = "乙";
    return base::Ok();
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, broken);
  b.Name = "丙";
  auto saved = BotWriter::Save(dir.path(), b);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, broken);
  EXPECT_EQ(snapshot(dir / "outside"), before);
  // Save must not replace the link with a new folder either, which the snapshot of the target
  // alone would not show.
  EXPECT_TRUE(fs::is_symlink(dir / "bots/bot-x"));
}

// Whatever stands where a bot record should be, the message is the store's read error of the
// record, never a system message with the folder's absolute path.
TEST(Bots, ARecordThatIsNoFileGivesTheStoreMessage) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& bot)> spoil;
  };
  const std::vector<Case> cases = {
      {"bot.json is a folder", [](const fs::path& bot) {
         fs::remove(bot / "bot.json");
         // The child x makes the folder non-empty, so it cannot be cleared away by a plain remove
         // of an empty folder.
         fs::create_directories(bot / "bot.json/x");
       }},
      {"bot.json is a link", [](const fs::path& bot) {
         // The link points to a good record in the same bot folder, so a refusal comes from the
         // link itself and not from missing or damaged content.
         fs::rename(bot / "bot.json", bot / "real.json");
         fs::create_symlink("real.json", bot / "bot.json");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Bot b;
    b.ID = "bot-x";
    ASSERT_TRUE(BotWriter::Save(dir.path(), b));
    c.spoil(dir / "bots/bot-x");
    const std::string broken = "bots/bot-x/bot.json 无法读取。";
    EXPECT_EQ(ReadBot(dir.path(), "bot-x").error().message, broken) << c.what;
    auto updated = BotWriter::Update(dir.path(), "bot-x", [](Bot&) { return base::Ok(); });
    // The word "ok" stands for success, so an unexpected success shows up as a text mismatch with
    // the case name instead of asking a good result for its error.
    EXPECT_EQ(updated ? "ok" : updated.error().message, broken) << c.what;
    auto saved = BotWriter::Save(dir.path(), b);
    EXPECT_EQ(saved ? "ok" : saved.error().message, broken) << c.what;
  }
}

// Writers on several threads, each changing its own part through Update: no change is lost.
TEST(Bots, ConcurrentUpdatesKeepEveryChange) {
  TempDir dir;
  Bot b;
  b.ID = "bot-x";
  ASSERT_TRUE(BotWriter::Save(dir.path(), b));
  constexpr int kRounds = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      // Another spelling of the same folder shares the lock.
      fs::path root = w == 2 ? dir / "." : dir.path();
      // Writer 0 fills Skills while writers 1 and 2 both fill Extensions. The two lists therefore
      // meet in one record, and two writers also compete for the same list.
      for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(BotWriter::Update(root, "bot-x", [&](Bot& bot) {
          (w == 0 ? bot.Skills : bot.Extensions).push_back(std::to_string(w) + "-" + std::to_string(i));
          return base::Ok();
        }));
    });
  for (auto& t : writers) t.join();
  auto back = ReadBot(dir.path(), "bot-x");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Skills.size(), size_t(kRounds));
  // Two writers times 40 rounds gives 80 entries. An update that put back a stale copy would leave
  // the count short.
  EXPECT_EQ(back->Extensions.size(), size_t(2 * kRounds));
}

// Shared layout for deleting bot-a: two direct conversations with it, one with bot-b, a group
// holding both bots and a group without bot-a. SetUp builds it anew for each test, and a test then
// damages one part before calling DeleteBot.
class DeleteBotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "outside/keep.txt", "keep");
    WriteFile(dir / "bots/bot-a/bot.json", R"({"name": "甲"})");
    // Both this link and the one in dm-bot-a/shared lead to outside/, so deleting a bot or a
    // conversation must stop at the link.
    fs::create_symlink(dir / "outside", dir / "bots/bot-a/workspace");
    WriteFile(dir / "bots/bot-b/bot.json", R"({"name": "乙"})");
    thread("dm-bot-a", "direct", R"(["you", "bot-a"])");
    fs::create_symlink(dir / "outside", dir / "threads/dm-bot-a/shared");
    thread("dm-bot-b", "direct", R"(["you", "bot-b"])");
    // The folder name does not contain the bot's id, so this conversation is found only by its
    // kind and members.
    thread("dm-old", "direct", R"(["you", "bot-a"])");
    // bot-a is listed twice on purpose: taking out just the first match would leave it a member.
    thread("group-x", "group", R"(["you", "bot-a", "bot-b", "bot-a"])");
    WriteFile(dir / "threads/group-x/private/bot-a.jsonl", "{}\n");
    WriteFile(dir / "threads/group-x/private/bot-b.jsonl", "{}\n");
    WriteFile(dir / "threads/group-x/chats/chat-1/transcript.jsonl", R"({"id":1,"author":"bot-a"})" "\n");
    thread("group-y", "group", R"(["you", "bot-b"])");
    WriteFile(dir / "settings.json", R"({"activeThread": "dm-bot-a", "other": 1})");
  }
  void thread(const std::string& id, const std::string& kind, const std::string& members) {
    // The arguments are spliced in unescaped, so members must already be JSON text and the id and
    // kind must need no escaping.
    WriteFile(dir / "threads" / id / "thread.json",
              R"({"id": ")" + id + R"(", "title": "T", "kind": ")" + kind + R"(", "members": )" + members +
                  R"(, "openedAt": "2026-01-01T00:00:00Z", "activeChat": "chat-1"})");
  }
  TempDir dir;
};

TEST_F(DeleteBotTest, RemovesTracesAndLeavesTheRest) {
  auto before = snapshot(dir.path());
  ASSERT_TRUE(DeleteBot(dir.path(), "bot-a"));
  EXPECT_FALSE(fs::exists(dir / "threads/dm-bot-a"));
  EXPECT_FALSE(fs::exists(dir / "threads/dm-old"));
  EXPECT_FALSE(fs::exists(dir / "bots/bot-a"));
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "threads/group-x/private/bot-a.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "threads/group-x/private/bot-b.jsonl"));
  std::string group = ReadFile(dir / "threads/group-x/thread.json");
  EXPECT_NE(group.find("\"members\": [\n    \"you\",\n    \"bot-b\"\n  ]"), std::string::npos) << group;
  EXPECT_EQ(ReadFile(dir / "threads/dm-bot-b/thread.json"), before["threads/dm-bot-b/thread.json"]);
  EXPECT_EQ(ReadFile(dir / "threads/group-y/thread.json"), before["threads/group-y/thread.json"]);
  // The group's transcript still holds a line by bot-a. Deletion takes away membership and the
  // tool log, not what was said.
  EXPECT_EQ(ReadFile(dir / "threads/group-x/chats/chat-1/transcript.jsonl"),
            before["threads/group-x/chats/chat-1/transcript.jsonl"]);
  auto settings = readSettings(dir.path());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ActiveThread, "");
  EXPECT_NE(ReadFile(dir / "settings.json").find("\"other\": 1"), std::string::npos);
  // Folders set aside during the deletion carry this prefix, so none may be left after success.
  for (const auto& [rel, _] : snapshot(dir.path())) EXPECT_EQ(rel.find(kRemovingPrefix), std::string::npos) << rel;
}

TEST_F(DeleteBotTest, UnreadableThreadChangesNothing) {
  // bot-a is not a member of group-y, yet its damaged record stops the deletion, because
  // membership cannot be known before the record is read.
  WriteFile(dir / "threads/group-y/thread.json", "{not json");
  auto before = snapshot(dir.path());
  auto s = DeleteBot(dir.path(), "bot-a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "threads/group-y/thread.json 无法读取。");
  EXPECT_EQ(snapshot(dir.path()), before);
  fs::remove(dir / "threads/group-y/thread.json");
  EXPECT_EQ(DeleteBot(dir.path(), "bot-a").error().message, "threads/group-y/thread.json 无法读取。");
}

TEST_F(DeleteBotTest, FailurePartWayUndoesEverything) {
  // The tool log of the group cannot be examined: a plain file stands where its folder should be.
  fs::remove_all(dir / "threads/group-x/private");
  // A path below a plain file fails with a "not a directory" error rather than "not found", so it
  // cannot pass for a missing tool log.
  WriteFile(dir / "threads/group-x/private", "not a folder");
  auto before = snapshot(dir.path());
  ASSERT_FALSE(DeleteBot(dir.path(), "bot-a"));
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace store
