#include "store/load.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace store {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Load, ReadModelsKeepsKeyedProviders) {
  TempDir dir;
  auto none = readModels(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The catalog reader does not care about context forms nor about keys.
  WriteFile(dir / "providers.json", R"({"providers": [
    {"id": "acct", "mode": "account", "models": [{"id": "x"}]},
    {"id": "p", "name": "甲", "mode": " byok ", "models": [
      {"id": "m1", "capabilities": []},
      {"id": "m2", "name": "二", "upstreamId": "up-2", "capabilities": ["Image", "x"], "context": 131072}]},
    {"id": "q", "apiKey": "", "models": [{"id": "m3", "contextTokens": "odd"}]}]})");
  auto models = readModels(dir.path());
  ASSERT_TRUE(models) << models.error().message;
  EXPECT_EQ(*models, (std::vector<CatalogModel>{
                         {"p", "甲", "m1", "", "m1", {"chat"}},
                         {"p", "甲", "m2", "二", "up-2", {"image"}},
                         {"q", "", "m3", "", "m3", {"chat"}},
                     }));
  WriteFile(dir / "providers.json", R"({"providers": {}})");
  EXPECT_EQ(readModels(dir.path()).error().message, "providers.json 无法读取。");
}

TEST(Load, WholeFolderAndLastID) {
  TempDir dir;
  const fs::path root = dir.path();
  EXPECT_TRUE(*Empty(root));
  Bot a;
  a.ID = "bot-a";
  ASSERT_TRUE(SaveBot(root, a));
  ASSERT_TRUE(SaveMemory(root, "bot-a", 40, "机器人的记忆"));
  Bot b;
  b.ID = "bot-b";
  ASSERT_TRUE(SaveBot(root, b));
  EXPECT_FALSE(*Empty(root));

  Thread g;
  g.ID = "group-g";
  g.Kind = "group";
  g.Members = {"you", "bot-a", "bot-b"};
  ASSERT_TRUE(SaveThread(root, g));
  ASSERT_TRUE(SaveThreadMemory(root, "group-g", 30, "小组的记忆"));
  Line l;
  l.Author = "you";
  l.Content = "你好";
  l.ID = 70;  // in the first chat, which will not stay active
  ASSERT_TRUE(AppendLine(root, "group-g", l));
  ASSERT_TRUE(CreateChat(root, "group-g", base::Time{}));
  l.ID = 50;
  ASSERT_TRUE(AppendLine(root, "group-g", l));

  // Ignored under bots/: a hidden folder, a link to a folder, a plain file.
  fs::create_directories(root / "bots/.hidden");
  fs::create_symlink(root / "bots/bot-a", root / "bots/bot-link");
  WriteFile(root / "bots/file", "x");

  auto st = Load(root);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(st->Bots.size(), 2u);
  EXPECT_EQ(st->Bots[0].ID, "bot-a");
  EXPECT_EQ(st->Bots[0].Memories.size(), 1u);
  ASSERT_EQ(st->Threads.size(), 1u);
  EXPECT_EQ(st->Threads[0].Chats.size(), 2u);
  EXPECT_EQ(st->LastID, 70);

  ASSERT_TRUE(SaveMemory(root, "bot-b", 90, "更大的编号"));
  EXPECT_EQ(Load(root)->LastID, 90);

  fs::create_directories(root / "bots/bad ");
  EXPECT_EQ(Load(root).error().message, "这个标识不能当作文件夹名称。");
  EXPECT_EQ(Empty(root).error().message, "这个标识不能当作文件夹名称。");
  fs::remove(root / "bots/bad ");
  WriteFile(root / "bots/bot-b/bot.json", "[");
  EXPECT_EQ(Load(root).error().message, "bots/bot-b/bot.json 无法读取。");
  EXPECT_EQ(Load("").error().message, "还没有配置目录。");
}

TEST(Load, ListSkillsFollowsLinks) {
  TempDir dir;
  EXPECT_TRUE(ListSkills(dir.path())->empty());
  fs::create_directories(dir / "skills/own");
  fs::create_directories(dir / "elsewhere/linked");
  fs::create_symlink(dir / "elsewhere/linked", dir / "skills/linked");
  fs::create_symlink(dir / "elsewhere/missing", dir / "skills/dangling");
  WriteFile(dir / "skills/README.md", "x");
  EXPECT_EQ(*ListSkills(dir.path()), (std::vector<std::string>{"linked", "own"}));
  EXPECT_EQ(ListSkills("").error().message, "还没有配置目录。");
}

}  // namespace
}  // namespace store
