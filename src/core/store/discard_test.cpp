/*
 * Runs DiscardThread on temporary folders and pins what it removes, what it leaves alone and the
 * message for each kind of refused input.
 */
#include "store/discard.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace store {
namespace {

namespace fs = std::filesystem;

TEST(DiscardThread, RemovesTheFolderAndNothingBeyondIt) {
  testing_support::TempDir dir;
  testing_support::TempDir outside;
  testing_support::WriteFile(outside / "keep.txt", "x");
  fs::create_directories(dir / "threads/dm-bot-x/chats/chat-abcdefgh");
  testing_support::WriteFile(dir / "threads/dm-bot-x/chats/chat-abcdefgh/chat.json", "{}");
  // If removal followed this link, keep.txt in the other temporary folder would disappear as well.
  fs::create_directory_symlink(outside.path(), dir / "threads/dm-bot-x/link");
  ASSERT_TRUE(DiscardThread(dir.path(), "dm-bot-x"));
  EXPECT_FALSE(fs::exists(dir / "threads/dm-bot-x"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "threads"));
  EXPECT_TRUE(DiscardThread(dir.path(), "dm-bot-x"));  // already gone
}

TEST(DiscardThread, RefusesBadInput) {
  testing_support::TempDir dir;
  // The ID is valid here, so the message can only come from the root check.
  EXPECT_EQ(DiscardThread("", "dm-x").error().message, "还没有配置目录。");
  for (const char* id : {"", "..", "a/b", " x"})
    EXPECT_EQ(DiscardThread(dir.path(), id).error().message, "这个标识不能当作文件夹名称。") << id;
}

}  // namespace
}  // namespace store
