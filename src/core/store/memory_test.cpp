/*
 * Checks the notes through real files in temporary folders: the exact text written, the refusals,
 * the reading rules, escaping and the move from the older per-note folder. Writing is compared
 * byte for byte and reading as lists of Note, so a change in either half of the format shows up by
 * itself. Helpers reduce statuses to messages and load a memory.md.
 */
#include "store/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support.h"

namespace store {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string Msg(const base::Status& s) { return s ? std::string("ok") : s.error().message; }

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal checks need a function returning
// void. After a failed read the caller gets an empty list.
std::vector<Note> Read(const fs::path& p) {
  auto r = loadMemoryFile(p);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<Note>{};
}

TEST(Memory, TwoNotesGiveSevenLinesAndDeletingBothRemovesTheFile) {
  ts::TempDir tmp;
  ts::WriteFile(tmp / "threads/group-a/thread.json", "{}");
  // Note 2 is saved before note 1, yet the file lists 1 first. The outer line feeds go, while the
  // space after "second" and the one before "first" stay.
  ASSERT_TRUE(SaveThreadMemory(tmp.path(), "group-a", 2, "\n\nsecond \n"));
  ASSERT_TRUE(SaveThreadMemory(tmp.path(), "group-a", 1, " first"));
  fs::path file = tmp / "threads/group-a/memory.md";
  EXPECT_EQ(ts::ReadFile(file), "# 1\n\n first\n\n# 2\n\nsecond \n");
  EXPECT_EQ(ts::Mode(file), 0644u);
  ASSERT_TRUE(SaveThreadMemory(tmp.path(), "group-a", 1, "changed"));
  EXPECT_THAT(Read(file), ElementsAre(Note{1, "changed"}, Note{2, "second "}));

  ASSERT_TRUE(DeleteThreadMemory(tmp.path(), "group-a", 7));  // unknown id: no fault
  ASSERT_TRUE(DeleteThreadMemory(tmp.path(), "group-a", 1));
  // Dropping the last note deletes the file instead of leaving an empty one.
  ASSERT_TRUE(DeleteThreadMemory(tmp.path(), "group-a", 2));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(DeleteThreadMemory(tmp.path(), "group-none", 3));  // missing thread, no notes
}

TEST(Memory, Refusals) {
  ts::TempDir tmp;
  const fs::path root = tmp.path();
  ts::WriteFile(tmp / "threads/group-a/thread.json", "{}");
  struct Case {
    base::Status got;
    std::string want;
  };
  // The calls run while the array is built, in the order written; the loop below only compares
  // messages. The first content is blank although it holds U+3000, the ideographic space.
  const Case cases[] = {
      {SaveThreadMemory(root, "group-a", 1, " \n\u3000"), "没有可记住的内容。"},
      {SaveThreadMemory(root, "group-a", 0, "x"), "没有可记住的内容。"},
      {SaveThreadMemory(root, "group-a", kMaxNoteID + 1, "x"), "没有可记住的内容。"},
      {DeleteThreadMemory(root, "group-a", 0), "没有这条记忆。"},
      {SaveMemory(root, "bot-a", -1, "x"), "没有这条记忆。"},
      {SaveMemory(root, "bot-a", kMaxNoteID + 1, "x"), "没有这条记忆。"},
      {DeleteMemory(root, "bot-a", 0), "没有这条记忆。"},
      {SaveMemory("", "bot-a", 1, "x"), "还没有配置目录。"},
      {SaveThreadMemory(root, "a/b", 1, "x"), "这个标识不能当作文件夹名称。"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(c.got), c.want);
  // The largest id itself is allowed; one more was refused above.
  EXPECT_TRUE(SaveMemory(root, "bot-a", kMaxNoteID, "largest"));
  auto missing = SaveThreadMemory(root, "group-none", 1, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);
  // A folder in place of the file makes the read fail with something other than ENOENT, so it is
  // not taken for "no notes".
  fs::create_directory(tmp / "threads/group-a/memory.md");  // unreadable as a file
  EXPECT_EQ(Msg(SaveThreadMemory(root, "group-a", 1, "x")), "threads/group-a/memory.md 无法读取。");
}

TEST(Memory, ReadingTable) {
  struct Case {
    std::string name, text;
    std::vector<Note> want;
  };
  // In the "not headings" row a trailing space, two spaces, a zero id, a missing space and 2^53 +
  // 1 each keep a line from being a heading, so all five stay in note 1. In the last row each
  // heading-like line loses one backslash, while "\x" keeps its own.
  const Case cases[] = {
      {"no heading", "\n\nA paragraph\nof text.\n\n", {{1, "A paragraph\nof text."}}},
      {"blank", " \n\t\n", {}},
      {"text before the first heading", "intro\n# 3\n\nthree\n", {{3, "three"}}},
      {"later section wins", "# 4\n\nold\n\n# 2\n\ntwo\n\n# 4\n\nnew\n", {{2, "two"}, {4, "new"}}},
      {"leading zeros", "# 007\n\nseven\n", {{7, "seven"}}},
      {"not headings", "# 1\n\n# 2 \n#  3\n# 0\n#4\n# 9007199254740993\n",
       {{1, "# 2 \n#  3\n# 0\n#4\n# 9007199254740993"}}},
      {"empty section", "# 1\n# 2\n\nx\n", {{1, ""}, {2, "x"}}},
      {"carriage returns", "# 1\r\n\r\none\r\n\r\n# 2\r\rtwo\r", {{1, "one"}, {2, "two"}}},
      {"escaped heading lines", "# 1\n\n\\# 3\n\\\\# 4\n\\x\n", {{1, "# 3\n\\# 4\n\\x"}}},
  };
  for (const auto& c : cases) {
    ts::TempDir tmp;
    ts::WriteFile(tmp / "memory.md", c.text);
    EXPECT_EQ(Read(tmp / "memory.md"), c.want) << c.name;
  }
  ts::TempDir tmp;
  EXPECT_TRUE(Read(tmp / "missing.md").empty());
}

TEST(Memory, HeadingLikeContentStaysInItsNote) {
  // In note 1, "# 3" and "\# 3" each gain a backslash. "\\# 12 " does not, because its trailing
  // space means it could not be read as a heading, and "# x" has no digits.
  const std::vector<Note> notes{{1, "keep this:\n# 3\n\\# 3\n\\\\# 12 \n# x"}, {3, "three\r\n# 4"}, {5, "\n  spaced  \n\n"}};
  const std::string text = formatMemory(notes);
  EXPECT_EQ(text,
            "# 1\n\nkeep this:\n\\# 3\n\\\\# 3\n\\\\# 12 \n# x\n\n"
            "# 3\n\nthree\n\\# 4\n\n"
            "# 5\n\n  spaced  \n");
  ts::TempDir tmp;
  ASSERT_TRUE(writeMemory(tmp.path(), notes));
  // Note 1 returns unchanged. The others come back normalised: the carriage return in note 3 is
  // gone, and note 5 loses its outer line feeds but not its spaces.
  EXPECT_THAT(Read(tmp / "memory.md"),
              ElementsAre(notes[0], Note{3, "three\n# 4"}, Note{5, "  spaced  "}));
}

TEST(Memory, OlderPerNoteFilesAreFolded) {
  ts::TempDir tmp;
  fs::path bot = tmp / "bots/bot-a";
  ts::WriteFile(bot / "memory/2.md", "old two\n");
  ts::WriteFile(bot / "memory/03.md", "three\n\n");
  ts::WriteFile(bot / "memory/notes.txt", "ignored");
  ts::WriteFile(bot / "memory/x.md", "ignored");
  ts::WriteFile(bot / "memory/.9.md", "hidden");
  ts::WriteFile(bot / "memory.md", "# 2\n\ntwo\n\n# 5\n\nfive\n");

  auto notes = loadBotNotes(bot, "bots/bot-a");
  ASSERT_TRUE(notes);
  // Id 2 exists in both places and memory.md wins, "03.md" counts as 3, and the text, hidden and
  // non-numeric files are left out. Note 3 still ends in a line feed here; writing trims it, so
  // later reads give "three".
  EXPECT_THAT(*notes, ElementsAre(Note{2, "two"}, Note{3, "three\n"}, Note{5, "five"}));
  ASSERT_TRUE(foldMemory(bot, "bots/bot-a"));
  EXPECT_FALSE(fs::exists(bot / "memory"));
  EXPECT_EQ(ts::ReadFile(bot / "memory.md"), "# 2\n\ntwo\n\n# 3\n\nthree\n\n# 5\n\nfive\n");
  EXPECT_TRUE(foldMemory(bot, "bots/bot-a"));  // nothing left to fold

  // SaveMemory and DeleteMemory fold too.
  ts::WriteFile(bot / "memory/9.md", "nine");
  // One delete does both jobs: it drops note 2 and takes in 9.md from the folder that has
  // reappeared.
  ASSERT_TRUE(DeleteMemory(tmp.path(), "bot-a", 2));
  EXPECT_FALSE(fs::exists(bot / "memory"));
  EXPECT_THAT(Read(bot / "memory.md"), ElementsAre(Note{3, "three"}, Note{5, "five"}, Note{9, "nine"}));
  ASSERT_TRUE(SaveMemory(tmp.path(), "bot-b", 4, "new bot"));
  EXPECT_EQ(ts::Mode(tmp / "bots/bot-b"), 0700u);
  EXPECT_THAT(Read(tmp / "bots/bot-b/memory.md"), ElementsAre(Note{4, "new bot"}));

  fs::remove(bot / "memory.md");
  fs::create_directory(bot / "memory.md");
  EXPECT_EQ(Msg(foldMemory(bot, "bots/bot-a")), "ok");  // no older folder: nothing read
  // Unlike foldMemory just above, loadBotNotes always reads memory.md, so the folder standing in
  // its place is an error.
  EXPECT_FALSE(loadBotNotes(bot, "bots/bot-a"));
  EXPECT_EQ(loadBotNotes(bot, "bots/bot-a").error().message, "bots/bot-a/memory.md 无法读取。");
}

}  // namespace
}  // namespace store
