/*
 * Runs the artifact functions on real files and links in temporary folders and compares the exact
 * sentences they return. Limits are tested on both sides, at the last accepted byte and one past
 * it. Links that leave the folder are tried with openat2 and with it disabled, and must be refused
 * either way.
 */
#include "store/artifacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/beneath.h"
#include "base/utf8.h"
#include "testing/support.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using testing_support::Mode;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Artifacts, Folders) {
  auto bot = BotArtifactDir("/data", "bot-abc");
  ASSERT_TRUE(bot);
  EXPECT_EQ(*bot, fs::path("/data/bots/bot-abc/artifacts"));
  EXPECT_EQ(*ThreadArtifactDir("/data", "group-x"), fs::path("/data/threads/group-x/artifacts"));
  EXPECT_EQ(*BotChromeProfile("/data", "bot-abc"), fs::path("/data/bots/bot-abc/chrome-profile"));

  auto noRoot = ThreadArtifactDir("", "group-x");
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().message, "还没有配置目录。");
  EXPECT_EQ(BotArtifactDir("/data", "a/b").error().message, "这个标识不能当作文件夹名称。");
  // Building paths must not create anything. This holds only on a machine that has no /data of its
  // own.
  EXPECT_FALSE(fs::exists("/data"));
}

// "odd." has the bare extension "." and "README" has none; both fall through to the general kind.
// The upper-case names show that case is ignored.
TEST(Artifacts, Kinds) {
  for (auto [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"PHOTO.JPG", "图片"}, {"README", "文件"}, {"notes.md", "文档"}, {"a.PDF", "文档"},
           {"clip.webm", "视频"}, {"deck.pptx", "演示文稿"}, {"data.csv", "文件"}, {"odd.", "文件"}})
    EXPECT_EQ(ArtifactKind(name), kind) << name;
}

TEST(Artifacts, ListSkipsFoldersHiddenUnsafeAndEscapingLinks) {
  TempDir d;
  fs::path f = d / "artifacts";
  fs::create_directories(f / "sub");
  WriteFile(f / ".hidden", "x");
  // The trailing space makes this name unsafe, so the file is skipped although it exists.
  WriteFile(f / "trailing ", "x");
  WriteFile(f / "report.pdf", "%PDF");
  WriteFile(d / "secret.txt", "outside");
  fs::create_symlink(d / "secret.txt", f / "escape.txt");
  // Taken from inside artifacts, this relative target is the same outside file as the absolute
  // link above, so both ways of escaping are covered.
  fs::create_symlink("../secret.txt", f / "escape2.txt");
  fs::create_symlink("report.pdf", f / "alias.pdf");
  WriteFile(f / "two\nlines.md", "x");

  auto list = ListArtifacts(f);
  ASSERT_TRUE(list) << list.error().message;
  // The inside link appears under its own name, and the expected order also checks the sorting.
  EXPECT_THAT(*list, ::testing::ElementsAre(Artifact{"alias.pdf", "文档"}, Artifact{"report.pdf", "文档"}));

  auto none = ListArtifacts(d / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Artifacts, Read) {
  TempDir d;
  fs::path f = d / "a";
  // Exactly at the limit the text comes back whole; the next file is one byte over and is cut.
  WriteFile(f / "exact.md", std::string(20000, 'a'));
  WriteFile(f / "long.md", std::string(20001, 'b'));
  // The content is plain text, yet the .png extension alone decides that it is not shown.
  WriteFile(f / "pic.png", "not really a picture");
  // The length is given because the literal would otherwise end at its zero byte.
  WriteFile(f / "zero.md", std::string("a\0b", 3));
  WriteFile(f / "data.csv", "a,b\n1,2\n");
  // In UTF-8, E9 starts a three-byte character, so this file ends in the middle of one.
  WriteFile(f / "latin1.txt", "caf\xe9");
  // 6,667 three-byte characters: the 20,000-byte cut falls inside the last one.
  std::string han;
  for (int i = 0; i < 6667; ++i) han += "字";
  WriteFile(f / "han.txt", han);
  WriteFile(d / "secret.txt", "outside");
  fs::create_symlink(d / "secret.txt", f / "escape.txt");
  fs::create_symlink("data.csv", f / "inside.csv");

  EXPECT_EQ(*ReadArtifact(f, "exact.md"), std::string(20000, 'a'));
  EXPECT_EQ(*ReadArtifact(f, "long.md"), std::string(20000, 'b') + "…");
  EXPECT_EQ(*ReadArtifact(f, "pic.png"), "这是一份图片，不能按文本打开。");
  EXPECT_EQ(*ReadArtifact(f, "zero.md"), "这是一份文档，不能按文本打开。");
  EXPECT_EQ(*ReadArtifact(f, "data.csv"), "a,b\n1,2\n");
  EXPECT_EQ(*ReadArtifact(f, "inside.csv"), "a,b\n1,2\n");
  EXPECT_EQ(*ReadArtifact(f, "latin1.txt"), "这是一份文档，不能按文本打开。");
  auto cut = ReadArtifact(f, "han.txt");
  ASSERT_TRUE(cut);
  // 6,666 whole characters of three bytes make 19,998; the last one is dropped entirely rather
  // than split.
  EXPECT_EQ(cut->size(), 19998u + std::string("…").size());
  EXPECT_TRUE(base::utf8::Valid(*cut));

  // An absent file and an escaping link must be indistinguishable to the caller.
  for (auto name : {"missing.md", "escape.txt"}) {
    auto r = ReadArtifact(f, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "没有这份产物。");
  }
  EXPECT_EQ(ReadArtifact(d / "nofolder", "x.md").error().message, "没有这份产物。");
}

TEST(Artifacts, EscapingLinkRefusedWithoutOpenat2) {
  TempDir d;
  fs::path f = d / "a";
  WriteFile(f / "ok.txt", "fine");
  WriteFile(d / "secret.txt", "outside");
  fs::create_symlink(d / "secret.txt", f / "escape.txt");
  // The results are collected first and checked only after the switch is turned back, because a
  // failing ASSERT leaves the test at once and would skip turning it back.
  base::DisableOpenat2ForTest(true);
  auto escaped = ReadArtifact(f, "escape.txt");
  auto fine = ReadArtifact(f, "ok.txt");
  auto list = ListArtifacts(f);
  base::DisableOpenat2ForTest(false);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "没有这份产物。");
  EXPECT_EQ(*fine, "fine");
  EXPECT_THAT(*list, ::testing::ElementsAre(Artifact{"ok.txt", "文档"}));
}

TEST(Artifacts, Names) {
  TempDir d;
  // Between them the names break each rule of safeArtifactName: empty, leading dot, outer spaces,
  // separators, zero byte and control characters. The last one holds U+0085, a control character
  // of two bytes in UTF-8.
  for (std::string name : std::vector<std::string>{"", ".env", " a.md", "a.md ", "a/b.md", "a\\b.md", std::string("a\0b", 3),
                                                  "a\nb.md", "a\rb.md", "a\tb.md", "a\x7f.md", "a\u0085b.md"}) {
    auto r = WriteArtifact(d.path(), name, "text");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "这个产物名称不能使用。");
    EXPECT_EQ(ReadArtifact(d.path(), name).error().message, "这个产物名称不能使用。");
  }
  // The name is good here, so the check gets as far as the empty folder.
  EXPECT_EQ(WriteArtifact("", "a.md", "x").error().message, "没有产物目录。");
}

TEST(Artifacts, Write) {
  TempDir d;
  fs::path f = d / "bots" / "bot-a" / "artifacts";
  // None of the folders below the temporary one exist yet, so the write has to create the whole
  // chain.
  ASSERT_TRUE(WriteArtifact(f, "full.md", std::string(20000, 'x')));
  EXPECT_EQ(Mode(f), 0700u);
  EXPECT_EQ(Mode(f / "full.md"), 0644u);
  EXPECT_EQ(WriteArtifact(f, "big.md", std::string(20001, 'x')).error().message, "这份产物太长。");
  // U+3000, the ideographic space, counts as blank too, so nothing is left after trimming.
  EXPECT_EQ(WriteArtifact(f, "blank.md", " \n\u3000").error().message, "没有可写入的内容。");

  // Rewriting through the name replaces a link rather than writing where it points.
  WriteFile(d / "outside.md", "keep");
  fs::create_symlink(d / "outside.md", f / "link.md");
  // Reading outside.md back shows that the link's target was untouched, and the name is now a
  // regular entry instead of a link.
  ASSERT_TRUE(WriteArtifact(f, "link.md", "new"));
  EXPECT_EQ(testing_support::ReadFile(d / "outside.md"), "keep");
  EXPECT_FALSE(fs::is_symlink(f / "link.md"));
}

TEST(Artifacts, WriteBinary) {
  TempDir d;
  fs::path f = d / "art";
  std::string limit(kArtifactImageLimit, '\x01');
  ASSERT_TRUE(WriteBinaryArtifact(f, "shot.png", limit));
  EXPECT_EQ(fs::file_size(f / "shot.png"), kArtifactImageLimit);
  // One byte more than 8 MiB is too big for a picture, while the same buffer passes as a video
  // below.
  limit.push_back('\x02');
  EXPECT_EQ(WriteBinaryArtifact(f, "big.png", limit).error().message, "这份产物太大。");
  EXPECT_TRUE(WriteVideoArtifact(f, "v.mp4", limit));
  EXPECT_EQ(WriteBinaryArtifact(f, "e.png", "").error().message, "没有可写入的内容。");

  // A folder that cannot be made gives the plain sentence, not the cause.
  WriteFile(d / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_EQ(WriteBinaryArtifact(d / "file" / "art", "a.png", "x").error().message, "没能写入这份产物。");
}

}  // namespace
}  // namespace store
